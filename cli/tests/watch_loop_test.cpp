// The vault host's loop, turn by turn: a change source the test feeds, a
// worker that notes every request and answers from a script, and a clock
// the test moves.

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "cli/tests/cli_process.h"
#include "cli/tests/scoped_env.h"
#include "cli/tests/watch_fakes.h"
#include "cli/watch.h"
#include "ipc/ipc.h"

namespace kestrin_cli::watch {
namespace {

using namespace std::chrono_literals;
using kestrin_ipc::power::OnBattery;
using protocol::Reply;
using protocol::Request;
using testing::TempDir;
namespace fe = file_events;
using namespace fakes;

// The parent folder must exist, because ofstream creates a file but no directories. Binary mode
// and truncation make the file hold exactly the given bytes, whatever was there before.
void write(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// Answers every host request through a function the test gives.
class ScriptedHost final : public HostHandler {
 public:
  // Has to be set before the loop takes a request: calling an empty std::function throws.
  std::function<protocol::Response(Host&)> answer;
  protocol::Response handle(Host& host, protection::Protection&, std::unique_ptr<WorkerClient>&,
                            std::string_view, const std::optional<protocol::HostRequest>&,
                            bool) override {
    return answer(host);
  }
};

// Runs the real Watcher on the test's own thread. The seams hand it fakes and capture this
// fixture, so a test steers it by moving now_, queueing answers in the worker's script and sending
// events through source_.
class Loop : public ::testing::Test {
 protected:
  // Relies on tmp_ being declared before data_home_, as its path goes into the variable.
  // XDG_DATA_HOME points into the temporary folder so that the user's own data directory stays out
  // of the test. The docs folder must exist before start, since it is the one folder the fake
  // worker names.
  Loop() : data_home_("XDG_DATA_HOME", (tmp_ / "data").string()) { fs::create_directories(docs()); }
  // The watcher goes first, while the clock, the writer and the halt flag it refers to are still
  // alive.
  ~Loop() override { watcher_.reset(); }

  fs::path docs() const { return tmp_ / "docs"; }
  std::string docs_text() const { return docs().string(); }

  WatchOptions options() const {
    WatchOptions o;
    o.vault = (tmp_ / "vault").string();
    o.volume_root = "/";
    // The path need not exist: the worker seam hands over a FakeWorker instead of starting a
    // program.
    o.worker = "/nonexistent/kestrin-worker";
    return o;
  }

  Seams seams() {
    Seams s;
    s.now = [this] { return now_; };
    // A queued message is taken without any time passing. With an empty queue the clock jumps by
    // the whole timeout and nothing is returned, so idle minutes cost no real time.
    s.wait = [this](MsgChannel::Receiver& rx, Clock::duration timeout) {
      auto m = rx.try_recv();
      if (!m) now_ += timeout;
      return m;
    };
    // Back-off and the wait after a failed open both come through here. Recording the lengths lets
    // a test check them without waiting.
    s.sleep = [this](Clock::duration d) {
      sleeps_.push_back(d);
      now_ += d;
    };
    s.on_battery = [this] { return battery_; };
    // The watcher owns the source, and source_ is just a borrowed pointer that dies with it.
    // refuse_ is copied when the source is made, so a test that changes its mind later must change
    // source_->refuse.
    s.change_source = [this](fe::Callback cb)
        -> std::expected<std::unique_ptr<fe::ChangeSource>, kestrin::base::IoError> {
      auto src = std::make_unique<FakeSource>(std::move(cb));
      src->refuse = refuse_;
      source_ = src.get();
      return src;
    };
    // script_ is moved into the worker when it is made. Answers for start-up therefore go into
    // script_ beforehand, and later ones into worker_->script. worker_ is borrowed and is valid as
    // long as the watcher keeps the worker.
    s.worker =
        [this](const WatchOptions&) -> std::expected<std::unique_ptr<WorkerClient>, ClientError> {
      auto w = std::make_unique<FakeWorker>(std::vector<std::string>{docs_text()});
      w->script = std::move(script_);
      worker_ = w.get();
      return w;
    };
    // Read when the seams are built, so a test sets host_ before it calls start.
    s.host = host_;
    s.open_wait = 60s;
    return s;
  }

  // Starts the host and runs the first pass (with its full reconcile).
  void start(WatchOptions o) {
    // The first pass asks for a full reconcile and a tick. Draining them with taken() at the end
    // lets a test compare just the requests it caused itself.
    watcher_ = std::make_unique<Watcher>(std::move(o), halt_, out_, seams());
    auto started = watcher_->start();
    ASSERT_TRUE(started.has_value()) << started.error();
    pass();
    worker_->taken();
  }
  void start() { start(options()); }

  // Turns the loop until a work pass ran.
  void pass() {
    // A turn does not have to contain a pass, so the change of last_pass tells that one ran. Four
    // turns are the limit, which makes a loop that stopped working fail the test instead of
    // hanging it. A pass paused on battery counts too, since it also moves last_pass.
    const Clock::time_point before = watcher_->state().last_pass;
    for (int i = 0; i < 4 && watcher_->state().last_pass == before; ++i) watcher_->turn();
    ASSERT_NE(watcher_->state().last_pass, before) << "no work pass ran";
  }

  void event(fe::Kind kind, std::vector<fs::path> paths,
             fe::ModifyKind modify = fe::ModifyKind::Any) {
    // The last field says whether events were lost. It is false here, so the paths can be taken at
    // their word; a true value leads to a full reconcile.
    source_->send(fe::Event{kind, modify, std::move(paths), false});
  }

  // The lines printed since the last call, without their time.
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    const std::string& text = out_.text();
    // printed_ remembers where the last call stopped. This counts on each line ending in a
    // newline. Heartbeats are left out, and the text up to the first blank, the time, is cut off;
    // a line without a blank stays whole because npos + 1 is 0.
    for (; printed_ < text.size();) {
      const auto end = text.find('\n', printed_);
      const std::string l = text.substr(printed_, end - printed_);
      printed_ = end + 1;
      const auto blank = l.find(' ');
      if (l.find("heartbeat") == std::string::npos) out.push_back(l.substr(blank + 1));
    }
    return out;
  }

  TempDir tmp_;
  testing::ScopedEnv data_home_;
  // Starts at the real time, then moves only by waits, sleeps and the tests' own additions.
  Clock::time_point now_ = Clock::now();
  std::vector<Clock::duration> sleeps_;
  OnBattery battery_ = OnBattery::No;
  std::set<fs::path> refuse_;
  std::map<std::string, std::deque<CallResult>> script_;
  std::shared_ptr<HostHandler> host_;
  StringWriter out_;
  // Belongs to out_, not to one watcher, so it stays right in tests that build several watchers in
  // a row.
  std::size_t printed_ = 0;
  std::atomic<bool> halt_{false};
  FakeSource* source_ = nullptr;
  FakeWorker* worker_ = nullptr;
  // Declared last and so destroyed first, because it refers to the members above.
  std::unique_ptr<Watcher> watcher_;
};

TEST_F(Loop, StartUpOpensWatchesReconcilesAndTicks) {
  // Built by hand rather than with start(), which would drop the open, status and first reconcile
  // requests checked below.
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
  // The full reconcile has cleared the flag. Left set, it would bring another full reconcile in
  // the next pass.
  EXPECT_FALSE(watcher_->state().rescan);
  EXPECT_EQ(watcher_->summary().reconciles, 1u);
}

TEST_F(Loop, ChangedPathsBecomeOneRequestEach) {
  start();
  write(docs() / "twice.txt", "x");
  fs::create_directories(docs() / "new");
  write(docs() / "new" / "inside.txt", "y");
  // Two changes to one path before a pass are merged into a single hint.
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
  // The expected list also fixes the order: single paths sorted by name, then the new folder's
  // reconcile, then the tick.
  pass();
  EXPECT_EQ(worker_->taken(), (std::vector<std::string>{
                                  "gone " + docs_text() + "/brief.txt",
                                  "hint " + docs_text() + "/lost/deep.txt",
                                  "hint " + docs_text() + "/new/inside.txt",
                                  "hint " + docs_text() + "/twice.txt",
                                  "reconcile " + docs_text() + "/new",
                                  "tick",
                              }));
  // The gone request is counted among the hints as well: three hint lines and one gone line make
  // 4.
  EXPECT_EQ(watcher_->summary().hints, 4u);
  EXPECT_EQ(watcher_->summary().gone, 1u);
  EXPECT_EQ(watcher_->summary().folder_reconciles, 1u);
}

TEST_F(Loop, OnlyRegularFilesAreSentAndOddNamesForceARescan) {
  start();
  fs::create_directories(docs() / "folder");
  fs::create_symlink(docs() / "folder", docs() / "link");
  ASSERT_EQ(::mkfifo((docs() / "pipe").c_str(), 0600), 0);
  // The byte 0xE9 would begin a three-byte UTF-8 sequence, and a dot cannot continue one, so this
  // name is not valid UTF-8.
  const fs::path odd = docs() / std::string("caf\xe9.txt");
  write(odd, "latin-1 name");
  event(fe::Kind::Modify, {docs() / "link", docs() / "pipe", docs() / "folder", odd},
        fe::ModifyKind::Data);
  pass();
  // Nothing for the link, the pipe or the folder; the odd name is caught by
  // a full reconcile in the same pass.
  EXPECT_EQ(worker_->taken(), (std::vector<std::string>{"reconcile " + docs_text(), "tick"}));
  // Four paths came in, yet the count is one: a path that is passed over for its file type does
  // not add to it.
  EXPECT_EQ(watcher_->summary().skipped, 1u);
  EXPECT_FALSE(watcher_->state().rescan);
}

TEST_F(Loop, LostEventsAndSourceErrorsLeadToAFullReconcile) {
  start();
  // One cause is an event flagged as incomplete, the other an error that names no folder. In both
  // cases the loop cannot tell what changed, so the path in the event gets no request of its own
  // and the whole folder is reconciled. An error that does name a folder is handled differently,
  // as the unreachable-folder test shows.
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
  // One failure for each of the seven passes. Once the queue is used up the worker answers ticks
  // normally again, which gives the good pass further down.
  for (int i = 0; i < 7; ++i) script_["tick"].push_back(worker_failed());
  worker_->script = std::move(script_);
  worker_->replays_count = 0;
  for (int i = 0; i < 7; ++i) pass();
  // The wait doubles from 2 seconds and is capped at 60: after 32 the next step would be 64, so 60
  // is used, and it stays there.
  EXPECT_EQ(sleeps_, (std::vector<Clock::duration>{2s, 4s, 8s, 16s, 32s, 60s, 60s}));
  EXPECT_EQ(watcher_->summary().worker_failures, 7u);

  // A good pass, then one failure: the sequence starts again. A vault error
  // answer is no failure of the pass.
  pass();
  // A vault error is an answer from a working worker. It is counted and printed but adds no sleep,
  // so sleeps_ grows from 7 to 8 through the protocol error alone.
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
  // Only the first hint is made to fail. The requests for b.txt and c.txt must then never be sent,
  // and the rescan flag has to stand in for them.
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
  // The loop compares this count with the one it saw before. The step from 0 to 1 brings one full
  // reconcile; in the second pass it is still 1, so a tick is enough.
  worker_->replays_count = 1;
  pass();
  EXPECT_EQ(worker_->taken(), (std::vector<std::string>{"reconcile " + docs_text(), "tick"}));
  pass();
  EXPECT_EQ(worker_->taken(), (std::vector<std::string>{"tick"}));
}

TEST_F(Loop, CapturePausesOnBatteryFromFiveHundredPendingFiles) {
  battery_ = OnBattery::Yes;
  start();
  // The arguments are the captured and the pending count. The limit is judged by the previous
  // tick's answer: 499 lets the next pass tick, 500 stops the one after it.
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
  // Still paused although mains power is back, because the battery is not looked at again until a
  // minute has gone by.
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
  // A tick without the low-disk flag is not enough to end the state; it must also have captured
  // something or have nothing pending. So (0, 3) keeps it, (2, 1) ends it through its captures and
  // (0, 0) through its empty queue. Without this rule the warning would be printed again at the
  // third tick.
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
  // The third and fourth fields add up to rewritten=1+2=3 and failed=0+1=1. The saved bytes are
  // clamped per batch: 100-60 gives 40, while 50-70 counts as 0 and not as -20, so the total stays
  // 40. The last field is where the next batch begins, and an empty one ends the job.
  cases.push_back({{Reply{protocol::RecompressInfo{4, 2, 1, 0, 100, 60, 7}},
                    Reply{protocol::RecompressInfo{4, 4, 2, 1, 50, 70, std::nullopt}}},
                   "",
                   "recompress done: rewritten=3 failed=1 saved_bytes=40"});
  cases.push_back({{vault_error("frozen")}, "frozen", "recompress stopped: frozen"});
  // The first worker failure is retried from the same position, and the second there ends the job.
  // This keeps one bad place from failing passes forever.
  cases.push_back({{worker_failed(), worker_failed()},
                   "worker",
                   "recompress stopped: the worker failed twice at the same place"});
  // An answer of the wrong kind ends the job with the error "protocol". The empty last line means
  // that no printed text is checked for this case.
  cases.push_back({{Reply{Reply::Done{}}}, "protocol", ""});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    start();
    worker_->script["recompress"] = std::deque<CallResult>(c.answers.begin(), c.answers.end());
    watcher_->state().recompress = RecompressJob{protocol::JobInfo::recompress(std::nullopt)};
    // One pass more than there are answers: a finished job must not send another batch, which the
    // count below would show.
    for (std::size_t i = 0; i < c.answers.size() + 1; ++i) pass();
    const auto& job = watcher_->state().recompress->info;
    EXPECT_TRUE(job.finished);
    EXPECT_EQ(job.error.value_or(""), c.error);
    std::size_t batches = 0;
    for (const Request& r : worker_->calls) {
      if (const auto* b = r.get_if<Request::Recompress>()) {
        EXPECT_EQ(b->max_bytes, 33554432u);
        // The second batch of the clean run continues at 7, the position its first answer gave.
        // The retry after a worker failure asks for 0 again, since nothing was gained.
        EXPECT_EQ(b->after, batches == 1 && c.error.empty() ? 7 : 0);
        ++batches;
      }
    }
    EXPECT_EQ(batches, c.answers.size());
    const auto printed = lines();
    if (!c.last_line.empty()) {
      EXPECT_NE(std::find(printed.begin(), printed.end(), c.last_line), printed.end());
    }
    // Ends this case's watcher before the next start() builds its own. Each case gets a new
    // FakeWorker, so calls begins empty again.
    watcher_.reset();
  }
}

TEST_F(Loop, AHostRequestThatFindsTheWorkerFailedFailsTheTurn) {
  auto host = std::make_shared<ScriptedHost>();
  // The error kind "worker" is what matters here: the loop treats it as a failure of the worker
  // itself and not as a plain refusal.
  host->answer = [](Host&) { return protocol::Response::error("worker", "it fell over"); };
  host_ = host;
  start();
  write(docs() / "a.txt", "a");
  event(fe::Kind::Modify, {docs() / "a.txt"}, fe::ModifyKind::Data);
  auto [answer_tx, answer_rx] = AnswerChannel::make();
  ASSERT_TRUE(watcher_->sender().send(Msg{ControlRequest{{'{', '}'}, answer_tx, nullptr}}));
  // The request is taken in the turn whose pass is due.
  now_ += 1s;
  pass();
  // Answered; the pass dropped the change, skipped the tick and backed off.
  auto answer = answer_rx.try_recv();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(kestrin::base::as_text(*answer),
            R"({"status":"error","kind":"worker","message":"it fell over"})");
  EXPECT_TRUE(worker_->taken().empty());
  // One back-off for the whole turn: the failed request cancels the rest of the pass, so hint and
  // tick are not tried against a failed worker.
  EXPECT_EQ(sleeps_, (std::vector<Clock::duration>{2s}));
  EXPECT_EQ(watcher_->summary().control_requests, 1u);
  EXPECT_EQ(watcher_->summary().worker_failures, 1u);
  EXPECT_TRUE(watcher_->state().rescan);
}

TEST_F(Loop, HostRequestsPauseResumeAndStopTheLoop) {
  start();
  // Each request's answer, in the turn that takes it.
  const auto ask = [&](std::string_view bytes) {
    // Sends one request and runs one turn, then expects the answer to be there already. The result
    // pairs what turn() returned, false when the loop is to end, with the answer's text.
    auto [answer_tx, answer_rx] = AnswerChannel::make();
    const auto b = kestrin::base::as_bytes(bytes);
    EXPECT_TRUE(watcher_->sender().send(
        Msg{ControlRequest{kestrin::base::Bytes(b.begin(), b.end()), answer_tx, nullptr}}));
    const bool going = watcher_->turn();
    auto answer = answer_rx.try_recv();
    EXPECT_TRUE(answer.has_value()) << bytes;
    return std::pair{going, answer ? std::string(kestrin::base::as_text(*answer)) : ""};
  };
  EXPECT_NE(ask("not json").second.find(R"("kind":"bad_request")"), std::string::npos);

  // Paused: changes are dropped and no pass runs.
  EXPECT_EQ(ask(R"({"op":"pause"})").second, R"({"status":"ok","result":{"kind":"done"}})");
  write(docs() / "a.txt", "a");
  event(fe::Kind::Modify, {docs() / "a.txt"}, fe::ModifyKind::Data);
  // More than long enough for a pass to be due, so the missing requests come from the pause and
  // not from the clock.
  now_ += 5s;
  watcher_->turn();
  EXPECT_TRUE(worker_->taken().empty());
  // Resumed: a full reconcile finds what was dropped.
  (void)ask(R"({"op":"resume"})");
  EXPECT_EQ(worker_->taken(), (std::vector<std::string>{"reconcile " + docs_text(), "tick"}));

  // The answer is sent although the turn returns false, so whoever asked for the shutdown hears
  // that it was accepted.
  const auto [going, answer] = ask(R"({"op":"shutdown"})");
  EXPECT_FALSE(going);
  EXPECT_EQ(answer, R"({"status":"ok","result":{"kind":"done"}})");
  // Neither the malformed request nor the pause counts as a failure, so there was no back-off.
  EXPECT_TRUE(sleeps_.empty());
}

TEST_F(Loop, ARequestGivenUpOnIsNotCarriedOut) {
  auto host = std::make_shared<ScriptedHost>();
  int carried_out = 0;
  host->answer = [&](Host&) {
    ++carried_out;
    return protocol::Response::error("busy", "x");
  };
  host_ = host;
  start();
  const auto b =
      kestrin::base::as_bytes(R"({"op":"restore","revision":1,"target":"/t","replace":true})");
  auto [answer_tx, answer_rx] = AnswerChannel::make();
  // The ticket settles who owns a request. take() and give_up() exclude each other and the first
  // one wins, so a request is never both abandoned by its sender and carried out by the loop.
  auto ticket = std::make_shared<RequestTicket>();
  ASSERT_TRUE(watcher_->sender().send(
      Msg{ControlRequest{kestrin::base::Bytes(b.begin(), b.end()), answer_tx, ticket}}));
  // Whoever asked stopped waiting before the loop came to it.
  ASSERT_TRUE(ticket->give_up());
  watcher_->turn();
  EXPECT_EQ(carried_out, 0);
  EXPECT_FALSE(answer_rx.try_recv().has_value());
  EXPECT_EQ(watcher_->summary().control_requests, 0u);
  // Once the loop has taken one up it is the loop's to finish.
  EXPECT_FALSE(ticket->take());
  auto taken = std::make_shared<RequestTicket>();
  ASSERT_TRUE(taken->take());
  EXPECT_FALSE(taken->give_up());
}

TEST_F(Loop, UnreachableFoldersAreTriedAgainEveryMinute) {
  refuse_ = {docs()};
  watcher_ = std::make_unique<Watcher>(options(), halt_, out_, seams());
  ASSERT_TRUE(watcher_->start().has_value());
  pass();
  EXPECT_EQ(watcher_->state().unreachable, std::set<std::string>{docs_text()});
  worker_->taken();
  source_->refuse.clear();
  // A minute after start-up (the first pass took a second).
  now_ += 58s;
  // 1 + 58 = 59 seconds after start-up, one short of the retry: this pass just ticks.
  pass();
  EXPECT_TRUE(source_->watched.empty());
  now_ += 1s;
  // Now 60 seconds have passed. The folder is watched again and gets its own reconcile, as changes
  // made meanwhile raised no events.
  pass();
  EXPECT_EQ(source_->watched, std::vector<fs::path>{docs()});
  // The backup schedule's look comes a minute after start-up too.
  EXPECT_EQ(worker_->taken(),
            (std::vector<std::string>{"tick", "remotes", "reconcile " + docs_text(), "tick"}));
  const auto printed = lines();
  EXPECT_NE(std::find(printed.begin(), printed.end(), "watching 0 folder(s), 1 not reachable now"),
            printed.end());
  EXPECT_NE(
      std::find(printed.begin(), printed.end(), "1 folder(s) reachable again, 0 not reachable now"),
      printed.end());

  // A watched folder that goes away is tried again the same way.
  source_->send(fe::WatchError{"gone", docs()});
  // This error carries the folder's path, so the folder moves to the unreachable set and waits for
  // the next minute's try.
  pass();
  EXPECT_EQ(watcher_->state().unreachable, std::set<std::string>{docs_text()});
  now_ += 60s;
  pass();
  EXPECT_TRUE(watcher_->state().unreachable.empty());
}

TEST_F(Loop, TheRunEndsWithCloseAndTheSummaryLine) {
  WatchOptions o = options();
  // The time is already up at the first turn, so no pass runs and the summary shows reconciles=0.
  o.run_time = 0s;
  watcher_ = std::make_unique<Watcher>(o, halt_, out_, seams());
  ASSERT_TRUE(watcher_->start().has_value());
  EXPECT_FALSE(watcher_->turn());
  watcher_->stop();
  EXPECT_EQ(worker_->taken(), (std::vector<std::string>{"open", "status", "close"}));
  EXPECT_EQ(lines().back(),
            "stopped captured=0 reconciles=0 worker_failures=0 vault_errors=0 control_requests=0");

  // The halt flag ends a run the same way.
  watcher_ = std::make_unique<Watcher>(options(), halt_, out_, seams());
  ASSERT_TRUE(watcher_->start().has_value());
  EXPECT_TRUE(watcher_->turn());
  halt_ = true;
  EXPECT_FALSE(watcher_->turn());
}

TEST_F(Loop, AFailedOpenWaitsAMinuteThenEndsTheRun) {
  script_["open"].push_back(vault_error("vault_busy"));
  watcher_ = std::make_unique<Watcher>(options(), halt_, out_, seams());
  auto started = watcher_->start();
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error(), "vault error (vault_busy): no");
  Clock::duration waited{};
  // Added up because the wait may come in several slices; just the total has to match open_wait.
  for (auto d : sleeps_) waited += d;
  EXPECT_EQ(waited, 60s);

