/*
 * These tests drive a Manager over a temporary folder through an environment whose clocks and
 * thread starts the test controls. Unless a test defers it, the work of analyse() or run() is
 * finished when the call returns, so results can be checked on the next line. The usual path is
 * save, analyse, run; the outcome is then read from list(), from analysis() or from the files on
 * disk. Reopening the manager over the same folder shows what survives a restart. The last test
 * leaves the fake environment out and polls real threads until the group is idle.
 */
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>

#include "base/bytes.h"
#include "sync/groups/manager.h"
#include "testing/temp_dir.h"

namespace {

using namespace kestrin_sync::groups;
using namespace kestrin_sync::groups::manager;
using kestrin::base::IoKind;
using kestrin::testing::TempDir;
namespace fs = std::filesystem;

// Clocks the test sets, and threads that run when the test says so (or at
// once), or fail to start.
class TestEnv : public Env {
 public:
  // Wall clock in seconds. It dates the last run, decides when a schedule is due and ends up in
  // the names of damaged copies.
  std::int64_t wall = 1700000000;
  // Monotonic clock in nanoseconds, 5000 s at the start. The age of a held analysis is measured on
  // it, so a test can move wall time by hours without letting an analysis expire.
  std::int64_t mono = 5'000'000'000'000;
  bool defer = false;
  bool fail_spawn = false;
  std::deque<std::function<void()>> waiting;

  std::int64_t wall_secs() override { return wall; }
  std::int64_t mono_ns() override { return mono; }
  std::chrono::milliseconds pass_interval() override { return std::chrono::milliseconds(0); }
  // With neither flag set the body runs here, on the caller's stack, before spawn returns. The
  // caller therefore must not hold a plain mutex that the body takes as well, or the test would
  // hang.
  Result<void> spawn(const char*, std::function<void()> body) override {
    if (fail_spawn) return std::unexpected(other("could not start a thread: no resources"));
    if (defer) {
      waiting.push_back(std::move(body));
    } else {
      body();
    }
    return {};
  }
  // Each body is moved out and popped before it runs, so a body that spawns another one can append
  // to the queue safely, and the loop picks that one up too.
  void run_waiting() {
    while (!waiting.empty()) {
      auto b = std::move(waiting.front());
      waiting.pop_front();
      b();
    }
  }
};

// Reads in binary mode so that bytes compare unchanged. A file that cannot be opened gives an
// empty string, not an error.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class GroupManager : public ::testing::Test {
 protected:
  // A starts with x.txt and B is empty, so the first analysis of the pair finds one file to copy.
  // The manager's own folder is deliberately not created here.
  void SetUp() override {
    env_ = std::make_shared<TestEnv>();
    fs::create_directories(dir_ / "A");
    fs::create_directories(dir_ / "B");
    std::ofstream(dir_ / "A/x.txt") << "x";
    reopen();
  }
  // Stands for a restart: a new Manager reads the same folder while the clocks keep their values.
  // The old one is let go after the new one has been opened.
  void reopen() { mgr_ = Manager::open((dir_ / "data/groups").string(), env_); }
  fs::path folder() const { return dir_ / "data/groups"; }

  // The member ids stay empty so that save() has to fill them in. An empty group id likewise asks
  // save() for a fresh one.
  Group two(std::string id = "") {
    Group g;
    g.id = std::move(id);
    g.name = "pair";
    Member a;
    a.path = (dir_ / "A").string();
    Member b;
    b.path = (dir_ / "B").string();
    g.members = {a, b};
    return g;
  }

  // An unknown id also gives Idle, so this tells something about saved groups only.
  Phase phase(const std::string& id) {
    for (const auto& v : mgr_->list()) {
      if (v.group.id == id) return v.phase;
    }
    return Phase::Idle;
  }

  TempDir dir_{"mgr"};
  std::shared_ptr<TestEnv> env_;
  std::shared_ptr<Manager> mgr_;
};

