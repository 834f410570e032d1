// The worker client against a stand-in worker child (faults staged through
// a file) and against scripted service channels.

#include "worker/client.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/file.h"
#include "worker/protocol/response.h"
#include "worker/tests/heap_watch.h"

namespace kestrin_worker::client {
namespace {

namespace fs = std::filesystem;
using protocol::Reply;
using protocol::Request;
using protocol::Response;

// A private folder with the stand-in's log and fault files, named to the
// stand-in through its environment.
class FakeWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "kestrin-client-XXXXXX").string();
    // mkdtemp replaces the six X characters inside the buffer it is given, so dir_ can be taken
    // from tmpl only after this call.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    ::setenv("FAKE_WORKER_LOG", (dir_ / "log").c_str(), 1);
    ::setenv("FAKE_WORKER_FAULT", (dir_ / "fault").c_str(), 1);
  }
  // The variables belong to the whole test process, so they are cleared here and do not leak into
  // tests that run later.
  void TearDown() override {
    ::unsetenv("FAKE_WORKER_LOG");
    ::unsetenv("FAKE_WORKER_FAULT");
    // The overload with an error code does not throw when something in the folder cannot be
    // removed, so a failed clean-up does not fail the test.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // The memory limit of 1 TiB keeps that cap out of the way, which leaves the wall-clock limit as
  // the one a test can meet. A test that wants to overrun it passes a shorter time.
  static VaultWorker client(std::chrono::seconds wall = std::chrono::seconds(20)) {
    auto w = VaultWorker::with_limits(KESTRIN_FAKE_WORKER, capped_worker::Limits{1ull << 40, wall});
    EXPECT_TRUE(w.has_value());
    return std::move(*w);
  }
  void fault(std::string_view word) { std::ofstream(dir_ / "fault") << word; }
  void no_fault() { fs::remove(dir_ / "fault"); }

  // The logged requests as "<op> <subject>", each with the child that read it.
  struct Logged {
    // Kept as text, because it is only compared with the pid of another entry.
    std::string pid;
    std::string line;
  };
  // Reads the file afresh on each call. A line "4711 open /vaults/a" becomes the pid "4711" and
  // the line "open /vaults/a". When the file is missing, the first getline fails and the result is
  // empty.
  std::vector<Logged> log() const {
    std::ifstream in(dir_ / "log");
    std::vector<Logged> out;
    std::string pid, op, subject;
    for (std::string line; std::getline(in, line);) {
      std::istringstream fields(line);
      fields >> pid >> op;
      std::getline(fields >> std::ws, subject);
      out.push_back({pid, subject.empty() ? op : op + " " + subject});
    }
    return out;
  }
  // Pids differ from run to run; without them a test can compare the whole sequence of requests
  // with fixed text.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const Logged& l : log()) out.push_back(l.line);
    return out;
  }
  void clear_log() { fs::remove(dir_ / "log"); }

  // The fixed "/" is the volume root and the keys stay empty, so tests vary only the root, whose
  // last name becomes the vault's name, and the frozen mark, which a replay has to carry over.
  static Request open(std::string root, bool frozen = false) {
    return Request{Request::Open{std::move(root), "/", protocol::Keys{}, frozen}};
  }

  fs::path dir_;
};

