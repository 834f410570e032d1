/*
 * Drives LazyStore with connect routines that count their calls and hand out in-memory stores, to
 * pin down when it connects, shares a connection, gives up or replaces one. Single operations go
 * through await, which reuses one context per thread, and concurrent ones through run_blocking.
 * The tests keep raw pointers to stores that the lazy store owns, so a pointer may be used only
 * while its store is the current one. The last test checks which kinds open turns down.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "remote/store/lazy.h"
#include "remote/store/memory_store.h"
#include "remote/store/open.h"
#include "remote/store/tests/await.h"

namespace kestrin_remote::store {
namespace {

using namespace std::chrono_literals;
using testing::await;
using testing::bytes_of;
using K = StoreError::Kind;

// With an empty argument the profile has no "timeout" field at all, rather than an empty one.
profile::Profile sftp_profile(std::string timeout = "") {
  profile::Profile p;
  p.id = "00000000000000aa";
  p.name = "t";
  p.kind = "sftp";
  if (!timeout.empty()) p.fields["timeout"] = timeout;
  return p;
}

// A connect routine that counts its calls, can fail, and can be slow.
struct Connector {
  std::atomic<int> calls{0};
  std::atomic<int> failures_left{0};
  Duration delay{0};
  // Borrowed from the StorePtr handed out, and null until a connect succeeds.
  MemoryStore* last = nullptr;
  std::vector<std::string> passwords_seen;

  // The routine captures this, so a Connector must outlive the LazyStore that uses it; the tests
  // declare it first for that reason.
  LazyStore::Connect fn() {
    return [this](const profile::Profile&,
                  const secrets::JobSecrets& s) -> asio::awaitable<Result<StorePtr>> {
      // Counted before the delay and the failure, so calls is the number of attempts, not of
      // connections made.
      ++calls;
      if (auto it = s.find("password"); it != s.end()) {
        passwords_seen.emplace_back(it->second.view());
      }
      // Suspending here lets other tasks arrive while the connect is under way. It is also where a
      // deadline cancels it: the sleep throws and no store is made.
      if (delay.count() > 0) co_await sleep_for(delay);
      if (failures_left > 0) {
        --failures_left;
        co_return std::unexpected(StoreError(K::connect));
      }
      auto store = std::make_unique<MemoryStore>();
      last = store.get();
      co_return StorePtr(std::move(store));
    };
  }
};

TEST(LazyStore, ConnectsOnceForManyConcurrentOperations) {
  Connector c;
  // Long enough for all four tasks to ask for the store while the first connect is still pending.
  c.delay = 20ms;
  LazyStore lazy(sftp_profile(), {}, c.fn());
  EXPECT_EQ(c.calls, 0);  // nothing happens before the first operation
  std::vector<std::function<asio::awaitable<void>()>> tasks;
  for (int i = 0; i < 4; ++i) {
    tasks.push_back([&lazy, i]() -> asio::awaitable<void> {
      auto r = co_await lazy.put("k" + std::to_string(i), bytes_of("v"));
      EXPECT_TRUE(r.has_value());
    });
  }
  run_blocking(std::move(tasks));
  EXPECT_EQ(c.calls, 1);
  ASSERT_NE(c.last, nullptr);
  // All four keys in one store show that every task wrote through the same connection.
  EXPECT_EQ(c.last->objects().size(), 4u);
  EXPECT_TRUE(await(lazy.get("k0")).has_value());
  auto listed = await(lazy.list(""));
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->size(), 4u);
  EXPECT_TRUE(await(lazy.remove("k0")).has_value());
  EXPECT_EQ(c.calls, 1);
}

TEST(LazyStore, AFailedConnectLeavesItEmptyAndTheNextOperationConnectsAnew) {
  Connector c;
  c.failures_left = 1;
  LazyStore lazy(sftp_profile(), {}, c.fn());
  const auto first = await(lazy.get("k"));
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error(), K::connect);
  EXPECT_EQ(c.calls, 1);
  const auto second = await(lazy.get("k"));
  // Nothing is stored under "k", but an absent object is a success, so this shows only that the
  // second connect worked.
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(c.calls, 2);
}

TEST(LazyStore, WaitersTryTheirOwnConnectAfterAFailure) {
  Connector c;
  c.delay = 10ms;
  // One failure for three tasks: the first uses it up, the second connects, and the third shares
  // that store. Hence one failed, two ok and two calls.
  c.failures_left = 1;
  LazyStore lazy(sftp_profile(), {}, c.fn());
  std::atomic<int> ok{0}, failed{0};
  std::vector<std::function<asio::awaitable<void>()>> tasks;
  for (int i = 0; i < 3; ++i) {
    tasks.push_back([&]() -> asio::awaitable<void> {
      auto r = co_await lazy.get("k");
      (r ? ok : failed)++;
    });
  }
  run_blocking(std::move(tasks));
  // The first connect fails for its task only; the next waiter connects.
  EXPECT_EQ(failed, 1);
  EXPECT_EQ(ok, 2);
  EXPECT_EQ(c.calls, 2);
}

TEST(LazyStore, AConnectBeyondTheTimeOutIsAbandonedAsTimeout) {
  Connector c;
  c.delay = 10s;
  // The field "1" gives a limit of one second against a connect that takes ten.
  LazyStore lazy(sftp_profile("1"), {}, c.fn());
  const auto started = std::chrono::steady_clock::now();
  const auto r = await(lazy.put("k", bytes_of("v")));
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), K::timeout);
  EXPECT_GE(waited, 900ms);
  // await returns only when its context has no work left, so a connect still sleeping there would
  // hold it for the full ten seconds. The bound therefore shows that the sleep was cancelled too.
  EXPECT_LT(waited, 5s);
  EXPECT_EQ(c.last, nullptr);
}

TEST(LazyStore, HandsItsSecretsToTheConnectRoutine) {
  Connector c;
  secrets::JobSecrets s;
  s.emplace(std::string(secrets::kJobOnly), secrets::Secret());
  s.emplace("password", secrets::Secret("pw-1"));
  LazyStore lazy(sftp_profile(), std::move(s), c.fn());
  ASSERT_TRUE(await(lazy.list("")).has_value());
  // Exactly one entry: the routine ran once and found the password in the map that was moved into
  // the lazy store.
  EXPECT_EQ(c.passwords_seen, std::vector<std::string>{"pw-1"});
}

TEST(LazyStore, FailuresOfTheConnectedStoreOtherThanConnectNeverConnectAgain) {
  int connects = 0;
  FakeStore* made = nullptr;
  LazyStore lazy(sftp_profile(), {},
                 [&](const profile::Profile&,
                     const secrets::JobSecrets&) -> asio::awaitable<Result<StorePtr>> {
                   ++connects;
                   auto store = std::make_unique<FakeStore>();
                   store->fail_always(FakeStore::Op::get, K::denied);
                   made = store.get();
                   co_return StorePtr(std::move(store));
                 });
  for (int i = 0; i < 2; ++i) {
    const auto r = await(lazy.get("k"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), K::denied);
  }
  EXPECT_EQ(connects, 1);
  ASSERT_NE(made, nullptr);
  // Both gets reached the same store, so the denied answer neither dropped the connection nor was
  // retried within an operation.
  EXPECT_EQ(made->calls(FakeStore::Op::get), 2u);
}

TEST(LazyStore, AStoreThatSaysItLostItsConnectionIsReplacedOnTheNextOperation) {
  // A store whose failed operation left it without a connection.
  struct Severed : FakeStore, Severable {
    // Turns true after the first get, whatever its result; the put that comes before leaves the
    // store in use.
    bool lost() const override { return calls(FakeStore::Op::get) > 0; }
  };
  int connects = 0;
  LazyStore lazy(sftp_profile(), {},
                 [&](const profile::Profile&,
                     const secrets::JobSecrets&) -> asio::awaitable<Result<StorePtr>> {
                   ++connects;
                   auto store = std::make_unique<Severed>();
                   // Only the first store fails, so a get that succeeds must have run on the
                   // second.
                   if (connects == 1) store->fail_always(FakeStore::Op::get, K::other);
                   co_return StorePtr(std::move(store));
                 });
  ASSERT_TRUE(await(lazy.put("k", bytes_of("v"))).has_value());
  // A failure that is no connect failure is not tried again at once.
  EXPECT_EQ(await(lazy.get("k")).error(), K::other);
  EXPECT_EQ(connects, 1);
  // The retry reaches a new connection.
  EXPECT_TRUE(await(lazy.get("k")).has_value());
  EXPECT_EQ(connects, 2);
}

TEST(LazyStore, AStoreThatLostItsConnectionIsReplacedWithinTheOperation) {
  // Every store made, in order of connecting, so the size is the number of connects. An entry is
  // touched only before its store is replaced.
  std::vector<FakeStore*> made;
  bool born_broken = false;
  LazyStore lazy(sftp_profile(), {},
                 [&](const profile::Profile&,
                     const secrets::JobSecrets&) -> asio::awaitable<Result<StorePtr>> {
                   auto store = std::make_unique<FakeStore>();
                   if (born_broken) store->fail_always(FakeStore::Op::get, K::connect);
                   made.push_back(store.get());
                   co_return StorePtr(std::move(store));
                 });
  ASSERT_TRUE(await(lazy.put("k", bytes_of("v"))).has_value());
  ASSERT_EQ(made.size(), 1u);
  // The connection dies while the store is idle: the next operation runs on
  // a new one.
  made[0]->fail_always(FakeStore::Op::put, K::connect);
  const auto r = await(lazy.put("k2", bytes_of("v2")));
  ASSERT_TRUE(r.has_value()) << r.error().word();
  ASSERT_EQ(made.size(), 2u);
  // The put that failed on the first store was repeated once on the second, within the same call.
  EXPECT_EQ(made[1]->calls(FakeStore::Op::put), 1u);
  EXPECT_TRUE(await(lazy.get("k2")).has_value());
  EXPECT_EQ(made.size(), 2u);
  // A store connected for this very operation is not tried twice; the next
  // operation connects again.
  made[1]->fail_always(FakeStore::Op::get, K::connect);
  // Read by the routine at each connect, so it affects only stores made from now on. The get fails
  // on the second store, connects a third, fails there as well and returns the error, which makes
  // three.
  born_broken = true;
  const auto lost = await(lazy.get("k2"));
  ASSERT_FALSE(lost.has_value());
  EXPECT_EQ(lost.error(), K::connect);
  EXPECT_EQ(made.size(), 3u);
  born_broken = false;
  EXPECT_TRUE(await(lazy.get("k2")).has_value());
  // The broken third store was not kept: this get ran on a fourth.
  EXPECT_EQ(made.size(), 4u);
}

TEST(StoreOpen, EveryKindWithoutAStoreIsUnsupported) {
  for (const char* kind : {"postgresql", "dropbox", "gdrive", "aws_s3", "nosuchkind", "SFTP",
                           ""}) {
    // Starts from the sftp profile so that only the kind differs. "SFTP" in the list shows that
    // kinds are matched by exact case.
    profile::Profile p = sftp_profile();
    p.kind = kind;
    const auto r = open(p, {});
    ASSERT_FALSE(r.has_value()) << kind;
    EXPECT_EQ(r.error(), K::unsupported) << kind;
    EXPECT_EQ(r.error().word(), "unsupported") << kind;
  }
}

}  // namespace
}  // namespace kestrin_remote::store
