#include <gtest/gtest.h>

#include <chrono>

#include "remote/store/memory_store.h"
#include "remote/store/retrying.h"
#include "remote/store/tests/await.h"

namespace kestrin_remote::backup {
namespace {

using namespace std::chrono_literals;
using store::FakeStore;
using store::StoreError;
using store::testing::await;
using store::testing::bytes_of;
using K = StoreError::Kind;
using Op = FakeStore::Op;

// A clock that only moves when the code under test sleeps on it.
struct TestClock {
  std::vector<store::Duration> waits;
  store::Duration now{0};
  store::Sleep sleep() {
    return [this](store::Duration d) -> asio::awaitable<void> {
      waits.push_back(d);
      now += d;
      co_return;
    };
  }
};

TEST(Retrying, TimeoutAndConnectAreTriedThreeTimesWithTwoThenFourSeconds) {
  for (const K kind : {K::connect, K::timeout}) {
    FakeStore inner;
    TestClock clock;
    Retrying retrying(inner, 2s, clock.sleep());
    inner.fail_always(Op::get, kind);
    const auto r = await(retrying.get("k"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), kind);
    EXPECT_EQ(inner.calls(Op::get), 3u);
    EXPECT_EQ(clock.waits, (std::vector<store::Duration>{2s, 4s}));
    EXPECT_EQ(clock.now, 6s);
  }
}

TEST(Retrying, OneTimeoutThenSuccessAfterOneWait) {
  FakeStore inner;
  inner.memory().set("k", bytes_of("v"));
  TestClock clock;
  Retrying retrying(inner, 2s, clock.sleep());
  inner.fail_next(Op::get, K::timeout);
  const auto r = await(retrying.get("k"));
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ(**r, bytes_of("v"));
  EXPECT_EQ(clock.waits, std::vector<store::Duration>{2s});
}

TEST(Retrying, EveryOtherFailureReturnsAtOnce) {
  for (const StoreError e : {StoreError(K::denied), StoreError(K::not_found),
                             StoreError(K::unsupported), StoreError(K::too_large),
                             StoreError(K::host_key_changed), StoreError(K::no_pin),
                             StoreError::other("network_glitch")}) {
    FakeStore inner;
    TestClock clock;
    Retrying retrying(inner, 2s, clock.sleep());
    inner.fail_always(Op::list, e);
    const auto r = await(retrying.list("p"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), e);
    EXPECT_EQ(inner.calls(Op::list), 1u) << e.word();
    EXPECT_TRUE(clock.waits.empty()) << e.word();
  }
}

TEST(Retrying, LastFailureOfTheTriesIsReturned) {
  FakeStore inner;
  TestClock clock;
  Retrying retrying(inner, 2s, clock.sleep());
  inner.fail_next(Op::remove, K::timeout);
  inner.fail_next(Op::remove, K::connect);
  inner.fail_next(Op::remove, K::denied);
  const auto r = await(retrying.remove("k"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), K::denied);
  EXPECT_EQ(inner.calls(Op::remove), 3u);
}

TEST(Retrying, APutRetriedSendsTheSameBytesAgain) {
  FakeStore inner;
  TestClock clock;
  Retrying retrying(inner, 2s, clock.sleep());
  inner.fail_next(Op::put, K::timeout, 2);
  const auto payload = bytes_of("the whole object");
  const auto r = await(retrying.put("obj", payload));
  ASSERT_TRUE(r.has_value());
  const auto log = inner.put_log();
  ASSERT_EQ(log.size(), 3u);
  for (const auto& [key, sent] : log) {
    EXPECT_EQ(key, "obj");
    EXPECT_EQ(sent, payload);
  }
  EXPECT_EQ(inner.memory().objects().at("obj"), payload);
}

// Fails the first two puts with a timeout and notes which buffer each try
// was handed.
class SharedPutProbe : public store::RemoteStore {
 public:
  std::vector<const store::Bytes*> seen;
  store::Bytes stored;
  asio::awaitable<store::Result<void>> put(std::string, store::Bytes) override {
    co_return std::unexpected(K::unsupported);  // the retry path must not copy
  }
  asio::awaitable<store::Result<void>> put_shared(std::string, store::SharedBytes b) override {
    seen.push_back(b.get());
    if (seen.size() < 3) co_return std::unexpected(K::timeout);
    stored = *b;
    co_return store::Result<void>{};
  }
  asio::awaitable<store::Result<std::optional<store::Bytes>>> get(std::string) override {
    co_return std::optional<store::Bytes>{};
  }
  asio::awaitable<store::Result<std::vector<std::string>>> list(std::string) override {
    co_return std::vector<std::string>{};
  }
  asio::awaitable<store::Result<void>> remove(std::string) override {
    co_return store::Result<void>{};
  }
};

TEST(Retrying, EveryTryOfASharedPutReadsTheCallersOneBuffer) {
  SharedPutProbe inner;
  TestClock clock;
  Retrying retrying(inner, 2s, clock.sleep());
  auto payload = std::make_shared<const store::Bytes>(bytes_of("part bytes"));
  const auto r = await(retrying.put_shared("obj~p1", payload));
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(inner.seen.size(), 3u);
  for (const auto* b : inner.seen) EXPECT_EQ(b, payload.get());
  EXPECT_EQ(inner.stored, bytes_of("part bytes"));
  // Once the put is over the caller holds the buffer alone again.
  EXPECT_EQ(payload.use_count(), 1);
}

TEST(Retrying, RealTimerWaitsBetweenTries) {
  FakeStore inner;
  Retrying retrying(inner, 10ms);
  inner.fail_always(Op::get, K::connect);
  const auto started = std::chrono::steady_clock::now();
  const auto r = await(retrying.get("k"));
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(r.has_value());
  EXPECT_GE(waited, 30ms);
  EXPECT_EQ(inner.calls(Op::get), 3u);
}

}  // namespace
}  // namespace kestrin_remote::backup