TEST_F(GroupManager, SaveFillsIdsAndWritesTheList) {
  EXPECT_TRUE(mgr_->list().empty());
  EXPECT_FALSE(fs::exists(folder()));
  auto saved = mgr_->save(two());
  ASSERT_TRUE(saved) << saved.error().text;
  EXPECT_EQ(saved->id.size(), 16u);
  EXPECT_TRUE(kestrin::base::is_lower_hex(saved->id));
  EXPECT_EQ(saved->members[0].id, "m1");
  EXPECT_EQ(saved->members[1].id, "m2");
  ASSERT_TRUE(mgr_->save(two("mine")));
  Group changed = *saved;
  // Saving under a known id replaces that group where it stands: "renamed" is still at index 0 and
  // "mine" at index 1.
  changed.name = "renamed";
  ASSERT_TRUE(mgr_->save(changed));
  auto list = groups_from_file_text(slurp(folder() / "groups.json"));
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].name, "renamed");
  EXPECT_EQ((*list)[1].id, "mine");
  EXPECT_FALSE(fs::exists(folder() / "groups.json.part"));
  reopen();
  EXPECT_EQ(mgr_->list().size(), 2u);
  EXPECT_EQ(mgr_->group("mine")->name, "pair");
  EXPECT_EQ(mgr_->group("none").error().kind, IoKind::NotFound);
  EXPECT_EQ(mgr_->group("none").error().text, "no such sync group");
}

TEST_F(GroupManager, MemberIdsAreNumberedByPosition) {
  Group g = two("g");
  Member c;
  c.path = (dir_ / "C").string();
  g.members.push_back(c);
  // The second member already holds m1. The first would be m1 by position, finds it taken and
  // moves on to m2; the third gets m3.
  g.members[1].id = "m1";
  auto saved = mgr_->save(g);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->members[0].id, "m2");
  EXPECT_EQ(saved->members[2].id, "m3");
  g = two("h");
  // Here the second member starts at m2, which is taken, and goes up to m3. It does not fall back
  // to the free m1, because counting starts at the member's own position.
  g.members[0].id = "m2";
  EXPECT_EQ(mgr_->save(g)->members[1].id, "m3");
  g = two("bad");
  g.members.pop_back();
  auto refused = mgr_->save(g);
  EXPECT_EQ(refused.error().kind, IoKind::InvalidInput);
  EXPECT_EQ(refused.error().text, "a group needs at least two members");
}

TEST_F(GroupManager, GroupIdsNeverLeaveTheFolder) {
  for (const std::string& bad :
       std::vector<std::string>{"a_b", "ä", std::string(65, 'a'), "../../outside"}) {
    auto r = mgr_->save(two(bad));
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().text, "bad group id");
    EXPECT_EQ(r.error().kind, IoKind::InvalidInput);
  }
  // 64 characters is the longest id accepted; the loop above has shown 65 refused.
  EXPECT_TRUE(mgr_->save(two(std::string(64, 'Z'))));
  // A host-supplied id naming files elsewhere deletes nothing there.
  fs::create_directories(dir_ / "outside");
  for (auto ext : {"db", "json"}) std::ofstream(dir_ / (std::string("report.") + ext)) << "keep";
  // The manager's folder is two levels below the temporary root, so this id with ".db" or ".json"
  // added would reach the report files just written there.
  const std::string evil = "../../report";
  EXPECT_EQ(mgr_->remove(evil).error().text, "bad group id");
  EXPECT_EQ(mgr_->analyse(evil, {}).error().text, "bad group id");
  EXPECT_EQ(mgr_->run(evil).error().text, "bad group id");
  // These three calls return no error text, so a bad id shows as no analysis, no effect and no
  // slot.
  EXPECT_FALSE(mgr_->analysis(evil));
  mgr_->stop(evil);
  EXPECT_EQ(mgr_->slot(evil), nullptr);
  EXPECT_TRUE(fs::exists(dir_ / "report.db"));
  EXPECT_TRUE(fs::exists(dir_ / "report.json"));
}

TEST_F(GroupManager, BadIdsInTheFileAreNotTakenIn) {
  fs::create_directories(folder());
  // This file is written without save(), so nothing fills in the member ids and the test has to
  // supply them.
  Group ok = two("ok");
  ok.members[0].id = "a";
  ok.members[1].id = "b";
  Group evil = ok;
  evil.id = "../../report";
  // The text is well-formed JSON and just one id is bad, so that group is dropped while the other
  // is still loaded.
  std::ofstream(folder() / "groups.json") << groups_to_file_text({ok, evil}).value();
  const std::string before = slurp(folder() / "groups.json");
  reopen();
  ASSERT_EQ(mgr_->list().size(), 1u);
  EXPECT_EQ(mgr_->list()[0].group.id, "ok");
  // This save writes a list without the dropped group, which would lose it for good if the old
  // file were not set aside first.
  ASSERT_TRUE(mgr_->save(two("next")));
  // The file as it was is kept beside the new one.
  const fs::path aside = folder() / ("groups.json.damaged-" + std::to_string(env_->wall));
  EXPECT_EQ(slurp(aside), before);
  EXPECT_EQ(groups_from_file_text(slurp(folder() / "groups.json"))->size(), 2u);
}