  // The first watcher moved script_ away, so this queues an answer for the next one. It is a valid
  // reply of the wrong kind, and start() has to refuse it too.
  script_["open"].push_back(Reply{Reply::Done{}});
  watcher_ = std::make_unique<Watcher>(options(), halt_, out_, seams());
  started = watcher_->start();
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error(), "unexpected answer to open");
}

TEST_F(Loop, AVaultInTheProtectedStoreThatDoesNotOpenIsSaidSo) {
  write(tmp_ / "location.json",
        R"({"vault":")" + (tmp_ / "vault").string() + R"(","service":true})");
  Seams s = seams();
  // The service seam yields a client whose channel can never be made, which stands for a service
  // that is not running.
  s.protection.service = [] {
    return protection::service_client(
        [] {
          return std::expected<std::unique_ptr<kestrin_worker::client::ServiceChannel>,
                               kestrin::base::IoError>(
              std::unexpect,
              kestrin::base::IoError::custom(kestrin::base::IoKind::NotFound, "no service"));
        },
        Clock::now);
  };
  watcher_ = std::make_unique<Watcher>(options(), halt_, out_, std::move(s));
  // Unlike an ordinary failed open, this one does not end the run: start() succeeds and the loop
  // goes on without folders until the vault opens.
  ASSERT_TRUE(watcher_->start().has_value());
  EXPECT_TRUE(watcher_->state().folders.empty());
  const auto printed = lines();
  ASSERT_GE(printed.size(), 2u);
  EXPECT_EQ(printed[1],
            "vault not open (vault error (service_down): Protection paused); watching no folders "
            "until it opens");
}

