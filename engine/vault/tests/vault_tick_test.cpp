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

namespace kestrin::vault::testing {
namespace {

constexpr std::int64_t kT0 = 1'750'000'000 * kSecond;
constexpr std::int64_t kDay = 24 * kHour;

std::string text(std::size_t n, unsigned salt = 0) {
  std::string s;
  for (std::size_t i = 0; s.size() < n; ++i) s += "entry " + std::to_string(i + salt) + ";\n";
  s.resize(n);
  return s;
}

std::string noise(std::size_t n) {
  std::string s(n, '\0');
  base::random_bytes(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(s.data()), n));
  return s;
}

// ---- small rules -------------------------------------------------------------------------

TEST(FailureKind, ErrorsAreCountedByKind) {
  using base::IoError;
  using base::IoKind;
  struct Case {
    Error error;
    std::string_view kind;
  };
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

  TickReport r;
  r.fail(Error::io_errno(ENOSPC), 3);
  r.fail(Error::damaged("x"), 1);
  EXPECT_EQ(r.failed, 4u);
  EXPECT_EQ(r.failed_by, (std::map<std::string, std::uint64_t>{{"check_failed", 1}, {"disk", 3}}));
}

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
    std::int64_t elapsed;
    WaveLimits after;
  };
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
    std::vector<std::size_t> cuts;
  };
  const std::uint64_t mib8 = 8'388'608;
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
  for (const Name n : {Name{"a.JPG", true}, Name{"b.tar.gz", true}, Name{"c.Docx", true},
                       Name{".jpg", false}, Name{"jpg", false}, Name{"d.jpgx", false},
                       Name{"e.", false}, Name{"f.\xff\xfe", false}, Name{"g.txt", false}}) {
    EXPECT_EQ(is_media_name(n.name), n.media) << n.name;
  }

  namekey::testing::TempDir tmp;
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
    ASSERT_TRUE(content.contains(f.path));
    const bool changed = f.path == docs / "note.txt" || f.path == docs / "report.md";
    auto history = v.history(f.path);
    ASSERT_TRUE(history.has_value());
    ASSERT_EQ(history->size(), changed ? 2u : 1u);
    EXPECT_EQ(*history, f.revisions);
    const index::Revision& newest = history->back();
    EXPECT_EQ(newest.size, static_cast<std::int64_t>(content[f.path].size()));
    EXPECT_EQ(newest.crypto, index::kCryptoSealed);
    EXPECT_EQ(content_of(v, newest.id), content[f.path]);
  }
  EXPECT_EQ(count(v, "SELECT count(*) FROM journal"), 0);
  // Nothing of the captures is left in the spool.
  EXPECT_TRUE(fs::is_empty(v.spool_dir()));
}

TEST_F(CaptureVaultTest, ATickOnAReadOnlyVaultIsRefused) {
  { Vault v = create(false); }
  Vault ro = open_read_only();
  EXPECT_EQ(outcome(ro.tick(kT0)), "the vault is open read-only");
  EXPECT_EQ(outcome(ro.apply_retention(kT0)), "the vault is open read-only");
}

TEST_F(CaptureVaultTest, EmptyFilesSettleButAreNeverStored) {
  Vault v = vault_with_docs(false);
  const fs::path docs = this->docs();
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
  for (int i = 0; i < 1025; ++i)
    write(docs / ("f" + std::to_string(i)), "small file " + std::to_string(i));
  std::int64_t now = kT0;
  v.reconcile(docs, now);
  const std::uint64_t before = v.generation();
  TickReport r = total(settle(v, now));
  EXPECT_EQ(r.revisions.size(), 1025u);
  EXPECT_EQ(count(v, "SELECT count(DISTINCT pack) FROM packed"), 2);
  EXPECT_EQ(count(v, "SELECT count(*) FROM packed"), 1025);
  // One generation per file and one per pack.
  EXPECT_EQ(v.generation(), before + 1025 + 2);
}

