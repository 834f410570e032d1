// The capture tick under limits: low disk, the tick's time limit, and files
// above the block threshold stored as blocks.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "engine/blocks/blocks.h"
#include "engine/core/manifest.h"
#include "engine/vault/tests/vault_capture_fixture.h"
#include "engine/vault/tests/vault_tick_support.h"

namespace kestrin::vault::testing {
namespace {

TEST_F(CaptureVaultTest, LowDiskKeepsFilesQueuedAndStillRunsRetention) {
  Vault v = vault_with_docs(true);
  const fs::path docs = this->docs();
  const fs::path f = write(docs / "f.txt", "version one");
  std::int64_t now = kT0;
  capture_docs(v, now);
  write(f, "version two, longer");
  v.reconcile(docs, now);
  settle(v, now);
  ASSERT_EQ(v.history(f)->size(), 2u);

  // A month later, with the disk nearly full.
  now += 31 * kDay;
  v.set_disk_reserve(std::numeric_limits<std::uint64_t>::max());
  write(docs / "g.txt", "new file");
  ASSERT_EQ(v.reconcile(docs, now).value(), 1u);
  TickReport paused;
  for (int i = 0; i < 5; ++i) {
    now += kSecond;
    auto r = v.tick(now);
    ASSERT_TRUE(r.has_value()) << outcome(r);
    paused.paused_low_disk |= r->paused_low_disk;
    paused.evicted += r->evicted;
    paused.revisions.insert(paused.revisions.end(), r->revisions.begin(), r->revisions.end());
  }
  EXPECT_TRUE(paused.paused_low_disk);
  EXPECT_TRUE(paused.revisions.empty());
  EXPECT_EQ(v.queue().size(), 1u);
  EXPECT_EQ(paused.evicted, 1u) << "the old revision of f went to make room";
  EXPECT_EQ(v.history(f)->size(), 1u);

  v.set_disk_reserve(0);
  EXPECT_EQ(total(settle(v, now)).revisions.size(), 1u);
}

TEST_F(CaptureVaultTest, AnUpkeepHoldKeepsEveryStoredFileUntilItEnds) {
  Vault v = vault_with_docs(true);
  const fs::path docs = this->docs();
  const fs::path f = write(docs / "f.txt", "version one");
  std::int64_t now = kT0;
  capture_docs(v, now);
  write(f, "version two, longer");
  v.reconcile(docs, now);
  settle(v, now);
  ASSERT_EQ(v.history(f)->size(), 2u);

  // Eviction is due (low disk), but a backup holds the stored files.
  bool hold = true;
  v.set_upkeep_hold([&] { return hold; });
  now += 31 * kDay;
  v.set_disk_reserve(std::numeric_limits<std::uint64_t>::max());
  for (int i = 0; i < 3; ++i) {
    now += kSecond;
    auto r = v.apply_retention(now);
    ASSERT_TRUE(r.has_value()) << outcome(r);
    EXPECT_EQ(r->evicted, 0u);
  }
  EXPECT_EQ(v.history(f)->size(), 2u);
  hold = false;
  auto r = v.apply_retention(now + kSecond);
  ASSERT_TRUE(r.has_value()) << outcome(r);
  EXPECT_EQ(r->evicted, 1u);
  EXPECT_EQ(v.history(f)->size(), 1u);
}

TEST_F(CaptureVaultTest, ATickStopsTakingFilesWhenItsTimeIsUp) {
  Vault v = vault_with_docs(false);
  const fs::path docs = this->docs();
  for (int i = 0; i < 3; ++i)
    write(docs / ("f" + std::to_string(i)), "content " + std::to_string(i));
  v.set_tick_budget(0);
  std::int64_t now = kT0;
  v.reconcile(docs, now);
  std::vector<std::size_t> per_tick;
  for (const TickReport& r : settle(v, now)) {
    if (!r.revisions.empty()) per_tick.push_back(r.revisions.size());
  }
  EXPECT_EQ(per_tick, (std::vector<std::size_t>{1, 1, 1}));
}

TEST_F(CaptureVaultTest, FilesAboveTheBlockThresholdAreStoredAsBlocks) {
  {
    Vault v = create(false);
    protect(v, folder("docs"));
  }
  manifest::Manifest m = stored_manifest();
  std::erase_if(m.extra, [](const json::Member& e) { return e.key == "blocks"; });
  m.extra.push_back({"blocks", json::Value(json::Object{{"version", 1},
                                                        {"threshold", 1'048'576},
                                                        {"min", 4096},
                                                        {"avg", 16384},
                                                        {"max", 65536}})});
  ASSERT_TRUE(manifest::write_atomic(vault_dir() / manifest::FILE_NAME, m).has_value());
  Vault v = open();
  const fs::path docs = data() / "docs";
  const std::string big = text(1'500'000);
  const fs::path large = write(docs / "large.log", big);
  const fs::path small = write(docs / "small.log", text(1'000'000));
  std::int64_t now = kT0;
  TickReport r = total(capture_docs(v, now));
  EXPECT_EQ(r.revisions.size(), 2u);
  EXPECT_EQ(v.history(large)->back().codec, index::kCodecBlocks);
  EXPECT_EQ(v.history(small)->back().codec, index::kCodecFull);
  EXPECT_EQ(content_of(v, v.history(large)->back().id), big);

  // Unchanged blocks store nothing new.
  struct timeval times[2] = {{10, 0}, {10, 0}};
  ASSERT_EQ(::utimes(large.c_str(), times), 0);
  v.reconcile(docs, now);
  TickReport again = total(settle(v, now));
  EXPECT_EQ(again.unchanged, 1u);
  EXPECT_TRUE(again.revisions.empty());
}

TEST_F(CaptureVaultTest, AFileThatShrinksBelowTheBlockThresholdBecomesADeltaOfItsBlocks) {
  // A base that starts with blocks is rebuilt in a staging file, on the
  // vault's thread alone and for a wave alike.
  for (const unsigned threads : {1u, 6u}) {
    fs::remove_all(vault_dir());
    for (const auto& e : fs::directory_iterator(backup_dir())) fs::remove_all(e.path());
    {
      Vault v = create(false);
      protect(v, folder("docs"));
    }
    manifest::Manifest m = stored_manifest();
    std::erase_if(m.extra, [](const json::Member& e) { return e.key == "blocks"; });
    blocks::Params params;
    params.threshold = 1'048'576;
    m.extra.push_back({"blocks", params.to_value()});
    ASSERT_TRUE(manifest::write_atomic(vault_dir() / manifest::FILE_NAME, m).has_value());
    Vault v = open();
    v.set_wave_threads(threads);
    const fs::path docs = data() / "docs";
    std::string content = text(1'500'000);
    const fs::path file = write(docs / "shrinking.log", content);
    std::int64_t now = kT0;
    EXPECT_EQ(total(capture_docs(v, now)).failed, 0u);
    const index::Revision blocks_rev = v.history(file)->back();
    ASSERT_EQ(blocks_rev.codec, index::kCodecBlocks);

    content.resize(900'000);
    content.replace(450'000, 5, "EDIT!");
    write(file, content);
    EXPECT_TRUE(v.reconcile(docs, now).has_value());
    EXPECT_EQ(total(settle(v, now)).failed, 0u);
    const index::Revision rev = v.history(file)->back();
    EXPECT_EQ(rev.codec, index::kCodecDelta) << threads;
    EXPECT_EQ(rev.base_rev, blocks_rev.id) << threads;
    EXPECT_LT(rev.stored_size, 10'000) << threads;
    EXPECT_EQ(content_of(v, rev.id), content) << threads;
  }
}

}  // namespace
}  // namespace kestrin::vault::testing
