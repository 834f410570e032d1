#include "sync/blocks/cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <random>
#include <thread>
#include <unordered_set>

#include "base/blake3.h"
#include "base/file.h"
#include "testing/temp_dir.h"

namespace kestrin_sync::blocks {
namespace {

namespace fs = std::filesystem;
using kestrin::base::blake3;

Bytes random_bytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

TEST(BlockCache, PutGetRemoveAndDamage) {
  kestrin::testing::TempDir dir("bcache");
  const BlockCache cache(dir / "cache");
  EXPECT_EQ(cache.size(), 0u);  // no folder yet
  const Bytes block = random_bytes(65536, 1);
  const std::string h = blake3(block).hex();
  ASSERT_TRUE(cache.put(h, block));
  EXPECT_EQ(*cache.path(h), dir / "cache" / h.substr(0, 2) / h);
  EXPECT_EQ(*cache.get(h), block);

  // Present already: left untouched, even when handed other bytes.
  ASSERT_TRUE(cache.put(h, Bytes(10, 0)));
  EXPECT_EQ(*cache.get(h), block);

  // A staging file counts in the size; a file directly in the root does not.
  ASSERT_TRUE(kestrin::base::replace_file(dir / "cache" / h.substr(0, 2) / ".tmp-x", Bytes(100)));
  ASSERT_TRUE(kestrin::base::replace_file(dir / "cache" / "stray", Bytes(1000)));
  EXPECT_EQ(cache.size(), 65636u);

  std::string upper = h;
  upper[0] = 'A';
  upper[1] = 'B';
  auto bad = cache.put(upper, block);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "bad hash");
  EXPECT_FALSE(cache.path("../../etc/passwd"));

  // A damaged block is deleted and reads as absent, twice.
  ASSERT_TRUE(kestrin::base::replace_file(*cache.path(h), Bytes(65536, 1)));
  EXPECT_FALSE(cache.get(h));
  EXPECT_FALSE(fs::exists(*cache.path(h)));
  EXPECT_FALSE(cache.get(h));