TEST_F(GroupManager, UnreadableListIsSetAsideBeforeTheNextSave) {
  fs::create_directories(folder());
  std::ofstream(folder() / "groups.json") << "[{\"id\": \"g1\", \"name\": \"half a gr";
  reopen();
  EXPECT_TRUE(mgr_->list().empty());
  // Nothing is written by opening.
  EXPECT_EQ(slurp(folder() / "groups.json"), "[{\"id\": \"g1\", \"name\": \"half a gr");
  ASSERT_TRUE(mgr_->save(two("g2")));
  const fs::path aside = folder() / ("groups.json.damaged-" + std::to_string(env_->wall));
  EXPECT_EQ(slurp(aside), "[{\"id\": \"g1\", \"name\": \"half a gr");
  EXPECT_EQ(groups_from_file_text(slurp(folder() / "groups.json"))->size(), 1u);
  // Only once: the next save replaces the file it wrote itself.
  env_->wall += 10;
  // The clock has moved by 10 s, so a second copy would get a name of its own and could not hide
  // behind the first.
  ASSERT_TRUE(mgr_->save(two("g3")));
  EXPECT_FALSE(fs::exists(folder() / ("groups.json.damaged-" + std::to_string(env_->wall))));
  // A missing file is no damage.
  fs::remove_all(folder());
  reopen();
  ASSERT_TRUE(mgr_->save(two("g4")));
  // The one entry is the new groups.json: no damaged copy beside it, and no database yet for a
  // group that has only been saved.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder()), fs::directory_iterator()), 1);
}

TEST_F(GroupManager, AnalyseRunAndTheRunFile) {
  ASSERT_TRUE(mgr_->save(two("g")));
  ASSERT_TRUE(mgr_->analyse("g", {}));
  auto held = mgr_->analysis("g");
  ASSERT_TRUE(held);
  // analysis() hands out the work items, whereas the same analysis seen through list() below comes
  // with its work left empty.
  EXPECT_EQ(held->work.size(), 1u);
  auto views = mgr_->list();
  ASSERT_TRUE(views[0].analysis);
  EXPECT_TRUE(views[0].analysis->work.empty());
  ASSERT_TRUE(mgr_->run("g"));
  EXPECT_EQ(slurp(dir_ / "B/x.txt"), "x");
  // A run uses up the held analysis, so a second run needs a new one.
  EXPECT_FALSE(mgr_->analysis("g"));
  auto again = mgr_->run("g");
  EXPECT_EQ(again.error().text, "analyse the group again first");
  EXPECT_EQ(again.error().kind, IoKind::InvalidInput);
  views = mgr_->list();
  ASSERT_TRUE(views[0].last_run);
  EXPECT_EQ(views[0].last_run_at, static_cast<std::uint64_t>(env_->wall));
  EXPECT_EQ(views[0].done, 1u);
  EXPECT_EQ(views[0].total, 1u);
  const std::string file = slurp(folder() / "g.json");
  // rfind with position 0 can match at the very start only, which makes this a prefix check.
  EXPECT_EQ(file.rfind("{\"last_run_at\":1700000000,\"last_run\":{\"group\":\"g\",", 0), 0u)
      << file;
  // A new process reads the last run back; a damaged run file gives none.
  reopen();
  EXPECT_EQ(mgr_->list()[0].last_run_at, 1700000000u);
  // The time is there but the run itself is missing. The file is then rejected as a whole, so
  // last_run_at reads 0 and not 5.
  std::ofstream(folder() / "g.json") << "{\"last_run_at\":5}";
  reopen();
  EXPECT_FALSE(mgr_->list()[0].last_run);
  EXPECT_EQ(mgr_->list()[0].last_run_at, 0u);
  auto json = group_views_to_json(mgr_->list());
  ASSERT_TRUE(json);
  const std::string text = kestrin::json::to_string(*json);
  EXPECT_NE(
      text.find(
          R"(},"phase":"idle","done":0,"total":0,"read_bytes":0,"analysis":null,"analysis_age":0,"last_run":null,"last_run_at":0,"error":null})"),
      std::string::npos)
      << text;
}