TEST_F(Loop, ASecondHostOnTheSocketLeavesTheRunWithoutAControlChannel) {
  const std::string socket = (tmp_ / "run" / "host.sock").string();
  // Has to stay alive through start(), since it is what keeps the address in use.
  auto other = kestrin_ipc::Server::bind(socket);
  ASSERT_TRUE(other.has_value());
  WatchOptions o = options();
  o.control_socket = socket;
  watcher_ = std::make_unique<Watcher>(o, halt_, out_, seams());
  ASSERT_TRUE(watcher_->start().has_value());
  EXPECT_FALSE(watcher_->control_running());
  const auto printed = lines();
  EXPECT_NE(
      std::find(printed.begin(), printed.end(), "control channel not available: address in use"),
      printed.end());
}

TEST(WatchJudgements, Why) {
  EXPECT_EQ(why({}), "");
  // Reasons come out sorted by name, so disk precedes gone although it was given second. The
  // leading blank lets the text be appended to a line, and without reasons nothing is added.
  EXPECT_EQ(why({{"gone", 2}, {"disk", 1}}), " why=disk:1,gone:2");
}

TEST(WatchJudgements, Unreadable) {
  // Only a no_read entry makes a path unreadable, for itself and for what lies beneath it. The
  // match goes by whole path components: /a/bc/x.txt begins with the letters of /a/b but is not
  // inside it. The parent /a is not affected.
  const std::map<std::string, std::string> held = {{"/a/b", "no_read"}, {"/c", "no_write"}};
  const std::pair<const char*, bool> cases[] = {
      {"/a/b", true}, {"/a/b/x.txt", true}, {"/a/bc/x.txt", false},
      {"/a", false},  {"/c/x.txt", false},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(unreadable(held, path), expected) << path;
}

// ---- the control thread ------------------------------------------------------------------

class Control : public ::testing::Test {
 protected:
  // Binds a real socket and runs the real control thread on it. The test keeps the receiving end
  // in rx_ and so plays the loop: what it does not answer stays unanswered.
  Control() {
    auto server = kestrin_ipc::Server::bind(socket_);
    EXPECT_TRUE(server.has_value());
    auto [tx, rx] = MsgChannel::make();
    rx_.emplace(std::move(rx));
    thread_ = start_control(tx, std::move(*server), stop_, cache_, backups_);
  }
  ~Control() override { end(); }
  // Can be called more than once, as a joined thread is no longer joinable. The flag is set before
  // the wake-up, because a thread woken first could find it still false and go back to waiting.
  // Joining matters too: destroying a joinable std::thread ends the program.
  void end() {
    if (!thread_.joinable()) return;
    stop_->store(true);
    kestrin_ipc::Server::wake(socket_);
    thread_.join();
  }
  std::expected<std::string, kestrin::base::IoError> call(std::string_view request) {
    auto answer = kestrin_ipc::call(socket_, kestrin::base::as_bytes(request), 2000ms);
    if (!answer) return std::unexpected(answer.error());
    return std::string(kestrin::base::as_text(*answer));
  }

  TempDir tmp_;
  std::string socket_ = (tmp_ / "host.sock").string();
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  SharedStatus cache_ = std::make_shared<StatusCache>();
  kestrin_worker::backup::Backups backups_;
  std::optional<MsgChannel::Receiver> rx_;
  std::thread thread_;
};

TEST_F(Control, VersionIsAnsweredWithoutTheLoop) {
  auto answer = call(R"({"op":"version"})");
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, R"({"status":"ok","result":{"kind":"pong","version":"0.11.4"}})");
  EXPECT_FALSE(rx_->try_recv().has_value());
}

