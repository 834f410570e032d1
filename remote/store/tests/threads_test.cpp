// The bounded threads that blocking calls run on.

#include "remote/store/threads.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace kestrin_remote::store {
namespace {

using namespace std::chrono_literals;

// Calls that hold their thread until the gate opens.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  int entered = 0;
  int done = 0;

  CallThreads::Call call() {
    return [this] {
      std::unique_lock lock(mutex);
      ++entered;
      changed.notify_all();
      changed.wait(lock, [&] { return open; });
      ++done;
      changed.notify_all();
    };
  }
  // Waits (bounded) until `pred` holds under the lock.
  template <class Pred>
  bool wait_for(Pred pred) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 60s, pred);
  }
  void let_through() {
    {
      std::lock_guard lock(mutex);
      open = true;
    }
    changed.notify_all();
  }
};

// Opens the gate on every way out of its scope, so that threads held by
// it can always be joined.
struct Opens {
  Gate& gate;
  ~Opens() { gate.let_through(); }
};

TEST(CallThreads, NeverMoreThreadsThanTheBoundAndEveryCallRunsBeforeTheEnd) {
  Gate gate;
  {
    CallThreads threads("test-calls", 2);
    const Opens opens{gate};
    for (int i = 0; i < 5; ++i) {
      CallThreads::Call c = gate.call();
      ASSERT_TRUE(threads.submit(c));
      EXPECT_FALSE(c) << "a queued call is taken";
    }
    // Two calls hold both threads; the other three wait for them.
    EXPECT_TRUE(gate.wait_for([&] { return gate.entered >= 2; }));
    EXPECT_EQ(threads.running(), 2u);
    std::lock_guard lock(gate.mutex);
    EXPECT_EQ(gate.entered, 2);
  }
  // Dropped: what was still queued ran before the threads were joined.
  EXPECT_EQ(gate.done, 5);
}

// A call handed over from a coroutine comes back to it on its own run time,
// and the run time ends only once the call has; a set that refuses it (here:
// stopped) gives the refused value at once, without the call.
TEST(CallThreads, ACallComesBackToItsRunTimeOrIsRefused) {
  asio::io_context io(1);
  const auto owner = std::this_thread::get_id();
  std::optional<int> got;
  std::optional<int> refused;
  bool refused_call_ran = false;
  CallThreads stopped("test-stopped", 1);
  stopped.stop();
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        got = co_await on_threads<int>(
            nullptr, [](const std::atomic<bool>&) { return 7; }, -1);
        EXPECT_EQ(std::this_thread::get_id(), owner);
        refused = co_await on_threads<int>(
            &stopped,
            [&](const std::atomic<bool>&) {
              refused_call_ran = true;
              return 7;
            },
            -1);
      },
      asio::detached);
  io.run();
  EXPECT_EQ(got, 7);
  EXPECT_EQ(refused, -1);
  EXPECT_FALSE(refused_call_ran);
}

}  // namespace
}  // namespace kestrin_remote::store
