// The vault host's loop, turn by turn: watching, passes and reconciles. The
// setup is in loop_fixture.h.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "host/progress.h"
#include "host/tests/loop_fixture.h"

namespace kestrin_host {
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

TEST_F(Loop, TheCachedStatusFollowsCaptureProgressPassByPass) {
  // A status asked while the loop is busy is answered from the cache; it
  // must show the burst as far as the last tick got, not as it stood when a
  // status last went through the loop.
  start();
  const auto cached = [&]() -> std::optional<protocol::ProgressInfo> {
    std::lock_guard lock(watcher_->status()->mu);
    if (!watcher_->status()->status) return std::nullopt;
    return watcher_->status()->status->progress;
  };
  EXPECT_FALSE(cached().has_value());  // nothing captured yet

  // A full reconcile finds 300 files to save; then ticks save them.
  worker_->script["reconcile"].push_back(Reply{Reply::Reconciled{300, 0, 300}});
  source_->send(fe::Event{fe::Kind::Other, fe::ModifyKind::Any, {}, true});
  struct Step {
    CallResult tick;
    std::string phase;
    std::uint64_t saved;
    std::uint64_t total;
  };
  const std::vector<Step> steps = {
      {ticked(100, 200), "saving", 100, 300},
      {ticked(150, 50), "saving", 250, 300},
      {ticked(50, 0), "done", 300, 300},
  };
  for (const Step& step : steps) {
    worker_->script["tick"].push_back(step.tick);
    pass();
    const auto shown = cached();
    ASSERT_TRUE(shown.has_value()) << step.phase << " " << step.saved;
    EXPECT_EQ(shown->phase, step.phase);
    EXPECT_EQ(shown->saved, step.saved);
    EXPECT_EQ(shown->total, step.total);
    // The same record a status through the loop would carry.
    EXPECT_EQ(shown, watcher_->progress().info(now_));
  }
}

TEST_F(Loop, ALongPassShowsInTheCachedStatusAsItGoes) {
  start();
  // Ten changed files, handed over at 400 ms each: while the pass goes on,
  // status is answered from the cache, which learns once a second how many
  // files the pass has queued so far.
  std::vector<fs::path> files;
  for (int i = 0; i < 10; ++i) {
    files.push_back(docs() / ("f" + std::to_string(i) + ".txt"));
    write(files.back(), "x");
  }
  event(fe::Kind::Modify, files, fe::ModifyKind::Data);
  for (int i = 0; i < 10; ++i) worker_->script["hint"].push_back(Reply{Reply::Hinted{true}});
  worker_->script["tick"].push_back(ticked(4, 6));
  std::vector<std::string> shown;  // what a busy status showed at each hint
  worker_->on_call = [&](const Request& r) {
    if (r.get_if<Request::Hint>() == nullptr) return;
    now_ += 400ms;
    std::lock_guard lock(watcher_->status()->mu);
    const auto& p = watcher_->status()->status->progress;
    shown.push_back(p ? p->phase + " " + std::to_string(p->saved) + "/" + std::to_string(p->total)
                      : "none");
  };
  pass();
  EXPECT_EQ(shown, (std::vector<std::string>{"none", "none", "none", "saving 0/3", "saving 0/3",
                                             "saving 0/3", "saving 0/6", "saving 0/6", "saving 0/6",
                                             "saving 0/9"}));
  // The tick's own figures follow.
  std::lock_guard lock(watcher_->status()->mu);
  const auto& p = watcher_->status()->status->progress;
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->phase, "saving");
  EXPECT_EQ(p->saved, 4u);
  EXPECT_EQ(p->total, 10u);
}

TEST_F(Loop, APassShowsNothingOfItsOwnWhenShortOrWhenItQueuesNothing) {
  // Within a second, or with nothing newly queued (files already waiting),
  // a pass leaves the status to its tick: here the tick finds nothing.
  struct Case {
    const char* what;
    int files;
    bool queued;
  };
  for (const Case& c : {Case{"short", 2, true}, Case{"nothing new", 4, false}}) {
    SCOPED_TRACE(c.what);
    start();
    std::vector<fs::path> files;
    for (int i = 0; i < c.files; ++i) {
      files.push_back(docs() / ("f" + std::to_string(i) + ".txt"));
      write(files.back(), "x");
    }
    event(fe::Kind::Modify, files, fe::ModifyKind::Data);
    for (int i = 0; i < c.files; ++i) {
      worker_->script["hint"].push_back(Reply{Reply::Hinted{c.queued}});
    }
    worker_->on_call = [&](const Request& r) {
      if (r.get_if<Request::Hint>() != nullptr) now_ += 400ms;
    };
    pass();
    EXPECT_EQ(worker_->taken().size(), static_cast<std::size_t>(c.files) + 1);  // and the tick
    std::lock_guard lock(watcher_->status()->mu);
    EXPECT_FALSE(watcher_->status()->status->progress.has_value());
  }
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
  worker_->script["tick"].push_back(std::unexpected(
      ClientError::vault("index", "index operation failed: database or disk is full")));
  pass();
  worker_->script["tick"].push_back(protocol_error());
  pass();
  EXPECT_EQ(sleeps_.size(), 8u);
  EXPECT_EQ(sleeps_.back(), 2s);
  EXPECT_EQ(watcher_->summary().vault_errors, 1u);
  const auto printed = lines();
  // The line says what failed, why, and in which vault.
  EXPECT_NE(std::find_if(printed.begin(), printed.end(),
                         [](const std::string& l) {
                           return l.starts_with(
                                      "vault error: index: index operation failed: database or "
                                      "disk is full (vault /") &&
                                  l.ends_with(")");
                         }),
            printed.end())
      << ::testing::PrintToString(printed);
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

}  // namespace
}  // namespace kestrin_host