TEST_F(Control, OtherRequestsGoToTheLoopAsReceived) {
  std::expected<std::string, kestrin::base::IoError> answer;
  // The call blocks until an answer comes, and this test has to give that answer, so the client
  // needs its own thread.
  std::thread client([&] { answer = call(R"({"op":"pause" })"); });
  auto msg = rx_->recv_for(5s);
  ASSERT_TRUE(msg.has_value());
  auto* request = std::get_if<ControlRequest>(&msg->value);
  ASSERT_NE(request, nullptr);
  // The odd blank before the brace must survive, which shows that the bytes are passed on as they
  // came and not parsed and written anew.
  EXPECT_EQ(kestrin::base::as_text(request->bytes), R"({"op":"pause" })");
  const std::string reply = R"({"status":"ok","result":{"kind":"done"}})";
  const auto b = kestrin::base::as_bytes(reply);
  request->answer.send(kestrin::base::Bytes(b.begin(), b.end()));
  // Join first: the client thread writes answer, and reading it earlier would be a data race.
  client.join();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, reply);
}

TEST_F(Control, ABusyLoopLeavesStatusToTheCache) {
  // Nothing cached yet: the connection closes without an answer.
  EXPECT_FALSE(call(R"({"op":"status"})").has_value());
  {
    std::lock_guard lock(cache_->mu);
    cache_->status.emplace();
    cache_->status->vault = "v";
  }
  // A backup job that runs meanwhile shows as it stands now.
  std::atomic<bool> release{false};
  // The job runs until release is set, so it is certain to be busy while status is asked for.
  backups_ = kestrin_worker::backup::Backups([&](const kestrin_worker::backup::JobRun&) {
    while (!release.load()) std::this_thread::sleep_for(5ms);
    return kestrin_worker::backup::Outcome{};
  });
  // The running thread was started before backups_ was replaced, so it is stopped and a new one
  // gets the new jobs. Whatever the first status call left in the queue goes with the old
  // receiver.
  end();
  {
    auto server = kestrin_ipc::Server::bind(socket_);
    ASSERT_TRUE(server.has_value());
    auto [tx, rx] = MsgChannel::make();
    rx_.emplace(std::move(rx));
    // Must be cleared before the new thread starts, or that thread would find itself told to stop.
    stop_->store(false);
    thread_ = start_control(tx, std::move(*server), stop_, cache_, backups_);
  }
  kestrin_worker::backup::Profile target;
  target.id = "0123456789abcdef";
  ASSERT_TRUE(backups_.start("run", target, {}).has_value());

  const auto asked = Clock::now();
  auto answer = call(R"({"op":"status"})");
  // The loop gets at least 1.2 seconds to answer before the cache is used, and the cached answer
  // still fits into the client's 2 second limit.
  EXPECT_GE(Clock::now() - asked, 1200ms);
  // Set ahead of the assertions, so that the job can end even if one of them leaves the test
  // early.
  release = true;
  ASSERT_TRUE(answer.has_value());
  auto response = protocol::Response::from_json(*answer);
  ASSERT_TRUE(response.has_value());
  const auto* status = response->reply()->get_if<protocol::StatusInfo>();
  ASSERT_NE(status, nullptr);
  // busy marks an answer from the cache. The vault name is the cached one, whereas the backup part
  // is filled in from the running job, as the cached status held none.
  EXPECT_TRUE(status->busy);
  EXPECT_EQ(status->vault, "v");
  ASSERT_TRUE(status->backup.has_value());
  EXPECT_EQ(status->backup->target, "0123456789abcdef");
  // The loop never came to it: when it does, it is not carried out.
  auto msg = rx_->try_recv();
  ASSERT_TRUE(msg.has_value());
  EXPECT_FALSE(std::get<ControlRequest>(msg->value).ticket->take());
  // Waits up to 5 seconds for the job to end: its function refers to the local release, which must
  // outlive it.
  for (int i = 0; i < 500 && backups_.busy(); ++i) std::this_thread::sleep_for(10ms);
}

