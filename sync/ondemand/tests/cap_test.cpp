#include "sync/ondemand/cap.h"

#include <gtest/gtest.h>

#include <atomic>
#include <numeric>
#include <thread>

#include "sync/ondemand/tests/holders.h"

namespace kestrin_sync::ondemand {
namespace {

namespace fs = std::filesystem;
using testing::Bytes;
using testing::hash_of;
using testing::Holder;
using testing::random_bytes;
using testing::read_file;
using testing::write_file;

// A folder of held files, each 100 bytes, all in step with the owner.
struct Folder {
  kestrin::testing::TempDir dir{"cap"};
  fs::path root = dir / "files";
  std::map<std::string, Entry> files;
  std::map<std::string, std::string> base;
  Catalog catalog;

  void add(const std::string& p, std::uint32_t seed) {
    const Bytes data = random_bytes(100, seed);
    write_file(root / p, data);
    files[p] = Entry{p, hash_of(data), 100, 1};
    base[p] = hash_of(data);
  }
  std::uint64_t evict_down_to(std::uint64_t used, std::uint64_t cap) {
    return ondemand::evict(root, files, catalog, used, cap,
                           [&](const std::string& p, const std::string& h) {
                             auto it = base.find(p);
                             return it != base.end() && it->second == h;
                           });
  }
  std::vector<std::string> gone() const {
    std::vector<std::string> out;
    for (const auto& [p, e] : files) {
      if (!fs::exists(root / p)) out.push_back(p);
    }
    return out;
  }
};

TEST(Evict, TakesNeverOpenedFilesFirstThenTheLeastRecentlyOpened) {
  Folder f;
  for (const char* p : {"a", "b", "c", "d", "e"}) f.add(p, static_cast<std::uint32_t>(p[0]));
  f.catalog.opened = {{"a", 50}, {"b", 10}, {"e", 10}};
  // 500 bytes held, cap 250: three files must go.
  EXPECT_EQ(f.evict_down_to(500, 250), 300u);
  EXPECT_EQ(f.gone(), (std::vector<std::string>{"b", "c", "d"}));
  for (const char* p : {"b", "c", "d"}) {
    ASSERT_TRUE(f.catalog.placeholders.contains(p));
    EXPECT_EQ(f.catalog.placeholders.at(p), f.files.at(p));
  }
  // At the cap nothing more goes.
  EXPECT_EQ(f.evict_down_to(250, 250), 0u);
  EXPECT_EQ(f.gone().size(), 3u);
}

TEST(Evict, NeverTakesWhatCannotBeFetchedAgainOrWasKeptByTheUser) {
  Folder f;
  for (const char* p :
       {"pinned", "docs/in-pinned", "online", "deleted", "changed", "edited", "other", "ok"}) {
    f.add(p, static_cast<std::uint32_t>(std::string(p).size()) + 40u);
  }
  f.catalog.pinned = {"pinned", "docs/"};
  f.catalog.placeholders["online"] = f.files["online"];
  f.files["deleted"].h.clear();
  f.base["changed"] = std::string(64, '0');              // agreed on another version
  f.base.erase("other");                                 // never agreed
  write_file(f.root / "edited", random_bytes(100, 99));  // changed since the index
  EXPECT_EQ(f.evict_down_to(UINT64_MAX, 0), 100u);
  EXPECT_EQ(f.gone(), (std::vector<std::string>{"ok"}));
  EXPECT_FALSE(f.catalog.placeholders.contains("edited"));
}

// The block cache is cleaned while a swarm is fetching into it: the
// swarm's lease keeps its blocks, so the file still lands whole; blocks
// nobody uses go.
TEST(Leases, ACleanUpDuringARunningFetchLeavesItsBlocks) {
  kestrin::testing::TempDir dir("lease");
  Holder a(dir.path(), "a");
  const Bytes data = random_bytes(2 << 20, 31);
  const folder::Entry e = a.put("f.bin", data);
  const fs::path cache = dir / "cache";
  const blocks::BlockCache c(cache);
  const Bytes stray = random_bytes(5000, 32);
  ASSERT_TRUE(c.put(hash_of(stray), stray));

  auto leases = std::make_shared<Leases>();
  std::vector<std::pair<Source, blocks::Manifest>> sources;
  sources.push_back(a.source(e));
  auto created = Swarm::create(std::move(sources), e.h, e.s, cache, {}, {});
  ASSERT_TRUE(created);
  std::optional<Swarm> swarm;
  swarm.emplace(std::move(*created));
  std::vector<std::string> hashes;
  for (const auto& b : swarm->manifest().b) hashes.push_back(b.h);
  swarm->keep(Leases::hold(leases, hashes, {e.p}));
  EXPECT_TRUE(leases->uses_path("f.bin"));

  std::uint64_t removed = 0;
  a.after_block = [&](std::uint64_t n) {
    if (n == 10) removed = clear_unleased(cache, *leases);
    return true;
  };
  std::vector<std::uint32_t> all(swarm->manifest().b.size());
  std::iota(all.begin(), all.end(), 0u);
  ASSERT_TRUE(swarm->fetch(all));
  EXPECT_EQ(removed, stray.size());
  EXPECT_FALSE(c.get(hash_of(stray)));
  fs::create_directories(dir / "here");
  auto landed = swarm->assemble(dir / "here", e, "", "here");
  ASSERT_TRUE(landed) << landed.error().message();
  EXPECT_EQ(read_file(dir / "here" / "f.bin"), data);

  // Once the swarm is dropped its lease is gone, and so are its blocks at
  // the next clean-up.
  swarm.reset();
  EXPECT_FALSE(leases->busy());
  EXPECT_GT(clear_unleased(cache, *leases), 0u);
  EXPECT_EQ(blocks::BlockCache(cache).size(), 0u);
}

// Clean-ups run while blocks are being stored: every store must still go
// through, whether other blocks are leased (the clean-up then keeps them)
// or nothing is. A store into a block folder that a clean-up is about to
// remove as empty, or whose staging file a clean-up finds half-way, must
// neither lose its folder nor its staging file.
struct StoreUnderCleanUp {
  const char* name;
  bool other_leased;
};

void PrintTo(const StoreUnderCleanUp& c, std::ostream* os) { *os << c.name; }

class CleanUps : public ::testing::TestWithParam<StoreUnderCleanUp> {};

TEST_P(CleanUps, NeverFailAStoreRunningBesideThem) {
  kestrin::testing::TempDir dir("lease-race");
  const fs::path cache = dir / "cache";
  const blocks::BlockCache c(cache);
  auto leases = std::make_shared<Leases>();
  Leases::Handle lease;
  if (GetParam().other_leased) lease = Leases::hold(leases, {std::string(64, 'f')}, {});

  // Small blocks that all go into one block folder, so that stores come
  // fast and most of them find that folder just emptied and removed by
  // the last clean-up, or have their staging file there when the next one
  // lists it.
  std::vector<Bytes> blocks;
  for (std::uint64_t n = 0; blocks.size() < 3000; ++n) {
    Bytes b(8);
    for (int k = 0; k < 8; ++k) b[k] = static_cast<std::uint8_t>(n >> (8 * k));
    if (hash_of(b).starts_with("00")) blocks.push_back(std::move(b));
  }
  std::atomic<bool> storing{true};
  std::thread cleaner([&] {
    do {
      (void)clear_unleased(cache, *leases);
    } while (storing.load());
  });
  int failed = 0;
  std::string first_error;
  for (const Bytes& b : blocks) {
    if (auto r = c.put(hash_of(b), b); !r) {
      if (failed++ == 0) first_error = r.error().message();
    }
  }
  storing.store(false);
  cleaner.join();
  EXPECT_EQ(failed, 0) << "first failure: " << first_error;
}

INSTANTIATE_TEST_SUITE_P(Leases, CleanUps,
                         ::testing::Values(StoreUnderCleanUp{"OtherBlocksLeased", true},
                                           StoreUnderCleanUp{"NothingLeased", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestrin_sync::ondemand
