#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include "remote/store/runtime.h"
#include "remote/store/tests/await.h"
#include "remote/targets/blocking.h"

namespace kestrin_remote::targets {
namespace {

using namespace std::chrono_literals;
using store::Result;

TEST(Lane, ABodyAbandonedWhileQueuedNeverRuns) {
  Lane lane("test-lane");
  std::promise<void> release;
  auto blocker = release.get_future().share();
  lane.post([blocker] { blocker.wait(); });
  std::atomic<bool> ran{false};
  std::function<Result<void>()> body = [&ran]() -> Result<void> {
    ran = true;
    return {};
  };
  // The caller's run time ends only once the lane let go of the abandoned
  // body, so the blocker is lifted from beside it.
  std::thread lift([&release] {
    std::this_thread::sleep_for(200ms);
    release.set_value();
  });
  auto waited = store::testing::await(store::within(50ms, lane.run<void>(std::move(body))));
  lift.join();
  ASSERT_FALSE(waited.has_value());
  EXPECT_EQ(waited.error(), store::StoreError::Kind::timeout);
  // A later job runs after the abandoned one would have.
  std::function<Result<int>()> after = [] { return Result<int>(7); };
  EXPECT_EQ(*store::testing::await(lane.run<int>(std::move(after))), 7);
  EXPECT_FALSE(ran.load());
}

TEST(Lane, BodiesRunInOrderOnTheLane) {
  Lane lane("test-lane");
  std::vector<int> order;
  std::vector<std::function<asio::awaitable<void>()>> tasks;
  for (int i = 0; i < 3; ++i) {
    tasks.push_back([&lane, &order, i]() -> asio::awaitable<void> {
      std::function<Result<void>()> body = [&order, i]() -> Result<void> {
        order.push_back(i);
        return {};
      };
      auto r = co_await lane.run<void>(std::move(body));
      EXPECT_TRUE(r.has_value());
    });
  }
  store::run_blocking(std::move(tasks));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

// Something a body holds: notes the thread it is dropped on, and takes its
// time there, as a connection closing would.
struct Held {
  explicit Held(std::shared_ptr<std::atomic<std::thread::id>> on) : on(std::move(on)) {}
  Held(const Held&) = delete;
  ~Held() {
    std::this_thread::sleep_for(20ms);
    on->store(std::this_thread::get_id());
  }
  std::shared_ptr<std::atomic<std::thread::id>> on;
};

// Whatever a body holds goes back to the caller's run time and is dropped
// there before that run time ends, whether the body ran to its end, was
// abandoned while it ran, or never ran: the run time may be gone by the
// time the lane is done with it, and a timer or connection of it dropped
// on the lane then would touch freed memory.
TEST(Lane, WhatABodyHoldsIsDroppedOnTheCallersRunTimeBeforeItEnds) {
  enum class Case { ends, abandoned_while_running, abandoned_while_queued };
  for (const Case c : {Case::ends, Case::abandoned_while_running, Case::abandoned_while_queued}) {
    SCOPED_TRACE(static_cast<int>(c));
    Lane lane("test-lane");
    std::promise<void> release;
    auto gate = release.get_future().share();
    if (c == Case::abandoned_while_queued) lane.post([gate] { gate.wait(); });
    auto dropped_on = std::make_shared<std::atomic<std::thread::id>>();
    std::function<Result<int>()> body = [held = std::make_shared<Held>(dropped_on), gate,
                                         c]() -> Result<int> {
      if (c == Case::abandoned_while_running) gate.wait();
      return 7;
    };
    std::thread lift;
    if (c != Case::ends) {
      lift = std::thread([&release] {
        std::this_thread::sleep_for(100ms);
        release.set_value();
      });
    }
    std::optional<Result<int>> got;
    // Named, so that it outlives an abandoned call of it.
    const auto waited = [&]() -> asio::awaitable<Result<void>> {
      auto v = co_await lane.run<int>(std::move(body));
      if (!v) co_return std::unexpected(v.error());
      co_return Result<void>{};
    };
    store::run_blocking([&]() -> asio::awaitable<void> {
      if (c == Case::ends) {
        got = co_await lane.run<int>(std::move(body));
      } else {
        auto r = co_await store::within(10ms, waited());
        got = r ? Result<int>(7) : Result<int>(std::unexpected(r.error()));
      }
    });
    // The run time has ended and is gone: nothing of the body is left.
    EXPECT_EQ(dropped_on->load(), std::this_thread::get_id());
    if (lift.joinable()) lift.join();
    ASSERT_TRUE(got.has_value());
    if (c == Case::ends) {
      EXPECT_EQ(got->value_or(0), 7);
    } else {
      EXPECT_EQ(*got, Result<int>(std::unexpected(store::StoreError::Kind::timeout)));
    }
  }
}

}  // namespace
}  // namespace kestrin_remote::targets