TEST_F(Control, ASilentClientHoldsNobodyUpForLong) {
  auto silent = kestrin_ipc::connect(socket_, 1000ms);
  ASSERT_TRUE(silent.has_value());
  const auto asked = Clock::now();
  auto answer = call(R"({"op":"version"})");
  ASSERT_TRUE(answer.has_value());
  EXPECT_LT(Clock::now() - asked, 7s);
  // The silent one was hung up on.
  char byte = 0;
  // A read of 0 is end of file, so the host closed the connection from its side.
  EXPECT_EQ(::read(silent->get(), &byte, 1), 0);
}

TEST_F(Control, AnOversizedFrameIsHungUpOnUnread) {
  auto conn = kestrin_ipc::connect(socket_, 1000ms);
  ASSERT_TRUE(conn.has_value());
  // The length comes first, low byte first: 1 + 0x10 * 65536 = 1,048,577, one more than 2^20. No
  // body follows, so the refusal has to rest on the length alone.
  const std::uint8_t head[4] = {0x01, 0x00, 0x10, 0x00};  // 1,048,577
  ASSERT_EQ(::write(conn->get(), head, sizeof head), 4);
  char byte = 0;
  // Both 0 and -1 are fine, as the hang-up can arrive as an orderly end or as a reset.
  EXPECT_LE(::read(conn->get(), &byte, 1), 0);
  EXPECT_FALSE(rx_->recv_for(100ms).has_value());
  // The next client is served as ever.
  EXPECT_TRUE(call(R"({"op":"version"})").has_value());
}

