/*
 * Carries out sync runs on real folders and checks the files, the report and the database
 * afterwards. A test puts files into numbered members (0, 1 and 2 have the ids A, B and C), takes
 * an analysis and applies it; a few build the plan by hand instead. Fault hooks fail a chosen
 * step, or change the disk or the stop flag in the middle of a run. Many tests then analyse again:
 * empty work means the outcome was recorded as agreed, and work that is left shows which paths
 * were not settled.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <set>

#include "base/blake3.h"
#include "sync/groups/apply.h"
#include "sync/groups/deleted.h"
#include "sync/groups/tests/group_fixture.h"

namespace {

using namespace kestrin_sync::groups;
using namespace kestrin_sync::groups::testing;
using kestrin::base::IoError;
using kestrin::base::IoKind;

constexpr std::int64_t kNow = 1709622902;  // 2024-03-05 071502
// The text form of kNow in UTC, which names the run and its folder in .sync_deleted; the two
// constants must change together.
const std::string kStamp = "2024-03-05 071502";

// An error fails the test but still gives an empty report, so the caller can go on. Tests that
// expect an error call apply::run directly.
apply::RunReport run(GroupFixture& f, const plan::Analysis& a, const apply::FaultHook& hook = {}) {
  auto r = apply::run(*f.db, f.group, a, f.meter, kNow, hook);
  EXPECT_TRUE(r) << r.error().text;
  return r ? std::move(*r) : apply::RunReport{};
}

// Describes a file as it is on disk now, with no file id and no hash.
db::Seen seen_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return db::Seen{st.st_size, paths::mtime_ns(st), "", false, std::nullopt};
}

TEST(ApplyRun, ThreeMembersBecomeIdentical) {
  GroupFixture f(3);
  f.put(0, "docs/a.txt", "from A", kT0 + 123);
  f.put(1, "b.txt", "from B");
  f.put(2, "keep", "k");
  f.put(0, "keep", "k");
  f.put(1, "keep", "k");
  auto a = f.analyse();
  auto report = run(f, a);
  EXPECT_EQ(report.run, kStamp);
  EXPECT_FALSE(report.stopped);
  EXPECT_TRUE(report.failures.empty());
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(f.read(i, "docs/a.txt"), "from A");
    EXPECT_EQ(f.read(i, "b.txt"), "from B");
  }
  EXPECT_EQ(seen_of(f.file(2, "docs/a.txt")).m, kT0 + 123);
  EXPECT_EQ(report.members[1].received, 1u);
  EXPECT_EQ(report.members[2].received, 2u);
  // Both texts have 6 bytes, and C lacked both files: 2 times 6 is 12.
  EXPECT_EQ(report.members[2].received_bytes, 12u);
  // Four receives of 6 bytes: docs/a.txt into B and C, b.txt into A and C. The source counts once
  // for each receive.
  EXPECT_EQ(report.read_bytes, 24u);
  EXPECT_EQ(f.meter.done.load(), 4u);
  // Agreed: the next analysis has nothing to do.
  auto again = f.analyse();
  EXPECT_TRUE(again.work.empty());
  EXPECT_EQ(again.rows_total, 0u);

  // A change in B replaces the others' copies, which go to .sync_deleted.
  f.put(1, "b.txt", "B again", kT0 + 77);
  auto b = f.analyse();
  auto second = run(f, b);
  EXPECT_EQ(f.read(0, "b.txt"), "B again");
  // All runs here use the same kNow, so what they move aside lands in the same stamped folder.
  EXPECT_EQ(f.read(0, ".sync_deleted/" + kStamp + "/b.txt"), "from B");
  EXPECT_EQ(second.members[0].to_deleted, 1u);
  // And a deletion moves the others' copies aside and empties folders.
  fs::remove(f.file(0, "docs/a.txt"));
  auto c = f.analyse();
  run(f, c);
  // The file was the only one in docs, so the folder goes with it.
  EXPECT_FALSE(f.has(1, "docs"));
  EXPECT_EQ(f.read(1, ".sync_deleted/" + kStamp + "/docs/a.txt"), "from A");
  EXPECT_TRUE(f.analyse().work.empty());
}

TEST(ApplyRun, EmptyWorkStillCommitsAndSweeps) {
  GroupFixture f(2);
  // B is disabled, so its old deleted folder is expected to stay although it is 300 days old. A
  // keeps one day, and its folder of three days ago is swept.
  f.group.members[1].enabled = false;
  f.group.members[0].keep_deleted_days = 1;
  fs::create_directories(f.root(0) / ".sync_deleted" / deleted::stamp(kNow - 3 * 86400));
  fs::create_directories(f.root(1) / ".sync_deleted" / deleted::stamp(kNow - 300 * 86400));
  f.put(0, "x", "1");
  f.agree("x");
  ASSERT_TRUE(f.db->set_base("A", "x", std::nullopt));  // a base row that lags behind
  auto a = f.analyse();
  // A's copy still matches what was agreed, so the missing base row is staged without any file
  // action.
  ASSERT_TRUE(a.work.empty());
  auto report = run(f, a);
  ASSERT_EQ(report.members.size(), 2u);
  EXPECT_EQ(report.members[0].swept, 1u);
  EXPECT_EQ(report.members[1].swept, 0u);
  EXPECT_EQ(report.members[1].actions, 0u);
  // The staged base row was committed.
  EXPECT_TRUE(f.db->base("A", "x").value());
}

TEST(ApplyRun, DiskFullStopsTheMemberWithoutAFailureEntry) {
  GroupFixture f(2);
  for (auto p : {"a", "b", "c"}) f.put(0, p, "data");
  auto a = f.analyse();
  int writes = 0;
  auto report = run(f, a, [&](apply::Step s, const std::string&) -> std::optional<IoError> {
    // Only the first write fails. The files b and c could still be written, so their absence below
    // shows that the member was stopped.
    if (s == apply::Step::Write && ++writes == 1) return IoError::from_errno(ENOSPC);
    return std::nullopt;
  });
  const auto& b = report.members[1];
  EXPECT_EQ(b.failed, 1u);
  // The paths passed over after the stop count neither as actions nor as skipped.
  EXPECT_EQ(b.actions, 1u);
  EXPECT_EQ(b.skipped, 0u);
  EXPECT_EQ(b.stopped, std::optional<std::string>("the disk is full"));
  // The reason is given once, in the member's stopped text, and not again as a failure of the
  // path.
  EXPECT_TRUE(report.failures.empty());
  EXPECT_FALSE(f.has(1, "a"));
  EXPECT_EQ(f.meter.done.load(), 1u);
  // No temporary file is left behind.
  for (const auto& e : fs::directory_iterator(f.root(1))) ADD_FAILURE() << e.path();
  // Nothing settled for the passed-over paths: the next analysis plans them again.
  EXPECT_EQ(f.analyse().work.size(), 3u);
}

TEST(ApplyRun, DatabaseErrorEndsTheRunAndLeavesTheDatabaseUsable) {
  GroupFixture f(2);
  for (auto p : {"a", "b", "c"}) f.put(0, p, std::string("data ") + p);
  auto a = f.analyse();
  // The base table goes while "b" lands: recording it fails.
  auto r = apply::run(*f.db, f.group, a, f.meter, kNow,
                      [&](apply::Step s, const std::string& path) -> std::optional<IoError> {
                        if (s == apply::Step::Rename && path == f.file(1, "b").string()) {
                          EXPECT_TRUE(f.db->exec("DROP TABLE base"));
                        }
                        return std::nullopt;
                      });
  ASSERT_FALSE(r);
  // Searching backwards from position 0 can match only at the start, so this tests the prefix and
  // leaves the rest of the text open.
  EXPECT_EQ(r.error().text.rfind("relation database: ", 0), 0u) << r.error().text;
  // The file itself had landed; only the recording of it failed.
  EXPECT_EQ(f.read(1, "b"), "data b");
  EXPECT_FALSE(f.has(1, "c"));
  // What the run had not committed is dropped, the dropped table with it, and
  // the next analysis finds the landed copies as they are: only "c" is left.
  auto next = f.analyse();
  ASSERT_EQ(next.work.size(), 1u);
  EXPECT_EQ(next.work[0].p, "c");
  run(f, next);
  EXPECT_EQ(f.read(1, "c"), "data c");
  EXPECT_TRUE(f.analyse().work.empty());
}

TEST(ApplyRun, UnreadableSourceFailsButThePathSettles) {
  GroupFixture f(3);
  f.put(0, "x", "data");
  f.put(1, "x", "data");
  f.put(0, "keep", "k");
  f.put(1, "keep", "k");
  f.put(2, "keep", "k");
  f.agree("keep");
  auto a = f.analyse();
  auto report = run(f, a, [&](apply::Step s, const std::string&) -> std::optional<IoError> {
    // Every attempt to open a source fails, but only C needs a copy, so there is a single failure.
    if (s == apply::Step::OpenSource) return IoError::from_errno(EACCES);
    return std::nullopt;
  });
  ASSERT_EQ(report.failures.size(), 1u);
  EXPECT_EQ(report.failures[0].member, "C");
  EXPECT_EQ(report.failures[0].p, "x");
  EXPECT_EQ(report.failures[0].reason, "access denied");
  EXPECT_EQ(f.db->agreed("x").value().state, db::Agreed::State::Present);
  EXPECT_TRUE(f.db->base("B", "x").value());
  // C must get no base row: with one, its missing x would read as a deletion made in C. Without
  // one, the next analysis plans the receive again.
  EXPECT_FALSE(f.db->base("C", "x").value());
  auto next = f.analyse();
  ASSERT_EQ(next.work.size(), 1u);
  EXPECT_EQ(next.work[0].actions[0].member, 2u);
}

TEST(ApplyRun, ChangedSinceTheScanIsSkipped) {
  GroupFixture f(2);
  f.put(0, "x", "1");
  f.put(1, "x", "1");
  f.put(0, "keep", "k");
  f.put(1, "keep", "k");
  f.agree("x");
  f.agree("keep");
  fs::remove(f.file(0, "x"));
  f.put(0, "new", "n");
  auto a = f.analyse();
  // The analysis planned to remove x from B and to receive new into B. Both targets now differ
  // from what it saw, which makes the two skips.
  f.put(1, "x", "edited meanwhile", kT0 + 5);
  f.put(1, "new", "appeared meanwhile");
  auto report = run(f, a);
  EXPECT_EQ(report.members[1].skipped, 2u);
  EXPECT_EQ(f.read(1, "x"), "edited meanwhile");
  EXPECT_EQ(f.read(1, "new"), "appeared meanwhile");
  EXPECT_FALSE(f.has(1, ".sync_deleted"));
  // The deletion was not carried out in B, so the group must not have agreed on it.
  EXPECT_EQ(f.db->agreed("x").value().state, db::Agreed::State::Present);
}

// A renames x to y while B changes x: to the analysis a rename is a
// deletion of x and a new y, and B's change to x must survive it, whether B
// changed x before the analysis or between the analysis and its run (the run
// then leaves B's x alone and the next analysis carries it over).
TEST(ApplyRun, AChangeSurvivesARenameOfItsFileElsewhere) {
  for (const bool changed_after_the_analysis : {false, true}) {
    SCOPED_TRACE(changed_after_the_analysis);
    GroupFixture f(2);
    f.put(0, "x", "as agreed");
    f.put(1, "x", "as agreed");
    f.agree("x");
    fs::rename(f.file(0, "x"), f.file(0, "y"));
    if (!changed_after_the_analysis) f.put(1, "x", "changed in B", kT0 + 7);
    auto a = f.analyse();
    if (changed_after_the_analysis) f.put(1, "x", "changed in B", kT0 + 7);
    run(f, a);
    // The late edit needs this second round: the first run left B's x alone, and only a new scan
    // can see the change.
    run(f, f.analyse());
    for (std::size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(f.read(i, "x"), "changed in B") << i;
      EXPECT_EQ(f.read(i, "y"), "as agreed") << i;
    }
    // B's edited x must not have been moved aside at any time, not even to be put back later.
    EXPECT_FALSE(f.has(1, ".sync_deleted/" + kStamp + "/x"));
    EXPECT_TRUE(f.analyse().work.empty());
  }
}

TEST(ApplyRun, StopEndsBetweenPaths) {
  GroupFixture f(2);
  for (auto p : {"a", "b", "c"}) f.put(0, p, "data");
  auto a = f.analyse();
  auto report = run(f, a, [&](apply::Step s, const std::string&) -> std::optional<IoError> {
    // Stop is set while a is still being copied. That path is finished and recorded, and b is not
    // begun.
    if (s == apply::Step::Sync) f.meter.stop = true;
    return std::nullopt;
  });
  EXPECT_TRUE(report.stopped);
  EXPECT_TRUE(f.has(1, "a"));
  EXPECT_FALSE(f.has(1, "b"));
  EXPECT_EQ(f.db->agreed("a").value().state, db::Agreed::State::Present);
  EXPECT_EQ(f.db->agreed("b").value().state, db::Agreed::State::Nothing);
}

// Enough receives that copies are made ahead of the run, some of them for
// targets that changed after the analysis: every file lands whole, each
// source is counted once per copy used, and no temporary is left behind.
TEST(ApplyRun, ManyReceivesLandWholeAndAreCountedOnce) {
  GroupFixture f(3);
  std::map<std::string, std::string> files;
  for (int i = 0; i < 120; ++i) {
    const std::string p = "d" + std::to_string(i % 6) + "/f" + std::to_string(i);
    // Each size is different, so a mixed-up copy would show. File 3 has 112 bytes and file 20 has
    // 300020; 12 of the 120 are large.
    const std::size_t size = (i % 10 == 0) ? 300000 + i : 1 + i * 37;
    files[p] = std::string(size, static_cast<char>('a' + i % 26));
    f.put(0, p, files[p], kT0 + i);
  }
  auto a = f.analyse();
  // Five of C's targets appear after the analysis: those receives are skipped.
  std::set<std::string> appeared;
  // Picks 3, 27, 51, 75 and 99. All five lie in d3 and are small files.
  for (int i = 3; i < 120; i += 24) {
    const std::string p = "d" + std::to_string(i % 6) + "/f" + std::to_string(i);
    f.put(2, p, "appeared meanwhile");
    appeared.insert(p);
  }
  auto report = run(f, a);
  EXPECT_TRUE(report.failures.empty());
  EXPECT_EQ(report.members[1].received, 120u);
  EXPECT_EQ(report.members[2].received, 115u);
  EXPECT_EQ(report.members[2].skipped, 5u);
  std::uint64_t expected_read = 0;
  int i = 0;
  for (const auto& [p, data] : files) {
    // A source is read for B and for C, but only for B where C's receive was skipped. A copy made
    // ahead and then not used must not count.
    expected_read += data.size() * (appeared.contains(p) ? 1 : 2);
    EXPECT_EQ(f.read(1, p), data) << p;
    EXPECT_EQ(f.read(2, p), appeared.contains(p) ? "appeared meanwhile" : data) << p;
    // Samples every 17th path in the map's order, 8 of the 120.
    if (i++ % 17 == 0) {
      EXPECT_EQ(seen_of(f.file(1, p)).m, seen_of(f.file(0, p)).m) << p;
    }
  }
  EXPECT_EQ(report.read_bytes, expected_read);
  // Skipped receives count as done too: 120 for B, and 115 plus 5 for C.
  EXPECT_EQ(f.meter.done.load(), 240u);
  for (std::size_t m = 0; m < 3; ++m) {
    for (const auto& e : fs::recursive_directory_iterator(f.root(m))) {
      EXPECT_EQ(e.path().filename().string().find(".kssync-"), std::string::npos) << e.path();
    }
  }
  // On the five paths C holds other content than A and B, so each of them needs work again.
  EXPECT_EQ(f.analyse().work.size(), appeared.size());
}

TEST(ApplyRun, StopBeforeTheRunLeavesNothingBehind) {
  GroupFixture f(2);
  for (int i = 0; i < 40; ++i) f.put(0, "f" + std::to_string(i), std::string(5000, 'x'));
  auto a = f.analyse();
  // Set before the run begins, so not even the copies made ahead may read a source or leave a
  // file.
  f.meter.stop = true;
  auto report = run(f, a);
  EXPECT_TRUE(report.stopped);
  EXPECT_EQ(report.read_bytes, 0u);
  for (const auto& e : fs::recursive_directory_iterator(f.root(1))) ADD_FAILURE() << e.path();
}

// f19 is the twentieth action, and 3 failures of 20 are 15 %, so B stops. With two failures, 2 of
// 20 is exactly 10 %, which is not more than 10 %. After f10 the rate is 2 of 11, about 18 %, yet
// B goes on, so the rate does not count that early.
TEST(ApplyRun, FailureRateStopsAMember) {
  // 20 actions into B; the failing ones are named.
  for (const auto& [failing, stops] : std::vector<std::pair<std::set<std::string>, bool>>{
           {{"f05", "f10", "f19"}, true}, {{"f05", "f10"}, false}}) {
    GroupFixture f(2);
    // Two files more than the 20 actions, so that a stop leaves f20 and f21 undone.
    for (int i = 0; i < 22; ++i) {
      char name[8];
      std::snprintf(name, sizeof name, "f%02d", i);
      f.put(0, name, "x");
    }
    auto a = f.analyse();
    auto report = run(f, a, [&](apply::Step s, const std::string& path) -> std::optional<IoError> {
      const std::string name = fs::path(path).filename().string();
      if (s == apply::Step::Rename && failing.contains(name)) return IoError::from_errno(EIO);
      return std::nullopt;
    });
    const auto& b = report.members[1];
    EXPECT_EQ(b.failed, failing.size());
    if (stops) {
      EXPECT_EQ(b.stopped, std::optional<std::string>("more than 10 % of its actions failed"));
      EXPECT_EQ(b.actions, 20u);
      EXPECT_EQ(f.meter.done.load(), 20u);
      EXPECT_FALSE(f.has(1, "f20"));
    } else {
      EXPECT_EQ(b.stopped, std::nullopt);
      EXPECT_EQ(b.actions, 22u);
    }
    EXPECT_EQ(report.failures.size(), failing.size());
    // Only the start of the text is compared; more may follow the system's words.
    EXPECT_EQ(report.failures[0].reason.find("Input/output error"), 0u)
        << report.failures[0].reason;
  }
}

// A work list made by hand, for the cases an analysis does not make here.
plan::Analysis receive_of(GroupFixture& f, const std::string& p, std::optional<std::string> h,
                          bool target_present) {
  plan::Analysis a;
  a.group = "g";
  plan::Work w;
  w.p = p;
  plan::Action act;
  act.kind = plan::Action::Kind::Receive;
  act.from = 0;
  act.from_row = seen_of(f.file(0, p));
  act.from_row.h = std::move(h);
  act.member = 1;
  // The row is taken from the disk, so the target must be put there first. Without a row, the plan
  // says that B holds no copy.
  if (target_present) act.row = seen_of(f.file(1, p));
  w.actions.push_back(act);
  // What the group would agree on is the source's state: its size, time and hash, if one is given.
  w.target = db::Known{act.from_row.s, act.from_row.m, act.from_row.h};
  a.work.push_back(w);
  return a;
}

TEST(ApplyRun, CopyThatDoesNotMatchTheKnownHashIsMadeTwiceThenFails) {
  GroupFixture f(2);
  f.put(0, "x", "content");
  // An analysis resets the staging itself; a plan made by hand has to do it here.
  ASSERT_TRUE(f.db->reset_settle());
  auto report = run(f, receive_of(f, "x", std::string(64, '0'), false));
  ASSERT_EQ(report.failures.size(), 1u);
  EXPECT_EQ(report.failures[0].reason, "the copy does not match the source's hash");
  // The 7 bytes of the source are read twice, once for each attempt.
  EXPECT_EQ(report.read_bytes, 14u);
  EXPECT_FALSE(f.has(1, "x"));
  for (const auto& e : fs::directory_iterator(f.root(1))) ADD_FAILURE() << e.path();
}

TEST(ApplyRun, IdenticalTargetIsLeftAlone) {
  GroupFixture f(2);
  f.put(0, "x", "same");
  f.put(1, "x", "same", kT0 + 3);
  ASSERT_TRUE(f.db->reset_settle());
  auto a = receive_of(f, "x", std::nullopt, true);
  // Only the target's hash is known, so the plan alone does not show that both copies are equal.
  a.work[0].actions[0].row->h = kestrin::base::blake3(std::string_view("same")).hex();
  auto report = run(f, a);
  EXPECT_EQ(report.members[1].received, 1u);
  // The action is counted as a replacement although no file was moved aside.
  EXPECT_EQ(report.members[1].to_deleted, 1u);
  EXPECT_FALSE(f.has(1, ".sync_deleted"));
  // The base row holds B's own time, not the source's, because B's file was left as it was.
  EXPECT_EQ(f.db->base("B", "x").value()->m, kT0 + 3);
}

TEST(ApplyRun, OnlineOnlySourceIsNotRead) {
  GroupFixture f(2);
  f.group.never_download_online_only = true;
  f.put(0, "x", "cloud");
  ASSERT_TRUE(f.db->reset_settle());
  auto a = receive_of(f, "x", std::nullopt, false);
  // Set by hand, since the scan in scan.cpp writes false for each file.
  a.work[0].actions[0].from_row.cloud = true;
  auto report = run(f, a);
  ASSERT_EQ(report.failures.size(), 1u);
  EXPECT_EQ(report.failures[0].reason,
            "online-only file; downloading online-only files is turned off");
  EXPECT_EQ(report.read_bytes, 0u);
}

TEST(ApplyRun, VanishedMemberFolderIsHeldAndNotMadeAgain) {
  GroupFixture f(3);
  for (std::size_t i = 0; i < 3; ++i) {
    f.put(i, "shared", "s");
    f.put(i, "old", "o");
  }
  f.agree("shared");
  f.agree("old");
  f.put(0, "new", "n");
  fs::remove(f.file(0, "old"));
  auto a = f.analyse();
  // The disk of C goes away between analysis and run.
  fs::remove_all(f.root(2));
  auto report = run(f, a);
  // A root made again with only new in it would not look empty to the next analysis, and C's
  // missing shared would then read as a deletion for the whole group.
  EXPECT_FALSE(fs::exists(f.root(2)));
  const auto& c = report.members[2];
  EXPECT_EQ(c.stopped, std::optional<std::string>("the member's folder is missing"));
  // The missing folder is noticed before C's first action, so neither the receive of new nor the
  // removal of old is counted.
  EXPECT_EQ(c.actions, 0u);
  ASSERT_FALSE(report.failures.empty());
  EXPECT_EQ(report.failures[0].member, "C");
  EXPECT_EQ(report.failures[0].reason, "the member's folder is missing: " + f.root(2).string());
  // B is not affected by C's stop.
  EXPECT_TRUE(f.has(1, "new"));
  // The next analysis holds C as unreachable and removes nothing anywhere.
  auto next = f.analyse();
  ASSERT_TRUE(next.members[2].hold);
  EXPECT_EQ(next.members[2].hold->kind, plan::Hold::Kind::Unreachable);
  for (const auto& w : next.work) {
    for (const auto& act : w.actions) {
      EXPECT_NE(act.kind, plan::Action::Kind::Remove) << w.p;
    }
  }
  EXPECT_TRUE(f.has(1, "shared"));
}

TEST(ApplyRun, FolderThatVanishesMidRunIsNotMadeAgain) {
  GroupFixture f(2);
  f.put(0, "a", "1");
  f.put(0, "sub/b", "2");
  auto a = f.analyse();
  auto report = run(f, a, [&](apply::Step s, const std::string&) -> std::optional<IoError> {
    // The whole folder goes just as the first copy is to be put in place. The receive of sub/b,
    // which has to make a folder, must not bring the root back.
    if (s == apply::Step::Rename) fs::remove_all(f.root(1));
    return std::nullopt;
  });
  EXPECT_FALSE(fs::exists(f.root(1)));
  EXPECT_EQ(report.members[1].stopped,
            std::optional<std::string>("the member's folder is missing"));
}

TEST(ApplyRun, EmptiedFoldersGoButNotTheirParents) {
  GroupFixture f(2);
  for (std::size_t i = 0; i < 2; ++i) {
    f.put(i, "a/b/c.txt", "c");
    f.put(i, "a/other", "o");
  }
  f.agree("a/b/c.txt");
  f.agree("a/other");
  fs::remove(f.file(0, "a/b/c.txt"));
  run(f, f.analyse());
  // Moving c.txt aside empties a/b, which is removed; a still holds other, so the clearing ends
  // there.
  EXPECT_FALSE(f.has(1, "a/b"));
  EXPECT_TRUE(f.has(1, "a/other"));
}

TEST(ApplyRun, ReportJson) {
  apply::RunReport r;
  r.group = "g";
  r.run = kStamp;
  apply::MemberRun m;
  m.id = "A";
  m.failed = 2;
  r.members = {m};
  // The same object is used again, so B also has failed at 2 in the expected text.
  m.id = "B";
  m.stopped = "the disk is full";
  r.members.push_back(m);
  r.failures = {{"A", "x", "access denied"}};
  r.stopped = true;
  const std::string text = r.to_json_text();
  // The whole text is compared, which fixes the order of the fields and null for a member that was
  // not stopped.
  EXPECT_EQ(
      text,
      R"({"group":"g","run":"2024-03-05 071502","members":[{"id":"A","actions":0,"received":0,"received_bytes":0,"to_deleted":0,"failed":2,"skipped":0,"stopped":null,"swept":0},{"id":"B","actions":0,"received":0,"received_bytes":0,"to_deleted":0,"failed":2,"skipped":0,"stopped":"the disk is full","swept":0}],"failures":[{"member":"A","p":"x","reason":"access denied"}],"read_bytes":0,"online_bytes":0,"stopped":true})");
  auto back = apply::RunReport::from_json_value(kestrin::json::parse(text, 16).value());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->to_json_text(), text);
  // Every field but stopped is there, so the error must name that one.
  auto missing = apply::RunReport::from_json_value(
      kestrin::json::parse(
          R"({"group":"g","run":"r","members":[],"failures":[],"read_bytes":0,"online_bytes":0})",
          16)
          .value());
  EXPECT_EQ(missing.error(), "missing field `stopped`");
}

TEST(ApplyReason, Texts) {
  EXPECT_EQ(apply::reason(IoError::from_errno(ENOENT)), "the file or folder is gone");
  EXPECT_EQ(apply::reason(IoError::from_errno(EACCES)), "access denied");
  EXPECT_EQ(apply::reason(IoError::from_errno(ENOSPC)), "the disk is full");
  EXPECT_EQ(apply::reason(IoError::from_errno(ENAMETOOLONG)), "the name is not allowed there");
  // An error without a text of its own keeps the system's text.
  EXPECT_EQ(apply::reason(IoError::from_errno(EPIPE)), IoError::from_errno(EPIPE).text);
}

}  // namespace
