// The capture tick: its small rules (failure kinds, wave limits, batch
// cuts, the compression choice), whole ticks on a fake clock, and the road
// from a written file to its history.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <set>

#include "base/random.h"
#include "engine/blocks/blocks.h"
#include "engine/capture/capture.h"
#include "engine/index/journal.h"
#include "engine/vault/tests/vault_capture_fixture.h"
#include "engine/vault/tests/vault_tick_support.h"

namespace kestrin::vault::testing {
namespace {

// ---- small rules -------------------------------------------------------------------------

TEST(FailureKind, ErrorsAreCountedByKind) {
  using base::IoError;
  using base::IoKind;
  struct Case {
    Error error;
    std::string_view kind;
  };
  // Distinct errors may share a label: ENOENT and InvalidPath both count as "gone", and both index
  // errors as "index". Errors without a label of their own, such as EIO or KeyMismatch, fall to
  // "other".
  const Case cases[] = {
      {Error::io_errno(ENOSPC), "disk"},
      {Error::io(IoError{IoKind::Other, ENOSPC, "no space"}), "disk"},  // the number decides first
      {Error::io(IoError::custom(IoKind::StorageFull, "full")), "disk"},
      {Error::io_errno(ENOENT), "gone"},
      {Error::io_errno(EACCES), "denied"},
      {Error::io_errno(EIO), "other"},
      {Error::index({1, "x"}), "index"},
      {Error::invalid_index("x"), "index"},
      {Error(Error::TooLarge), "too_large"},
      {Error(Error::InvalidPath), "gone"},
      {Error::damaged("x"), "check_failed"},
      {Error(Error::SourceChanged), "other"},
      {Error(Error::KeyMismatch), "other"},
  };
  for (const Case& c : cases) EXPECT_EQ(failure_kind(c.error), c.kind) << c.error.message();

  // The second argument is how many files the error stands for: 3 and 1 add up to 4 in `failed`,
  // while `failed_by` keeps them apart by kind.
  TickReport r;
  r.fail(Error::io_errno(ENOSPC), 3);
  r.fail(Error::damaged("x"), 1);
  EXPECT_EQ(r.failed, 4u);
  EXPECT_EQ(r.failed_by, (std::map<std::string, std::uint64_t>{{"check_failed", 1}, {"disk", 3}}));
}

// "abc" has an odd number of digits and "0g" a character that is no hex digit; both give no value
// at all instead of the part that could be read.
TEST(HexLabels, EitherCaseAndWholePairsOnly) {
  EXPECT_EQ(base::from_hex("0A"), base::Bytes{10});
  EXPECT_EQ(base::from_hex("0a"), base::Bytes{10});
  EXPECT_EQ(base::from_hex("abc"), std::nullopt);
  EXPECT_EQ(base::from_hex("0g"), std::nullopt);
}

TEST(WaveLimits, FastFullWavesGrowAndSlowWavesShrink) {
  constexpr std::int64_t ms = 1'000'000;
  struct Case {
    WaveLimits before;
    bool full;
    // In nanoseconds, as `ms` is a million of them.
    std::int64_t elapsed;
    WaveLimits after;
  };
  // A full wave under 500 ms doubles both limits and one over 2000 ms halves them; exactly 500 or
  // 2000 ms changes nothing. The limits stay within 16 to 256 items and 4 to 64 MiB, so the first
  // row is fast but already at the ceiling, and the third is slow but already at the floor.
  const Case cases[] = {
      {{256, 64 << 20}, true, 300 * ms, {256, 64 << 20}},
      {{256, 64 << 20}, true, 2500 * ms, {128, 32 << 20}},
      {{16, 4 << 20}, true, 3000 * ms, {16, 4 << 20}},
      {{64, 16 << 20}, true, 499 * ms, {128, 32 << 20}},
      {{64, 16 << 20}, false, 100 * ms, {64, 16 << 20}},  // not full: kept
      {{64, 16 << 20}, true, 500 * ms, {64, 16 << 20}},   // neither fast nor slow
      {{64, 16 << 20}, true, 2000 * ms, {64, 16 << 20}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(adapt_wave(c.before, c.full, c.elapsed), c.after)
        << c.before.items << " " << c.elapsed;
  }
}

TEST(BatchCuts, BatchesHoldAtMost1024RevisionsAndEightMiB) {
  struct Case {
    std::vector<std::uint64_t> sizes;
    // How many revisions each batch takes, in order, not positions in `sizes`; the counts add up
    // to the number of sizes.
    std::vector<std::size_t> cuts;
  };
  const std::uint64_t mib8 = 8'388'608;
  // A batch may reach exactly 8 MiB but not pass it. With sizes 8 MiB - 10, 20 and 5, adding the
  // 20 would exceed the limit by 10, so the first batch closes with one revision and the other two
  // share the second.
  const Case cases[] = {
      {{}, {}},
      {std::vector<std::uint64_t>(1024, 1), {1024}},
      {std::vector<std::uint64_t>(1025, 1), {1024, 1}},
      {std::vector<std::uint64_t>(2049, 100), {1024, 1024, 1}},
      {{mib8 / 2, mib8 / 2}, {2}},
      {{mib8 / 2, mib8 / 2, 1}, {2, 1}},
      {{mib8 - 10, 20, 5}, {1, 2}},
      {{mib8 + 1, 1}, {1, 1}},  // a batch always takes its first revision
  };
  for (const Case& c : cases) EXPECT_EQ(batch_cuts(c.sizes), c.cuts) << c.sizes.size();
}

TEST(Compression, MediaSettingAndExtensions) {
  struct Name {
    const char* name;
    bool media;
  };
  // Only what follows the last dot counts, in either case. A name that is nothing but a dot and an
  // extension, an empty extension and one that is not valid UTF-8 are all no media.
  for (const Name n : {Name{"a.JPG", true}, Name{"b.tar.gz", true}, Name{"c.Docx", true},
                       Name{".jpg", false}, Name{"jpg", false}, Name{"d.jpgx", false},
                       Name{"e.", false}, Name{"f.\xff\xfe", false}, Name{"g.txt", false}}) {
    EXPECT_EQ(is_media_name(n.name), n.media) << n.name;
  }

  namekey::testing::TempDir tmp;
  // Both names are media names, so under "store" only the content can tell these two files apart.
  const fs::path packed = tmp / "photo.jpg";
  const fs::path plain = tmp / "notes.jpg";
  ASSERT_TRUE(base::replace_file(packed, base::as_bytes(noise(50'000))).has_value());
  ASSERT_TRUE(base::replace_file(plain, base::as_bytes(text(50'000))).has_value());
  const fs::path txt = tmp / "noise.txt";
  ASSERT_TRUE(base::replace_file(txt, base::as_bytes(noise(1000))).has_value());
  struct Case {
    const char* media;
    fs::path path;
    bool compress;
  };
  // "store" skips compression only when the name is a media name and the content does not pack:
  // the text in notes.jpg is still compressed, and so is noise.txt, whose name is not media. An
  // unknown setting acts like "compress".
  const Case cases[] = {
      {"compress", packed, true}, {"none", plain, false}, {"store", packed, false},
      {"store", plain, true},     {"store", txt, true},   {"whatever", packed, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(choose_compress(c.media, c.path, tmp.path()), c.compress) << c.media << " " << c.path;
  }
}

// ---- whole ticks --------------------------------------------------------------------------

TEST_F(CaptureVaultTest, FromWrittenFilesToTheirHistory) {
  Vault v = vault_with_docs(true);
  const fs::path docs = this->docs();
  std::map<fs::path, std::string> content = {
      {docs / "note.txt", "a short note"},
      {docs / "report.md", text(200'000)},  // committed alone
      {docs / "photo.jpg", noise(30'000)},  // sampled, stored uncompressed
      {docs / "deep" / "er" / "list.csv", text(5000, 3)},
      {docs / "Ünïcode naïve.txt", "names are bytes"},
  };
  for (const auto& [p, c] : content) write(p, c);
  // Left out of `content` on purpose: the counts below, of files queued, captured and listed, hold
  // only if the empty file is in none of them.
  write(docs / "empty.txt", "");

  std::int64_t now = kT0;
  EXPECT_EQ(v.reconcile(docs, now).value(), content.size());
  TickReport first = total(settle(v, now));
  EXPECT_EQ(first.revisions.size(), content.size());
  EXPECT_EQ(first.failed, 0u) << (first.failed_by.empty() ? "" : first.failed_by.begin()->first);

  // A second pass over the unchanged tree queues nothing.
  EXPECT_EQ(v.reconcile(docs, now).value(), 0u);

  // Two files change.
  content[docs / "note.txt"] = "a longer short note";
  // Overwrites one byte, so the size stays 200'000 and cannot give the change away.
  content[docs / "report.md"][100] = '#';
  write(docs / "note.txt", content[docs / "note.txt"]);
  write(docs / "report.md", content[docs / "report.md"]);
  EXPECT_EQ(v.reconcile(docs, now).value(), 2u);
  TickReport second = total(settle(v, now));
  EXPECT_EQ(second.revisions.size(), 2u);

  auto files = v.files();
  ASSERT_TRUE(files.has_value()) << outcome(files);
  ASSERT_EQ(files->size(), content.size());
  for (const FileEntry& f : *files) {
    SCOPED_TRACE(f.path);
    // Must stop the test here, since `content[f.path]` below would quietly insert an empty entry
    // for an unknown path.
    ASSERT_TRUE(content.contains(f.path));
    const bool changed = f.path == docs / "note.txt" || f.path == docs / "report.md";
    auto history = v.history(f.path);
    ASSERT_TRUE(history.has_value());
    ASSERT_EQ(history->size(), changed ? 2u : 1u);
    EXPECT_EQ(*history, f.revisions);
    // Revisions are listed oldest first, so for the two changed files this is the second capture,
    // whose content must match the updated map.
    const index::Revision& newest = history->back();
    EXPECT_EQ(newest.size, static_cast<std::int64_t>(content[f.path].size()));
    EXPECT_EQ(newest.crypto, index::kCryptoSealed);
    EXPECT_EQ(content_of(v, newest.id), content[f.path]);
  }
  EXPECT_EQ(count(v, "SELECT count(*) FROM journal"), 0);
  // Nothing of the captures is left in the spool.
  EXPECT_TRUE(fs::is_empty(v.spool_dir()));
}

// The writable vault lives only in the inner block, so its index is closed and its lock released
// before the same vault is opened read-only.
TEST_F(CaptureVaultTest, ATickOnAReadOnlyVaultIsRefused) {
  { Vault v = create(false); }
  Vault ro = open_read_only();
  EXPECT_EQ(outcome(ro.tick(kT0)), "the vault is open read-only");
  EXPECT_EQ(outcome(ro.apply_retention(kT0)), "the vault is open read-only");
}

TEST_F(CaptureVaultTest, EmptyFilesSettleButAreNeverStored) {
  Vault v = vault_with_docs(false);
  const fs::path docs = this->docs();
  // Queueing accepts the empty file; it is the tick that passes over it, counting it in
  // `skipped_empty` without writing a revision.
  ASSERT_TRUE(v.queue_path(write(docs / "empty", ""), kT0, false).value());
  std::int64_t now = kT0;
  TickReport r = total(settle(v, now));
  EXPECT_EQ(r.skipped_empty, 1u);
  EXPECT_TRUE(r.revisions.empty());
  EXPECT_EQ(count(v, "SELECT count(*) FROM revisions"), 0);
}

TEST_F(CaptureVaultTest, SmallRevisionsShareOnePackPerBatchOf1024) {
  Vault v = vault_with_docs(false);
  const fs::path docs = this->docs();
  // One file more than a batch holds, so the captures split into 1024 and 1, which gives two
  // packs; the lone last file is packed too.
  for (int i = 0; i < 1025; ++i)
    write(docs / ("f" + std::to_string(i)), "small file " + std::to_string(i));
  std::int64_t now = kT0;
  v.reconcile(docs, now);
  // Read after the reconcile, so that only generations handed out while settling are counted: 1025
  // + 2 = 1027.
  const std::uint64_t before = v.generation();
  TickReport r = total(settle(v, now));
  EXPECT_EQ(r.revisions.size(), 1025u);
  EXPECT_EQ(count(v, "SELECT count(DISTINCT pack) FROM packed"), 2);
  EXPECT_EQ(count(v, "SELECT count(*) FROM packed"), 1025);
  // One generation per file and one per pack.
  EXPECT_EQ(v.generation(), before + 1025 + 2);
}

}  // namespace
}  // namespace kestrin::vault::testing