TEST_F(GroupManager, HeldAnalysisLivesFifteenMinutes) {
  ASSERT_TRUE(mgr_->save(two("g")));
  ASSERT_TRUE(mgr_->analyse("g", {}));
  // One nanosecond short of 900 s: the age is rounded down to 899 and the run is still accepted.
  // At exactly 900 s, further down, it is refused.
  env_->mono += 899'999'999'999;
  EXPECT_EQ(mgr_->list()[0].analysis_age, 899u);
  EXPECT_TRUE(mgr_->run("g"));
  ASSERT_TRUE(mgr_->analyse("g", {}));
  env_->mono += 900'000'000'000;
  EXPECT_EQ(mgr_->run("g").error().text, "analyse the group again first");
  EXPECT_FALSE(mgr_->analysis("g"));
  // Saving drops a held analysis, even of an unchanged group.
  ASSERT_TRUE(mgr_->analyse("g", {}));
  ASSERT_TRUE(mgr_->save(*mgr_->group("g")));
  EXPECT_FALSE(mgr_->analysis("g"));
}

TEST_F(GroupManager, BusyGroupRefusesChanges) {
  ASSERT_TRUE(mgr_->save(two("g")));
  // The analysis body now waits in the queue, which keeps the group in Analysing while the test
  // tries to change it.
  env_->defer = true;
  ASSERT_TRUE(mgr_->analyse("g", {}));
  EXPECT_EQ(phase("g"), Phase::Analysing);
  const std::string before = slurp(folder() / "groups.json");
  for (auto r : {mgr_->save(two("g")).error(), mgr_->remove("g").error(),
                 mgr_->analyse("g", {}).error(), mgr_->run("g").error()}) {
    EXPECT_EQ(r.text, "the group is busy");
    EXPECT_EQ(r.kind, IoKind::WouldBlock);
  }
  EXPECT_EQ(slurp(folder() / "groups.json"), before);
  env_->run_waiting();
  EXPECT_EQ(phase("g"), Phase::Idle);
  EXPECT_TRUE(mgr_->analysis("g"));
}