TEST_F(Control, AnotherUsersProgramIsNotServed) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can run a client under another user";
  // Opened wide on purpose: only the peer check stands in the way.
  ::chmod(tmp_.path().c_str(), 0755);
  ::chmod(socket_.c_str(), 0666);
  const std::string request = R"({"op":"shutdown"})";
  std::string frame(4, '\0');
  // Four bytes of length, low byte first, go before the body. The request has 17 bytes, so the
  // first byte holds it all and the other three stay zero.
  frame[0] = static_cast<char>(request.size());
  frame += request;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, socket_.c_str(), socket_.size() + 1);

  // Frame and address are complete before the fork. The control thread is running, and a child
  // forked from a threaded process may use only async-signal-safe calls: another thread could have
  // held the allocator's lock at that moment.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Nothing but system calls from here on.
    constexpr uid_t kNobody = 65534;
    // Groups are given up before the user id, because without root the process could no longer
    // change them. Exit code 3 keeps a failure here apart from a refused connection.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
        ::setresuid(kNobody, kNobody, kNobody) != 0) {
      ::_exit(3);
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      ::_exit(2);
    }
    // The host may hang up before the request is even written.
    (void)::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
    char byte = 0;
    ::_exit(::read(fd, &byte, 1) > 0 ? 0 : 1);
  }
  // Were it let through, the request would reach the loop, which answers.
  int status = 0;
  bool reached_loop = false;
  // waitpid returns 0 while the child runs, and recv_for sets the pace, so this lasts about 10
  // seconds at most. The call that finds the child ended also fills in status.
  for (int i = 0; i < 1000 && ::waitpid(pid, &status, WNOHANG) == 0; ++i) {
    if (auto msg = rx_->recv_for(10ms)) {
      // An answer is sent even in this unwanted case, so the child reads data and exits with 0
      // instead of blocking in read.
      reached_loop = true;
      const auto b = kestrin::base::as_bytes(R"({"status":"ok","result":{"kind":"done"}})");
      std::get<ControlRequest>(msg->value).answer.send(kestrin::base::Bytes(b.begin(), b.end()));
    }
  }
  EXPECT_FALSE(reached_loop);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1) << "0: answered, 2: could not connect";
  // The owner is served.
  EXPECT_TRUE(call(R"({"op":"version"})").has_value());
}