TEST_F(FakeWorkerTest, OneChildServesEveryRequestUntilItFails) {
  VaultWorker w = client();
  ASSERT_TRUE(w.call(Request{Request::Ping{}}).has_value());
  // Read after a call has been answered, when a child is sure to be running; the later comparisons
  // with this pid tell a kept child from a new one.
  const auto first = w.child_pid();
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(w.call(Request{Request::Status{"v"}}).has_value());
  EXPECT_EQ(w.child_pid(), first);

  // An answer that is no response is a protocol error; the child stays.
  fault("garbage-next");
  auto garbled = w.call(Request{Request::Status{"v"}});
  ASSERT_FALSE(garbled.has_value());
  EXPECT_EQ(garbled.error().kind, ClientError::Kind::Protocol);
  EXPECT_TRUE(garbled.error().text().starts_with("vault worker protocol error: "));
  EXPECT_EQ(w.child_pid(), first);
  EXPECT_FALSE(w.needs_replay());

  // The worker's own errors pass through with their kind and message.
  fault("refuse");
  // "refuse" acts on requests other than open and create, so a status request is used to meet it.
  auto refused = w.call(Request{Request::Status{"v"}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), ClientError::vault("bad_request", "staged"));
  EXPECT_EQ(refused.error().text(), "vault error (bad_request): staged");
  no_fault();

  // A child that exits is a worker failure: reset, replay due.
  fault("exit-next");
  auto died = w.call(Request{Request::Status{"v"}});
  ASSERT_FALSE(died.has_value());
  EXPECT_EQ(died.error().kind, ClientError::Kind::Worker);
  EXPECT_EQ(died.error().worker, capped_worker::WorkerError::Exited);
  EXPECT_EQ(died.error().text(), "vault worker failed: worker exited unexpectedly (Some(3))");
  EXPECT_TRUE(w.needs_replay());
  EXPECT_FALSE(w.child_pid().has_value());

  // Nothing remembered: the next call sends only its own request, in a new
  // child, and counts one replay.
  clear_log();
  // The log was cleared because it is shared by all children of the test. Status requests for "v"
  // do not make the client remember a vault, so the ping stands alone.
  ASSERT_TRUE(w.call(Request{Request::Ping{}}).has_value());
  EXPECT_EQ(lines(), std::vector<std::string>{"ping"});
  EXPECT_NE(w.child_pid(), first);
  // The restart counts as a replay even though there was no open to send again.
  EXPECT_EQ(w.replays(), 1u);
  EXPECT_FALSE(w.needs_replay());
}