TEST_F(GroupManager, FailedThreadStartLeavesTheGroupIdle) {
  ASSERT_TRUE(mgr_->save(two("g")));
  // The group must leave its busy phase again when no thread starts; otherwise each later call
  // would be refused as busy and nothing would ever clear it.
  env_->fail_spawn = true;
  auto r = mgr_->analyse("g", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(phase("g"), Phase::Idle);
  env_->fail_spawn = false;
  ASSERT_TRUE(mgr_->analyse("g", {}));
  env_->fail_spawn = true;
  EXPECT_FALSE(mgr_->run("g"));
  EXPECT_EQ(phase("g"), Phase::Idle);
  env_->fail_spawn = false;
  EXPECT_TRUE(mgr_->save(two("g")));
  EXPECT_TRUE(mgr_->remove("g"));
}

TEST_F(GroupManager, RemoveDeletesTheGroupsFiles) {
  ASSERT_TRUE(mgr_->save(two("g")));
  ASSERT_TRUE(mgr_->analyse("g", {}));
  ASSERT_TRUE(mgr_->run("g"));
  EXPECT_TRUE(fs::exists(folder() / "g.db"));
  EXPECT_TRUE(fs::exists(folder() / "g.json"));
  ASSERT_TRUE(mgr_->remove("g"));
  // SQLite keeps -wal and -shm files beside a database in write-ahead mode, so they have to go
  // together with g.db.
  for (auto ext : {"db", "db-wal", "db-shm", "json"}) {
    EXPECT_FALSE(fs::exists(folder() / (std::string("g.") + ext))) << ext;
  }
  EXPECT_TRUE(mgr_->list().empty());
  // Removing a group deletes its records, not the synced files. An id that is valid but unknown
  // counts as removed.
  EXPECT_TRUE(fs::exists(dir_ / "B/x.txt"));
  EXPECT_TRUE(mgr_->remove("never-was"));
}

TEST_F(GroupManager, SchedulerRunsDueGroupsOnly) {
  Group g = two("g");
  g.every_minutes = 5;
  ASSERT_TRUE(mgr_->save(g));
  // Never run: never by schedule.
  env_->wall += 100000;
  mgr_->tick();
  EXPECT_FALSE(mgr_->list()[0].last_run);
  ASSERT_TRUE(mgr_->analyse("g", {}));
  ASSERT_TRUE(mgr_->run("g"));
  const std::uint64_t first = mgr_->list()[0].last_run_at;
  std::ofstream(dir_ / "A/y.txt") << "y";
  // Five minutes are 300 s. At 299 s the group is not yet due; the one second added below makes it
  // due exactly at the limit.
  env_->wall += 299;
  mgr_->tick();
  EXPECT_EQ(mgr_->list()[0].last_run_at, first);
  env_->wall += 1;
  mgr_->tick();
  EXPECT_EQ(mgr_->list()[0].last_run_at, first + 300);
  EXPECT_EQ(slurp(dir_ / "B/y.txt"), "y");
  // A held analysis keeps the scheduler away.
  ASSERT_TRUE(mgr_->analyse("g", {}));
  // Far more than 300 s, so the schedule alone would start a run. The monotonic clock stands
  // still, so the analysis has not expired and is what holds the scheduler back.
  env_->wall += 10000;
  mgr_->tick();
  EXPECT_EQ(mgr_->list()[0].last_run_at, first + 300);
  EXPECT_TRUE(mgr_->analysis("g"));
}

TEST_F(GroupManager, LongScheduleDoesNotWrapAround) {
  Group g = two("g");
  // 71582789 minutes are 4294967340 s: in 32 bits that would be 44 s.
  g.every_minutes = 71582789;
  ASSERT_TRUE(mgr_->save(g));
  ASSERT_TRUE(mgr_->analyse("g", {}));
  ASSERT_TRUE(mgr_->run("g"));
  const std::uint64_t first = mgr_->list()[0].last_run_at;
  // 1000 s is well past 44 s but far below the real interval, so a product cut to 32 bits would
  // show up as a run here.
  env_->wall += 1000;
  mgr_->tick();
  EXPECT_EQ(mgr_->list()[0].last_run_at, first);
}

TEST_F(GroupManager, ScheduledFailureIsTriedAgainAndShown) {
  Group g = two("g");
  g.every_minutes = 1;
  ASSERT_TRUE(mgr_->save(g));
  ASSERT_TRUE(mgr_->analyse("g", {}));
  ASSERT_TRUE(mgr_->run("g"));
  // The group database breaks: every scheduled analysis fails.
  const std::uint64_t first = mgr_->list()[0].last_run_at;
  {
    std::ofstream(dir_ / "A/z.txt") << "z";
    auto s = mgr_->slot("g");
    // The lock covers direct use of the group's database. It is released at the end of this block,
    // before tick() runs the scheduled analysis on this same thread.
    std::lock_guard lock(s->db_lock);
    ASSERT_TRUE(s->db->exec("DROP TABLE agreed"));
  }
  // A failed pass leaves last_run_at at the first run, so the group is still due 60 s later and
  // the error is visible after both passes.
  for (int pass = 0; pass < 2; ++pass) {
    env_->wall += 60;
    mgr_->tick();
    auto v = mgr_->list()[0];
    ASSERT_TRUE(v.error);
    EXPECT_EQ(v.error->rfind("relation database: ", 0), 0u) << *v.error;
    EXPECT_EQ(v.last_run_at, first);
    EXPECT_EQ(v.phase, Phase::Idle);
  }
}

TEST_F(GroupManager, StopWhileIdleHasNoEffect) {
  ASSERT_TRUE(mgr_->save(two("g")));
  // A stop with nothing running must not be remembered, or the next run would end as stopped
  // before copying x.txt.
  mgr_->stop("g");
  ASSERT_TRUE(mgr_->analyse("g", {}));
  ASSERT_TRUE(mgr_->run("g"));
  EXPECT_FALSE(mgr_->list()[0].last_run->stopped);
  EXPECT_TRUE(fs::exists(dir_ / "B/x.txt"));
}

TEST(GroupManagerThreads, RealThreadsFinish) {
  TempDir dir("mgrt");
  fs::create_directories(dir / "A");
  fs::create_directories(dir / "B");
  std::ofstream(dir / "A/x.txt") << "x";
  auto mgr = Manager::open((dir / "groups").string());
  Group g;
  g.id = "g";
  g.name = "n";
  Member a;
  a.path = (dir / "A").string();
  Member b;
  b.path = (dir / "B").string();
  g.members = {a, b};
  ASSERT_TRUE(mgr->save(g));
  const auto wait_idle = [&] {
    // Polls for at most 500 times 10 ms, about 5 s, so a thread that hangs fails the test instead
    // of blocking it.
    for (int i = 0; i < 500 && mgr->list()[0].phase != Phase::Idle; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return mgr->list()[0].phase == Phase::Idle;
  };
  ASSERT_TRUE(mgr->analyse("g", {}));
  // The run may start only once the analysis has ended; before that the group would refuse it as
  // busy.
  ASSERT_TRUE(wait_idle());
  ASSERT_TRUE(mgr->run("g"));
  ASSERT_TRUE(wait_idle());
  EXPECT_TRUE(fs::exists(dir / "B/x.txt"));
}

}  // namespace
