/*
 * Tests Retrying, which repeats an operation after a connect or timeout failure, Cancellable,
 * which gives one up when a shared flag is set, and the permit that one holder has at a time. The
 * inner stores fail on demand, note what they were handed or never answer, so a test can count
 * what got through. All retry tests but one pass in the sleep of TestClock, which records the wait
 * and returns at once; the other uses a real timer.
 */
#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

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
  // The pauses in the order they were asked for; now is their sum, so 2 s and 4 s leave it at 6 s.
  std::vector<store::Duration> waits;
  store::Duration now{0};
  store::Sleep sleep() {
    // The function keeps a pointer to this clock, so the clock must outlive the Retrying that
    // sleeps on it. The tests declare it first for that reason.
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
    // The base of 2 s doubles after a failed try, giving 2 s and 4 s. Three tries have only two
    // waits, as no try follows the third.
    EXPECT_EQ(clock.waits, (std::vector<store::Duration>{2s, 4s}));
    EXPECT_EQ(clock.now, 6s);
  }
}

TEST(Retrying, OneTimeoutThenSuccessAfterOneWait) {
  FakeStore inner;
  // The object goes straight into the memory behind the fake, so the get is the only operation
  // that passes through Retrying.
  inner.memory().set("k", bytes_of("v"));
  TestClock clock;
  Retrying retrying(inner, 2s, clock.sleep());
  inner.fail_next(Op::get, K::timeout);
  const auto r = await(retrying.get("k"));
  ASSERT_TRUE(r.has_value());
  // The outer result says that the get worked, the inner optional that the object exists; both are
  // needed before the bytes can be read.
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ(**r, bytes_of("v"));
  EXPECT_EQ(clock.waits, std::vector<store::Duration>{2s});
}

TEST(Retrying, EveryOtherFailureReturnsAtOnce) {
  // The choice goes by the kind and not by the words, so "network_glitch" is not tried again
  // although it sounds like a passing fault.
  for (const StoreError e :
       {StoreError(K::denied), StoreError(K::not_found), StoreError(K::unsupported),
        StoreError(K::too_large), StoreError(K::host_key_changed), StoreError(K::no_pin),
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
  // Three different failures show which one comes back: the caller sees denied from the third try,
  // not the timeout that started the retries.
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
  // The count of 2 fails the first two puts, and since failed puts are logged too, the log holds
  // all three tries.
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
  // Holds bare addresses, so the probe adds no owner to the buffer and the use count at the end of
  // the test stays meaningful.
  std::vector<const store::Bytes*> seen;
  store::Bytes stored;
  // unsupported is a kind that is not retried, so a shared put sent through here would fail the
  // test at once.
  asio::awaitable<store::Result<void>> put(std::string, store::Bytes) override {
    co_return std::unexpected(K::unsupported);  // the retry path must not copy
  }
  asio::awaitable<store::Result<void>> put_shared(std::string, store::SharedBytes b) override {
    seen.push_back(b.get());
    // The try has already been noted, so sizes 1 and 2 fail and size 3 stores the bytes.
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
  // Without a sleep argument the waits are real: 10 ms and then 20 ms, which makes the 30 ms
  // checked below. There is no upper bound, as a busy machine may take longer.
  Retrying retrying(inner, 10ms);
  inner.fail_always(Op::get, K::connect);
  const auto started = std::chrono::steady_clock::now();
  const auto r = await(retrying.get("k"));
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(r.has_value());
  EXPECT_GE(waited, 30ms);
  EXPECT_EQ(inner.calls(Op::get), 3u);
}

// A target that never answers: every operation waits until it is let go,
// and counts the operations that reached it and those let go.
struct Silent : store::RemoteStore {
  template <class T>
  asio::awaitable<store::Result<T>> hang() {
    ++reached;
    // This expiry never comes, so only a cancellation can end the wait.
    asio::steady_timer never(co_await asio::this_coro::executor,
                             asio::steady_timer::time_point::max());
    std::error_code ec;
    // redirect_error puts the outcome of the cancelled wait in ec instead of throwing, so the
    // count of let_go below is still reached.
    co_await never.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    ++let_go;
    co_return std::unexpected(StoreError(K::timeout));
  }
  asio::awaitable<store::Result<void>> put(std::string, store::Bytes) override {
    return hang<void>();
  }
  asio::awaitable<store::Result<std::optional<store::Bytes>>> get(std::string) override {
    return hang<std::optional<store::Bytes>>();
  }
  asio::awaitable<store::Result<std::vector<std::string>>> list(std::string) override {
    return hang<std::vector<std::string>>();
  }
  asio::awaitable<store::Result<void>> remove(std::string) override { return hang<void>(); }
  int reached = 0;
  int let_go = 0;
};

TEST(Cancellable, ACancelLetsTheOperationGoAndFailsItAtOnce) {
  Silent target;
  // Another thread sets the flag while the operation waits, so it is atomic, and shared ownership
  // keeps it alive for both.
  auto flag = std::make_shared<std::atomic<bool>>(false);
  Cancellable cancellable(target, flag);
  std::thread cancel([flag] {
    // The pause gives the get time to reach the target, so the cancel meets an operation that is
    // already waiting.
    std::this_thread::sleep_for(50ms);
    flag->store(true);
  });
  const auto r = await(cancellable.get("k"));
  // The join comes before the assertions because a failed ASSERT returns from the test, and
  // destroying a thread that is still joinable ends the program.
  cancel.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().word(), "cancelled");
  EXPECT_EQ(target.reached, 1);
  EXPECT_EQ(target.let_go, 1);
  // Once cancelled, an operation does not reach the target at all.
  const auto after = await(cancellable.put("k", bytes_of("v")));
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().word(), "cancelled");
  EXPECT_EQ(target.reached, 1);
}

// A waiter for the permit that is cancelled leaves the queue: it neither
// takes the permit from its holder nor keeps it from the next waiter.
TEST(Permit, AWaiterCancelledWhileItWaitsLosesNothing) {
  store::Permit permit;
  asio::io_context io;
  // All three coroutines run on the thread that calls run_for, so the list needs no lock. The
  // first holds the permit for 50 ms; at 10 ms the third cancels the second, which is waiting, and
  // then queues itself while the permit is still held.
  std::vector<std::string> order;
  asio::cancellation_signal stop;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await permit.acquire();
        order.push_back("first holds");
        asio::steady_timer t(co_await asio::this_coro::executor, 50ms);
        co_await t.async_wait(asio::use_awaitable);
        order.push_back("first lets go");
        permit.release();
      },
      [](std::exception_ptr) {});
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await permit.acquire();
        order.push_back("cancelled one holds");
        permit.release();
      },
      asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr e) {
        // e is set when the coroutine ended by an exception, here the one that acquire throws on
        // being cancelled.
        order.push_back(e ? "cancelled one gave up" : "cancelled one ended");
      }));
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer t(co_await asio::this_coro::executor, 10ms);
        co_await t.async_wait(asio::use_awaitable);
        stop.emit(asio::cancellation_type::terminal);
        co_await permit.acquire();
        order.push_back("last holds");
        permit.release();
      },
      [](std::exception_ptr) {});
  // run_for returns once no work is left, so 5 s is only a cap. A lost permit would show as a
  // missing "last holds" instead of a test that hangs.
  io.run_for(5s);
  EXPECT_EQ(order, (std::vector<std::string>{"first holds", "cancelled one gave up",
                                             "first lets go", "last holds"}));
}

}  // namespace
}  // namespace kestrin_remote::backup
