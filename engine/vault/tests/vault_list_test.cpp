// File lists, history and statistics over a small vault whose index is filled
// as captures fill it.

#include "codec/codec.h"
#include "engine/blocks/tests/sealed_record.h"
#include "engine/index/journal.h"
#include "engine/index/tests/index_fixture.h"
#include "engine/storage/store.h"
#include "engine/vault/tests/vault_fixture.h"

namespace kestrin::vault::testing {
namespace {

// The order of the entries is kept, so a comparison with an expected list checks how files() sorts
// as well as what it returns.
std::vector<std::string> paths_of(const std::vector<FileEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.path.string());
  return out;
}

// Keeps the order of the revisions, so callers can tell sorted sequence numbers from ones left in
// insertion order.
std::vector<std::int64_t> seqs_of(const std::vector<index::Revision>& revisions) {
  std::vector<std::int64_t> out;
  for (const auto& r : revisions) out.push_back(r.seq);
  return out;
}

// Searches for the exact path. The returned reference points into the caller's vector, which must
// outlive it. A miss is recorded as a non-fatal failure and yields a static empty entry, so the
// test can go on reading fields without a dangling reference.
const FileEntry& entry_at(const std::vector<FileEntry>& entries, const fs::path& path) {
  for (const auto& e : entries) {
    if (e.path == path) return e;
  }
  ADD_FAILURE() << "no entry for " << path;
  static const FileEntry none;
  return none;
}

// One vault with one protected folder. The tests fill its index directly through add_path and
// add_revision instead of capturing real files; the 0 they pass to add_path stands for docs_, the
// folder protected in SetUp.
class VaultListTest : public VaultTest {
 protected:
  void SetUp() override {
    // The inherited set-up runs first because create() and folder() are helpers of that fixture.
    VaultTest::SetUp();
    vault_.emplace(create());
    docs_ = folder("docs");
    protect(*vault_, docs_);
  }
  Vault& v() { return *vault_; }

