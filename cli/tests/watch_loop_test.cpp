// The vault host's loop, turn by turn: watching, passes, reconciles, pauses
// and recompression. The setup is in watch_loop_fixture.h.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "cli/tests/cli_process.h"
#include "cli/tests/watch_loop_fixture.h"

namespace kestrin_cli::watch {
namespace {

using namespace loop_fixture;
using protocol::Reply;
using protocol::Request;

TEST_F(Loop, StartUpOpensWatchesReconcilesAndTicks) {
  watcher_ = std::make_unique<Watcher>(options(), halt_, out_, seams());
  ASSERT_TRUE(watcher_->start().has_value());
  EXPECT_EQ(source_->watched, std::vector<fs::path>{docs()});
  {
    // The first status is cached, naming the vault the host serves.
    std::lock_guard lock(watcher_->status()->mu);
    ASSERT_TRUE(watcher_->status()->status.has_value());
    EXPECT_EQ(watcher_->status()->status->vault_dir, options().vault);
  }
  pass();
  EXPECT_EQ(worker_->taken(),
            (std::vector<std::string>{"open", "status", "reconcile " + docs_text(), "tick"}));
  // The first full reconcile always reports the online-only count.
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "own folders: 0 already private, 0 made private, 0 re-locked after a "
                         "change, 0 on a drive without access lists, 0 failed",
                         "watching 1 folder(s), 0 not reachable now",
                         "online_only=0 (cloud files not on this disk; not read)"}));
  EXPECT_FALSE(watcher_->state().rescan);
  EXPECT_EQ(watcher_->summary().reconciles, 1u);
}

TEST_F(Loop, ChangedPathsBecomeOneRequestEach) {
  start();
  write(docs() / "twice.txt", "x");
  fs::create_directories(docs() / "new");
  write(docs() / "new" / "inside.txt", "y");
  event(fe::Kind::Modify, {docs() / "twice.txt"}, fe::ModifyKind::Data);
  event(fe::Kind::Modify, {docs() / "twice.txt"}, fe::ModifyKind::Data);
  // Created and gone again: its folder is still there.
  event(fe::Kind::Create, {docs() / "brief.txt"});
  event(fe::Kind::Remove, {docs() / "brief.txt"});
  // Gone with its folder.
  event(fe::Kind::Remove, {docs() / "lost" / "deep.txt"});
  // A folder that appeared, and a file in it.
  event(fe::Kind::Create, {docs() / "new"});
  event(fe::Kind::Create, {docs() / "new" / "inside.txt"});
  pass();
  EXPECT_EQ(worker_->taken(), (std::vector<std::string>{
                                  "gone " + docs_text() + "/brief.txt",
                                  "hint " + docs_text() + "/lost/deep.txt",
                                  "hint " + docs_text() + "/new/inside.txt",
                                  "hint " + docs_text() + "/twice.txt",
                                  "reconcile " + docs_text() + "/new",
                                  "tick",
                              }));
  EXPECT_EQ(watcher_->summary().hints, 4u);
  EXPECT_EQ(watcher_->summary().gone, 1u);
  EXPECT_EQ(watcher_->summary().folder_reconciles, 1u);
}

TEST_F(Loop, OnlyRegularFilesAreSentAndOddNamesForceARescan) {
  start();
  fs::create_directories(docs() / "folder");
  fs::create_symlink(docs() / "folder", docs() / "link");
  ASSERT_EQ(::mkfifo((docs() / "pipe").c_str(), 0600), 0);
  const fs::path odd = docs() / std::string("caf\xe9.txt");
  write(odd, "latin-1 name");
  event(fe::Kind::Modify, {docs() / "link", docs() / "pipe", docs() / "folder", odd},
        fe::ModifyKind::Data);
  pass();
  // Nothing for the link, the pipe or the folder; the odd name is caught by
  // a full reconcile in the same pass.
  EXPECT_EQ(worker_->taken(), (std::vector<std::string>{"reconcile " + docs_text(), "tick"}));
  EXPECT_EQ(watcher_->summary().skipped, 1u);
  EXPECT_FALSE(watcher_->state().rescan);
}

TEST_F(Loop, LostEventsAndSourceErrorsLeadToAFullReconcile) {
  start();
  const std::vector<fe::Result> causes = {
      fe::Event{fe::Kind::Other, fe::ModifyKind::Any, {docs() / "a.txt"}, true},
      fe::WatchError{"cannot watch " + docs_text() + "/x: no space", std::nullopt},
  };
  for (const fe::Result& cause : causes) {
    source_->send(cause);
    pass();
    EXPECT_EQ(worker_->taken(), (std::vector<std::string>{"reconcile " + docs_text(), "tick"}));
  }
}

