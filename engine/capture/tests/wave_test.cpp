// Capture waves: results in item order whatever order the threads finish
// in, one item's failure leaves the others alone, and small waves stay on
// the calling thread.

#include "engine/capture/wave.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "engine/capture/tests/capture_fixture.h"

namespace kestrin::capture::testing {
namespace {

using vault::WaveItem;

// One shot that blocks its waiters until it is fired.
class Gate {
 public:
  void open() {
    std::lock_guard<std::mutex> l(m_);
    open_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> l(m_);
    cv_.wait(l, [&] { return open_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
};

class WaveTest : public FileCaptureTest {
 protected:
  WaveItem item(int i) {
    const std::string name = "f" + std::to_string(i);
    WaveItem w;
    w.key = "1:/" + std::to_string(i);
    w.path = write_file(
        name, std::string(1000 + static_cast<std::size_t>(i), static_cast<char>('a' + i)));
    w.node_id = node(name);
    w.settings = settings_;
    w.folder = src_;
    w.size = 1000 + static_cast<std::uint64_t>(i);
    w.generation = 100 + static_cast<std::uint64_t>(i);
    return w;
  }

  static const Prepared& prepared(const Result<Prep>& r) {
    return *std::get<std::unique_ptr<Prepared>>(*r);
  }
};

TEST_F(WaveTest, TenItemsOnFourThreadsComeBackInItemOrder) {
  std::vector<WaveItem> items;
  for (int i = 0; i < 10; ++i) items.push_back(item(i));
  // The first item is held until the last one is done, so it finishes last.
  Gate last_done;
  std::vector<std::thread::id> threads(10);
  for (int i = 0; i < 10; ++i) {
    items[static_cast<std::size_t>(i)].settings.after_snapshot = [&, i] {
      threads[static_cast<std::size_t>(i)] = std::this_thread::get_id();
      if (i == 0) last_done.wait();
      if (i == 9) last_done.open();
    };
  }
  auto results = vault::prepare_wave(items, 4, now_);
  ASSERT_EQ(results.size(), 10u);
  for (std::size_t i = 0; i < 10; ++i) {
    ASSERT_TRUE(results[i].has_value()) << i << ": " << outcome(results[i]);
    const Prepared& p = prepared(results[i]);
    EXPECT_EQ(p.revision.node_id, items[i].node_id);
    EXPECT_EQ(p.size, items[i].size);
    EXPECT_EQ(p.generation, items[i].generation);
    EXPECT_NE(threads[i], std::this_thread::get_id());
  }
  expect_spool_empty();
}

TEST_F(WaveTest, OneFailingItemLeavesTheOthersPrepared) {
  std::vector<WaveItem> items;
  for (int i = 0; i < 5; ++i) items.push_back(item(i));
  // Turned into a symbolic link after it was planned.
  fs::remove(items[1].path);
  fs::create_symlink(items[0].path, items[1].path);
  // Its worker dies on it.
  items[3].settings.after_snapshot = [] { throw std::runtime_error("worker ended"); };
  auto results = vault::prepare_wave(items, 3, now_);
  ASSERT_EQ(results.size(), 5u);
  ASSERT_FALSE(results[1].has_value());
  EXPECT_EQ(results[1].error().kind(), Error::InvalidPath);
  ASSERT_FALSE(results[3].has_value());
  EXPECT_EQ(results[3].error().message(),
            "object or marker is damaged: a parallel capture did not finish");
  for (std::size_t i : {0u, 2u, 4u}) {
    ASSERT_TRUE(results[i].has_value()) << i;
    EXPECT_EQ(prepared(results[i]).revision.node_id, items[i].node_id);
  }
}

TEST_F(WaveTest, AWaveOfOneOrOnOneThreadRunsOnTheCallingThread) {
  struct Case {
    int items;
    unsigned threads;
  };
  const auto caller = std::this_thread::get_id();
  for (const Case c : {Case{1, 8}, Case{3, 1}}) {
    std::vector<WaveItem> items;
    bool elsewhere = false;
    for (int i = 0; i < c.items; ++i) {
      items.push_back(item(i));
      items.back().settings.after_snapshot = [&] {
        elsewhere |= std::this_thread::get_id() != caller;
      };
    }
    auto results = vault::prepare_wave(items, c.threads, now_);
    ASSERT_EQ(results.size(), items.size());
    for (const auto& r : results) EXPECT_TRUE(r.has_value());
    EXPECT_FALSE(elsewhere) << c.items << " on " << c.threads;
  }
}

TEST_F(WaveTest, AFileEqualToItsPlannedPreviousRevisionIsUnchanged) {
  WaveItem w = item(0);
  auto first = vault::prepare_wave({w}, 1, now_);
  ASSERT_TRUE(first[0].has_value());
  auto done = commit_one(idx(), store(), std::move(std::get<std::unique_ptr<Prepared>>(*first[0])));
  ASSERT_TRUE(done.has_value());
  const index::Revision rev = *idx().revision(std::get<Captured>(*done).revision_id).value();
  w.plan.previous = DetachedPlan::Previous{rev.blake3, rev.id, rev.size};
  w.plan.next_seq = 2;
  auto again = vault::prepare_wave({w, item(1)}, 2, now_);
  ASSERT_TRUE(again[0].has_value());
  ASSERT_TRUE(std::holds_alternative<Unchanged>(*again[0]));
  EXPECT_EQ(std::get<Unchanged>(*again[0]).revision_id, rev.id);
  ASSERT_TRUE(again[1].has_value());
  EXPECT_EQ(prepared(again[1]).revision.seq, 1);
}

}  // namespace
}  // namespace kestrin::capture::testing
