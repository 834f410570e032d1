/*
 * Runs the typed conformance suite against an in-memory store and a fake one, then tests the
 * fake's own controls and the within deadline. The later tests queue failures or set a latency
 * first, drive the operations to their end with await or run_blocking, and only then read the
 * fake's counters and the objects behind it.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "remote/store/memory_store.h"
#include "remote/store/tests/await.h"
#include "remote/store/tests/store_conformance.h"

namespace kestrin_remote::store::testing {
namespace {

using namespace std::chrono_literals;
using Op = FakeStore::Op;

// The suite gets both the store and its size limit from a maker, and kMaxObject also goes to the
// constructor, so the two cannot drift apart.
struct MakeMemory {
  static constexpr std::size_t kMaxObject = 1000;
  static constexpr bool kCheckAboveMax = true;
  static StorePtr make() { return std::make_unique<MemoryStore>(kMaxObject); }
};

struct MakeFake {
  static constexpr std::size_t kMaxObject = 4096;
  static constexpr bool kCheckAboveMax = true;
  static StorePtr make() { return std::make_unique<FakeStore>(kMaxObject); }
};

INSTANTIATE_TYPED_TEST_SUITE_P(Memory, StoreConformance, ::testing::Types<MakeMemory>);
INSTANTIATE_TYPED_TEST_SUITE_P(Fake, StoreConformance, ::testing::Types<MakeFake>);

TEST(FakeStore, InjectedFailuresComeInOrderAndLeaveTheObjectsAlone) {
  FakeStore store;
  store.fail_next(Op::put, StoreError::Kind::timeout);
  store.fail_next(Op::put, StoreError::other("server_error"));
  const auto first = await(store.put("k", bytes_of("v")));
  const auto second = await(store.put("k", bytes_of("v")));
  const auto third = await(store.put("k", bytes_of("v")));
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error(), StoreError::Kind::timeout);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().word(), "server_error");
  EXPECT_TRUE(third.has_value());
  // A failed put is counted and logged like any other: 3 calls and 3 log entries, but 1 object.
  EXPECT_EQ(store.calls(Op::put), 3u);
  EXPECT_EQ(store.put_log().size(), 3u);
  // Only the successful put reached the objects; get was never failed.
  EXPECT_EQ(store.memory().objects().size(), 1u);
  EXPECT_TRUE(await(store.get("k")).has_value());
}

TEST(FakeStore, AlwaysFailingOperationFailsUntilCleared) {
  FakeStore store;
  store.fail_always(Op::list, StoreError::Kind::denied);
  for (int i = 0; i < 3; ++i) {
    const auto r = await(store.list(""));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), StoreError::Kind::denied);
  }
  store.clear_failures();
  EXPECT_TRUE(await(store.list("")).has_value());
}

TEST(FakeStore, InFlightCounterSeesOverlappingOperations) {
  FakeStore store;
  // The latency keeps the first put in flight while the others start, so that all four overlap and
  // the peak is 4.
  store.set_latency(30ms);
  std::vector<std::function<asio::awaitable<void>()>> tasks;
  for (int i = 0; i < 4; ++i) {
    // i is copied because the loop variable is gone by the time run_blocking starts the task.
    tasks.push_back([&store, i]() -> asio::awaitable<void> {
      auto r = co_await store.put("k" + std::to_string(i), bytes_of("v"));
      EXPECT_TRUE(r.has_value());
    });
  }
  run_blocking(std::move(tasks));
  EXPECT_EQ(store.peak_in_flight(), 4u);
  EXPECT_EQ(store.in_flight(), 0u);
  EXPECT_EQ(store.memory().objects().size(), 4u);
}

TEST(Within, DeadlineAbandonsASlowBodyAndKeepsAFastOnesResult) {
  FakeStore store;
  // 5 s is far beyond the 20 ms deadline and the 2 s bound below, so waiting for the body to end
  // would fail the test.
  store.set_latency(5s);
  const auto started = std::chrono::steady_clock::now();
  const auto slow = await(within(20ms, store.put("k", bytes_of("v"))));
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(slow.has_value());
  EXPECT_EQ(slow.error(), StoreError::Kind::timeout);
  // The body was cancelled, not waited for: nothing stored, nothing running.
  EXPECT_LT(waited, 2s);
  EXPECT_EQ(store.in_flight(), 0u);
  EXPECT_TRUE(store.memory().objects().empty());

  store.set_latency(0ms);
  const auto fast = await(within(5s, store.put("k", bytes_of("v"))));
  EXPECT_TRUE(fast.has_value());
  // A failure that comes before the deadline keeps its own kind and is not turned into a timeout.
  store.fail_next(Op::get, StoreError::Kind::denied);
  const auto failed = await(within(5s, store.get("k")));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), StoreError::Kind::denied);
}

}  // namespace
}  // namespace kestrin_remote::store::testing