TEST_F(Loop, FailedPassesBackOffAndAGoodOneResets) {
  start();
  for (int i = 0; i < 7; ++i) script_["tick"].push_back(worker_failed());
  worker_->script = std::move(script_);
  worker_->replays_count = 0;
  for (int i = 0; i < 7; ++i) pass();
  EXPECT_EQ(sleeps_, (std::vector<Clock::duration>{2s, 4s, 8s, 16s, 32s, 60s, 60s}));
  EXPECT_EQ(watcher_->summary().worker_failures, 7u);

  // A good pass, then one failure: the sequence starts again. A vault error
  // answer is no failure of the pass.
  pass();
  worker_->script["tick"].push_back(vault_error("index"));
  pass();
  worker_->script["tick"].push_back(protocol_error());
  pass();
  EXPECT_EQ(sleeps_.size(), 8u);
  EXPECT_EQ(sleeps_.back(), 2s);
  EXPECT_EQ(watcher_->summary().vault_errors, 1u);
  const auto printed = lines();
  EXPECT_NE(std::find(printed.begin(), printed.end(), "vault error: index"), printed.end());
  EXPECT_NE(std::find(printed.begin(), printed.end(), "worker protocol error: garbled"),
            printed.end());
}

TEST_F(Loop, ADroppedPassIsCaughtByAFullReconcile) {
  start();
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) write(docs() / name, name);
  event(fe::Kind::Modify, {docs() / "a.txt", docs() / "b.txt", docs() / "c.txt"},
        fe::ModifyKind::Data);
  worker_->script["hint"].push_back(protocol_error());
  pass();
  // The first hint fails: the rest of the pass is dropped, but not forgotten.
  EXPECT_EQ(worker_->taken(), (std::vector<std::string>{"hint " + docs_text() + "/a.txt"}));
  EXPECT_TRUE(watcher_->state().rescan);
  EXPECT_EQ(sleeps_, (std::vector<Clock::duration>{2s}));
  pass();
  EXPECT_EQ(worker_->taken(), (std::vector<std::string>{"reconcile " + docs_text(), "tick"}));
}

TEST_F(Loop, AWorkerRestartForcesAFullReconcile) {
  start();
  worker_->replays_count = 1;
  pass();
  EXPECT_EQ(worker_->taken(), (std::vector<std::string>{"reconcile " + docs_text(), "tick"}));
  pass();
  EXPECT_EQ(worker_->taken(), (std::vector<std::string>{"tick"}));
}

TEST_F(Loop, CapturePausesOnBatteryFromFiveHundredPendingFiles) {
  battery_ = OnBattery::Yes;
  start();
  worker_->script["tick"] = {ticked(0, 499), ticked(1, 500)};
  pass();  // answers 499 pending
  pass();  // still under the limit: ticks, answers 500
  EXPECT_EQ(worker_->taken(), (std::vector<std::string>{"tick", "tick"}));
  pass();  // paused: no tick, and no back-off
  EXPECT_TRUE(worker_->taken().empty());
  EXPECT_TRUE(sleeps_.empty());
  EXPECT_EQ(watcher_->progress().paused, "battery");
  // Mains power is noticed at the next look, a minute later.
  battery_ = OnBattery::No;
  pass();
  EXPECT_TRUE(worker_->taken().empty());
  now_ += 60s;
  pass();
  // The backup schedule has its look once a minute as well.
  EXPECT_EQ(worker_->taken(), (std::vector<std::string>{"remotes", "tick"}));
  const auto printed = lines();
  EXPECT_EQ(std::count(printed.begin(), printed.end(),
                       "capture paused on battery: 500 files wait for mains power"),
            1);
  EXPECT_EQ(std::count(printed.begin(), printed.end(),
                       "capture resumed (mains power, or few files wait)"),
            1);
  EXPECT_FALSE(watcher_->progress().paused.has_value());
}