TEST_F(FakeWorkerTest, AfterARestartEveryRememberedOpenIsReplayedInNameOrderFirst) {
  VaultWorker w = client();
  // "b" is opened before "a" on purpose, so that name order can be told from the order of opening
  // further down.
  ASSERT_TRUE(w.call(open("/vaults/b", true)).has_value());
  ASSERT_TRUE(w.call(open("/vaults/a")).has_value());
  EXPECT_EQ(w.open_vaults(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(w.replays(), 0u) << "the first call never replays";

  fault("exit-next");
  // The tick is logged and then ends the child. Clearing the log afterwards leaves only what the
  // next child reads.
  EXPECT_FALSE(w.call(Request{Request::Tick{"a", std::nullopt, {}}}).has_value());
  clear_log();
  ASSERT_TRUE(w.call(Request{Request::Status{"b"}}).has_value());
  // One status call produces three requests: both remembered opens, then the caller's own.
  EXPECT_EQ(lines(), (std::vector<std::string>{"open /vaults/a", "open /vaults/b", "status b"}));
  const auto entries = log();
  // Equal pids on the first and last entry show that the replay and the request shared a child.
  EXPECT_EQ(entries[0].pid, entries[2].pid) << "one fresh child";
  EXPECT_TRUE(w.remembered_freeze("/vaults/b")) << "the replay keeps the frozen mark";
  EXPECT_EQ(w.opens().at("b").frozen, true);
}

TEST_F(FakeWorkerTest, AReplayedOpenAnsweredVaultBusyResetsTheWorkerAndSendsNothingElse) {
  VaultWorker w = client();
  ASSERT_TRUE(w.call(open("/vaults/a")).has_value());
  ASSERT_TRUE(w.call(open("/vaults/b")).has_value());
  fault("exit-next");
  EXPECT_FALSE(w.call(Request{Request::Ping{}}).has_value());

  // This word is not used up by reading it, so every open would fail while it is staged. A single
  // logged open therefore shows that the replay stopped at the first failure.
  fault("busy-open");
  clear_log();
  auto busy = w.call(Request{Request::Status{"a"}});
  ASSERT_FALSE(busy.has_value());
  // The caller asked for a status but gets the error of the replayed open, since its own request
  // was not sent.
  EXPECT_EQ(busy.error(), ClientError::vault("vault_busy", "held"));
  EXPECT_EQ(lines(), std::vector<std::string>{"open /vaults/a"}) << "stops at the failed open";
  EXPECT_TRUE(w.needs_replay());
  EXPECT_FALSE(w.child_pid().has_value()) << "the child that met the busy vault is ended";
  // A replay that breaks off is not counted; the count reaches 1 only after the complete one
  // below.
  EXPECT_EQ(w.replays(), 0u);

  // The next call starts yet another child and replays again.
  no_fault();
  clear_log();
  ASSERT_TRUE(w.call(Request{Request::Status{"a"}}).has_value());
  EXPECT_EQ(lines(), (std::vector<std::string>{"open /vaults/a", "open /vaults/b", "status a"}));
  EXPECT_EQ(w.replays(), 1u);
}

TEST_F(FakeWorkerTest, WhatIsRememberedFollowsTheAnswers) {
  VaultWorker w = client();
  // The same root under a second name leaves one entry, the new name.
  ASSERT_TRUE(w.call(open("/x/one")).has_value());
  // With this fault the root /x/one is answered as "one-2", so the same root arrives under a
  // second name and its old entry "one" has to go.
  fault("rename-open");
  ASSERT_TRUE(w.call(open("/x/one")).has_value());
  EXPECT_EQ(w.open_vaults(), (std::vector<std::string>{"one-2"}));
  no_fault();
  ASSERT_TRUE(w.call(open("/x/one")).has_value());
  // /y/one also ends in "one". The newer root takes over the entry, so the list still has one
  // name.
  ASSERT_TRUE(w.call(open("/y/one")).has_value()) << "another root under an existing name";
  EXPECT_EQ(w.open_vaults(), (std::vector<std::string>{"one"}));
  EXPECT_EQ(w.opens().at("one").root, "/y/one");

  // create is remembered like open, unfrozen.
  Request::Create create;
  create.root = "/x/made";
  create.volume_root = "/";
  ASSERT_TRUE(w.call(Request{create}).has_value());
  EXPECT_EQ(w.opens().at("made"), (OpenSpec{"/x/made", "/", protocol::Keys{}, false}));

  // An open answered with another kind changes nothing.
  fault("done-open");
  // The call succeeds, but the answer carries no vault name to remember.
  ASSERT_TRUE(w.call(open("/x/other")).has_value());
  EXPECT_EQ(w.open_vaults(), (std::vector<std::string>{"made", "one"}));
  no_fault();

  // set_frozen true marks before sending, even when the request fails;
  // false clears the mark only after an answer.
  fault("refuse");
  EXPECT_FALSE(w.call(Request{Request::SetFrozen{"one", true}}).has_value());
  // The request names the vault "one", while the query goes by root, here the one that took over
  // the name above.
  EXPECT_TRUE(w.remembered_freeze("/y/one"));
  EXPECT_FALSE(w.call(Request{Request::SetFrozen{"one", false}}).has_value());
  // The refused request to unfreeze leaves the mark standing, so a later replay would still open
  // the vault frozen.
  EXPECT_TRUE(w.remembered_freeze("/y/one"));
  no_fault();
  ASSERT_TRUE(w.call(Request{Request::SetFrozen{"one", false}}).has_value());
  EXPECT_FALSE(w.remembered_freeze("/y/one"));

  // close forgets, whatever ok answer comes back.
  ASSERT_TRUE(w.call(Request{Request::Close{"made"}}).has_value());
  EXPECT_EQ(w.open_vaults(), (std::vector<std::string>{"one"}));
}

TEST_F(FakeWorkerTest, AChildThatOverrunsTheWallClockLimitIsReplaced) {
  // The limit also covers the start of each child, which on a busy machine
  // (or in the instrumented build) takes well over a second.
  VaultWorker w = client(std::chrono::seconds(5));
  ASSERT_TRUE(w.call(Request{Request::Ping{}}).has_value());
  const auto first = w.child_pid();
  ASSERT_TRUE(first.has_value());
  // Stop the child: it can no longer answer in time.
  ASSERT_EQ(::kill(*first, SIGSTOP), 0);
  // A stopped process keeps its pid and its pipes but reads nothing, so the call ends only when
  // the limit of 5 seconds has passed.
  auto late = w.call(Request{Request::Ping{}});
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().text(), "vault worker failed: worker wall-clock limit exceeded");
  ASSERT_TRUE(w.call(Request{Request::Ping{}}).has_value());
  // A different pid shows that the stopped child was not used again.
  EXPECT_NE(w.child_pid(), first);
}

TEST_F(FakeWorkerTest, ASecretLeavesNoCopyInTheClientsBuffers) {
  VaultWorker w = client();
  // Starts the child before the watch is armed, so that only the export itself is observed.
  ASSERT_TRUE(w.call(Request{Request::Ping{}}).has_value());
  // At 33 characters the text is too long for the inline buffer of the usual std::string, so a
  // stray copy would lie in a heap block, where the watch can see it.
  const std::string password = "correct horse battery staple 7f3a";
  Request::ExportKey ek;
  ek.vault = "v";
  ek.password = kestrin::base::SecretString(password);
  // The request and the password outlive the watched call, so their own buffers are not released
  // while the watch is armed and cannot be counted.
  const Request request{std::move(ek)};
  // Searches for the password on its way out and for the key text on its way back. The child is a
  // separate process, so its buffers do not count.
  int copies = protocol::testing::released_copies(password, "5ec7e7", [&] {
    auto reply = w.call(request);
    ASSERT_TRUE(reply.has_value());
    // The reply is destroyed at the end of this body, still under the watch, so its buffers are
    // searched as well.
    EXPECT_EQ(reply->get<Reply::KeyFile>().hex.view(), "5ec7e7");
  });
  EXPECT_EQ(copies, 0);
}

// A worker-mode client for a program that is not there fails as it is
// made, naming the program; one that is there starts nothing yet.
TEST(WorkerMode, AMissingProgramIsNamedWhenTheClientIsMade) {
  const capped_worker::Limits limits{kMemoryCap, kWallLimit};
  auto missing = VaultWorker::create("/nonexistent/kestrin/kestrin-worker", limits);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, ClientError::Kind::Worker);
  EXPECT_EQ(missing.error().text(),
            "vault worker failed: worker I/O error: cannot start the worker "
            "/nonexistent/kestrin/kestrin-worker: No such file or directory (os error 2)");
  auto there = VaultWorker::create(KESTRIN_FAKE_WORKER, limits);
  ASSERT_TRUE(there.has_value()) << there.error().text();
  // No pid yet: making the client checks the program but does not start it.
  EXPECT_FALSE(there->child_pid().has_value());
}

