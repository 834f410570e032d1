#include "base/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace kestrin::base {
namespace {

TEST(WorkPool, CallsEveryItemOnceWhateverTheWidth) {
  WorkPool pool(3);
  for (const unsigned width : {0u, 1u, 2u, 4u, 16u}) {
    for (const std::size_t count :
         {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{1000}}) {
      std::vector<std::atomic<int>> calls(count);
      pool.run(count, width, [&](std::size_t i) { calls[i].fetch_add(1); });
      for (std::size_t i = 0; i < count; ++i) {
        ASSERT_EQ(calls[i].load(), 1) << "width " << width << " count " << count << " item " << i;
      }
    }
  }
}

TEST(WorkPool, WidthOneOrASingleItemStaysOnTheCaller) {
  WorkPool pool(4);
  const auto me = std::this_thread::get_id();
  // (items, width): nothing a worker could take from the caller.
  for (const auto& [count, width] : {std::pair<std::size_t, unsigned>{200, 1}, {1, 5}, {1, 64}}) {
    for (int round = 0; round < 50; ++round) {
      std::atomic<int> elsewhere{0};
      pool.run(count, width, [&](std::size_t) {
        if (std::this_thread::get_id() != me) elsewhere.fetch_add(1);
      });
      ASSERT_EQ(elsewhere.load(), 0) << count << " items, width " << width;
    }
  }
}

TEST(WorkPool, AWaitThatDoesNotHelpLeavesEveryItemToTheWorkers) {
  WorkPool pool(2);
  const auto me = std::this_thread::get_id();
  std::atomic<int> here{0};
  std::atomic<int> calls{0};
  auto job = pool.start(300, 3, [&](std::size_t) {
    calls.fetch_add(1);
    if (std::this_thread::get_id() == me) here.fetch_add(1);
  });
  pool.wait(job, false);
  EXPECT_EQ(calls.load(), 300);
  EXPECT_EQ(here.load(), 0);
}

TEST(WorkPool, NoWorkersStillFinishes) {
  WorkPool pool(0);
  std::atomic<std::size_t> sum{0};
  pool.run(100, 8, [&](std::size_t i) { sum.fetch_add(i); });
  EXPECT_EQ(sum.load(), 4950u);
  pool.wait(pool.start(10, 8, [&](std::size_t i) { sum.fetch_add(i); }), false);
  EXPECT_EQ(sum.load(), 4995u);
}

TEST(WorkPool, JobsStartedInsideItemsFinishWhenEveryWorkerIsBusy) {
  // Every worker ends up in an outer item that waits for an inner job: the
  // inner jobs must still be worked off by their callers.
  WorkPool pool(2);
  std::atomic<std::size_t> inner{0};
  pool.run(6, 8, [&](std::size_t) { pool.run(50, 8, [&](std::size_t) { inner.fetch_add(1); }); });
  EXPECT_EQ(inner.load(), 300u);
}

TEST(WorkPool, AStartedJobRunsWhileTheCallerDoesOtherWork) {
  WorkPool pool(2);
  std::atomic<int> done{0};
  auto job = pool.start(2, 3, [&](std::size_t) { done.fetch_add(1); });
  // The workers finish the items before the caller comes to wait.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (done.load() < 2 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  EXPECT_EQ(done.load(), 2);
  pool.wait(job);
  EXPECT_EQ(done.load(), 2);
}

TEST(WorkPool, WorkersLeaveAStartedJobForOneItsCallerWaitsFor) {
  // Both workers are deep in a long started job when the caller runs a
  // job of two items and holds the first until a worker has taken the
  // second: they must come over between two items of the started job.
  WorkPool pool(2);
  std::atomic<bool> stop{false};
  auto started = pool.start(100'000, 3, [&](std::size_t) {
    if (!stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const auto me = std::this_thread::get_id();
  std::atomic<bool> taken_elsewhere{false};
  pool.run(2, 3, [&](std::size_t i) {
    if (std::this_thread::get_id() != me) {
      taken_elsewhere = true;
      return;
    }
    if (i != 0) return;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!taken_elsewhere.load() && std::chrono::steady_clock::now() < until)
      std::this_thread::yield();
  });
  EXPECT_TRUE(taken_elsewhere.load());
  stop = true;
  pool.wait(started, false);  // the workers take the started job up again
}

TEST(WorkPool, WorkStartedInsideAnItemGoesBeforeJobsStartedLater) {
  // One worker is held; the other runs the item of job A, which starts
  // inner work after job B was started. The held worker, once free, must
  // take up A's inner work before B.
  WorkPool pool(2);
  std::atomic<bool> hold{true};
  std::atomic<bool> holding{false};
  auto held = pool.start(1, 2, [&](std::size_t) {
    holding = true;
    while (hold.load()) std::this_thread::yield();
  });
  while (!holding.load()) std::this_thread::yield();

  std::mutex order_lock;
  std::vector<char> order;
  auto note = [&](char c) {
    std::lock_guard<std::mutex> guard(order_lock);
    order.push_back(c);
  };
  std::atomic<bool> a_running{false};
  std::atomic<bool> inner_started{false};
  std::atomic<bool> release_a{false};
  std::atomic<int> inner_running{0};
  auto a = pool.start(1, 2, [&](std::size_t) {
    a_running = true;
    while (!release_a.load()) std::this_thread::yield();
    // Each inner item waits for the other to be taken: this worker cannot
    // do both alone.
    auto inner = pool.start(2, 3, [&](std::size_t) {
      inner_running.fetch_add(1);
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (inner_running.load() < 2 && std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
      note('a');
    });
    inner_started = true;
    while (hold.load()) std::this_thread::yield();  // left to the other worker
    pool.wait(inner);
  });
  while (!a_running.load()) std::this_thread::yield();
  auto b = pool.start(1, 2, [&](std::size_t) { note('b'); });
  release_a = true;
  while (!inner_started.load()) std::this_thread::yield();
  hold = false;
  pool.wait(held, false);
  pool.wait(a, false);
  pool.wait(b, false);
  ASSERT_EQ(order.size(), 3u);
  // Had the freed worker taken B first, B would have run before either
  // inner item could.
  EXPECT_EQ(order.front(), 'a');
}

}  // namespace
}  // namespace kestrin::base