  ASSERT_TRUE(cache.put(h, block));
  cache.remove(h);
  EXPECT_FALSE(fs::exists(*cache.path(h)));
  cache.remove(h);
}

TEST(BlockCache, HeldListsTheBlocksThereAndNothingElse) {
  kestrin::testing::TempDir dir("bcache");
  const BlockCache cache(dir / "partial");
  EXPECT_TRUE(cache.held().empty());  // no folder yet
  std::unordered_set<std::string> want;
  for (std::uint32_t seed = 1; seed <= 3; ++seed) {
    const Bytes block = random_bytes(1000, seed);
    const std::string h = blake3(block).hex();
    ASSERT_TRUE(cache.put(h, block));
    want.insert(h);
  }
  const std::string h = *want.begin();
  // Staging files, strays, a block in the wrong folder and an upper-case
  // name are not blocks of the cache.
  ASSERT_TRUE(kestrin::base::replace_file(dir / "partial" / h.substr(0, 2) / ".tmp-x", Bytes(1)));
  ASSERT_TRUE(kestrin::base::replace_file(dir / "partial" / "stray", Bytes(1)));
  const std::string other = h.substr(0, 2) == "00" ? "11" : "00";
  fs::create_directories(dir / "partial" / other);
  ASSERT_TRUE(kestrin::base::replace_file(dir / "partial" / other / h, Bytes(1)));
  std::string upper = h;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  if (upper != h) {
    ASSERT_TRUE(kestrin::base::replace_file(dir / "partial" / h.substr(0, 2) / upper, Bytes(1)));
  }
  EXPECT_EQ(cache.held(), want);
  cache.remove(h);
  want.erase(h);
  EXPECT_EQ(cache.held(), want);
}

TEST(BlockCache, ClearKeepsWhatIsWantedAndSweepsTheRest) {
  kestrin::testing::TempDir dir("bcache");
  const BlockCache cache(dir / "cache");
  EXPECT_EQ(cache.clear([](std::string_view) { return false; }), 0u);  // no folder yet
  EXPECT_FALSE(fs::exists(dir / "cache"));

  const Bytes kept = random_bytes(700, 1);
  const Bytes dropped = random_bytes(300, 2);
  const std::string k = blake3(kept).hex();
  const std::string d = blake3(dropped).hex();
  ASSERT_NE(k.substr(0, 2), d.substr(0, 2));
  ASSERT_TRUE(cache.put(k, kept));
  ASSERT_TRUE(cache.put(d, dropped));
  // What a store that was killed half-way leaves, beside the kept block.
  const fs::path stale = dir / "cache" / k.substr(0, 2) / ".tmp-left";
  ASSERT_TRUE(kestrin::base::replace_file(stale, Bytes(50)));
  // A folder reached through a link is not the cache's own.
  fs::create_directories(dir / "elsewhere");
  ASSERT_TRUE(kestrin::base::replace_file(dir / "elsewhere" / d, Bytes(9)));
  fs::create_directory_symlink(dir / "elsewhere", dir / "cache" / "ff");

  const std::uint64_t removed = cache.clear([&](std::string_view h) { return h == k; });
  EXPECT_EQ(removed, 300u + 50u);
  EXPECT_EQ(*cache.get(k), kept);
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_FALSE(fs::exists(dir / "cache" / d.substr(0, 2)));  // emptied, so removed
  EXPECT_TRUE(fs::exists(dir / "elsewhere" / d));
  // A store after a clean-up makes its folder again.
  ASSERT_TRUE(cache.put(d, dropped));
  EXPECT_EQ(*cache.get(d), dropped);
}

TEST(BlockCache, ConcurrentPutsOfOneBlockNeverTear) {
  kestrin::testing::TempDir dir("bcache");
  const BlockCache cache(dir / "partial");
  const Bytes block = random_bytes(262144, 2);
  const std::string h = blake3(block).hex();
  // Writers race on one block; a reader in between must never see a part.
  std::atomic<bool> torn{false};
  for (int round = 0; round < 20; ++round) {
    cache.remove(h);
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
      threads.emplace_back([&] {
        if (!cache.put(h, block)) torn = true;
        auto p = cache.path(h);
        if (auto bytes = kestrin::base::read_file(*p); bytes && *bytes != block) torn = true;
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(*cache.get(h), block);
  }
  EXPECT_FALSE(torn);
  // No staging file is left behind by the winners or the losers.
  for (const auto& e : fs::directory_iterator(dir / "partial" / h.substr(0, 2))) {
    EXPECT_EQ(e.path().filename(), h);
  }
}

TEST(ManifestCache, StoresReusesAndRefusesChangedFiles) {
  kestrin::testing::TempDir dir("mcache");
  const fs::path file = dir / "f";
  const Bytes data = random_bytes(300000, 3);
  ASSERT_TRUE(kestrin::base::replace_file(file, data));
  const std::string h = blake3(data).hex();
  const fs::path folder = dir / "manifests";

  auto m = manifest_cached(folder, file, h);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->h, h);
  const fs::path cached = folder / (h + ".json");
  ASSERT_TRUE(fs::exists(cached));

  // A cached manifest is served as it is, without reading the file.
  Manifest planted = *m;
  planted.b.pop_back();
  ASSERT_TRUE(kestrin::base::replace_file(cached, kestrin::base::as_bytes(to_json(planted))));
  EXPECT_EQ(*manifest_cached(folder, file, h), planted);

  // One for another hash is recomputed and overwritten.
  Manifest other = *m;
  other.h = blake3("other").hex();
  ASSERT_TRUE(kestrin::base::replace_file(cached, kestrin::base::as_bytes(to_json(other))));
  EXPECT_EQ(*manifest_cached(folder, file, h), *m);
  EXPECT_EQ(*manifest_from_json(std::string_view(
                reinterpret_cast<const char*>(kestrin::base::read_file(cached)->data()),
                kestrin::base::read_file(cached)->size())),
            *m);

  // The file changed: refused, nothing written.
  const std::string h2 = blake3("not the content").hex();
  auto changed = manifest_cached(folder, file, h2);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message(), "the file changed");
  EXPECT_FALSE(fs::exists(folder / (h2 + ".json")));

  auto bad = manifest_cached(folder, file, "ABC");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "bad hash");
}

TEST(ReuseFrom, StoresWhatTheLocalFileHolds) {
  kestrin::testing::TempDir dir("reuse");
  // Constant content is cut at the largest block size, so a local file of
  // two such lengths holds the one wanted block twice.
  const Bytes a(262144, 'c');
  const fs::path single = dir / "single";
  ASSERT_TRUE(kestrin::base::replace_file(single, a));
  const Manifest wanted = *of_file(single);
  ASSERT_EQ(wanted.b.size(), 1u);
  const fs::path local = dir / "twice";
  ASSERT_TRUE(kestrin::base::replace_file(local, Bytes(2 * 262144, 'c')));
  {
    const BlockCache cache(dir / "cache");
    EXPECT_EQ(reuse_from(local, wanted, cache), 2u);
    EXPECT_EQ(*cache.get(wanted.b[0].h), a);
    EXPECT_EQ(cache.size(), 262144u);
  }

  const BlockCache cache(dir / "cache2");
  EXPECT_EQ(reuse_from(dir / "missing", wanted, cache), 0u);
  EXPECT_EQ(reuse_from(single, wanted, cache), 1u);
  // Everything already held: the local file is not even opened.
  EXPECT_EQ(reuse_from(dir / "missing", wanted, cache), 0u);
  EXPECT_EQ(reuse_from(single, wanted, cache), 0u);
}

}  // namespace
}  // namespace kestrin_sync::blocks