// ---- the address-space baseline --------------------------------------------------

TEST(Baseline, VirtualSizeIsReadFromTheStatusText) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> bytes;
  };
  // VmPeak stands before VmSize with another number, so the right line has to be picked: 5678 kB
  // gives 5678 * 1024 = 5814272 bytes. A missing, empty or negative number gives none, and a
  // product too large for 64 bits stays at the maximum.
  const Case cases[] = {
      {"Name:\tsleep\nVmPeak:\t   9000 kB\nVmSize:\t    5678 kB\nVmLck:\t 0 kB\n", 5678u * 1024},
      {"VmSize: 1 kB", 1024u},
      {"Name:\tzombie\nState:\tZ\n", std::nullopt},
      {"VmSize:\t  kB\n", std::nullopt},
      {"VmSize:\t-5 kB\n", std::nullopt},
      {"VmSize:\t18446744073709551615 kB\n", UINT64_MAX},
  };
  for (const Case& c : cases) EXPECT_EQ(detail::vm_size_bytes(c.text), c.bytes) << c.text;
}

TEST(Baseline, TheCapIsRaisedByTheLargerOfAnIdleProcessAndThisOne) {
  auto raised = with_baseline(capped_worker::Limits{kMemoryCap, kWallLimit});
  ASSERT_TRUE(raised.has_value()) << raised.error().text();
  EXPECT_EQ(raised->wall, std::chrono::nanoseconds(kWallLimit));
  // Measured after the cap was raised, so this reading serves as an upper bound for what the
  // process measured then.
  auto self = kestrin::base::read_file("/proc/self/status");
  ASSERT_TRUE(self.has_value());
  const auto own = detail::vm_size_bytes(kestrin::base::as_text(*self));
  ASSERT_TRUE(own.has_value());
  // This process only grows between the measure and now.
  EXPECT_GT(raised->memory, kMemoryCap);
  // The 64 MiB on top leave room for the case where the idle process is the larger of the two.
  EXPECT_LE(raised->memory - kMemoryCap, *own + (64u << 20));
  // Adding a baseline to the largest value must not wrap round to a small cap.
  EXPECT_EQ(with_baseline(capped_worker::Limits{UINT64_MAX, kWallLimit})->memory, UINT64_MAX);
}

