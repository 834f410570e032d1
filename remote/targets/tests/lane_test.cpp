#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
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

}  // namespace
}  // namespace kestrin_remote::targets
