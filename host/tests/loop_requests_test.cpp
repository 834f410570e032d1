// The vault host's loop, turn by turn: host requests through the loop,
// unreachable folders, and how a run ends. The setup is in
// loop_fixture.h.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "host/access_watch.h"
#include "host/protection.h"
#include "host/tests/loop_fixture.h"
#include "ipc/ipc.h"

namespace kestrin_host {
namespace {

using namespace loop_fixture;
using protocol::Reply;
using protocol::Request;

TEST_F(Loop, AHostRequestThatFindsTheWorkerFailedFailsTheTurn) {
  auto host = std::make_shared<ScriptedHost>();
  host->answer = [](RequestContext&) {
    return protocol::Response::error("worker", "it fell over");
  };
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
  EXPECT_EQ(sleeps_, (std::vector<Clock::duration>{2s}));
  EXPECT_EQ(watcher_->summary().control_requests, 1u);
  EXPECT_EQ(watcher_->summary().worker_failures, 1u);
  EXPECT_TRUE(watcher_->state().rescan);
}

TEST_F(Loop, HostRequestsPauseResumeAndStopTheLoop) {
  start();
  // Each request's answer, in the turn that takes it.
  const auto ask = [&](std::string_view bytes) {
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
  now_ += 5s;
  watcher_->turn();
  EXPECT_TRUE(worker_->taken().empty());
  // Resumed: a full reconcile finds what was dropped.
  (void)ask(R"({"op":"resume"})");
  EXPECT_EQ(worker_->taken(), (std::vector<std::string>{"reconcile " + docs_text(), "tick"}));

  const auto [going, answer] = ask(R"({"op":"shutdown"})");
  EXPECT_FALSE(going);
  EXPECT_EQ(answer, R"({"status":"ok","result":{"kind":"done"}})");
  EXPECT_TRUE(sleeps_.empty());
}

TEST_F(Loop, ARequestGivenUpOnIsNotCarriedOut) {
  auto host = std::make_shared<ScriptedHost>();
  int carried_out = 0;
  host->answer = [&](RequestContext&) {
    ++carried_out;
    return protocol::Response::error("busy", "x");
  };
  host_ = host;
  start();
  const auto b =
      kestrin::base::as_bytes(R"({"op":"restore","revision":1,"target":"/t","replace":true})");
  auto [answer_tx, answer_rx] = AnswerChannel::make();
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
  pass();
  EXPECT_TRUE(source_->watched.empty());
  now_ += 1s;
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
  pass();
  EXPECT_EQ(watcher_->state().unreachable, std::set<std::string>{docs_text()});
  now_ += 60s;
  pass();
  EXPECT_TRUE(watcher_->state().unreachable.empty());
}

// A protected folder deleted while the host runs: the vault's answer names
// no folder, so the host says which one is gone, once, and tries it again
// with the unreachable ones until it is back.
TEST_F(Loop, AProtectedFolderThatIsGoneIsNamedOnceUntilItIsBack) {
  start();
  (void)lines();
  fs::remove_all(docs());
  for (int i = 0; i < 2; ++i) {
    worker_->script["reconcile"].push_back(std::unexpected(ClientError::vault(
        "io", "filesystem operation failed: No such file or directory (os error 2)")));
    source_->send(fe::Event{fe::Kind::Other, fe::ModifyKind::Any, {docs()}, true});
    pass();
  }
  const std::string said = "vault error: io: protected folder " + docs_text() +
                           " is gone (deleted, moved, or its disk is not mounted); its versions "
                           "stay restorable (vault " +
                           options().vault + ")";
  auto printed = lines();
  EXPECT_EQ(std::count(printed.begin(), printed.end(), said), 1)
      << ::testing::PrintToString(printed);
  EXPECT_EQ(std::count_if(printed.begin(), printed.end(),
                          [](const std::string& l) { return l.starts_with("vault error"); }),
            1);
  EXPECT_EQ(watcher_->summary().vault_errors, 2u);
  EXPECT_EQ(watcher_->state().unreachable, std::set<std::string>{docs_text()});

  // Back again: watched again within the minute, and a reconcile that works
  // ends it; gone once more, it is said once more.
  fs::create_directories(docs());
  now_ += 60s;
  pass();
  pass();
  printed = lines();
  EXPECT_NE(
      std::find(printed.begin(), printed.end(), "1 folder(s) reachable again, 0 not reachable now"),
      printed.end());
  EXPECT_TRUE(watcher_->state().unreachable.empty());
  EXPECT_TRUE(watcher_->state().gone.empty());
  fs::remove_all(docs());
  worker_->script["reconcile"].push_back(std::unexpected(ClientError::vault(
      "io", "filesystem operation failed: No such file or directory (os error 2)")));
  source_->send(fe::Event{fe::Kind::Other, fe::ModifyKind::Any, {docs()}, true});
  pass();
  printed = lines();
  EXPECT_EQ(std::count(printed.begin(), printed.end(), said), 1)
      << ::testing::PrintToString(printed);
}

TEST_F(Loop, TheRunEndsWithCloseAndTheSummaryLine) {
  WatchOptions o = options();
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
  for (auto d : sleeps_) waited += d;
  EXPECT_EQ(waited, 60s);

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

// A socket in a folder the user made and shares with other accounts: the
// folder keeps its mode at start and when the owner and access of the
// watched folders are looked at again; the host says the folder is open.
TEST_F(Loop, TheSocketsFolderIsLeftAsItsOwnerMadeIt) {
  // Counts the access watch's looks at the folders.
  class CountingProbe final : public access_watch::Probe {
   public:
    std::uint64_t reads = 0;
    std::expected<std::string, kestrin::base::IoError> me() override {
      return access_watch::system_probe().me();
    }
    std::expected<std::optional<kestrin_ipc::folder_access::Access>, kestrin::base::IoError> read(
        const fs::path& folder) override {
      ++reads;
      return access_watch::system_probe().read(folder);
    }
    std::uint64_t unix_seconds() override { return access_watch::system_probe().unix_seconds(); }
  } probe;
  const fs::path shared = tmp_ / "shared";
  fs::create_directories(shared);
  ASSERT_EQ(::chmod(shared.c_str(), 0755), 0);
  const auto mode_of = [](const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  };
  WatchOptions o = options();
  o.control_socket = (shared / "host.sock").string();
  Seams s = seams();
  s.access_probe = &probe;
  watcher_ = std::make_unique<Watcher>(o, halt_, out_, std::move(s));
  ASSERT_TRUE(watcher_->start().has_value());
  ASSERT_TRUE(watcher_->control_running());
  pass();
  const auto printed = lines();
  EXPECT_NE(std::find(printed.begin(), printed.end(),
                      "the control socket's folder " + shared.string() +
                          " is open to other accounts; the socket itself is private"),
            printed.end());
  EXPECT_EQ(mode_of(shared), 0755u);
  EXPECT_EQ(mode_of(shared / "host.sock"), 0600u);

  // The access watch's next look, 600 s on.
  const std::uint64_t looked = probe.reads;
  ASSERT_GT(looked, 0u);
  now_ += 601s;
  pass();
  EXPECT_GT(probe.reads, looked);
  EXPECT_EQ(mode_of(shared), 0755u);
  EXPECT_EQ(mode_of(shared / "host.sock"), 0600u);
}

}  // namespace
}  // namespace kestrin_host