TEST_F(Loop, LowDiskIsReportedOnceWhenItBeginsAndWhenItEnds) {
  start();
  lines();
  worker_->script["tick"] = {ticked(0, 3, true), ticked(0, 3),       ticked(0, 3, true),
                             ticked(2, 1),       ticked(0, 1, true), ticked(0, 0)};
  std::vector<bool> flags;
  for (int i = 0; i < 6; ++i) {
    pass();
    flags.push_back(watcher_->state().low_disk);
  }
  EXPECT_EQ(flags, (std::vector<bool>{true, true, true, false, true, false}));
  const auto printed = lines();
  EXPECT_EQ(std::count(printed.begin(), printed.end(),
                       "warning: capture paused, the vault's disk is low on free space"),
            2);
  EXPECT_EQ(std::count(printed.begin(), printed.end(),
                       "capture resumed, the vault's disk has enough free space again"),
            2);
  EXPECT_NE(std::find(printed.begin(), printed.end(),
                      "captured=2 unchanged=0 failed=0 evicted=0 pending=1"),
            printed.end());
}

TEST_F(Loop, RecompressionRunsABatchAPassUntilItEnds) {
  struct Case {
    std::vector<CallResult> answers;
    std::string error;  // empty: finished without one
    std::string last_line;
  };
  std::vector<Case> cases;
  cases.push_back({{Reply{protocol::RecompressInfo{4, 2, 1, 0, 100, 60, 7}},
                    Reply{protocol::RecompressInfo{4, 4, 2, 1, 50, 70, std::nullopt}}},
                   "",
                   "recompress done: rewritten=3 failed=1 saved_bytes=40"});
  cases.push_back({{vault_error("frozen")}, "frozen", "recompress stopped: frozen"});
  cases.push_back({{worker_failed(), worker_failed()},
                   "worker",
                   "recompress stopped: the worker failed twice at the same place"});
  cases.push_back({{Reply{Reply::Done{}}}, "protocol", ""});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    start();
    worker_->script["recompress"] = std::deque<CallResult>(c.answers.begin(), c.answers.end());
    watcher_->state().recompress = RecompressJob{protocol::JobInfo::recompress(std::nullopt)};
    for (std::size_t i = 0; i < c.answers.size() + 1; ++i) pass();
    const auto& job = watcher_->state().recompress->info;
    EXPECT_TRUE(job.finished);
    EXPECT_EQ(job.error.value_or(""), c.error);
    std::size_t batches = 0;
    for (const Request& r : worker_->calls) {
      if (const auto* b = std::get_if<Request::Recompress>(&r.value)) {
        EXPECT_EQ(b->max_bytes, 33554432u);
        EXPECT_EQ(b->after, batches == 1 && c.error.empty() ? 7 : 0);
        ++batches;
      }
    }
    EXPECT_EQ(batches, c.answers.size());
    const auto printed = lines();
    if (!c.last_line.empty()) {
      EXPECT_NE(std::find(printed.begin(), printed.end(), c.last_line), printed.end());
    }
    watcher_.reset();
  }
}

TEST(WatchJudgements, Why) {
  EXPECT_EQ(why({}), "");
  EXPECT_EQ(why({{"gone", 2}, {"disk", 1}}), " why=disk:1,gone:2");
}

TEST(WatchJudgements, Unreadable) {
  const std::map<std::string, std::string> held = {{"/a/b", "no_read"}, {"/c", "no_write"}};
  const std::pair<const char*, bool> cases[] = {
      {"/a/b", true}, {"/a/b/x.txt", true}, {"/a/bc/x.txt", false},
      {"/a", false},  {"/c/x.txt", false},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(unreadable(held, path), expected) << path;
}

// ---- the desktop application -------------------------------------------------------------

TEST(AppDevices, TheApplicationIsStartedAndReaped) {
  TempDir tmp;
  const fs::path app = tmp / "kestrin-app";
  write(app, "#!/bin/sh\necho \"$$ $*\" > \"$(dirname \"$0\")/ran\"\n");
  fs::permissions(app, fs::perms::owner_all);
  EXPECT_FALSE(open_app_devices(tmp / "nowhere"));
  ASSERT_TRUE(open_app_devices(tmp.path()));
  std::string ran;
  for (int i = 0; i < 200 && ran.find('\n') == std::string::npos; ++i) {
    std::this_thread::sleep_for(10ms);
    ran = testing::read_all(tmp / "ran");
  }
  ASSERT_NE(ran.find(" --devices\n"), std::string::npos) << ran;
  // Once it has ended nothing of it is left, not even a zombie.
  const std::string proc = "/proc/" + ran.substr(0, ran.find(' '));
  bool gone = false;
  for (int i = 0; i < 300 && !gone; ++i) {
    std::this_thread::sleep_for(10ms);
    gone = !fs::exists(proc);
  }
  EXPECT_TRUE(gone) << testing::read_all(proc + "/stat");
}

}  // namespace
}  // namespace kestrin_cli::watch
