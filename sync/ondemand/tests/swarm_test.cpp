#include "sync/ondemand/swarm.h"

#include <gtest/gtest.h>

#include <numeric>
#include <thread>

#include "sync/ondemand/tests/holders.h"

namespace kestrin_sync::ondemand {
namespace {

namespace fs = std::filesystem;
using testing::Bytes;
using testing::ByteView;
using testing::hash_of;
using testing::Holder;
using testing::IoKind;
using testing::random_bytes;
using testing::read_file;
using testing::wait_for;

std::vector<std::uint32_t> all_blocks(const blocks::Manifest& m) {
  std::vector<std::uint32_t> v(m.b.size());
  std::iota(v.begin(), v.end(), 0u);
  return v;
}

struct Here {
  kestrin::testing::TempDir dir{"swarm"};
  fs::path root = dir / "here";
  fs::path cache = dir / "here-state" / "cache";
  std::map<std::string, std::uint64_t> traffic;
  std::mutex traffic_mu;
  Here() { fs::create_directories(root); }
  OnTraffic on_traffic() {
    return [this](const std::string& id, std::uint64_t n) {
      std::lock_guard lock(traffic_mu);
      traffic[id] += n;
    };
  }
};

TEST(Swarm, ThreeHoldersWithOneCutMidwayStillGiveTheExactFile) {
  Here here;
  Holder a(here.dir.path(), "a"), b(here.dir.path(), "b"), c(here.dir.path(), "c");
  const Bytes data = random_bytes(3 << 20, 7);
  folder::Entry e;
  for (Holder* h : {&a, &b, &c}) e = h->put("docs/big.bin", data);
  // b's link goes after its third block, in the middle of a batch.
  b.after_block = [](std::uint64_t n) { return n < 3; };
  // The others wait until b has failed, so that b surely takes a batch.
  auto wait_b = [&](std::uint64_t) { return wait_for([&] { return b.blocks_sent >= 3; }); };
  a.after_block = wait_b;
  c.after_block = wait_b;

  auto progress = std::make_shared<Progress>();
  std::vector<std::pair<Source, blocks::Manifest>> sources;
  for (Holder* h : {&a, &b, &c}) sources.push_back(h->source(e));
  auto swarm = Swarm::create(std::move(sources), e.h, e.s, here.cache, progress, here.on_traffic());
  ASSERT_TRUE(swarm) << swarm.error().message();
  const std::size_t n = swarm->manifest().b.size();
  ASSERT_GT(n, 24u);
  EXPECT_EQ(progress->total, n);
  EXPECT_EQ(progress->sources, 3u);

  auto r = swarm->fetch(all_blocks(swarm->manifest()));
  ASSERT_TRUE(r) << r.error().message();
  swarm->close();
  EXPECT_EQ(progress->done, n);
  EXPECT_EQ(progress->sources, 2u);
  EXPECT_GT(a.blocks_sent + c.blocks_sent, 0u);
  EXPECT_EQ(b.blocks_sent, 3u);
  {
    std::lock_guard lock(here.traffic_mu);
    std::uint64_t sum = 0;
    for (const auto& [id, bytes] : here.traffic) sum += bytes;
    EXPECT_EQ(sum, progress->bytes.load());
  }

  auto landed = swarm->assemble(here.root, e, "", "here");
  ASSERT_TRUE(landed) << landed.error().message();
  EXPECT_EQ(*landed, "docs/big.bin");
  EXPECT_EQ(read_file(here.root / "docs" / "big.bin"), data);
}

// A device fails while the other has just found the queue empty: the
// batch it hands back must still be fetched by the one that works.
TEST(Swarm, ABatchHandedBackAfterTheQueueRanDryIsStillFetched) {
  Here here;
  Holder good(here.dir.path(), "good"), bad(here.dir.path(), "bad");
  const Bytes data = random_bytes(2 << 20, 8);
  folder::Entry e;
  for (Holder* h : {&good, &bad}) e = h->put("f.bin", data);
  // Two batches of eight: one for each device. The good one waits for the
  // bad one's first block, so each surely has a batch; the bad one fails
  // after its first block, once the good one has sent its eight and has
  // had time to find the queue empty.
  good.after_block = [&](std::uint64_t) { return wait_for([&] { return bad.blocks_sent >= 1; }); };
  bad.after_block = [&](std::uint64_t) {
    wait_for([&] { return good.blocks_sent >= 8; });
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    return false;
  };
  auto progress = std::make_shared<Progress>();
  std::vector<std::pair<Source, blocks::Manifest>> sources;
  sources.push_back(good.source(e));
  sources.push_back(bad.source(e));
  auto swarm = Swarm::create(std::move(sources), e.h, e.s, here.cache, progress, {});
  ASSERT_TRUE(swarm) << swarm.error().message();
  ASSERT_GE(swarm->manifest().b.size(), 16u);
  std::vector<std::uint32_t> wanted(16);
  std::iota(wanted.begin(), wanted.end(), 0u);

  auto r = swarm->fetch(wanted);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(bad.blocks_sent, 1u);
  EXPECT_EQ(good.blocks_sent, 15u);
  EXPECT_EQ(progress->sources, 1u);
  EXPECT_EQ(progress->done, 16u);
  for (std::uint32_t i : wanted) EXPECT_TRUE(swarm->cache().get(swarm->manifest().b[i].h));
}

TEST(Swarm, KeepsOnlyDevicesWithTheExpectedManifest) {
  Here here;
  Holder old_copy(here.dir.path(), "old"), first(here.dir.path(), "first"),
      second(here.dir.path(), "second");
  const Bytes data = random_bytes(1 << 20, 9);
  const Bytes older = random_bytes(1 << 20, 10);
  const folder::Entry e = first.put("f", data);
  second.put("f", data);
  const folder::Entry old_e = old_copy.put("f", older);

  // The device with another version answers for its own; it is dropped.
  std::vector<std::pair<Source, blocks::Manifest>> sources;
  sources.push_back(old_copy.source(old_e));
  sources.push_back(first.source(e));
  sources.push_back(second.source(e));
  auto progress = std::make_shared<Progress>();
  auto swarm = Swarm::create(std::move(sources), e.h, e.s, here.cache, progress, {});
  ASSERT_TRUE(swarm) << swarm.error().message();
  EXPECT_EQ(progress->sources, 2u);
  EXPECT_EQ(swarm->manifest().h, e.h);
  // A later device whose list differs from the first accepted one is
  // dropped as well, although its own list is sound for the file.
  {
    std::vector<std::pair<Source, blocks::Manifest>> two;
    two.push_back(first.source(e));
    auto other = second.source(e);
    // Same content, cut differently: two blocks merged.
    auto& b = other.second.b;
    ASSERT_GE(b.size(), 2u);
    b[0].n += b[1].n;
    b[0].h = hash_of(ByteView(data.data(), b[0].n));
    b.erase(b.begin() + 1);
    two.push_back(std::move(other));
    auto p2 = std::make_shared<Progress>();
    auto s2 = Swarm::create(std::move(two), e.h, e.s, here.cache, p2, {});
    ASSERT_TRUE(s2);
    EXPECT_EQ(p2->sources, 1u);
  }
  // Nobody with the expected version: the not-found error.
  std::vector<std::pair<Source, blocks::Manifest>> none;
  none.push_back(old_copy.source(old_e));
  auto failed = Swarm::create(std::move(none), e.h, e.s, here.cache, {}, {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, IoKind::NotFound);
  EXPECT_EQ(failed.error().message(), kNoHolder);
}

TEST(Swarm, CachedBlocksAreNotAskedForAndAClosedSwarmFetchesNothing) {
  Here here;
  Holder a(here.dir.path(), "a");
  const Bytes data = random_bytes(1 << 20, 11);
  const folder::Entry e = a.put("f", data);
  auto progress = std::make_shared<Progress>();
  std::vector<std::pair<Source, blocks::Manifest>> sources;
  sources.push_back(a.source(e));
  auto swarm = Swarm::create(std::move(sources), e.h, e.s, here.cache, progress, {});
  ASSERT_TRUE(swarm);
  const auto& m = swarm->manifest();
  for (const auto& b : m.b) {
    ASSERT_TRUE(swarm->cache().put(b.h, ByteView(data.data() + b.o, b.n)));
  }
  ASSERT_TRUE(swarm->fetch(all_blocks(m)));
  EXPECT_EQ(a.blocks_sent, 0u);
  EXPECT_EQ(progress->done, m.b.size());

  swarm->close();
  EXPECT_TRUE(swarm->fetch(all_blocks(m)));  // nothing wanted
  swarm->cache().remove(m.b[1].h);
  auto r = swarm->fetch({1});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), kStoppedAnswering);
  auto landed = swarm->assemble(here.root, e, "", "here");
  ASSERT_FALSE(landed);
  EXPECT_EQ(landed.error().message(), kBlockMissing);
  EXPECT_FALSE(fs::exists(here.root / "f"));
}

TEST(Swarm, TheOnlyDeviceFailingLeavesWhatCameInTheCache) {
  Here here;
  Holder a(here.dir.path(), "a");
  const Bytes data = random_bytes(1 << 20, 12);
  const folder::Entry e = a.put("f", data);
  a.after_block = [](std::uint64_t n) { return n < 5; };
  auto progress = std::make_shared<Progress>();
  std::vector<std::pair<Source, blocks::Manifest>> sources;
  sources.push_back(a.source(e));
  auto swarm = Swarm::create(std::move(sources), e.h, e.s, here.cache, progress, {});
  ASSERT_TRUE(swarm);
  auto r = swarm->fetch(all_blocks(swarm->manifest()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), kStoppedAnswering);
  EXPECT_EQ(progress->done, 5u);
  EXPECT_EQ(progress->sources, 0u);
  for (std::size_t i = 0; i < 5; ++i) EXPECT_TRUE(swarm->cache().get(swarm->manifest().b[i].h));
}

TEST(Swarm, AssembleLandsAConflictCopyWhenTheLocalFileChanged) {
  Here here;
  Holder a(here.dir.path(), "a");
  const Bytes data = random_bytes(600000, 13);
  const folder::Entry e = a.put("d/f.txt", data);
  std::vector<std::pair<Source, blocks::Manifest>> sources;
  sources.push_back(a.source(e));
  auto swarm = Swarm::create(std::move(sources), e.h, e.s, here.cache, {}, {});
  ASSERT_TRUE(swarm);
  ASSERT_TRUE(swarm->fetch(all_blocks(swarm->manifest())));
  const Bytes mine = random_bytes(100, 14);
  testing::write_file(here.root / "d" / "f.txt", mine);
  auto landed = swarm->assemble(here.root, e, "", "here");
  ASSERT_TRUE(landed) << landed.error().message();
  EXPECT_NE(*landed, "d/f.txt");
  EXPECT_EQ(read_file(here.root / "d" / "f.txt"), mine);
  EXPECT_EQ(read_file(here.root / *landed), data);
}

// A whole-file fetch writes the file as it comes in. Whether blocks wait
// for their turn in memory or in the cache, a holder cut midway, a cached
// block and a damaged cached block (asked for again) all end in the exact
// file, and only the file's landing file is left until it is finished.
TEST(Swarm, FetchFileWritesTheExactFileWhereverItsBlocksWait) {
  struct Case {
    const char* name;
    std::uint64_t ahead;
    bool damaged;
  };
  for (const Case& c : {Case{"in memory", kSwarmAhead, false}, Case{"in the cache", 0, false},
                        Case{"in memory, a cached block damaged", kSwarmAhead, true},
                        Case{"in the cache, a cached block damaged", 0, true}}) {
    SCOPED_TRACE(c.name);
    Here here;
    Holder a(here.dir.path(), "a"), b(here.dir.path(), "b");
    const Bytes data = random_bytes(3 << 20, 21);
    folder::Entry e;
    for (Holder* h : {&a, &b}) e = h->put("d/big.bin", data);
    // b's link goes in its second batch; a waits for that, so that b
    // surely gets that far.
    b.after_block = [](std::uint64_t n) { return n < 11; };
    a.after_block = [&](std::uint64_t) { return wait_for([&] { return b.blocks_sent >= 11; }); };
    auto progress = std::make_shared<Progress>();
    std::vector<std::pair<Source, blocks::Manifest>> sources;
    for (Holder* h : {&a, &b}) sources.push_back(h->source(e));
    auto swarm = Swarm::create(std::move(sources), e.h, e.s, here.cache, progress, {});
    ASSERT_TRUE(swarm) << swarm.error().message();
    const auto& m = swarm->manifest();
    ASSERT_GT(m.b.size(), 20u);
    // Blocks 2 and 3 are cached already; with `damaged`, block 3's copy no
    // longer has its hash.
    for (std::size_t i : {2, 3}) {
      ASSERT_TRUE(swarm->cache().put(m.b[i].h, ByteView(data.data() + m.b[i].o, m.b[i].n)));
    }
    if (c.damaged) testing::write_file(*swarm->cache().path(m.b[3].h), random_bytes(m.b[3].n, 5));

    auto incoming = swarm->fetch_file(here.root, e, c.ahead);
    ASSERT_TRUE(incoming) << incoming.error().message();
    swarm->close();
    EXPECT_FALSE(fs::exists(here.root / "d" / "big.bin"));
    auto landed = incoming->finish(e, "", "here");
    ASSERT_TRUE(landed) << landed.error().message();
    EXPECT_EQ(*landed, "d/big.bin");
    EXPECT_EQ(read_file(here.root / "d" / "big.bin"), data);
    EXPECT_EQ(b.blocks_sent, 11u);
    EXPECT_EQ(progress->sources, 1u);
    EXPECT_GE(progress->done, m.b.size());
    std::size_t names = 0;
    for (const auto& f : fs::directory_iterator(here.root / "d")) names += f.is_regular_file();
    EXPECT_EQ(names, 1u);
  }
}

// The only holder fails partway: the open fails, no landing file is left,
// and every block that came, written or still waiting, is in the cache for
// the next attempt.
TEST(Swarm, AFailedFetchFileLeavesWhatCameInTheCache) {
  for (std::uint64_t ahead : {kSwarmAhead, std::uint64_t{0}}) {
    SCOPED_TRACE(ahead);
    Here here;
    Holder a(here.dir.path(), "a");
    const Bytes data = random_bytes(1 << 20, 22);
    const folder::Entry e = a.put("f", data);
    a.after_block = [](std::uint64_t n) { return n < 6; };
    auto progress = std::make_shared<Progress>();
    std::vector<std::pair<Source, blocks::Manifest>> sources;
    sources.push_back(a.source(e));
    auto swarm = Swarm::create(std::move(sources), e.h, e.s, here.cache, progress, {});
    ASSERT_TRUE(swarm);
    auto incoming = swarm->fetch_file(here.root, e, ahead);
    ASSERT_FALSE(incoming);
    EXPECT_EQ(incoming.error().message(), kStoppedAnswering);
    EXPECT_TRUE(fs::is_empty(here.root));
    EXPECT_EQ(progress->done, 6u);
    for (std::size_t i = 0; i < 6; ++i) EXPECT_TRUE(swarm->cache().get(swarm->manifest().b[i].h));
    EXPECT_FALSE(swarm->cache().get(swarm->manifest().b[6].h));
  }
}

}  // namespace
}  // namespace kestrin_sync::ondemand