TEST_F(Control, StoppingRemovesTheSocket) {
  // end() joins the thread, so the check cannot run ahead of the clean-up. The destructor's own
  // call then returns at once.
  end();
  EXPECT_FALSE(fs::exists(socket_));
}

// ---- the desktop application -------------------------------------------------------------

TEST(AppDevices, TheApplicationIsStartedAndReaped) {
  TempDir tmp;
  const fs::path app = tmp / "kestrin-app";
  // The script notes its process id and its arguments in a file beside itself, which tells the
  // test how it was started and which process to look for.
  write(app, "#!/bin/sh\necho \"$$ $*\" > \"$(dirname \"$0\")/ran\"\n");
  fs::permissions(app, fs::perms::owner_all);
  EXPECT_FALSE(open_app_devices(tmp / "nowhere"));
  ASSERT_TRUE(open_app_devices(tmp.path()));
  std::string ran;
  // Polls for up to 2 seconds until a newline shows up, since the file may exist before its line
  // is complete.
  for (int i = 0; i < 200 && ran.find('\n') == std::string::npos; ++i) {
    std::this_thread::sleep_for(10ms);
    ran = testing::read_all(tmp / "ran");
  }
  ASSERT_NE(ran.find(" --devices\n"), std::string::npos) << ran;
  // Once it has ended nothing of it is left, not even a zombie.
  const std::string proc = "/proc/" + ran.substr(0, ran.find(' '));
  bool gone = false;
  // Up to 3 seconds for the entry under /proc to vanish. A process that has ended but was not
  // waited for keeps its entry, so this shows that it was reaped.
  for (int i = 0; i < 300 && !gone; ++i) {
    std::this_thread::sleep_for(10ms);
    gone = !fs::exists(proc);
  }
  EXPECT_TRUE(gone) << testing::read_all(proc + "/stat");
}

}  // namespace
}  // namespace kestrin_cli::watch
