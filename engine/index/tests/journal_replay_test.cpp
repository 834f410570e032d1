// Replay after a crash: the crash-point matrix of single and batch captures
// in plain and sealed vaults, and how replay treats each kind of row.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "engine/index/tests/journal_fixture.h"

namespace kestrin::journal::testing {
namespace {

// Shared ground of the replay tests: a replay that has to succeed, a comparable picture of what
// the tables and the vault hold, and a way to capture changed files again after a crash.
class JournalReplayTest : public JournalTest {
 protected:
  // On failure this records a test failure and hands back an empty report, so the caller's own
  // checks still run instead of reading a value that isn't there.
  ReplayReport replay_ok() {
    auto report = replay(conn(), store());
    EXPECT_TRUE(report.has_value()) << report.error().message();
    return report.value_or(ReplayReport{});
  }

  // What replay may change, apart from the attempt counters.
  std::vector<std::string> snapshot() {
    // One text per row, tagged with its table. The attempts column is left out because repeated
    // replays raise it. A NULL pack becomes '-', since in SQLite joining text with NULL gives NULL
    // and the row's other values would be lost from the picture.
    auto out = column_texts(
        conn(),
        "SELECT 'rev ' || id || ' ' || node_id || '/' || seq || ' ' || hex(object_id) || ' ' || "
        "state FROM revisions UNION ALL "
        "SELECT 'packed ' || rev_id || ' ' || pack || ' ' || pack_offset FROM packed UNION ALL "
        "SELECT 'journal ' || id || ' ' || step || ' ' || hex(record) || ' ' || "
        "coalesce(pack, '-') FROM journal");
    for (const auto& e : fs::recursive_directory_iterator(dir_ / "vault"))
      if (e.is_regular_file()) out.push_back(fs::relative(e.path(), dir_).string());
    // Neither UNION ALL without ORDER BY nor a directory walk promises an order, so two snapshots
    // can be compared only once sorted.
    std::sort(out.begin(), out.end());
    return out;
  }

