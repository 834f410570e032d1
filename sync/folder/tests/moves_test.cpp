#include "sync/folder/moves.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <set>

#include "base/blake3.h"
#include "sync/folder/plan.h"
#include "testing/temp_dir.h"

namespace {

using namespace kestrin_sync::folder;
using kestrin::testing::TempDir;
namespace fs = std::filesystem;

std::string hash_of(std::string_view text) { return kestrin::base::blake3(text).hex(); }

void put(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// The entry a scan makes of a file.
Entry scanned(const fs::path& root, const std::string& rel) {
  struct stat st {};
  EXPECT_EQ(::stat((root / rel).c_str(), &st), 0);
  auto h = hash_file(root / rel);
  return Entry{rel, h ? *h : "?", static_cast<std::uint64_t>(st.st_size), mtime_ns(st)};
}

// A fetch wrote its steps down and the process ended somewhere in it: the
// next round keeps the steps the folder shows taken, from the version they
// started at, and drops the others.
TEST(SettlePlanned, KeepsWhatTheFolderShowsTaken) {
  static const std::string v1 = hash_of("one"), v2 = hash_of("two"), mine = hash_of("mine");
  struct Case {
    const char* what;
    Planned step;
    // The folder after the cut: x.txt holds this ("" missing); the index
    // lists it as the scan found it unless `stale`.
    std::string on_disk;
    bool stale = false;
    std::string conflict_copy;  // also on disk and listed, when given
    std::string base_before = v1;
    bool taken;
    std::string base_after;
    bool recorded = false;  // the record of landings names the step
    // The record names a landing file of the step as placing, and then:
    // "gone" it is gone from the folder, "there" it is still there,
    // "dropped" it was noted as dropped and is gone, "copy gone" it was
    // to become a conflict copy and is gone.
    const char* noted = nullptr;
  };
  const Case cases[] = {
      {"landed", {"land", "x.txt", v2, v1}, "two", false, "", v1, true, v2},
      {"landed just before the scan", {"land", "x.txt", v2, v1}, "two", true, "", v1, true, v2},
      {"not landed", {"land", "x.txt", v2, v1}, "one", false, "", v1, false, v1},
      {"landed as a conflict copy", {"land", "x.txt", v2, v1}, "mine", false, "two", v1, true, v2},
      {"landed as a conflict copy just before the scan",
       {"land", "x.txt", v2, v1},
       "mine",
       true,
       "two",
       v1,
       true,
       v2},
      // The file was never fetched (it changed on the other side before it
      // was sent) and x.txt holds what the step started from: the copy is one
      // an earlier round made of the same version.
      {"not landed, an earlier conflict copy holds it",
       {"land", "x.txt", v2, v1},
       "one",
       false,
       "two",
       v1,
       false,
       v1},
      {"not landed where nothing stood, an earlier conflict copy holds it",
       {"land", "x.txt", v2, ""},
       "",
       false,
       "two",
       "",
       false,
       ""},
      {"landed, and the base saved with it",
       {"land", "x.txt", v2, v1},
       "two",
       false,
       "",
       v2,
       true,
       v2},
      {"landed, the base moved on since",
       {"land", "x.txt", v2, v1},
       "two",
       false,
       "",
       mine,
       false,
       mine},
      {"deleted", {"delete", "x.txt", "", v1}, "", false, "", v1, true, ""},
      {"not deleted", {"delete", "x.txt", "", v1}, "one", false, "", v1, false, v1},
      {"found the same", {"agree", "x.txt", v2, v1}, "two", false, "", v1, true, v2},
      {"online-only entry not recorded", {"online", "x.txt", v2, v1}, "", false, "", v1, false, v1},
      {"a path no scan makes", {"agree", "../x.txt", v2, v1}, "two", false, "", v1, false, v1},
      // Landed, then deleted or changed here before the round ended: the
      // record tells, and what was done here since is a change of its own.
      {"landed, then deleted", {"land", "x.txt", v2, v1}, "", false, "", v1, true, v2, true},
      {"landed, then changed", {"land", "x.txt", v2, v1}, "mine", false, "", v1, true, v2, true},
      {"deleted, not landed", {"land", "x.txt", v2, v1}, "", false, "", v1, false, v1},
      // The process ended between placing a file and noting that it
      // landed, and the file was deleted or changed here since: the
      // landing file is gone, so the file was placed.
      {"placed, then deleted",
       {"land", "x.txt", v2, v1},
       "",
       false,
       "",
       v1,
       true,
       v2,
       false,
       "gone"},
      {"placed, then changed",
       {"land", "x.txt", v2, v1},
       "mine",
       false,
       "",
       v1,
       true,
       v2,
       false,
       "gone"},
      {"placed as a conflict copy, which was deleted",
       {"land", "x.txt", v2, v1},
       "mine",
       false,
       "",
       v1,
       true,
       v2,
       false,
       "copy gone"},
      // The process ended before the rename: the landing file is still
      // there, and the landing never happened. Nothing here was removed.
      {"about to be placed, never placed",
       {"land", "x.txt", v2, v1},
       "one",
       false,
       "",
       v1,
       false,
       v1,
       false,
       "there"},
      {"a new file about to be placed, never placed",
       {"land", "x.txt", v2, ""},
       "",
       false,
       "",
       "",
       false,
       "",
       false,
       "there"},
      {"about to be placed, dropped instead",
       {"land", "x.txt", v2, v1},
       "one",
       false,
       "",
       v1,
       false,
       v1,
       false,
       "dropped"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir root("moves");
    LocalIndex index;
    index.files["x.txt"] = Entry{"x.txt", v1, 3, 1};
    if (!c.on_disk.empty()) {
      put(root / "x.txt", c.on_disk);
      if (!c.stale) index.files["x.txt"] = scanned(root.path(), "x.txt");
    } else {
      index.files["x.txt"] = deleted_entry("x.txt");
    }
    if (!c.conflict_copy.empty()) {
      const std::string copy = "x (conflict Other 2024-03-05 1407).txt";
      put(root / copy, c.conflict_copy);
      index.files[copy] = scanned(root.path(), copy);
    }
    BaseMap base{{"x.txt", c.base_before}};
    MoveLog log;
    log.next = 7;
    log.planned = {c.step};
    LandingRecord landed;
    if (c.recorded) landed.landed.emplace(c.step.p, c.step.h);
    if (c.noted != nullptr) {
      const std::string landing = ".kssync-0123456789ab.part";
      const std::string_view noted = c.noted;
      const std::string at =
          noted == "copy gone" ? "x (conflict Other 2024-03-05 1407).txt" : c.step.p;
      landed.placing.push_back(Placing{at, c.step.h, landing});
      if (noted == "there") put(root / landing, "part of two");
      if (noted == "dropped") landed.dropped.insert(landing);
    }
    EXPECT_TRUE(settle_planned(root.path(), index, base, log, landed));
    EXPECT_TRUE(log.planned.empty());
    EXPECT_EQ(agreed(base, "x.txt"), c.base_after);
    if (c.taken) {
      ASSERT_EQ(log.out.size(), 1u);
      EXPECT_EQ(log.out[0], (Move{7, c.step.p, c.step.h, c.step.b}));
    } else {
      EXPECT_TRUE(log.out.empty());
    }
    // What stands at the path is listed as it is.
    if (c.on_disk == "two") {
      EXPECT_EQ(index.hash_of("x.txt"), v2);
    }
  }
}

TEST(LandedLog, LinesAsTheyLandedAndNothingOnceForgotten) {
  TempDir state("moves-state");
  {
    auto log = LandedLog::start(state.path(), "0123456789abcdef");
    ASSERT_TRUE(log);
    log->note("a b/c.txt", "A");
    log->note("d.txt", "D");
    log->note("bad\nname", "X");
  }
  EXPECT_EQ(read_landed(state.path(), "0123456789abcdef").landed,
            (Landed{{"a b/c.txt", "A"}, {"d.txt", "D"}}));
  // A line the process never ended does not count.
  {
    std::ofstream out(state / "landed-0123456789abcdef.log", std::ios::app);
    out << "E e.txt";
  }
  EXPECT_EQ(read_landed(state.path(), "0123456789abcdef").landed.size(), 2u);
  // The next fetch starts a record of its own.
  ASSERT_TRUE(LandedLog::start(state.path(), "0123456789abcdef"));
  EXPECT_TRUE(read_landed(state.path(), "0123456789abcdef").landed.empty());
  forget_landed(state.path(), "0123456789abcdef");
  EXPECT_FALSE(fs::exists(state / "landed-0123456789abcdef.log"));
}

// Each landing file is named just before it is placed, and again should it
// be dropped instead; names that are no landing file's are never written.
// Those not dropped stay named, whichever device's record names them, until
// that record is forgotten.
TEST(LandedLog, LandingFilesNamedAsTheyArePlaced) {
  TempDir state("moves-state");
  const std::string one = ".kssync-000000000001.part", two = ".kssync-000000000002.part",
                    three = ".kssync-000000000003.part";
  {
    auto log = LandedLog::start(state.path(), "0123456789abcdef");
    ASSERT_TRUE(log);
    log->placing("a b/c.txt", "A", one);
    log->note("a b/c.txt", "A");
    log->placing("d.txt", "D", two);
    log->dropped(two);
    log->placing("e.txt", "E", "../e.txt");
    log->dropped("not a landing file");
  }
  {
    auto other = LandedLog::start(state.path(), "fedcba9876543210");
    ASSERT_TRUE(other);
    other->placing("f.txt", "F", three);
  }
  const LandingRecord record = read_landed(state.path(), "0123456789abcdef");
  EXPECT_EQ(record.landed, (Landed{{"a b/c.txt", "A"}}));
  EXPECT_EQ(record.placing, (std::vector<Placing>{{"a b/c.txt", "A", one}, {"d.txt", "D", two}}));
  EXPECT_EQ(record.dropped, (std::set<std::string>{two}));
  EXPECT_EQ(noted_landing_files(state.path()), (std::set<std::string>{one, three}));
  forget_landed(state.path(), "0123456789abcdef");
  EXPECT_EQ(noted_landing_files(state.path()), (std::set<std::string>{three}));
}

// A file placed in a folder and renamed there before its landing was noted
// was placed; one whose folder is gone tells nothing (its landing file may
// have gone with the folder without ever being placed), so its step waits
// for the next fetch.
TEST(SettlePlanned, APlacedFileRenamedCountsAndAFolderGoneDoesNot) {
  static const std::string v2 = hash_of("two");
  TempDir root("moves");
  put(root / "d" / "y.txt", "two");
  fs::create_directories(root / "d");
  LocalIndex index;
  index.files["d/y.txt"] = scanned(root.path(), "d/y.txt");
  BaseMap base;
  MoveLog log;
  log.planned = {{"land", "d/x.txt", v2, ""}, {"land", "e/x.txt", v2, ""}};
  LandingRecord record;
  record.placing = {{"d/x.txt", v2, ".kssync-00000000000d.part"},
                    {"e/x.txt", v2, ".kssync-00000000000e.part"}};
  EXPECT_TRUE(settle_planned(root.path(), index, base, log, record));
  EXPECT_EQ(base, (BaseMap{{"d/x.txt", v2}}));
  EXPECT_EQ(log.out, (std::vector<Move>{{1, "d/x.txt", v2, ""}}));
}

// The index lost the entry of a file both sides agreed on (the process
// ended before it saved the index that listed it), and the file went since:
// it gets the deleted entry, so that the other side hears of it.
TEST(NoteMissing, AFileAgreedOnThatIsGoneAndUnlistedIsListedDeleted) {
  TempDir root("moves");
  put(root / "here.txt", "here");
  put(root / "dir" / "inner.txt", "inner");
  LocalIndex index;
  index.files["listed.txt"] = Entry{"listed.txt", "L", 1, 1};
  const BaseMap base{{"gone.txt", "G"},   {"here.txt", "H"},     {"listed.txt", "L"},
                     {"deleted.txt", ""}, {"dir", "D"},          {"dir/inner.txt", "I"},
                     {"a/../b.txt", "U"}, {"no/such/x.txt", "X"}};
  EXPECT_TRUE(note_missing(root.path(), index, base));
  std::map<std::string, Entry> want{{"listed.txt", Entry{"listed.txt", "L", 1, 1}},
                                    {"gone.txt", deleted_entry("gone.txt")},
                                    {"no/such/x.txt", deleted_entry("no/such/x.txt")}};
  EXPECT_EQ(index.files, want);
  EXPECT_FALSE(note_missing(root.path(), index, base));
}

TEST(SettlePlanned, OnlineOnlyEntriesCountWhenTheCatalogHoldsThem) {
  TempDir root("moves");
  LocalIndex index;
  BaseMap base;
  MoveLog log;
  log.planned = {{"online", "a.txt", "A", ""}, {"online", "b.txt", "B", ""}};
  const std::map<std::string, Entry> online{{"a.txt", {"a.txt", "A", 1, 1}},
                                            {"b.txt", {"b.txt", "B0", 1, 1}}};
  EXPECT_TRUE(settle_planned(root.path(), index, base, log, {}, &online));
  EXPECT_EQ(base, (BaseMap{{"a.txt", "A"}}));
  EXPECT_EQ(log.out, (std::vector<Move>{{1, "a.txt", "A", ""}}));
  // Nothing planned: nothing to save.
  EXPECT_FALSE(settle_planned(root.path(), index, base, log, {}, &online));
}

TEST(TakeMoves, EachStepOnlyFromTheVersionItStartedAt) {
  BaseMap base{{"a", "A1"}, {"b", "B1"}, {"c", "C9"}};
  const std::vector<Move> moves{
      {3, "a", "A2", "A1"},  // taken
      {4, "a", "A3", "A2"},  // and the one after it
      {5, "b", "", "B1"},    // a deletion
      {6, "c", "C2", "C1"},  // the base here moved on: not taken
      {7, "d", "D1", ""},    // no version agreed yet
      {8, "../e", "E", ""},  // never a path of the folder
  };
  EXPECT_EQ(take_moves(moves, base), 8u);
  EXPECT_EQ(base, (BaseMap{{"a", "A3"}, {"b", ""}, {"c", "C9"}, {"d", "D1"}}));
  // The same steps again change nothing.
  const BaseMap once = base;
  EXPECT_EQ(take_moves(moves, base), 8u);
  EXPECT_EQ(base, once);
  EXPECT_EQ(take_moves({}, base), 0u);
}

TEST(Claims, TheOtherSideSeesTheBaseAsItIs) {
  const std::map<std::string, Entry> listed{{"same", {"same", "S", 1, 1}},
                                            {"changed", {"changed", "C2", 1, 1}},
                                            {"new", {"new", "N", 1, 1}},
                                            {"deleted", deleted_entry("deleted")},
                                            {"gone", deleted_entry("gone")}};
  const BaseMap base{
      {"same", "S"}, {"changed", "C1"}, {"gone", "G1"}, {"unlisted", "U"}, {"agreed-deleted", ""}};
  const auto claimed = claims(listed, base);
  EXPECT_EQ(claimed, (std::map<std::string, std::string>{
                         {"changed", "C1"}, {"new", ""}, {"gone", "G1"}, {"unlisted", "U"}}));
  std::vector<Entry> sent;
  for (const auto& [p, e] : listed) sent.push_back(e);
  const BaseMap seen = base_of(sent, claimed);
  for (const auto& p :
       {"same", "changed", "new", "deleted", "gone", "unlisted", "agreed-deleted", "never"}) {
    EXPECT_EQ(agreed(seen, p), agreed(base, p)) << p;
  }
}

// Two bases that differ on a path are both forgotten for it, so that both
// sides plan it the same way; the plans then agree on one outcome.
TEST(ForgetDisputed, BothSidesEndWithTheSameBaseAndPlansThatMeet) {
  // x: here agreed deleted and made again, there agreed as it stands there
  // and deleted since (each side waits for the other); y: both agree.
  const std::map<std::string, Entry> here{{"x", {"x", "X", 1, 1}}, {"y", {"y", "Y", 1, 1}}};
  const std::map<std::string, Entry> there{{"x", deleted_entry("x")}, {"y", {"y", "Y", 1, 1}}};
  BaseMap here_base{{"x", ""}, {"y", "Y"}}, there_base{{"x", "X"}, {"y", "Y"}};
  std::vector<Entry> here_listed, there_listed;
  for (const auto& [p, e] : here) here_listed.push_back(e);
  for (const auto& [p, e] : there) there_listed.push_back(e);
  // Before: neither side acts, and the two stay apart for good.
  EXPECT_TRUE(plan(here, there_listed, here_base).empty());
  EXPECT_TRUE(plan(there, here_listed, there_base).empty());

  const BaseMap there_seen = base_of(there_listed, claims(there, there_base));
  const BaseMap here_seen = base_of(here_listed, claims(here, here_base));
  EXPECT_EQ(forget_disputed(here_base, here, there_listed, there_seen), 1u);
  EXPECT_EQ(forget_disputed(there_base, there, here_listed, here_seen), 1u);
  EXPECT_EQ(here_base, there_base);
  EXPECT_EQ(plan(here, there_listed, here_base), std::vector<Action>{});
  EXPECT_EQ(plan(there, here_listed, there_base), std::vector<Action>{Action(Fetch{here.at("x")})});
}

TEST(MoveLog, StepsLeaveOnceTakenAndANewLogIsNumberedPastTheOld) {
  MoveLog log;
  log.add("a", "A", "");
  log.add("b", "B", "");
  log.add("c", "C", "");
  log.acked(2);
  EXPECT_EQ(log.out, (std::vector<Move>{{3, "c", "C", ""}}));
  // The other device took steps up to 40 of a log this side has lost.
  MoveLog fresh;
  fresh.add("d", "D", "");
  fresh.acked(40);
  EXPECT_EQ(fresh.out, (std::vector<Move>{{41, "d", "D", ""}}));
  EXPECT_EQ(fresh.next, 42u);
}

TEST(MoveLog, SavedPrivatelyAndReadBackOrEmpty) {
  TempDir state("moves-state");
  MoveLog log;
  log.taken = 9;
  log.add("a b/c.txt", "A", "Z");
  log.planned = {{"land", "d.txt", "D", ""}};
  ASSERT_TRUE(save_moves(state.path(), "0123456789abcdef", log));
  const fs::path file = state / moves_file("0123456789abcdef");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(load_moves(state.path(), "0123456789abcdef"), log);
  // A number below a step's own is raised past it.
  put(file, R"({"next":1,"out":[{"n":5,"p":"a","h":"A","b":""}]})");
  EXPECT_EQ(load_moves(state.path(), "0123456789abcdef").next, 6u);
  put(file, "{damaged");
  EXPECT_EQ(load_moves(state.path(), "0123456789abcdef"), MoveLog{});
  EXPECT_EQ(load_moves(state.path(), "fedcba9876543210"), MoveLog{});
}

}  // namespace