// Every file under the vault's object folders, by name below the vault.
std::map<std::string, std::string> stored_objects(const fs::path& vault) {
  std::map<std::string, std::string> out;
  for (const char* sub : {"objects", "commits", "packs", "bpacks"}) {
    if (!fs::exists(vault / sub)) continue;
    for (const auto& e : fs::recursive_directory_iterator(vault / sub)) {
      if (!e.is_regular_file()) continue;
      auto bytes = base::read_file(e.path());
      EXPECT_TRUE(bytes.has_value()) << e.path();
      out[fs::relative(e.path(), vault).string()] =
          bytes ? std::string(base::as_text(*bytes)) : std::string();
    }
  }
  return out;
}

TEST_F(CaptureVaultTest, ACaptureOnManyThreadsStoresTheBytesOfOneThread) {
  // Small files of every kind, files of several chunks that go in a wave,
  // one above the wave's file limit that goes in a wave of its own, one
  // above the block threshold (with a stretch it repeats), and a second pass
  // of edits that become deltas (the large one's too, and one of a stretch
  // rewritten in place) and a stretch rewritten in the middle of the block
  // file.
  const fs::path docs = this->docs();
  std::mt19937_64 rng(29);
  auto noise = [&](std::size_t n) {
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(rng());
    return s;
  };
  auto text = [&](std::size_t n) {
    std::string s;
    while (s.size() < n) s += "line " + std::to_string(rng() % 1000) + " of a text file\n";
    s.resize(n);
    return s;
  };
  for (int i = 0; i < 120; ++i) {
    const std::size_t n = 1 + static_cast<std::size_t>(rng() % 40'000);
    write(docs / ("d" + std::to_string(i % 7)) / ("f" + std::to_string(i)),
          i % 2 ? text(n) : noise(n));
  }
  write(docs / "big" / "a.log", text(9u << 20));
  write(docs / "big" / "b.bin", noise(6u << 20) + text(5u << 20));
  write(docs / "big" / "c.log", text(18u << 20));
  const std::string noisy = noise(12u << 20);
  const fs::path blocky =
      write(docs / "big" / "d.bin",
            noisy + text(6u << 20) + noisy.substr(0, 2u << 20) + noise(14u << 20));
  // A file rewritten in place in one stretch: a delta of copies around it.
  const fs::path in_place = write(docs / "big" / "e.bin", noise(7u << 20));
  std::map<fs::path, std::string> originals;
  for (const fs::path& p :
       {docs / "d1" / "f1", docs / "big" / "a.log", docs / "big" / "c.log", blocky, in_place})
    originals[p] = std::string(base::as_text(*base::read_file(p)));
  const std::string small_edit = text(50'000);
  const std::string large_edit = text(9u << 20);
  std::string block_edit = originals[blocky];
  block_edit.replace(block_edit.size() / 2, 1u << 20, noise(1u << 20));
  std::string rewritten = originals[in_place];
  rewritten.replace((3u << 20) + 1000, 200'000, noise(200'000));

  auto run = [&](unsigned threads) {
    for (const auto& [path, content] : originals) write(path, content);
    fs::remove_all(vault_dir());
    for (const auto& e : fs::directory_iterator(backup_dir())) fs::remove_all(e.path());
    { Vault made = vault_with_docs(false); }
    manifest::Manifest m = stored_manifest();
    std::erase_if(m.extra, [](const json::Member& e) { return e.key == "blocks"; });
    blocks::Params params;
    params.threshold = 20u << 20;
    m.extra.push_back({"blocks", params.to_value()});
    EXPECT_TRUE(manifest::write_atomic(vault_dir() / manifest::FILE_NAME, m).has_value());
    Vault v = open();
    v.set_wave_threads(threads);
    std::int64_t now = kT0;
    EXPECT_EQ(total(capture_docs(v, now)).failed, 0u);
    EXPECT_EQ(v.history(blocky)->back().codec, index::kCodecBlocks);
    write(docs / "d1" / "f1", small_edit);
    write(docs / "big" / "a.log", large_edit);
    write(docs / "big" / "c.log", originals[docs / "big" / "c.log"] + small_edit);
    write(blocky, block_edit);
    write(in_place, rewritten);
    EXPECT_TRUE(v.reconcile(docs, now).has_value());
    EXPECT_EQ(total(settle(v, now)).failed, 0u);
    EXPECT_EQ(content_of(v, v.history(blocky)->back().id), block_edit);
    const index::Revision edited = v.history(in_place)->back();
    EXPECT_EQ(edited.codec, index::kCodecDelta);
    EXPECT_LT(edited.stored_size, 220'000);
    EXPECT_TRUE(content_of(v, edited.id) == rewritten);
    return stored_objects(vault_dir());
  };
  const auto one = run(1);
  const auto many = run(6);
  ASSERT_GT(one.size(), 2u);
  EXPECT_EQ(one.size(), many.size());
  for (const auto& [name, bytes] : one) {
    auto it = many.find(name);
    ASSERT_NE(it, many.end()) << name << " is missing from the capture on many threads";
    EXPECT_TRUE(it->second == bytes) << name << " differs";
  }
}

TEST_F(CaptureVaultTest, ContentThatOutgrowsAPackWhenSealedIsStoredAlone) {
  Vault v = vault_with_docs(true);
  const fs::path docs = this->docs();
  // Its container fits a pack entry; sealed with its record it does not.
  const fs::path big = write(docs / "nearly.bin", noise(65'400));
  for (int i = 0; i < 3; ++i) write(docs / ("small" + std::to_string(i)), text(100, i));
  std::int64_t now = kT0;
  TickReport r = total(capture_docs(v, now));
  EXPECT_EQ(r.failed, 0u);
  EXPECT_EQ(r.revisions.size(), 4u);
  const index::Revision rev = v.history(big)->back();
  EXPECT_GT(rev.stored_size, 65'536);
  EXPECT_FALSE(v.index().packed(rev.id).value().has_value());
  EXPECT_EQ(count(v, "SELECT count(*) FROM packed"), 3);
  EXPECT_EQ(content_of(v, rev.id).size(), 65'400u);
}

TEST_F(CaptureVaultTest, AFileThatCannotBeSealedFailsAloneNotItsBatch) {
  Vault v = vault_with_docs(true);
  const fs::path docs = this->docs();
  write(docs / "sub" / "unsealable.txt", "its folders go round in a circle");
  for (int i = 0; i < 3; ++i) write(docs / ("small" + std::to_string(i)), text(100, i));
  std::int64_t now = kT0;
  EXPECT_EQ(v.reconcile(docs, now).value(), 4u);
  // The file's folder made the file's own child: its record, which names
  // every folder up to the protected one, would never end.
  auto looped = v.index().connection().execute(
      "UPDATE nodes SET parent_id = (SELECT id FROM nodes WHERE parent_id IS NOT NULL) "
      "WHERE kind = ?1",
      index::kNodeFolder);
  ASSERT_TRUE(looped.has_value() && *looped == 1);
  TickReport r = total(settle(v, now));
  EXPECT_EQ(r.revisions.size(), 3u);
  EXPECT_EQ(r.failed, 1u);
  EXPECT_EQ(r.failed_by["too_large"], 1u);
  EXPECT_EQ(count(v, "SELECT count(*) FROM packed"), 3);
}

// Stops a journal capture right after its object is stored.
class StopAfterObjectStored : public journal::CrashSeam {
 public:
  Result<void> reached(journal::After point) override {
    if (point == journal::After::ObjectStored) return std::unexpected(Error(Error::InjectedCrash));
    return {};
  }
};

struct InterruptedCase {
  const char* name;
  bool encrypt;
  std::size_t size;  // above 64 KiB the revision is stored alone, else in a batch
};

class InterruptedCaptureTest : public CaptureVaultTest,
                               public ::testing::WithParamInterface<InterruptedCase> {};

// A capture cut short after storing its object leaves an intent the journal
// later completes as that revision. The changed file then lands one
// revision further on, without a failure, and the files batched with it are
// captured as usual.
TEST_P(InterruptedCaptureTest, TheChangedFileLandsInTheNextRevision) {
  const InterruptedCase& c = GetParam();
  Vault v = vault_with_docs(c.encrypt);
  const fs::path docs = this->docs();
  const fs::path f = write(docs / "f.bin", noise(c.size));
  std::int64_t now = kT0;
  ASSERT_EQ(total(capture_docs(v, now)).revisions.size(), 1u);
  const std::int64_t node = node_of(v, f);

  const std::string interrupted = noise(c.size);
  write(f, interrupted);
  const capture::CaptureSettings settings{
      .spool = v.spool_dir(), .level = 3, .compress = true, .after_snapshot = {}};
  auto prep = capture::prepare(v.index(), v.store(), node, f, now, 77, settings);
  ASSERT_TRUE(prep.has_value()) << prep.error().message();
  auto& prepared = std::get<std::unique_ptr<capture::Prepared>>(*prep);
  ASSERT_TRUE(capture::protect_content(v.index(), v.store(), *prepared).has_value());
  StopAfterObjectStored stop;
  auto cut = journal::capture(v.index().connection(), v.store(), *prepared, &stop);
  ASSERT_FALSE(cut.has_value());
  ASSERT_TRUE(cut.error().is(Error::InjectedCrash));

  const std::string newest = noise(c.size);
  write(f, newest);
  for (int i = 0; i < 3; ++i) write(docs / ("small" + std::to_string(i)), text(100, i));
  ASSERT_TRUE(v.reconcile(docs, now).has_value());
  const TickReport r = total(settle(v, now));
  EXPECT_EQ(r.failed, 0u) << (r.failed_by.empty() ? "" : r.failed_by.begin()->first);
  EXPECT_EQ(r.requeued, 1u);

  auto history = v.history(f);
  ASSERT_TRUE(history.has_value());
  ASSERT_EQ(history->size(), 3u);
  EXPECT_EQ(content_of(v, (*history)[1].id), interrupted);
  EXPECT_EQ(content_of(v, (*history)[2].id), newest);
  for (int i = 0; i < 3; ++i) {
    auto h = v.history(docs / ("small" + std::to_string(i)));
    ASSERT_TRUE(h.has_value());
    EXPECT_EQ(h->size(), 1u);
  }
  EXPECT_EQ(count(v, "SELECT count(*) FROM journal"), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, InterruptedCaptureTest,
                         ::testing::Values(InterruptedCase{"plain_batched", false, 2'000},
                                           InterruptedCase{"sealed_batched", true, 2'000},
                                           InterruptedCase{"plain_alone", false, 100'000},
                                           InterruptedCase{"sealed_alone", true, 100'000}),
                         [](const auto& info) { return std::string(info.param.name); });

// Puts another stored object under a revision's row as soon as the journal
// has indexed it.
class OtherObjectUnderTheRow : public journal::CrashSeam {
 public:
  OtherObjectUnderTheRow(sqlite::Connection& conn, std::int64_t node, std::int64_t seq,
                         base::Bytes object)
      : conn_(conn), node_(node), seq_(seq), object_(std::move(object)) {}
  Result<void> reached(journal::After point) override {
    if (point != journal::After::Finished) return {};
    auto r = conn_.execute("UPDATE revisions SET object_id = ?1 WHERE node_id = ?2 AND seq = ?3",
                           object_, node_, seq_);
    if (!r) return std::unexpected(r.error());
    return {};
  }

 private:
  sqlite::Connection& conn_;
  std::int64_t node_;
  std::int64_t seq_;
  base::Bytes object_;
};

// The read-back of a sealed capture takes only the bytes the journal was
// handed, or bytes an earlier attempt at the same capture stored (their
// sealed record names the revision); an intact object of another file under
// the row is damage.
TEST_F(CaptureVaultTest, ReadBackOfASealedCaptureAcceptsOnlyItsOwnBytes) {
  Vault v = vault_with_docs(true);
  const fs::path docs = this->docs();
  // Large enough to be stored as loose objects.
  const fs::path f = write(docs / "f.bin", noise(100'000));
  const fs::path g = write(docs / "g.bin", noise(100'000));
  std::int64_t now = kT0;
  ASSERT_EQ(total(capture_docs(v, now)).revisions.size(), 2u);
  const std::int64_t node = node_of(v, f);
  auto g_history = v.history(g);
  ASSERT_TRUE(g_history.has_value() && g_history->size() == 1u);
  const base::Bytes g_object = g_history->front().object_id;

  const capture::CaptureSettings settings{
      .spool = v.spool_dir(), .level = 3, .compress = true, .after_snapshot = {}};
  auto sealed_prepared = [&]() -> std::unique_ptr<capture::Prepared> {
    auto prep = capture::prepare(v.index(), v.store(), node, f, now, 77, settings);
    EXPECT_TRUE(prep.has_value()) << prep.error().message();
    if (!prep) return nullptr;
    auto prepared = std::move(std::get<std::unique_ptr<capture::Prepared>>(*prep));
    EXPECT_TRUE(capture::protect_content(v.index(), v.store(), *prepared).has_value());
    return prepared;
  };

  // Another file's object under the row: refused.
  write(f, noise(100'000));
  auto first = sealed_prepared();
  ASSERT_TRUE(first);
  OtherObjectUnderTheRow swap(v.index().connection(), node, first->revision.seq, g_object);
  auto id = journal::capture(v.index().connection(), v.store(), *first, &swap);
  ASSERT_TRUE(id.has_value()) << id.error().message();
  auto refused = capture::read_back(v.index(), v.store(), *id, *first);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "object or marker is damaged: index row differs from the capture");

  // An attempt cut short after storing its object, then the same content
  // sealed again: the journal completes the first attempt, and its bytes
  // are this capture's.
  write(f, noise(100'000));
  auto cut_short = sealed_prepared();
  ASSERT_TRUE(cut_short);
  StopAfterObjectStored stop;
  ASSERT_FALSE(journal::capture(v.index().connection(), v.store(), *cut_short, &stop).has_value());
  auto again = sealed_prepared();
  ASSERT_TRUE(again);
  ASSERT_EQ(again->revision.seq, cut_short->revision.seq);
  auto completed = journal::capture(v.index().connection(), v.store(), *again);
  ASSERT_TRUE(completed.has_value()) << completed.error().message();
  auto accepted = capture::read_back(v.index(), v.store(), *completed, *again);
  ASSERT_TRUE(accepted.has_value()) << accepted.error().message();
  EXPECT_TRUE(std::holds_alternative<capture::Captured>(*accepted));
}

// Gives each of two revision rows the other's stored object and what
// describes it (hash, sizes, codec, and where a packed one lies).
void swap_rows(const Vault& v, std::int64_t a, std::int64_t b) {
  auto ra = v.index().revision(a);
  auto rb = v.index().revision(b);
  ASSERT_TRUE(ra && *ra && rb && *rb);
  auto pa = v.index().packed(a);
  auto pb = v.index().packed(b);
  ASSERT_TRUE(pa && pb);
  sqlite::Connection& conn = v.index().connection();
  for (const auto& [id, from] : {std::pair{a, **rb}, std::pair{b, **ra}}) {
    auto r = conn.execute(
        "UPDATE revisions SET object_id = ?1, blake3 = ?2, size = ?3, stored_size = ?4, "
        "codec = ?5, level = ?6 WHERE id = ?7",
        from.object_id, from.blake3, from.size, from.stored_size, from.codec, from.level, id);
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }
  ASSERT_EQ(pa->has_value(), pb->has_value());
  if (*pa) {
    for (const auto& [id, at] : {std::pair{a, **pb}, std::pair{b, **pa}}) {
      auto r = conn.execute("UPDATE packed SET pack = ?1, pack_offset = ?2 WHERE rev_id = ?3",
                            at.pack, at.offset, id);
      ASSERT_TRUE(r.has_value()) << r.error().message();
    }
  }
}

struct SwappedCase {
  const char* name;
  bool encrypt;
  std::size_t size;  // above 64 KiB the revisions are loose objects, else packed
  const char* reason;
};

class SwappedRowsTest : public CaptureVaultTest,
                        public ::testing::WithParamInterface<SwappedCase> {};

// Two revisions' rows swapped in the index: restore refuses to hand out the
// other file's bytes as this one's, where the stored bytes say whose they are.
TEST_P(SwappedRowsTest, RestoreRefusesTheOtherFilesBytes) {
  const SwappedCase& c = GetParam();
  Vault v = vault_with_docs(c.encrypt);
  const fs::path a = write(docs() / "a.bin", noise(c.size));
  write(docs() / "b.bin", noise(c.size + 10));
  std::int64_t now = kT0;
  ASSERT_EQ(total(capture_docs(v, now)).revisions.size(), 2u);
  auto ha = v.history(a);
  auto hb = v.history(docs() / "b.bin");
  ASSERT_TRUE(ha && hb && ha->size() == 1u && hb->size() == 1u);
  swap_rows(v, ha->front().id, hb->front().id);

  const fs::path target = folder("out") / "a.bin";
  auto restored = v.restore(ha->front().id, target, false);
  ASSERT_FALSE(restored.has_value());
  EXPECT_TRUE(restored.error().is(Error::Damaged)) << restored.error().message();
  EXPECT_EQ(restored.error().reason(), c.reason);
  EXPECT_FALSE(fs::exists(target));
}

INSTANTIATE_TEST_SUITE_P(Cases, SwappedRowsTest,
                         ::testing::Values(SwappedCase{"sealed_loose", true, 100'000,
                                                       "sealed record names another revision"},
                                           SwappedCase{"sealed_packed", true, 2'000,
                                                       "pack entry belongs to another revision"},
                                           SwappedCase{"plain_packed", false, 2'000,
                                                       "pack entry belongs to another revision"}),
                         [](const auto& info) { return std::string(info.param.name); });

class DeepFileTest : public CaptureVaultTest, public ::testing::WithParamInterface<bool> {};

// A sealed record names every folder on the way to its file, at most 64
// names in all; an encrypted vault skips a file deeper than that, and says
// so once per reconcile instead of failing it at every tick.
TEST_P(DeepFileTest, FilesTooDeepForASealedRecordAreSkippedOnce) {
  const bool encrypt = GetParam();
  Vault v = vault_with_docs(encrypt);
  fs::path folder = docs();
  for (std::size_t i = 1; i < kMaxSealedNames; ++i) folder /= "d";
  const fs::path deepest = write(folder / "at64.txt", "64 names\n");
  const fs::path beyond = write(folder / "d" / "at65.txt", "65 names\n");

  std::int64_t now = kT0;
  for (int scan = 0; scan < 2; ++scan) {
    SCOPED_TRACE(scan);
    std::uint64_t failed = 0;
    std::uint64_t deep = 0;
    for (const TickReport& t : capture_docs(v, now)) {
      failed += t.failed;
      deep += t.skipped_deep;
    }
    EXPECT_EQ(failed, 0u);
    EXPECT_EQ(deep, encrypt ? 1u : 0u);
  }
  auto at64 = v.history(deepest);
  auto at65 = v.history(beyond);
  ASSERT_TRUE(at64 && at65);
  EXPECT_EQ(at64->size(), 1u);
  EXPECT_EQ(at65->size(), encrypt ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(Vaults, DeepFileTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "encrypted" : "plain"; });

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
