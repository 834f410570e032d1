// Settings, labels, folder views, forgetting a folder and recompression.

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "engine/core/manifest.h"
#include "engine/storage/store.h"
#include "engine/vault/tests/vault_capture_fixture.h"

namespace kestrin::vault::testing {
namespace {

// Text that compresses, and compresses better at a higher level.
std::string prose(std::size_t bytes, unsigned seed) {
  static const char* const kWords[] = {"vault",   "revision", "capture", "folder",  "delta",
                                       "journal", "marker",   "block",   "segment", "pack",
                                       "restore", "index",    "frame",   "level",   "settle"};
  std::mt19937 rng(seed);
  std::string out;
  while (out.size() < bytes) {
    // 15 is the number of entries in kWords. It must follow the list: too large reads past the
    // end, too small leaves words unused.
    out += kWords[rng() % 15];
    out += (rng() % 11 == 0) ? ".\n" : " ";
    // Random digits limit how far the repeated words can be compressed.
    out += std::to_string(rng() % 1000000);
    out += ' ';
  }
  // The loop may overshoot by part of a round; cutting makes the size exact, which the byte counts
  // in the tests depend on.
  out.resize(bytes);
  return out;
}

// Adds nothing to the capture fixture but a suite name of its own and a base for the recompression
// tests.
class ManageTest : public CaptureVaultTest {};

TEST_F(ManageTest, SettingsAreReadAndReplacedWhole) {
  VaultSettings next{.max_revisions = 7,
                     .max_age_days = 90,
                     .cap_percent = 12,
                     .level = 19,
                     .exclusions = {"*.iso", "build"},
                     .method = "thorough"};
  {
    // The inner scope closes this vault before the reopen below, so the settings can only come
    // back from what was written to disk.
    Vault v = create(false);
    const VaultSettings initial = v.settings();
    EXPECT_EQ(initial.level, 3);
    EXPECT_EQ(initial.method, "smart");
    EXPECT_TRUE(initial.exclusions.empty());
    ASSERT_TRUE(v.set_settings(next).has_value());
    EXPECT_EQ(v.settings(), next);
  }
  // Kept in the manifest: a fresh open reads them back, and the exclusions
  // keep matching names out of the queue.
  Vault reopened = open();
  EXPECT_EQ(reopened.settings(), next);
  EXPECT_EQ(reopened.manifest().codec.level, 19);
  EXPECT_EQ(reopened.manifest().retention.cap_percent, 12);
  protect(reopened, docs());
  write(docs() / "disk.iso", "image");
  auto queued = reopened.queue_path(docs() / "disk.iso", kSecond, false);
  ASSERT_TRUE(queued.has_value());
  // An excluded name is no error: the call succeeds and says that nothing was queued. The path
  // lies in a protected folder, so "*.iso" is what keeps it out.
  EXPECT_FALSE(*queued);

  // Back to the default method and no exclusions leaves no trace of them.
  next.method = "smart";
  next.exclusions.clear();
  ASSERT_TRUE(reopened.set_settings(next).has_value());
  EXPECT_EQ(manifest_text().find("capture_method"), std::string::npos);
  EXPECT_EQ(manifest_text().find("exclude_extra"), std::string::npos);
}

// Each case changes one field of settings known to be good, so the refusal can be put down to that
// field alone. A refusal must leave both the manifest and the settings in memory as they were.
TEST_F(ManageTest, SettingsOutsideWhatTheVaultTakesChangeNothing) {
  Vault v = create(false);
  const std::string before = manifest_text();
  const VaultSettings good = v.settings();
  struct Case {
    const char* what;
    VaultSettings settings;
  };
  // Works on a copy, so changes do not add up from case to case.
  auto with = [&](auto change) {
    VaultSettings s = good;
    change(s);
    return s;
  };
  // The numeric pairs close in on the ranges from both sides: a cap lies within 1 to 50 and a
  // level within 1 to 22. The byte 0xff cannot occur in UTF-8.
  const Case cases[] = {
      {"no revisions kept", with([](VaultSettings& s) { s.max_revisions = 0; })},
      {"no days kept", with([](VaultSettings& s) { s.max_age_days = 0; })},
      {"cap 0", with([](VaultSettings& s) { s.cap_percent = 0; })},
      {"cap 51", with([](VaultSettings& s) { s.cap_percent = 51; })},
      {"level 0", with([](VaultSettings& s) { s.level = 0; })},
      {"level 23", with([](VaultSettings& s) { s.level = 23; })},
      {"empty method", with([](VaultSettings& s) { s.method.clear(); })},
      {"empty exclusion", with([](VaultSettings& s) { s.exclusions = {""}; })},
      {"exclusion not UTF-8", with([](VaultSettings& s) { s.exclusions = {"\xff"}; })},
  };
  for (const Case& c : cases) {
    auto r = v.set_settings(c.settings);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().message(), "invalid settings") << c.what;
  }
  EXPECT_EQ(manifest_text(), before);
  EXPECT_EQ(v.settings(), good);