  // Optional because the vault can only be created once SetUp runs, after the fixture is
  // constructed. v() dereferences it unchecked, so it is usable from SetUp onwards only.
  std::optional<Vault> vault_;
  fs::path docs_;
};

TEST_F(VaultListTest, AnEmptyVaultListsNothingAndCountsOnlyFolders) {
  auto files = v().files();
  ASSERT_TRUE(files.has_value()) << outcome(files);
  EXPECT_TRUE(files->empty());
  auto stats = v().stats();
  ASSERT_TRUE(stats.has_value()) << outcome(stats);
  // The whole struct is compared, so the counters left out of the initializer are checked too:
  // they must still hold their defaults. The one folder is docs_.
  EXPECT_EQ(*stats, (VaultStats{.folders = 1}));
  EXPECT_EQ(quick_check(v().index().connection()), "ok");
}

TEST_F(VaultListTest, FilesCarryTheirPathsRevisionsAndEvents) {
  const std::int64_t report = add_path(v(), 0, "a/b/report.txt");
  add_path(v(), 0, "a/empty-folder/x");  // a node without revisions is never listed
  const std::int64_t deleted = add_path(v(), 0, "a/deleted.txt");
  // Sequence 2 goes in before 1, so the expected {1, 2} below shows that revisions are sorted by
  // sequence and not listed in insertion order.
  add_revision(v(), report, 2);
  add_revision(v(), report, 1);
  add_revision(v(), deleted, 1);
  add_event(v(), deleted, index::kEventDeleted);

  auto files = v().files();
  ASSERT_TRUE(files.has_value()) << outcome(files);
  // The list is exact: the node without revisions is missing, the deleted file is still there, and
  // "b" sorts before "deleted.txt" within "a".
  EXPECT_EQ(paths_of(*files), (std::vector<std::string>{(docs_ / "a/b/report.txt").string(),
                                                        (docs_ / "a/deleted.txt").string()}));
  const FileEntry& r = entry_at(*files, docs_ / "a/b/report.txt");
  EXPECT_EQ(r.folder, docs_);
  EXPECT_EQ(r.relative, fs::path("a/b/report.txt"));
  EXPECT_EQ(seqs_of(r.revisions), (std::vector<std::int64_t>{1, 2}));
  EXPECT_TRUE(r.events.empty());
  const FileEntry& d = entry_at(*files, docs_ / "a/deleted.txt");
  ASSERT_EQ(d.events.size(), 1u);
  EXPECT_EQ(d.events[0].kind, index::kEventDeleted);
  // A deletion is an event but not a move, so it must not fill in a destination.
  EXPECT_FALSE(d.moved_to.has_value());
}

TEST_F(VaultListTest, PathsSortComponentByComponent) {
  // Compared as whole texts "a/b-c" would come before "a/b/c".
  for (const char* p : {"a/b-c", "a/b/c", "a/B"}) add_revision(v(), add_path(v(), 0, p), 1);
  auto files = v().files();
  ASSERT_TRUE(files.has_value()) << outcome(files);
  // Bytes decide within a component: "B" (0x42) precedes "b" (0x62). Then "b" precedes "b-c"
  // because it is a prefix of it, although in a whole text "-" (0x2D) would precede "/" (0x2F).
  EXPECT_EQ(paths_of(*files),
            (std::vector<std::string>{(docs_ / "a/B").string(), (docs_ / "a/b/c").string(),
                                      (docs_ / "a/b-c").string()}));
}

TEST_F(VaultListTest, MovesPointBothWaysAndTheHighestNodeWins) {
  const std::int64_t old1 = add_path(v(), 0, "old1.txt");
  const std::int64_t old2 = add_path(v(), 0, "old2.txt");
  const std::int64_t now = add_path(v(), 0, "new.txt");
  const std::int64_t back = add_path(v(), 0, "back.txt");
  for (std::int64_t n : {old1, old2, now, back}) add_revision(v(), n, 1);
  // The event of old2 is recorded before that of old1, so a rule that let the latest event win
  // would name old1. The expected answer is old2, whose node was added later.
  add_event(v(), old2, index::kEventMovedAway, now);
  add_event(v(), old1, index::kEventMovedAway, now);
  // Moved away once, then seen again: no longer a move.
  add_event(v(), back, index::kEventMovedAway, now);
  add_event(v(), back, index::kEventBack);

  auto files = v().files();
  ASSERT_TRUE(files.has_value()) << outcome(files);
  EXPECT_EQ(entry_at(*files, docs_ / "old1.txt").moved_to, docs_ / "new.txt");
  EXPECT_EQ(entry_at(*files, docs_ / "old2.txt").moved_to, docs_ / "new.txt");
  // A file has one moved_from even when several moved to it. Three nodes carry a move to new.txt;
  // back.txt is the newest of them but its move was cancelled, so old2.txt wins over old1.txt.
  EXPECT_EQ(entry_at(*files, docs_ / "new.txt").moved_from, docs_ / "old2.txt");
  EXPECT_FALSE(entry_at(*files, docs_ / "back.txt").moved_to.has_value());
  EXPECT_FALSE(entry_at(*files, docs_ / "new.txt").moved_to.has_value());
}

// A tree deeper than any walk goes is still listed; only a real cycle of
// parents makes the index unreadable.
TEST_F(VaultListTest, DeepTreesListAndOnlyCyclesFail) {
  // Builds 100 nested folders, d0 to d99, with the file as component 101.
  fs::path deep;
  for (int i = 0; i < 100; ++i) deep /= "d" + std::to_string(i);
  deep /= "leaf.txt";
  const std::int64_t leaf = add_path(v(), 0, deep);
  add_revision(v(), leaf, 1);
  auto files = v().files();
  ASSERT_TRUE(files.has_value()) << outcome(files);
  ASSERT_EQ(files->size(), 1u);
  EXPECT_EQ((*files)[0].relative, deep);
  // The listing builds the path from the nodes, while history starts from a path and has to find
  // the node. Both directions must cope with the depth.
  auto history = v().history(docs_ / deep);
  ASSERT_TRUE(history.has_value()) << outcome(history);
  EXPECT_EQ(history->size(), 1u);

  // The top folder "d0" made a child of "d5".
  ASSERT_TRUE(v().index()
                  .connection()
                  .execute("UPDATE nodes SET parent_id = (SELECT id FROM nodes WHERE parent_id IS "
                           "NULL LIMIT 1) + 5 "
                           "WHERE parent_id IS NULL")
                  .has_value());
  // The chain was added from the top down, so the id of d0 plus 5 is d5. Climbing from d5 now goes
  // through d4, d3, d2, d1 and d0 back to d5 and meets no parentless node; files() must report
  // this instead of looping.
  EXPECT_EQ(outcome(v().files()), "invalid index: node cycle");
}

// The damages pile up, as none is undone. Each later message therefore also shows precedence: a
// revision of an unknown node is reported before an unknown root, and an unreadable name before
// both.
TEST_F(VaultListTest, DamagedIndexesAreNamed) {
  const std::int64_t node = add_path(v(), 0, "f.txt");
  add_revision(v(), node, 1);
  auto& conn = v().index().connection();
  // With enforcement on, SQLite could reject the dangling ids written below, and the checks in
  // files() would not be reached.
  ASSERT_TRUE(conn.execute("PRAGMA foreign_keys = OFF").has_value());
  ASSERT_TRUE(conn.execute("UPDATE nodes SET root_id = 77").has_value());
  EXPECT_EQ(outcome(v().files()), "invalid index: node of an unknown root");
  ASSERT_TRUE(conn.execute("UPDATE revisions SET node_id = 999").has_value());
  EXPECT_EQ(outcome(v().files()), "invalid index: revision of an unknown node");
  // A stored name that does not open under this vault's key is reported as a key mismatch, not as
  // a broken index.
  ASSERT_TRUE(conn.execute("UPDATE nodes SET name_os = x'00112233'").has_value());
  EXPECT_EQ(outcome(v().files()), "name key does not match this vault");
}

TEST_F(VaultListTest, HistoryFindsFilesOfActiveAndRetiredFolders) {
  const std::int64_t node = add_path(v(), 0, "sub/f.txt");
  add_revision(v(), node, 1);
  add_revision(v(), node, 2);
  // Unprotecting retires the folder but leaves its nodes and revisions in the index, which is what
  // the rest of the test relies on.
  ASSERT_TRUE(v().unprotect(docs_).has_value());

  auto history = v().history(docs_ / "sub" / "f.txt");
  ASSERT_TRUE(history.has_value()) << outcome(history);
  EXPECT_EQ(seqs_of(*history), (std::vector<std::int64_t>{1, 2}));
  auto files = v().files();
  ASSERT_TRUE(files.has_value()) << outcome(files);
  EXPECT_EQ(files->size(), 1u);
  auto stats = v().stats();
  ASSERT_TRUE(stats.has_value());
  // Only active folders are counted, so the retired one drops out while its two revisions still
  // count.
  EXPECT_EQ(stats->folders, 0u);
  EXPECT_EQ(stats->revisions, 2u);
}

TEST_F(VaultListTest, HistoryOfAnUnknownPathIsEmpty) {
  add_revision(v(), add_path(v(), 0, "known.txt"), 1);
  // An unknown sibling, a path below a file, a path outside the folder, the folder itself and a
  // relative path. None is an error: the lookup succeeds with an empty history.
  for (const fs::path& p : {docs_ / "unknown.txt", docs_ / "known.txt" / "below",
                            data() / "outside.txt", docs_, fs::path("relative/known.txt")}) {
    auto history = v().history(p);
    ASSERT_TRUE(history.has_value()) << p << ": " << outcome(history);
    EXPECT_TRUE(history->empty()) << p;
  }
  // Normalised, this path would name known.txt, which has a revision. It is refused instead of
  // being resolved, and with an error, unlike the unknown paths above.
  EXPECT_EQ(outcome(v().history(docs_ / ".." / "docs" / "known.txt")),
            "parent path components are refused");
}

// Names are told apart by their bytes: two files differing only in case keep
// two histories.
TEST_F(VaultListTest, NamesDifferingInCaseAreDifferentFiles) {
  const std::int64_t upper = add_path(v(), 0, "Notes.txt");
  const std::int64_t lower = add_path(v(), 0, "notes.txt");
  EXPECT_NE(upper, lower);
  add_revision(v(), upper, 1);
  add_revision(v(), lower, 1);
  add_revision(v(), lower, 2);
  EXPECT_EQ(v().history(docs_ / "Notes.txt")->size(), 1u);
  EXPECT_EQ(v().history(docs_ / "notes.txt")->size(), 2u);
  // No match gives an empty optional inside a successful result. "NOTES.txt" equals neither stored
  // name byte for byte, and an empty path names no node; value() would throw if either were
  // reported as an error.
  EXPECT_EQ(v().resolve_existing(0, "NOTES.txt").value(), std::nullopt);
  EXPECT_EQ(v().resolve_existing(0, "").value(), std::nullopt);
  EXPECT_EQ(v().resolve_existing(0, "notes.txt").value(), lower);
}

TEST_F(VaultListTest, StatisticsCountRevisionsBytesAndGoneFiles) {
  const std::int64_t a = add_path(v(), 0, "a.txt");
  const std::int64_t b = add_path(v(), 0, "b.txt");
  const std::int64_t c = add_path(v(), 0, "c.txt");
  const std::int64_t d = add_path(v(), 0, "d.txt");
  add_revision(v(), a, 1, {.size = 100, .stored_size = 40});
  add_revision(v(), a, 2, {.size = 200, .stored_size = 50, .state = index::kStateEvicting});
  add_revision(v(), b, 1, {.size = 5, .stored_size = 5, .state = index::kStateDamaged});
  add_revision(v(), c, 1, {.size = 1, .stored_size = 1});
  add_event(v(), a, index::kEventDeleted);  // gone
  add_event(v(), b, index::kEventDeleted);
  add_event(v(), b, index::kEventBack);          // back again: not gone
  add_event(v(), c, index::kEventMovedAway, d);  // gone

  auto stats = v().stats();
  ASSERT_TRUE(stats.has_value()) << outcome(stats);
  // d.txt has no revision yet, so 3 files count. Raw bytes are 100 + 200 + 5 + 1 = 306 and stored
  // bytes 40 + 50 + 5 + 1 = 96. The evicting and the damaged revision are the 2 unhealthy ones;
  // a.txt and c.txt are gone.
  EXPECT_EQ(*stats, (VaultStats{.folders = 1,
                                .files = 3,
                                .revisions = 4,
                                .raw_bytes = 306,
                                .stored_bytes = 96,
                                .unhealthy = 2,
                                .events = 4,
                                .gone = 2}));

  // Counts the index holds as negative numbers are reported as 0.
  add_revision(v(), d, 1, {.size = -1000, .stored_size = -1000});
  stats = v().stats();
  ASSERT_TRUE(stats.has_value());
  // The sum is clamped, not the single revision: 306 - 1000 = -694 becomes 0, whereas dropping
  // just the negative row would have left 306.
  EXPECT_EQ(stats->raw_bytes, 0u);
  EXPECT_EQ(stats->stored_bytes, 0u);
}

TEST_F(VaultListTest, ReadOnlyVaultsListToo) {
  add_revision(v(), add_path(v(), 0, "f.txt"), 1);
  // The writing vault stays open, so the reader works beside it on the same index.
  Vault reader = open_read_only();
  auto files = reader.files();
  ASSERT_TRUE(files.has_value()) << outcome(files);
  EXPECT_EQ(paths_of(*files), std::vector<std::string>{(docs_ / "f.txt").string()});
  EXPECT_EQ(reader.history(docs_ / "f.txt")->size(), 1u);
}

// A revision stored through the journal comes back whole through the vault,
// also from a read-only vault, and never over an existing file.
TEST_F(VaultListTest, RestorePublishesARevision) {
  const base::Bytes content = base::to_bytes("the words of the first revision\n");
  base::Bytes container;
  // The steps build on each other: the content is encoded into a container, the container is
  // sealed under a record naming its node and sequence, and the journal then captures the sealed
  // bytes with a pending entry for the same node and content.
  ASSERT_TRUE(kestrin_codec::encode_inner(kestrin_codec::Source::memory(content), container,
                                          kestrin_codec::EncodeOptions{}, nullptr)
                  .has_value());
  // Checked with ASSERT because the pointer is dereferenced a few lines further down.
  ASSERT_NE(v().store().content(), nullptr);
  // The node has to exist first, since both the sealed record and the pending capture carry its
  // id.
  const std::int64_t node = add_path(v(), 0, "f.txt");
  auto sealed = v().store().content()->seal(
      container, kestrin::testing::sealed_record(node, 1, content, index::kCodecFull));
  ASSERT_TRUE(sealed.has_value());
  const journal::PendingCapture pending =
      pending_capture(node, content, *sealed, index::kCryptoSealed, v().next_generation());
  auto id = journal::capture(v().index().connection(), v().store(), pending);
  ASSERT_TRUE(id.has_value()) << outcome(id);

  const fs::path target = tmp_ / "restored.txt";
  Vault reader = open_read_only();
  auto report = reader.restore(*id, target, false);
  ASSERT_TRUE(report.has_value()) << outcome(report);
  EXPECT_EQ(report->revision_id, *id);
  EXPECT_EQ(report->blake3, base::blake3(content));
  EXPECT_EQ(base::read_file(target).value(), content);
  // The reader has just written the target, so the same call must now refuse, even from the
  // writable vault.
  EXPECT_EQ(outcome(v().restore(*id, target, false)), "restore target already exists");
  // The vault holds one revision, so the next id is sure to be unknown.
  EXPECT_EQ(outcome(v().restore(*id + 1, tmp_ / "other", false)),
            "revision cannot be restored: revision is not in the index");
}

}  // namespace
}  // namespace kestrin::vault::testing
