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

  // The file at `path` (node `n`, `size` bytes) prepared under `generation`
  // both in a wave, beside another item, with `plan`, and alone.
  struct BothWays {
    Result<Prep> waved;
    Result<Prep> alone;
  };
  BothWays in_wave_and_alone(const fs::path& path, std::int64_t n, std::uint64_t size,
                             capture::DetachedPlan plan, std::uint64_t generation) {
    WaveItem w = item(1);
    w.path = path;
    w.node_id = n;
    w.size = size;
    w.generation = generation;
    w.plan = std::move(plan);
    std::vector<WaveItem> items{std::move(w), item(2)};
    auto waved = vault::prepare_wave(items, 2, now_);
    items.clear();
    return {std::move(waved[0]),
            capture::prepare(idx(), store(), n, path, now_, generation, settings_)};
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

// In a vault without a content key the bytes are hashed where they are
// prepared, and the journal names the object by that hash; bytes that
// differ from what was hashed are still caught by the read-back, alone or
// in a batch, and nothing is committed for them.
TEST_F(WaveTest, BytesHashedWherePreparedAreStillCheckedWhenStored) {
  struct Case {
    const char* name;
    bool batch;
    bool altered;  // the bytes changed after they were hashed
  };
  int next = 0;
  for (const Case c : {Case{"alone", false, false}, Case{"alone, altered", false, true},
                       Case{"batch", true, false}, Case{"batch, altered", true, true}}) {
    WaveItem w = item(next++);
    w.settings.stored_as_prepared = true;
    auto results = vault::prepare_wave({w}, 1, now_);
    ASSERT_TRUE(results[0].has_value()) << c.name;
    auto p = std::move(std::get<std::unique_ptr<Prepared>>(*results[0]));
    ASSERT_TRUE(p->bytes_blake3) << c.name;
    EXPECT_EQ(*p->bytes_blake3, base::blake3(p->bytes)) << c.name;
    if (c.altered) p->bytes.back() ^= 0x01;
    bool committed = false;
    if (c.batch) {
      std::vector<std::unique_ptr<Prepared>> batch;
      batch.push_back(std::move(p));
      committed =
          commit_batch(idx(), store(), batch, 50 + static_cast<std::uint64_t>(next)).has_value();
    } else {
      committed = commit_one(idx(), store(), std::move(p)).has_value();
    }
    EXPECT_EQ(committed, !c.altered) << c.name;
    auto rows = idx().revisions_for(w.node_id);
    ASSERT_TRUE(rows) << c.name;
    EXPECT_EQ(rows->size(), c.altered ? 0u : 1u) << c.name;
  }
}

// A file that may become a delta is prepared in a wave against a base
// rebuilt beforehand, into the same revision that a preparation alone makes;
// the rebuilt base is removed with the plan.
TEST_F(WaveTest, ASmallEditBecomesTheSameDeltaInAWaveAsAlone) {
  std::string text;
  for (int i = 0; text.size() < 200'000; ++i) text += "line " + std::to_string(i * 7919) + "\n";
  const fs::path path = write_file("doc.txt", text);
  const std::int64_t n = node("doc.txt");
  ASSERT_TRUE(capture_file(n, path).has_value());
  text.replace(100'000, 5, "EDIT!");
  write_file("doc.txt", text);

  auto plain = plan(idx(), n);
  ASSERT_TRUE(plain.has_value());
  EXPECT_FALSE(plain->has_value()) << "a plain base needs the index";
  auto based = plan_with_base(idx(), store(), n, spool_);
  ASSERT_TRUE(based.has_value()) << outcome(based);
  ASSERT_TRUE(based->base.has_value());
  EXPECT_EQ(based->next_seq, 2);

  auto both = in_wave_and_alone(path, n, text.size(), std::move(*based), 77);
  ASSERT_TRUE(both.waved.has_value()) << outcome(both.waved);
  ASSERT_TRUE(both.alone.has_value()) << outcome(both.alone);

  const Prepared& a = prepared(both.waved);
  const Prepared& b = prepared(both.alone);
  EXPECT_EQ(a.revision.codec, index::kCodecDelta);
  EXPECT_EQ(a.revision.base_rev, b.revision.base_rev);
  EXPECT_EQ(a.revision.chain_depth, 1);
  EXPECT_LT(a.bytes.size(), 10'000u);
  EXPECT_EQ(a.bytes, b.bytes);
  EXPECT_EQ(a.revision.seq, 2);
  expect_spool_empty();
}

TEST_F(WaveTest, TheShorterOfTheFullAndTheDeltaIsKeptInAWaveAsAlone) {
  // Small files are held in memory and larger ones read from the spool; an
  // edit makes a short delta, a rewrite a delta no shorter than the full
  // encoding, which is then kept.
  auto noise = [](std::size_t n, std::uint64_t seed) {
    std::string s(n, '\0');
    std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (char& c : s) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      c = static_cast<char>(x >> 24);
    }
    return s;
  };
  struct Case {
    std::size_t size;
    bool rewrite;
  };
  for (const Case& c :
       {Case{300'000, false}, Case{300'000, true}, Case{5u << 20, false}, Case{5u << 20, true}}) {
    const std::string name = "c" + std::to_string(c.size) + (c.rewrite ? "r" : "e");
    std::string content = noise(c.size, 1);
    const fs::path path = write_file(name, content);
    const std::int64_t n = node(name);
    ASSERT_TRUE(capture_file(n, path).has_value());
    if (c.rewrite) {
      content = noise(c.size, 2);
    } else {
      content.replace(c.size / 2, 100, std::string(100, 'x'));
    }
    write_file(name, content);

    auto based = plan_with_base(idx(), store(), n, spool_);
    ASSERT_TRUE(based.has_value()) << outcome(based);
    ASSERT_TRUE(based->base.has_value());
    auto both = in_wave_and_alone(path, n, content.size(), std::move(*based), 101);
    ASSERT_TRUE(both.waved.has_value()) << outcome(both.waved);
    ASSERT_TRUE(both.alone.has_value()) << outcome(both.alone);

    const Prepared& a = prepared(both.waved);
    const Prepared& b = prepared(both.alone);
    EXPECT_TRUE(a.bytes == b.bytes) << name;
    EXPECT_EQ(a.revision.codec, b.revision.codec) << name;
    if (c.rewrite) {
      EXPECT_EQ(a.revision.codec, index::kCodecFull) << name;
      EXPECT_EQ(a.revision.base_rev, std::nullopt) << name;
      base::Bytes full;
      ASSERT_TRUE(codec::encode_full_bytes(base::as_bytes(content), full, settings_.level, true));
      EXPECT_TRUE(a.bytes == full) << name;
    } else {
      EXPECT_EQ(a.revision.codec, index::kCodecDelta) << name;
      EXPECT_LT(a.bytes.size(), 10'000u) << name;
    }
    expect_spool_empty();
  }
}

}  // namespace
}  // namespace kestrin::capture::testing