  // Captures the files of `nodes`, all with `content` + their position, the
  // way the capture module would: at the next sequence number, alone or in
  // one batch. When a revision comes back holding other bytes (an older
  // intent was completed at that number), the capture is planned again.
  // Answers how many rounds it took.
  int capture_changed(const std::vector<std::int64_t>& nodes, bool batch,
                      std::string_view content) {
    // Three rounds is the ceiling. Running out of them, or a capture that fails, answers -1, which
    // matches no expected round count.
    for (int round = 1; round <= 3; ++round) {
      std::vector<PendingCapture> items;
      // The sequence number is asked for anew in every round, because completing an older intent
      // uses up the number planned before. The position goes into the bytes, so "new" gives
      // "new0", "new1" and so on, and files can't be mistaken for each other.
      for (std::size_t i = 0; i < nodes.size(); ++i)
        items.push_back(
            pending(nodes[i], next_seq(nodes[i]), std::string(content) + char('0' + i)));
      std::vector<std::int64_t> ids;
      if (batch) {
        auto r = capture_batch(conn(), store(), items, 900 + round);
        EXPECT_TRUE(r.has_value()) << r.error().message();
        if (!r) return -1;
        ids = *r;
      } else {
        for (const auto& p : items) {
          auto r = capture(conn(), store(), p);
          EXPECT_TRUE(r.has_value()) << r.error().message();
          if (!r) return -1;
          ids.push_back(*r);
        }
      }
      bool all_new = true;
      // A successful capture isn't proof that the new bytes were taken, so they are read back
      // through the index. With a plain intent for "old0" whose object is stored, round 1 gets a
      // revision holding "old0"; round 2 plans the next number, finds "new0" and answers 2.
      for (std::size_t i = 0; i < ids.size(); ++i)
        all_new = all_new && content_of(idx().revision(ids[i]).value().value()) ==
                                 std::string(content) + char('0' + i);
      if (all_new) return round;
    }
    return -1;
  }
};

// ---- the crash-point matrix ------------------------------------------------------

struct CrashCase {
  // The step after which CrashAt makes the capture fail with InjectedCrash.
  After point;
  // Whether the test calls encrypt() before its first capture, so that the kept file is captured
  // under the same conditions as the interrupted ones.
  bool sealed;
  bool indexed_after_replay;  // the interrupted revisions were completed
  // Per test in the crash matrix, but per file in the loose batch test, which multiplies this and
  // the three counts below by its number of files.
  std::int64_t rows_left;     // journal rows after replay
  // Expected sizes of the lists in the first replay's report. After Finished and BatchFinished
  // these are 0 although the revision exists: the journal was already empty, so replay had nothing
  // to complete.
  std::size_t completed, unstored, failed;
  int rounds;  // captures of the changed files until they hold the new bytes
};

// Depends on the order of After: the batch points must be declared behind the points of single
// captures. A new point put on the wrong side would run the wrong kind of capture.
bool is_batch(After p) { return p >= After::BatchIntents; }

std::string name_of(const CrashCase& c) {
  // Indexed by the numeric value of the crash point, so the names must stay in the order of After.
  // A sealed case at PackWritten, for example, becomes "SealedPackWritten".
  static const char* const names[] = {
      "Intent",   "ObjectStored", "MarkedStored", "MarkerWritten", "MarkedCommitted",
      "Finished", "BatchIntents", "PackWritten",  "MarkedPacked",  "BatchFinished"};
  return std::string(c.sealed ? "Sealed" : "Plain") + names[static_cast<int>(c.point)];
}
// GoogleTest puts this into the test's name, so it has to be unique within one instantiation and
// limited to letters, digits and underscores.
std::string case_name(const ::testing::TestParamInfo<CrashCase>& info) {
  return name_of(info.param);
}
// GoogleTest finds this by argument-dependent lookup and uses it in failure messages; without it
// the struct would be printed as raw bytes.
void PrintTo(const CrashCase& c, std::ostream* os) { *os << name_of(c); }

class CrashMatrixTest : public JournalReplayTest,
                        public ::testing::WithParamInterface<CrashCase> {};

// Captures one file completely, interrupts a second capture at the given point, then replays twice
// and captures the changed files again. The parameter says what the first replay must report and
// leave; the second must find nothing more to do, and the new capture must empty the journal.
TEST_P(CrashMatrixTest, ReplayLeavesASoundVaultAndTheFilesCaptureAgain) {
  const CrashCase& c = GetParam();
  const bool batch = is_batch(c.point);
  if (c.sealed) encrypt();

  // Reported stored before the crash: must survive it.
  const std::int64_t kept = node("kept");
  const std::int64_t kept_id = capture(conn(), store(), pending(kept, 1, "kept")).value();

  std::vector<std::int64_t> files;
  // Batches use three files and single captures one, which is why the counts in the Batch cases
  // are 0 or 3 and those in the Single cases 0 or 1.
  for (int i = 0; i < (batch ? 3 : 1); ++i) files.push_back(node("file" + std::to_string(i)));
  CrashAt crash(c.point);
  if (batch) {
    std::vector<PendingCapture> items;
    for (std::size_t i = 0; i < files.size(); ++i)
      items.push_back(pending(files[i], 1, "old" + std::to_string(i)));
    auto r = capture_batch(conn(), store(), items, 50, &crash);
    ASSERT_FALSE(r.has_value());
    // Checking the kind of error keeps a capture that failed early for another reason from passing
    // as the planned crash.
    ASSERT_TRUE(r.error().is(Error::InjectedCrash));
  } else {
    auto r = capture(conn(), store(), pending(files[0], 1, "old0"), &crash);
    ASSERT_FALSE(r.has_value());
    ASSERT_TRUE(r.error().is(Error::InjectedCrash));
  }

  // Stands for the restart after the crash; replay comes before any new capture.
  reopen();
  const ReplayReport report = replay_ok();
  EXPECT_EQ(report.completed.size(), c.completed);
  EXPECT_EQ(report.unstored.size(), c.unstored);
  EXPECT_EQ(report.failed.size(), c.failed);
  EXPECT_EQ(journal_rows(), c.rows_left);
  EXPECT_EQ(idx().revision(kept_id).value().value().node_id, kept);
  for (std::size_t i = 0; i < files.size(); ++i) {
    // If the revision exists it must hold the old bytes: replay finishes the interrupted capture
    // and knows nothing of later content.
    auto rev = revision_at(files[i], 1);
    EXPECT_EQ(rev.has_value(), c.indexed_after_replay);
    if (rev) {
      EXPECT_EQ(content_of(*rev), "old" + std::to_string(i));
    }
  }
  expect_sound();

  // Replaying again changes nothing but the attempt counters of what stays.
  const auto before = snapshot();
  const ReplayReport again = replay_ok();
  EXPECT_TRUE(again.completed.empty());
  EXPECT_TRUE(again.failed.empty());
  // A row that stays is reported as unstored again each time. A sealed intent without its object
  // is reported once and its row removed, so there the first replay reports 1 and the second 0.
  EXPECT_EQ(again.unstored.size(), static_cast<std::size_t>(c.rows_left));
  EXPECT_EQ(snapshot(), before);

  // The journal must be empty afterwards, so a plain intent that replay left behind has to be used
  // up by this capture as well.
  EXPECT_EQ(capture_changed(files, batch, "new"), c.rounds);
  EXPECT_EQ(journal_rows(), 0);
  expect_sound();
}

// What a capture of its own leaves at every crash point.
const CrashCase kCaptureOfItsOwn[] = {
    // A plain intent stays for a later capture; one whose object is
    // stored becomes a revision when the changed file is captured.
    CrashCase{After::Intent, false, false, 1, 0, 1, 0, 1},
    CrashCase{After::ObjectStored, false, false, 1, 0, 1, 0, 2},
    CrashCase{After::MarkedStored, false, true, 0, 1, 0, 0, 1},
    CrashCase{After::MarkerWritten, false, true, 0, 1, 0, 0, 1},
    CrashCase{After::MarkedCommitted, false, true, 0, 1, 0, 0, 1},
    CrashCase{After::Finished, false, true, 0, 0, 0, 0, 1},
    // A sealed intent is dropped, or completed from its loose object.
    CrashCase{After::Intent, true, false, 0, 0, 1, 0, 1},
    CrashCase{After::ObjectStored, true, true, 0, 1, 0, 0, 1},
    CrashCase{After::MarkedStored, true, true, 0, 1, 0, 0, 1},
    CrashCase{After::MarkerWritten, true, true, 0, 1, 0, 0, 1},
    CrashCase{After::MarkedCommitted, true, true, 0, 1, 0, 0, 1},
    CrashCase{After::Finished, true, true, 0, 0, 0, 0, 1}};

INSTANTIATE_TEST_SUITE_P(Single, CrashMatrixTest, ::testing::ValuesIn(kCaptureOfItsOwn), case_name);

// Counts cover three files. Once the pack is written, replay completes the items in plain vaults
// too, unlike a loose object at ObjectStored, which waits there for a later capture. Before the
// pack exists, plain intents stay as 3 rows, while sealed ones are reported and dropped.
INSTANTIATE_TEST_SUITE_P(
    Batch, CrashMatrixTest,
    ::testing::Values(CrashCase{After::BatchIntents, false, false, 3, 0, 3, 0, 1},
                      CrashCase{After::PackWritten, false, true, 0, 3, 0, 0, 1},
                      CrashCase{After::MarkedPacked, false, true, 0, 3, 0, 0, 1},
                      CrashCase{After::BatchFinished, false, true, 0, 0, 0, 0, 1},
                      CrashCase{After::BatchIntents, true, false, 0, 0, 3, 0, 1},
                      CrashCase{After::PackWritten, true, true, 0, 3, 0, 0, 1},
                      CrashCase{After::MarkedPacked, true, true, 0, 3, 0, 0, 1},
                      CrashCase{After::BatchFinished, true, true, 0, 0, 0, 0, 1}),
    case_name);

// Loose captures taken through the journal together leave, at every point,
// what the same number of captures of their own would leave.
class LooseBatchCrashTest : public JournalReplayTest,
                            public ::testing::WithParamInterface<CrashCase> {};

// Three loose captures share one call and one crash. Since the expectations are per file, a plain
// crash at ObjectStored must give 3 unstored entries and 3 rows, so the crash has to catch the
// items at the same step.
TEST_P(LooseBatchCrashTest, ReplayTreatsEachItemAsACaptureOfItsOwn) {
  const CrashCase& c = GetParam();
  if (c.sealed) encrypt();
  const std::int64_t kept = node("kept");
  const std::int64_t kept_id = capture(conn(), store(), pending(kept, 1, "kept")).value();

  constexpr std::size_t kFiles = 3;
  std::vector<std::int64_t> files;
  std::vector<PendingCapture> items;
  for (std::size_t i = 0; i < kFiles; ++i) {
    files.push_back(node("file" + std::to_string(i)));
    // Each item gets its own generation, 60 to 62.
    items.push_back(pending(files[i], 1, "old" + std::to_string(i), 60 + i));
  }
  CrashAt crash(c.point);
  auto r = capture_loose(conn(), store(), items, &crash);
  ASSERT_FALSE(r.has_value());
  ASSERT_TRUE(r.error().is(Error::InjectedCrash));

  reopen();
  const ReplayReport report = replay_ok();
  EXPECT_EQ(report.completed.size(), kFiles * c.completed);
  EXPECT_EQ(report.unstored.size(), kFiles * c.unstored);
  EXPECT_EQ(report.failed.size(), kFiles * c.failed);
  EXPECT_EQ(journal_rows(), static_cast<std::int64_t>(kFiles) * c.rows_left);
  EXPECT_EQ(idx().revision(kept_id).value().value().node_id, kept);
  for (std::size_t i = 0; i < kFiles; ++i) {
    auto rev = revision_at(files[i], 1);
    EXPECT_EQ(rev.has_value(), c.indexed_after_replay);
    if (rev) {
      EXPECT_EQ(content_of(*rev), "old" + std::to_string(i));
    }
  }
  expect_sound();

  // The changed files are captured one by one here, not as a batch, so the round counts of the
  // shared table still hold.
  EXPECT_EQ(capture_changed(files, false, "new"), c.rounds);
  EXPECT_EQ(journal_rows(), 0);
  expect_sound();
}

// Uses the same table as the Single cases, so a changed expectation there applies to both tests.
INSTANTIATE_TEST_SUITE_P(Loose, LooseBatchCrashTest, ::testing::ValuesIn(kCaptureOfItsOwn),
                         case_name);

// ---- single kinds of rows -----------------------------------------------------

TEST_F(JournalReplayTest, AnEmptyJournalWritesNothing) {
  // SQLite's counter also rises for an UPDATE that writes the values already there, so an equal
  // count shows that no row was touched, not merely that the contents look the same.
  const auto changes = sqlite3_total_changes64(conn().raw());
  EXPECT_EQ(replay_ok(), ReplayReport{});
  EXPECT_EQ(sqlite3_total_changes64(conn().raw()), changes);
}

TEST_F(JournalReplayTest, APlainIntentLeftInPlaceCountsItsAttempts) {
  const std::int64_t n = node("a");
  CrashAt crash(After::ObjectStored);
  ASSERT_FALSE(capture(conn(), store(), pending(n, 1, "x"), &crash).has_value());
  // The row outlives each replay and its counter rises by one, to 1 and then 2.
  for (std::int64_t round = 1; round <= 2; ++round) {
    EXPECT_EQ(replay_ok().unstored, (std::vector<NodeSeq>{{n, 1}}));
    EXPECT_EQ(attempts(n, 1), round);
  }
}

TEST_F(JournalReplayTest, ASealedIntentWithAStoredObjectNeedsTheContentKey) {
  encrypt();
  const std::int64_t n = node("a");
  const PendingCapture p = pending(n, 1, "secret", 77);
  CrashAt crash(After::ObjectStored);
  ASSERT_FALSE(capture(conn(), store(), p, &crash).has_value());

  // With the object present, replay needs the key to finish. It must fail as a whole and keep the
  // row: dropping it, as happens to a sealed intent whose object is missing, would leave nothing
  // for the later replay with the key to complete.
  const store::ObjectStore keyless = store().with_content(nullptr);
  auto refused = replay(conn(), keyless);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "name key not found");
  EXPECT_EQ(journal_rows(), 1);

