// The capture tick under limits: low disk, the tick's time limit, and files
// above the block threshold stored as blocks.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include <cstdint>
#include <string>

#include "engine/blocks/blocks.h"
#include "engine/core/manifest.h"
#include "engine/vault/tests/vault_capture_fixture.h"
#include "engine/vault/tests/vault_tick_support.h"

namespace kestrin::vault::testing {
namespace {

// A capture that fails because the vault's disk filled is not dropped: once
// a tick finds space again the file is captured, though it did not change
// and no reconcile ran. The test runs again in a child process started in a
// mount namespace of its own, with its vault folder on a small volume that
// the child grows later; nothing stays mounted.
TEST_F(CaptureVaultTest, AFileThatFailedForLackOfSpaceIsTakenUpAgain) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small volume";
  const char* small = std::getenv("KESTRIN_TEST_SMALL_VOLUME");
  if (small == nullptr) {
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const std::string volume = (tmp_ / "small").string();
    fs::create_directories(volume);
    const std::string command =
        "KESTRIN_TEST_SMALL_VOLUME='" + volume + "' unshare -m --propagation private sh -c " +
        "'mount -t tmpfs -o size=6m tmpfs \"$0\" && exec \"$1\" "
        "--gtest_filter=CaptureVaultTest.AFileThatFailedForLackOfSpaceIsTakenUpAgain' '" +
        volume + "' '" + self + "' > '" + (tmp_ / "child.out").string() + "' 2>&1";
    const int status = std::system(command.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << base::as_text(base::read_file(tmp_ / "child.out").value_or(base::Bytes{}));
    EXPECT_TRUE(fs::is_empty(volume));
    return;
  }
  // In the child: the vault on the small volume.
  fs::create_directories(fs::path(small) / "vault");
  fs::remove_all(vault_dir());
  fs::create_directory_symlink(fs::path(small) / "vault", vault_dir());
  Vault v = vault_with_docs(false);
  v.set_disk_reserve(0);
  base::Bytes noise(12u << 20);
  std::uint64_t x = 88172645463325252ull;
  for (auto& b : noise) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    b = static_cast<std::uint8_t>(x);
  }
  const fs::path big = write(docs() / "big.bin", std::string(base::as_text(noise)));
  std::int64_t now = kT0;
  const TickReport failed = total(capture_docs(v, now));
  EXPECT_EQ(failed.failed_by.count("disk"), 1u);
  EXPECT_TRUE(failed.revisions.empty());
  ASSERT_EQ(::mount(nullptr, small, nullptr, MS_REMOUNT, "size=64m"), 0);
  const TickReport again = total(settle(v, now));
  EXPECT_EQ(again.revisions.size(), 1u);
  auto history = v.history(big);
  ASSERT_TRUE(history.has_value());
  EXPECT_EQ(history->size(), 1u);
}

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

// A first capture of large files holds a bounded amount of memory, not one
// that grows with how many of them are prepared ahead: six files of 48 MiB
// that do not compress (288 MiB), plain and encrypted, peak under 480 MiB
// (above 540 MiB when every file prepared ahead took a full set of
// compression lanes and the freed ones stayed with the heap). Each runs in a
// child process of its own, so that its peak is its own.
TEST_F(CaptureVaultTest, LargeFilesAreCapturedInBoundedMemory) {
  const char* mode = std::getenv("KESTRIN_TEST_FLIGHT");
  if (mode == nullptr) {
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    for (const char* m : {"plain", "encrypted"}) {
      SCOPED_TRACE(m);
      const fs::path out = tmp_ / (std::string(m) + ".out");
      const std::string command = std::string("KESTRIN_TEST_FLIGHT=") + m + " '" + self +
                                  "' --gtest_filter=CaptureVaultTest."
                                  "LargeFilesAreCapturedInBoundedMemory > '" +
                                  out.string() + "' 2>&1";
      const int status = std::system(command.c_str());
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
          << base::as_text(base::read_file(out).value_or(base::Bytes{}));
    }
    return;
  }
  Vault v = vault_with_docs(std::string_view(mode) == "encrypted");
  constexpr std::size_t kFiles = 6;
  constexpr std::size_t kSize = 48u << 20;
  std::vector<fs::path> files;
  {
    std::string noise(kSize, '\0');
    std::uint64_t x = 88172645463325252ull;
    for (std::size_t i = 0; i < kFiles; ++i) {
      for (char& b : noise) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        b = static_cast<char>(x);
      }
      files.push_back(write(docs() / ("big" + std::to_string(i) + ".bin"), noise));
    }
  }
  struct rusage before {};
  ::getrusage(RUSAGE_SELF, &before);
  std::int64_t now = kT0;
  const TickReport report = total(capture_docs(v, now));
  EXPECT_EQ(report.revisions.size(), kFiles);
  EXPECT_EQ(report.failed, 0u);
  struct rusage after {};
  ::getrusage(RUSAGE_SELF, &after);
  // ru_maxrss is in KiB.
  EXPECT_LT(after.ru_maxrss, 480 * 1024)
      << "peak " << after.ru_maxrss / 1024 << " MiB, before " << before.ru_maxrss / 1024 << " MiB";
  for (const fs::path& f : files) {
    auto history = v.history(f);
    ASSERT_TRUE(history.has_value());
    EXPECT_EQ(history->size(), 1u) << f;
  }
}

}  // namespace
}  // namespace kestrin::vault::testing