// ---- service mode ----------------------------------------------------------------------

struct Script {
  // Read at each attempt to connect, so a test can change it between calls.
  bool reachable = true;
  bool fail_exchange = false;
  // Collects the operations of all channels made from this script, so the order across a reconnect
  // can be checked.
  std::vector<std::string> ops;
  int connects = 0;

  class Channel final : public ServiceChannel {
   public:
    // The channel keeps only a reference, so the script must outlive each client that holds one of
    // its channels.
    explicit Channel(Script& s) : s_(s) {}
    std::expected<kestrin::base::Bytes, kestrin::base::IoError> exchange(
        kestrin::base::ByteView bytes) override {
      auto request = Request::from_json(kestrin::base::as_text(bytes));
      if (!request) return std::unexpected(kestrin::base::IoError::from_errno(EINVAL));
      // Recorded before the staged failure, so a request that breaks the link still shows up in
      // the list.
      s_.ops.push_back(std::string(request->op()));
      if (s_.fail_exchange) return std::unexpected(kestrin::base::IoError::from_errno(EPIPE));
      Response r = Response::ok(Reply{Reply::Done{}});
      if (request->holds<Request::ServiceHello>()) {
        r = Response::ok(Reply{protocol::ServiceInfo{}});
      } else if (const auto* o = request->get_if<Request::Open>()) {
        r = Response::ok(Reply{Reply::Opened{fs::path(o->root).filename().string(), {}}});
      }
      std::string out;
      r.to_json(out);
      return kestrin::base::Bytes(out.begin(), out.end());
    }

   private:
    Script& s_;
  };

  // The returned function holds a pointer to this script, which must therefore stay in place for
  // as long as the client may connect.
  Connector connector() {
    return [this]() -> std::expected<std::unique_ptr<ServiceChannel>, kestrin::base::IoError> {
      // Counted before the check, so refused attempts are included.
      ++connects;
      if (!reachable) return std::unexpected(kestrin::base::IoError::from_errno(ECONNREFUSED));
      return std::make_unique<Channel>(*this);
    };
  }
};

TEST(ServiceMode, ABrokenLinkPausesAndTheNextLinkReplaysTheOpens) {
  Script script;
  Clock::time_point now{};
  // The client reads the time through this function, so the test moves the clock by changing "now"
  // and does not sleep. Both locals are declared before the client and are destroyed after it.
  VaultWorker w = VaultWorker::service(script.connector(), [&] { return now; });
  EXPECT_EQ(w.service_retry_after(), std::nullopt);
  ASSERT_TRUE(w.call(Request{Request::Open{"/s/v", "/", {}, false}}).has_value());
  // A fresh link opens with a hello, then carries the caller's request.
  EXPECT_EQ(script.ops, (std::vector<std::string>{"service_hello", "open"}));

  script.fail_exchange = true;
  EXPECT_EQ(w.call(Request{Request::Status{"v"}}).error(), paused_error());
  EXPECT_TRUE(w.needs_replay());
  EXPECT_EQ(w.service_retry_after(), Clock::duration(kServicePause));
  script.fail_exchange = false;
  script.ops.clear();
  // Inside the pause nothing is tried; the replay stays due.
  now += std::chrono::seconds(10);
  EXPECT_EQ(w.call(Request{Request::Status{"v"}}).error(), paused_error());
  EXPECT_TRUE(script.ops.empty());
  // Ten seconds of the pause are gone and 20 remain, so the whole pause is 30 seconds.
  EXPECT_EQ(w.service_retry_after(), Clock::duration(std::chrono::seconds(20)));

  now += std::chrono::seconds(20);
  // Zero means that the pause has run out but no new attempt has been made; none, as at the start
  // and the end of the test, means that no pause is set.
  EXPECT_EQ(w.service_retry_after(), Clock::duration::zero());
  ASSERT_TRUE(w.call(Request{Request::Status{"v"}}).has_value());
  // The new link sends its own hello, the remembered open and then the status.
  EXPECT_EQ(script.ops, (std::vector<std::string>{"service_hello", "open", "status"}));
  EXPECT_EQ(w.replays(), 1u);
  EXPECT_EQ(w.service_retry_after(), std::nullopt);
}

}  // namespace
}  // namespace kestrin_worker::client