  EXPECT_EQ(replay_ok().completed, (std::vector<NodeSeq>{{n, 1}}));
  EXPECT_TRUE(fs::exists(dir_ / "vault" / store::marker_key(77, store::ObjectId::of(p.bytes))))
      << "the marker is written under the record's generation";
}

TEST_F(JournalReplayTest, ASealedObjectThatDoesNotOpenStopsReplay) {
  encrypt();
  const std::int64_t n = node("a");
  PendingCapture p = pending(n, 1, "x");
  p.bytes = bytes("sealed under some other key");  // still marked crypto 1
  CrashAt crash(After::ObjectStored);
  ASSERT_FALSE(capture(conn(), store(), p, &crash).has_value());
  // Content that fails authentication ends replay with a damage error, whereas an object that is
  // merely missing is counted under failed.
  auto r = replay(conn(), store());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(kestrin::testing::damage_reason(r), "content authentication failed");
}

TEST_F(JournalReplayTest, AStoredRowWithoutItsObjectIsLeftAndCounted) {
  const std::int64_t n = node("a");
  const PendingCapture p = pending(n, 1, "x");
  CrashAt crash(After::MarkedStored);
  ASSERT_FALSE(capture(conn(), store(), p, &crash).has_value());
  // The row already says stored, so taking the file away leaves a promise replay can't keep. It
  // must not create a revision, and the row stays with its attempt counted.
  fs::remove(dir_ / "vault" / store::object_key(store::ObjectId::of(p.bytes)));
  EXPECT_EQ(replay_ok().failed, (std::vector<NodeSeq>{{n, 1}}));
  EXPECT_EQ(attempts(n, 1), 1);
  EXPECT_FALSE(revision_at(n, 1).has_value());
}

TEST_F(JournalReplayTest, APackedRowWithoutAUsablePackIsLeftAndCounted) {
  const std::int64_t a = node("a"), b = node("b");
  CrashAt crash(After::MarkedPacked);
  std::vector<PendingCapture> items{pending(a, 1, "a"), pending(b, 1, "b")};
  ASSERT_FALSE(capture_batch(conn(), store(), items, 3, &crash).has_value());
  // Breaks the two rows in different ways: a no longer names a pack, while b still names one whose
  // file is removed below.
  ASSERT_TRUE(
      conn()
          .exec_batch(
              ("UPDATE journal SET pack = NULL WHERE node_id = " + std::to_string(a)).c_str())
          .has_value());
  // The batch wrote the only pack in this vault, so the first one listed is the right one.
  const auto pack_key = pack::list(store()).value().packs.front().second;
  fs::remove(dir_ / "vault" / pack_key);

  EXPECT_EQ(replay_ok().failed, (std::vector<NodeSeq>{{a, 1}, {b, 1}}));
  EXPECT_EQ(attempts(a, 1), 1);
  EXPECT_EQ(attempts(b, 1), 1);
  EXPECT_EQ(count("SELECT count(*) FROM revisions"), 0);
}

TEST_F(JournalReplayTest, AnUnreadableRowIsCountedAndReplayGoesOn) {
  const std::int64_t a = node("a"), b = node("b");
  CrashAt crash(After::MarkedStored);
  // One CrashAt serves both captures, so it has to fire each time it reaches its point.
  ASSERT_FALSE(capture(conn(), store(), pending(a, 1, "a"), &crash).has_value());
  ASSERT_FALSE(capture(conn(), store(), pending(b, 1, "b"), &crash).has_value());
  ASSERT_TRUE(
      conn()
          .exec_batch(
              ("UPDATE journal SET node_id = NULL WHERE node_id = " + std::to_string(a)).c_str())
          .has_value());

  const ReplayReport report = replay_ok();
  // With the node gone the entry carries -1 in its place, while the sequence number is still read
  // from the row.
  EXPECT_EQ(report.failed, (std::vector<NodeSeq>{{-1, 1}}));
  EXPECT_EQ(report.completed, (std::vector<NodeSeq>{{b, 1}}));
  // Row b was completed and has left the journal, so the value read here belongs to the broken
  // row.
  EXPECT_EQ(count("SELECT attempts FROM journal"), 1);
}

TEST_F(JournalReplayTest, ARowStoredAsIndexedStopsReplay) {
  const std::int64_t n = node("a");
  CrashAt crash(After::MarkedStored);
  ASSERT_FALSE(capture(conn(), store(), pending(n, 1, "x"), &crash).has_value());
  // Replay refuses this step value outright, rather than counting the row as failed and going on.
  ASSERT_TRUE(conn().exec_batch("UPDATE journal SET step = 4").has_value());
  EXPECT_EQ(kestrin::testing::damage_reason(replay(conn(), store())),
            "journal row stored as indexed");
}

// Captures handed the hash of every item's bytes write their files while
// their intents are journaled: nothing may stand under a key before the
// intents are durable, and a crash at any point leaves no temporary file.
class WrittenAheadCrashTest : public JournalReplayTest,
                              public ::testing::WithParamInterface<After> {};

TEST_P(WrittenAheadCrashTest, NothingIsUnderAKeyBeforeItsIntentAndNoTemporaryStays) {
  const After point = GetParam();
  // Relies on the order of After, as is_batch does.
  const bool loose = point < After::BatchIntents;
  std::vector<PendingCapture> items;
  std::vector<base::Hash32> hashes;
  for (int i = 0; i < 3; ++i) {
    items.push_back(pending(node("f" + std::to_string(i)), 1, "item " + std::to_string(i)));
    // Hashes are matched to items by position, so both lists must be filled in step and from the
    // final bytes.
    hashes.push_back(base::blake3(items.back().bytes));
  }
  CrashAt crash(point);
  auto r = loose ? capture_loose(conn(), store(), items, &crash, hashes)
                 : capture_batch(conn(), store(), items, 50, &crash, hashes);
  ASSERT_FALSE(r.has_value());
  ASSERT_TRUE(r.error().is(Error::InjectedCrash));

  std::size_t stored = 0;
  // The walk comes before reopen and replay, so it sees what the crash itself left and not what a
  // later step might have tidied away.
  for (const auto& e : fs::recursive_directory_iterator(dir_ / "vault")) {
    if (!e.is_regular_file()) continue;
    EXPECT_FALSE(e.path().filename().string().starts_with(".tmp-")) << e.path();
    const std::string key = fs::relative(e.path(), dir_ / "vault").string();
    if (key.starts_with("objects/") || key.starts_with("packs/")) ++stored;
  }
  // At the two intent points nothing may stand under objects/ or packs/. At the later points there
  // are three loose objects, or one pack holding the whole batch.
  const bool written = point != After::Intent && point != After::BatchIntents;
  EXPECT_EQ(stored, written ? (loose ? 3u : 1u) : 0u);

  // Replay finishes the batch from its pack; a plain loose object waits for
  // the next capture of its revision.
  reopen();
  const ReplayReport report = replay_ok();
  EXPECT_EQ(report.completed.size(), written && !loose ? 3u : 0u);
  expect_sound();
}

INSTANTIATE_TEST_SUITE_P(Points, WrittenAheadCrashTest,
                         ::testing::Values(After::Intent, After::ObjectStored, After::BatchIntents,
                                           After::PackWritten),
                         [](const ::testing::TestParamInfo<After>& info) {
                           // PackWritten is the default branch. Another point added to the list
                           // needs its own case, or two tests would share a name, which GoogleTest
                           // rejects.
                           switch (info.param) {
                             case After::Intent:
                               return "LooseIntent";
                             case After::ObjectStored:
                               return "LooseObjectStored";
                             case After::BatchIntents:
                               return "BatchIntents";
                             default:
                               return "PackWritten";
                           }
                         });

}  // namespace
}  // namespace kestrin::journal::testing