  Vault ro = open_read_only();
  // These are the vault's own valid settings, so only the read-only mode can be the reason for the
  // refusal.
  EXPECT_EQ(outcome(ro.set_settings(good)), "the vault is open read-only");
}

TEST_F(ManageTest, LabelsAreSealedSetReplacedAndCleared) {
  Vault v = vault_with_docs(true);
  ASSERT_TRUE(v.set_label(docs(), "Work files").has_value());
  // The vault is encrypted, so the label's plain text must not turn up in the manifest.
  EXPECT_EQ(manifest_text().find("Work files"), std::string::npos) << "labels are sealed";
  // Appending an empty path adds a trailing separator. It must still name the same folder, or a
  // second label would appear and the count of 1 below would fail.
  ASSERT_TRUE(v.set_label(docs() / "", "Renamed").has_value()) << "a trailing separator";
  ASSERT_EQ(v.folder_labels().size(), 1u);
  EXPECT_EQ(v.folder_labels()[0].second, "Renamed");

  // A retired folder keeps its label and may be relabelled.
  ASSERT_TRUE(v.unprotect(docs()).value());
  ASSERT_TRUE(v.set_label(docs(), "Old work").has_value());
  EXPECT_EQ(v.folder_labels()[0].second, "Old work");

  // No value removes the label entirely, so the folder drops out of the list instead of showing an
  // empty text.
  ASSERT_TRUE(v.set_label(docs(), std::nullopt).has_value());
  EXPECT_TRUE(v.folder_labels().empty());
  // A label needs a folder the vault knows, active or retired; this path was never protected. An
  // overlong label, next, fails with the settings error instead.
  EXPECT_EQ(outcome(v.set_label(data() / "elsewhere", "x")), "invalid path encoding or target");
  EXPECT_EQ(outcome(v.set_label(docs(), std::string(300, 'x'))), "invalid settings");
}

TEST_F(ManageTest, FolderViewsCountWhatTheVaultKeepsAndWhatIsOnDisk) {
  Vault v = vault_with_docs(false);
  write(docs() / "a.txt", "alpha");
  write(docs() / "reports" / "q1.txt", "first quarter");
  write(docs() / "reports" / "q2.txt", "second quarter");
  write(docs() / "reports" / "old" / "q0.txt", "before");
  fs::create_directories(docs() / "empty");
  std::int64_t now = kHour;
  capture_docs(v, now);
  // One file goes away: it still counts, as a deleted one.
  fs::remove(docs() / "reports" / "q2.txt");
  // The removal is only noticed by a reconcile, which records q2.txt as deleted at a time one
  // second later.
  ASSERT_TRUE(v.reconcile(docs(), now += kSecond).has_value());

  auto figures = v.folder_figures();
  ASSERT_TRUE(figures.has_value()) << outcome(figures);
  ASSERT_EQ(figures->size(), 1u);
  const FolderFigures& d = (*figures)[0];
  EXPECT_TRUE(d.active);
  EXPECT_EQ(d.files, 4u);
  EXPECT_EQ(d.versions, 4u);
  // The lengths of the four texts, 38 bytes in all. The current figures below leave out the 14
  // bytes of q2.txt, which gives 24 bytes in 3 files.
  EXPECT_EQ(d.raw_bytes, 5u + 13 + 14 + 6);
  EXPECT_EQ(d.deleted, 1u);
  EXPECT_EQ(d.moved, 0u);
  EXPECT_TRUE(d.last_captured_ns.has_value());
  EXPECT_EQ(d.current_files, 3u);
  EXPECT_EQ(d.current_bytes, 5u + 13 + 6);

  auto subs = v.subfolders(docs());
  ASSERT_TRUE(subs.has_value()) << outcome(subs);
  // Only direct children are listed, so "old" is counted inside "reports". "empty" holds no
  // captured file and is known from the disk alone, yet it has an entry with 0 files.
  ASSERT_EQ(subs->size(), 2u);
  EXPECT_EQ((*subs)[0].path, docs() / "empty");
  EXPECT_EQ((*subs)[0].files, 0u);
  EXPECT_EQ((*subs)[1].path, docs() / "reports");
  EXPECT_EQ((*subs)[1].files, 3u) << "the whole subtree counts";
  // Of q0, q1 and q2 in the subtree, q2.txt is no longer on disk.
  EXPECT_EQ((*subs)[1].current_files, 2u);

  // The arguments after the path ask for folders and give the offset and the page size. The total
  // of 2 covers q1.txt and q2.txt whatever the page size; q0.txt belongs to the level below.
  auto level = v.level(docs() / "reports", true, 0, 1);
  ASSERT_TRUE(level.has_value()) << outcome(level);
  EXPECT_EQ(level->total, 2u);
  ASSERT_EQ(level->files.size(), 1u);
  EXPECT_EQ(level->files[0].path, docs() / "reports" / "q1.txt");
  ASSERT_EQ(level->folders.size(), 1u);
  EXPECT_EQ(level->folders[0].path, docs() / "reports" / "old");
  // Skipping one file leaves q2.txt, which is listed although it is deleted. Folders were not
  // asked for, so that list stays empty.
  auto second_page = v.level(docs() / "reports", false, 1, 10);
  ASSERT_TRUE(second_page.has_value());
  ASSERT_EQ(second_page->files.size(), 1u);
  EXPECT_EQ(second_page->files[0].path, docs() / "reports" / "q2.txt");
  EXPECT_TRUE(second_page->folders.empty());

  // data() contains the protected folder but does not lie inside it, so it is refused just like a
  // relative path.
  EXPECT_EQ(outcome(v.subfolders(data())), "invalid path encoding or target");
  EXPECT_EQ(outcome(v.level(fs::path("relative"), false, 0, 1)), "invalid path encoding or target");
}

TEST_F(ManageTest, InsightsCountDaysInTheCallersZoneAndExtensions) {
  Vault v = vault_with_docs(false);
  write(docs() / "a.TXT", "aaaa");
  write(docs() / "b.pdf", "bbbbbbbb");
  // 23:30 UTC on 2026-01-01: the next day an hour east of UTC.
  std::int64_t now = 1'767'310'200 * kSecond;
  capture_docs(v, now);
  // The argument is the zone's offset in minutes east of UTC. With 0 the capture stays on its UTC
  // day; with 60 its 23:30 becomes 00:30 on the next day.
  auto west = v.insights(0);
  ASSERT_TRUE(west.has_value()) << outcome(west);
  EXPECT_EQ(west->files, 2u);
  EXPECT_EQ(west->versions, 2u);
  ASSERT_EQ(west->days.size(), 1u);
  EXPECT_EQ(west->days[0].date, "2026-01-01");
  EXPECT_EQ(west->days[0].raw_bytes, 12u);
  auto east = v.insights(60);
  ASSERT_TRUE(east.has_value());
  EXPECT_EQ(east->days[0].date, "2026-01-02");
  ASSERT_EQ(west->extensions.size(), 2u);
  // Ordered by bytes: 8 for the pdf against 4 for the txt.
  EXPECT_EQ(west->extensions[0].extension, "pdf") << "largest first";
  EXPECT_EQ(west->extensions[1].extension, "txt") << "lower-cased";
}

TEST_F(ManageTest, MeasureTriesLevelsOnASampleOfTheNewestRevisions) {
  Vault v = vault_with_docs(true);
  write(docs() / "a.txt", prose(40'000, 1));
  write(docs() / "b.jpg", prose(30'000, 2));
  std::int64_t now = kHour;
  capture_docs(v, now);
  auto m = v.measure(50'000);
  ASSERT_TRUE(m.has_value()) << outcome(m);
  EXPECT_GE(m->cores, 1u);
  // The files hold 70,000 bytes together. Neither fills 50,000 alone, so the sample takes one
  // whole and part of the other, which is why both are counted.
  EXPECT_EQ(m->sample_bytes, 50'000u) << "the limit cuts the sample";
  EXPECT_EQ(m->sample_files, 2u);
  // The .jpg holds ordinary text, so it is its name that makes it a media file.
  EXPECT_EQ(m->media_files, 1u);
  ASSERT_FALSE(m->levels.empty());
  // Below 1000 permille means that each level tried made the sample smaller.
  for (const auto& t : m->levels) EXPECT_LT(t.stored_permille, 1000u) << t.level;
  EXPECT_GE(m->recommended, 1);
}

TEST_F(ManageTest, ForgettingAFolderRemovesItsHistoryAndNothingElse) {
  Vault v = vault_with_docs(true);
  const fs::path photos = folder("photos");
  protect(v, photos);
  write(docs() / "big.txt", prose(200'000, 3));
  write(docs() / "small.txt", "small");
  write(photos / "keep.txt", prose(120'000, 4));
  std::int64_t now = kHour;
  capture_docs(v, now);
  // The second folder needs its own reconcile; the captures queued by it are carried out by
  // settle.
  ASSERT_TRUE(v.reconcile(photos, now).has_value());
  settle(v, now);
  write(docs() / "small.txt", "small, changed");
  ASSERT_TRUE(v.reconcile(docs(), now).has_value());
  settle(v, now);
  // Looked up before forgetting, so that the surviving revision can be read by its id afterwards.
  const std::int64_t keep_rev = v.history(photos / "keep.txt").value().back().id;

  auto forgot = v.forget_folder(docs());
  ASSERT_TRUE(forgot.has_value()) << outcome(forgot);
  EXPECT_TRUE(forgot->found);
  // One version of big.txt and two of small.txt.
  EXPECT_EQ(forgot->versions, 3u);
  EXPECT_GT(forgot->freed_bytes, 0u);
  EXPECT_TRUE(v.history(docs() / "big.txt").value().empty());
  EXPECT_EQ(v.folders(), std::vector<fs::path>{photos}) << "an active folder is retired first";
  EXPECT_EQ(content_of(v, keep_rev), prose(120'000, 4));
  // The revision of keep.txt is the only row left, so no row of the forgotten folder stays behind.
  EXPECT_EQ(count(v, "SELECT count(*) FROM revisions"), 1);

  auto unknown = v.forget_folder(data() / "never");
  ASSERT_TRUE(unknown.has_value());
  // Forgetting an unknown folder is not an error: it succeeds with a default report.
  EXPECT_EQ(*unknown, ForgetReport{});

  // The folder may be protected again and starts afresh.
  protect(v, docs());
  ASSERT_TRUE(v.reconcile(docs(), now).has_value());
  settle(v, now);
  // The file had two versions before. A count of 1 shows that the new history does not pick up the
  // old one.
  EXPECT_EQ(v.history(docs() / "small.txt").value().size(), 1u);

  v.set_frozen(true);
  // Forgetting deletes content, so a frozen vault refuses it; the revision must still be readable
  // after the refusal.
  EXPECT_EQ(outcome(v.forget_folder(photos)), "vault is frozen; eviction refused");
  EXPECT_EQ(content_of(v, keep_rev), prose(120'000, 4));
}

// ---- recompression -----------------------------------------------------------------

class RecompressTest : public ManageTest {
 protected:
  // Three large files (stored loose) and a small one (packed), captured at
  // level 3; then the vault's level goes to 19.
  Vault prepared(bool encrypt) {
    Vault v = vault_with_docs(encrypt);
    // The seeds 10, 11 and 12 are repeated in expect_contents, which regenerates the texts to
    // compare them. Size and seeds must be changed in both places.
    for (unsigned i = 0; i < 3; ++i)
      write(docs() / ("f" + std::to_string(i) + ".txt"), prose(300'000, 10 + i));
    write(docs() / "tiny.txt", "tiny");
    std::int64_t now = kHour;
    capture_docs(v, now);
    // Settings are replaced whole, so the current ones are read first and only the level is
    // changed.
    VaultSettings s = v.settings();
    s.level = 19;
    // EXPECT and not ASSERT, because ASSERT returns without a value and this function has to
    // return the vault.
    EXPECT_TRUE(v.set_settings(s).has_value());
    return v;
  }
  // Checks that each large file still has exactly one committed revision with its original text. A
  // rewrite must replace the stored bytes without adding a version to the history.
  void expect_contents(const Vault& v) {
    for (unsigned i = 0; i < 3; ++i) {
      const fs::path p = docs() / ("f" + std::to_string(i) + ".txt");
      auto h = v.history(p);
      ASSERT_TRUE(h.has_value() && h->size() == 1u) << p;
      EXPECT_EQ(content_of(v, h->front().id), prose(300'000, 10 + i)) << p;
      EXPECT_EQ(h->front().state, index::kStateCommitted);
    }
  }
  // One marker per loose revision, and no object that nothing names.
  void expect_store_tidy(const Vault& v) {
    auto listing = v.store().list();
    ASSERT_TRUE(listing.has_value());
    // The packed tiny.txt has no marker. The count must stay 3 after a rewrite too, so the marker
    // of the replaced object may not stay beside the new one.
    EXPECT_EQ(listing->markers.size(), 3u);
    EXPECT_TRUE(listing->unmarked_objects.empty());
  }
};

TEST_F(RecompressTest, RewritesLooseFullRevisionsSmallerAndIntact) {
  for (bool encrypt : {false, true}) {
    SCOPED_TRACE(encrypt ? "encrypted" : "plain");
    // Both rounds use the same paths, so everything from the round before must go before a new
    // vault is created there.
    for (const fs::path& p : {vault_dir(), docs(), backup_dir()}) fs::remove_all(p);
    fs::create_directories(backup_dir());
    Vault v = prepared(encrypt);
    const std::int64_t stored_before = count(v, "SELECT sum(stored_size) FROM revisions");
    // No folder means the whole vault, and 0 starts the cursor at the beginning. The budget of 64
    // MiB is far above the roughly 900,000 bytes of content, so one batch reaches the end and
    // returns no next cursor.
    auto r = v.recompress(std::nullopt, 0, 64ull << 20);
    ASSERT_TRUE(r.has_value()) << outcome(r);
    EXPECT_EQ(r->total, 4u);
    EXPECT_EQ(r->done, 4u);
    // The packed tiny.txt is passed over: it counts in total and done but is not rewritten.
    EXPECT_EQ(r->rewritten, 3u);
    EXPECT_EQ(r->failed, 0u);
    EXPECT_LT(r->bytes_after, r->bytes_before);
    EXPECT_FALSE(r->next.has_value());
    // The index must shrink by exactly what the report claims, so stored_size was updated along
    // with the objects.
    EXPECT_EQ(count(v, "SELECT sum(stored_size) FROM revisions"),
              stored_before - static_cast<std::int64_t>(r->bytes_before - r->bytes_after));
    EXPECT_EQ(count(v, "SELECT count(*) FROM revisions WHERE level = 19"), 3);
    expect_contents(v);
    expect_store_tidy(v);

    // At the current level already: nothing more to do.
    auto again = v.recompress(docs(), 0, 64ull << 20);
    ASSERT_TRUE(again.has_value());
    // Revisions already at level 19 are skipped, which makes it harmless to repeat the job.
    EXPECT_EQ(again->rewritten, 0u);
  }
  // After a reopen the vault is sound.
  Vault v = open();
  // The vault of the last round is closed by now, so this opens the encrypted one from disk.
  expect_contents(v);
}

TEST_F(RecompressTest, BatchesFollowTheByteBudgetAndTheCursor) {
  Vault v = prepared(false);
  std::int64_t after = 0;
  std::vector<std::uint64_t> done;
  std::uint64_t rewritten = 0;
  // A full pass needs fewer batches than this. The bound only keeps the test from running forever
  // if the cursor should stop moving.
  for (int batch = 0; batch < 10; ++batch) {
    // Even a budget smaller than any file lets one revision through; otherwise the job could never
    // advance.
    auto r = v.recompress(docs(), after, 1);
    ASSERT_TRUE(r.has_value()) << outcome(r);
    EXPECT_EQ(r->total, 4u);
    EXPECT_LE(r->rewritten, 1u) << "one revision per batch at a budget of one byte";
    rewritten += r->rewritten;
    done.push_back(r->done);
    if (!r->next) break;
    // The cursor must rise strictly, or a batch would visit the same revision again.
    EXPECT_GT(*r->next, after);
    after = *r->next;
  }
  EXPECT_EQ(rewritten, 3u);
  // done counts from the start of the job, not per batch, so it never falls and ends at the total.
  EXPECT_EQ(done.back(), 4u);
  EXPECT_TRUE(std::is_sorted(done.begin(), done.end()));
  EXPECT_EQ(outcome(v.recompress(data() / "elsewhere", 0, 1)), "invalid path encoding or target");
  expect_contents(v);
}

// A batch stopped at each point, as a crash would stop it: every revision
// still restores, and a later batch finishes the job.
TEST_F(RecompressTest, AStopAtAnyPointLosesNothing) {
  // Handed to recompress as its hook and called at its stopping points. An error from reached()
  // ends the batch there and comes back as the result of recompress; other points pass.
  struct StopAt final : Vault::RecompressStops {
    Vault::RecompressPoint point;
    explicit StopAt(Vault::RecompressPoint p) : point(p) {}
    Result<void> reached(Vault::RecompressPoint p) override {
      if (p == point) return std::unexpected(Error(Error::InjectedCrash));
      return {};
    }
  };
  for (auto point : {Vault::RecompressPoint::Stored, Vault::RecompressPoint::Replaced}) {
    SCOPED_TRACE(static_cast<int>(point));
    for (const fs::path& p : {vault_dir(), docs(), backup_dir()}) fs::remove_all(p);
    fs::create_directories(backup_dir());
    {
      // The scope destroys the stopped vault before the reopen, so only what had reached the disk
      // is available to the checks.
      Vault v = prepared(true);
      StopAt stop(point);
      EXPECT_EQ(outcome(v.recompress(std::nullopt, 0, 64ull << 20, &stop)), "injected crash");
    }
    Vault v = open();
    expect_contents(v);
    // Starts again from cursor 0. Revisions finished before the stop are already at level 19 and
    // are passed over, the others are rewritten.
    auto r = v.recompress(std::nullopt, 0, 64ull << 20);
    ASSERT_TRUE(r.has_value()) << outcome(r);
    EXPECT_EQ(r->failed, 0u);
    EXPECT_EQ(count(v, "SELECT count(*) FROM revisions WHERE level = 19"), 3);
    expect_contents(v);
    // What the stop left over is gone once the job has passed again.
    expect_store_tidy(v);
    // Three large files and tiny.txt: the stop and the second pass neither lost a revision nor
    // left a duplicate row.
    EXPECT_EQ(count(v, "SELECT count(*) FROM revisions"), 4);
  }
}

}  // namespace
}  // namespace kestrin::vault::testing
