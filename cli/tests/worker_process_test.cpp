// The built kestrin-worker driven as the watcher drives it: through the
// worker client, the capped runner and real pipes.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "base/file.h"
#include "capped_worker/output.h"
#include "capped_worker/parent.h"
#include "cli/tests/cli_process.h"
#include "worker/client.h"
#include "worker/protocol/host_request.h"
#include "worker/protocol/response.h"

namespace kestrin_cli::testing {
namespace {

namespace protocol = kestrin_worker::protocol;
using kestrin_worker::client::CallResult;
using kestrin_worker::client::ClientError;
using kestrin_worker::client::VaultWorker;
using protocol::Reply;
using protocol::Request;

// Runs the worker program as a real child process and checks its replies, its exit codes and what
// it leaves on disk. Most tests go through a VaultWorker: the fixture builds requests, creates and
// protects a vault under a temporary folder, then ticks a fake clock until the captures are done
// and compares restored bytes with what was written. Two tests go lower, one through the capped
// runner with hand-made JSON and one over bare pipes with hand-made frames. Calls build on each
// other: a vault is created before it is protected, reconciled before it is ticked, and ticked
// before its history is read.
constexpr std::string_view kVaultId = "3b241101-e2bb-4255-8caf-4136c566a962";
constexpr std::int64_t kSecond = 1'000'000'000;

// "ok <reply kind>" or "error <error kind>", or the failure's text.
std::string kind_of(const CallResult& r) {
  // Success and failure share one string form, so a test can compare a whole outcome at once, and
  // a mismatch prints the reason instead of a bare false.
  if (r) return "ok " + std::string(r->kind());
  // Only an error the vault itself answered has an error kind, as in "error no_vault"; a dead or
  // capped worker falls through to the full failure text.
  if (r.error().kind == ClientError::Kind::Vault) return "error " + r.error().error_kind;
  return r.error().text();
}

// Repeatable filler text: the generator's sequence is fixed by the standard for a given seed, and
// no library distribution is used, so equal arguments give equal bytes. The loop may overshoot by
// part of a word, which the final resize cuts off to reach exactly the asked size.
std::string prose(std::size_t bytes, unsigned seed) {
  std::mt19937 rng(seed);
  std::string out;
  while (out.size() < bytes) {
    out += std::to_string(rng() % 100000);
    out += (rng() % 9 == 0) ? "\n" : " lorem ";
  }
  out.resize(bytes);
  return out;
}

// Reads the address space size of a process from Linux's /proc, or nothing when the process is
// gone or the line is missing. The value is given in kB, so a line "VmSize:  2048 kB" is parsed
// from its eighth character and becomes 2097152 bytes.
std::optional<std::uint64_t> vm_size(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmSize:")) return std::stoull(line.substr(7)) * 1024;
  }
  return std::nullopt;
}

class WorkerProcess : public ::testing::Test {
 protected:
  // The folders exist before any request names them; the vault folder is left for the create
  // request to make.
  WorkerProcess() {
    fs::create_directories(keys());
    fs::create_directories(docs());
  }
  fs::path vault() const { return tmp_ / "vault"; }
  fs::path keys() const { return tmp_ / "keys"; }
  fs::path docs() const { return tmp_ / "docs"; }

  // Each call gives a separate client with its own child, which is how tests get two workers on
  // one vault. The cap is a parameter so that the memory test can tighten it.
  static VaultWorker client(std::uint64_t memory = kestrin_worker::client::kMemoryCap) {
    auto w = VaultWorker::with_limits(KESTRIN_WORKER_PROGRAM,
                                      capped_worker::Limits{memory, std::chrono::seconds(120)});
    EXPECT_TRUE(w.has_value());
    return std::move(*w);
  }
  // Used for create and open alike, so a later worker finds the keys in the same folder the first
  // one was given. With the store kind None that folder is the only source named.
  protocol::Keys key_sources() const {
    return protocol::Keys{protocol::KeyStoreKind::None, keys().string()};
  }
  // The id can be replaced because a test that makes a second vault beside the first needs a
  // different one.
  Request create_request(const fs::path& root, std::string_view id = kVaultId) const {
    Request::Create c;
    c.root = root.string();
    c.volume_root = tmp_.path().string();
    c.vault_id = std::string(id);
    c.name = "worker test";
    c.created = "1765670400";
    c.index_location = "beside";
    c.keys = key_sources();
    return Request{c};
  }
  // Names the same vault folder, volume root and key sources as the default create request, so it
  // reopens what that one made, from any client.
  Request open_request() const {
    return Request{Request::Open{vault().string(), tmp_.path().string(), key_sources(), false}};
  }
  // Makes the vault, protects docs() and answers the vault's name.
  std::string create_and_protect(VaultWorker& w) {
    // A failed create ends here with an empty name, so the reply is not read when there is none;
    // callers that go on need a non-empty name.
    auto opened = w.call(create_request(vault()));
    EXPECT_EQ(kind_of(opened), "ok opened");
    if (!opened) return {};
    const std::string name = opened->get<Reply::Opened>().vault;
    EXPECT_EQ(kind_of(w.call(Request{Request::Protect{name, docs().string()}})), "ok protected");
    return name;
  }
  static void write(const fs::path& p, std::string_view content) {
    fs::create_directories(p.parent_path());
    // The stream is a temporary, so it is flushed and closed at the end of this statement, and the
    // worker sees the full content in the next call.
    std::ofstream(p, std::ios::binary) << content;
  }
  // Ticks once a (fake) second until nothing is pending; answers the files captured.
  std::uint64_t tick_until_idle(VaultWorker& w, const std::string& name) {
    // Sixty ticks bound the loop, so a vault that never settles cannot hang the test. Reaching
    // that bound raises no failure by itself; the callers notice through the captured count or the
    // restored bytes. The clock stays advanced afterwards, so later requests continue from the
    // last tick.
    std::uint64_t captured = 0;
    for (int i = 0; i < 60; ++i) {
      now_ += kSecond;
      auto r = w.call(Request{Request::Tick{name, now_, {}}});
      EXPECT_EQ(kind_of(r), "ok ticked");
      if (!r) break;
      const auto& t = r->get<protocol::TickInfo>();
      EXPECT_EQ(t.failed, 0u);
      captured += t.captured.size();
      if (t.pending == 0) break;
    }
    return captured;
  }
  Reply::History history(VaultWorker& w, const std::string& name, const fs::path& p) {
    auto r = w.call(Request{Request::History{name, p.string()}});
    EXPECT_EQ(kind_of(r), "ok history");
    // A failed call gives an empty history, which restored() turns into "<no revision>", so the
    // caller's comparison fails readably.
    return r ? r->get<Reply::History>() : Reply::History{};
  }
  // Restores the newest revision of `p` and answers its bytes.
  std::string restored(VaultWorker& w, const std::string& name, const fs::path& p) {
    const auto h = history(w, name, p);
    if (h.revisions.empty()) return "<no revision>";
    // The counter gives each restore its own target, out/1, then out/2 and so on, so an earlier
    // result is neither in the way nor read by mistake.
    const fs::path target = tmp_ / "out" / std::to_string(++restores_);
    fs::create_directories(target.parent_path());
    auto r = w.call(Request{Request::Restore{name, h.revisions.back().id, target.string(), false}});
    EXPECT_EQ(kind_of(r), "ok restored");
    return read_all(target);
  }

  TempDir tmp_;
  // Fake time in nanoseconds, sent inside the requests and moved only by the tests. The start is
  // 1.8e18, well below the 64-bit limit of about 9.2e18.
  std::int64_t now_ = 1'800'000'000 * kSecond;
  int restores_ = 0;
};

TEST_F(WorkerProcess, CreateProtectCaptureListHistoryRestore) {
  VaultWorker w = client();
  const std::string name = create_and_protect(w);
  ASSERT_FALSE(name.empty());
  EXPECT_EQ(name, kVaultId) << "a vault is named by its id";
  const std::vector<std::pair<fs::path, std::string>> files = {
      {docs() / "a.txt", "alpha"},
      {docs() / "sub" / "b.txt", "beta, in a folder"},
      {docs() / "large.txt", prose(400'000, 1)},
  };
  for (const auto& [p, content] : files) write(p, content);

  auto reconciled = w.call(Request{Request::Reconcile{name, docs().string(), now_}});
  ASSERT_EQ(kind_of(reconciled), "ok reconciled");
  // One entry for each file written, including the one in the subfolder; the ticks must then
  // capture exactly as many, so none is skipped or captured twice.
  EXPECT_EQ(reconciled->get<Reply::Reconciled>().queued, 3u);
  EXPECT_EQ(tick_until_idle(w, name), 3u);

  auto listed = w.call(Request{Request::List{name, docs().string(), std::nullopt, 0, 10}});
  ASSERT_EQ(kind_of(listed), "ok listed");
  const auto& list = listed->get<protocol::ListInfo>();
  EXPECT_EQ(list.total, 3u);
  ASSERT_EQ(list.files.size(), 3u);
  EXPECT_EQ(list.files[0].relative, "a.txt");
  EXPECT_EQ(list.files[0].size, 5);
  EXPECT_TRUE(list.files[0].healthy);
  // The filter is matched without regard to case against the path below the folder: "SUB/" finds
  // only sub/b.txt.
  auto filtered = w.call(Request{Request::List{name, std::nullopt, "SUB/", 0, 10}});
  ASSERT_EQ(kind_of(filtered), "ok listed");
  EXPECT_EQ(filtered->get<protocol::ListInfo>().total, 1u);
  // Skipping two of the three files leaves one on the page, though up to ten were allowed.
  auto paged = w.call(Request{Request::List{name, std::nullopt, std::nullopt, 2, 10}});
  ASSERT_EQ(kind_of(paged), "ok listed");
  EXPECT_EQ(paged->get<protocol::ListInfo>().files.size(), 1u);

  for (const auto& [p, content] : files) {
    // A single revision per file shows that the repeated ticks made no second copy of unchanged
    // content.
    EXPECT_EQ(history(w, name, p).revisions.size(), 1u) << p;
    EXPECT_EQ(restored(w, name, p), content) << p;
  }
  auto status = w.call(Request{Request::Status{name}});
  ASSERT_EQ(kind_of(status), "ok status");
  const auto& s = status->get<protocol::StatusInfo>();
  EXPECT_EQ(s.files, 3u);
  EXPECT_EQ(s.unhealthy, 0u);
  EXPECT_TRUE(s.encrypted);
  EXPECT_EQ(s.folders, std::vector<std::string>{docs().string()});
  ASSERT_TRUE(s.last_tick.has_value());
}

// The worker is killed while it captures; the client's replay opens the
// vault again and the next passes capture everything, nothing lost.
TEST_F(WorkerProcess, AKilledWorkerIsReplacedAndTheNextTicksLoseNothing) {
  VaultWorker w = client();
  const std::string name = create_and_protect(w);
  std::vector<std::pair<fs::path, std::string>> files;
  // Sixteen files of 2 MB make 32 MB of work, enough for the kill to land inside the tick. The
  // seeds run from 100 to 115, so the files differ from each other.
  for (unsigned i = 0; i < 16; ++i) {
    files.emplace_back(docs() / ("f" + std::to_string(i) + ".txt"), prose(2'000'000, 100 + i));
  }
  for (const auto& [p, content] : files) write(p, content);
  ASSERT_EQ(kind_of(w.call(Request{Request::Reconcile{name, docs().string(), now_}})),
            "ok reconciled");
  // Taken before the thread starts, because from then until the join the client belongs to that
  // thread. It is also the pid the replacement is compared with.
  const pid_t child = w.child_pid().value();

  // A placeholder the thread overwrites; its text matches none of the expected outcomes.
  CallResult during = std::unexpected(ClientError::protocol("not run"));
  // The first tick finds the files settled; the second captures them (some
  // 30 MB, a few hundred milliseconds) and is killed on the way.
  ASSERT_EQ(kind_of(w.call(Request{Request::Tick{name, now_ + 60 * kSecond, {}}})), "ok ticked");
  std::thread tick([&] { during = w.call(Request{Request::Tick{name, now_ + 61 * kSecond, {}}}); });
  std::this_thread::sleep_for(std::chrono::milliseconds(80));
  ::kill(child, SIGKILL);
  // The result and the client may be read only after this join, since the thread writes both
  // without a lock.
  tick.join();
  // Killed mid-tick the call fails; a tick that was faster fails on the next call.
  if (during) {
    // If the tick had already answered before the signal, the client learns of the death here, so
    // both branches end with a client that must replay.
    EXPECT_FALSE(w.call(Request{Request::Status{name}}).has_value());
  } else {
    EXPECT_EQ(during.error().text(), "vault worker failed: worker exited unexpectedly (None)");
  }
  EXPECT_TRUE(w.needs_replay());

  // The watcher reconciles every folder after a restart.
  auto again = w.call(Request{Request::Reconcile{name, docs().string(), now_ + 62 * kSecond}});
  ASSERT_EQ(kind_of(again), "ok reconciled");
  // Exactly one replay, done as part of the reconcile call itself: the test sends no open request
  // of its own.
  EXPECT_EQ(w.replays(), 1u);
  EXPECT_NE(w.child_pid(), child);
  // Catches the fixture's clock up with the explicit times of the calls above, so the next tick
  // carries 63 seconds and time does not run backwards.
  now_ += 62 * kSecond;
  // The captured count is not checked, because the killed tick may have finished some of the
  // files; the restored bytes below decide.
  tick_until_idle(w, name);
  for (const auto& [p, content] : files) EXPECT_EQ(restored(w, name, p), content) << p;
  auto status = w.call(Request{Request::Status{name}});
  ASSERT_EQ(kind_of(status), "ok status");
  EXPECT_EQ(status->get<protocol::StatusInfo>().unhealthy, 0u);
}

TEST_F(WorkerProcess, ASecondWorkerOnTheSameVaultGetsVaultBusy) {
  VaultWorker first = client();
  create_and_protect(first);
  VaultWorker second = client();
  // The refusal arrives as a vault error, not a worker failure, and the second worker stays
  // usable: the same client opens the vault further down.
  auto busy = second.call(open_request());
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error(),
            ClientError::vault("vault_busy", "the vault is in use by another process"));
  // Once the first lets it go, the second may have it.
  ASSERT_EQ(kind_of(first.call(Request{Request::Close{std::string(kVaultId)}})), "ok done");
  EXPECT_EQ(kind_of(second.call(open_request())), "ok opened");
}

TEST_F(WorkerProcess, ARequestOverTheMemoryCapEndsTheChildAndTheClientRecovers) {
  // The cap: what an idle worker takes, plus 64 MiB.
  std::uint64_t idle = 0;
  {
    VaultWorker probe = client();
    // The ping makes sure a child is running and has answered before its size is read.
    ASSERT_EQ(kind_of(probe.call(Request{Request::Ping{}})), "ok pong");
    idle = vm_size(probe.child_pid().value()).value_or(0);
    ASSERT_GT(idle, 0u);
  }
  // 64u << 20 is 67108864 bytes of headroom above the idle size, measured on the spot because the
  // idle size depends on the build and the system.
  VaultWorker w = client(idle + (64u << 20));
  ASSERT_EQ(kind_of(w.call(Request{Request::Ping{}})), "ok pong");
  const auto first = w.child_pid();

  // A request far larger than the cap: the child cannot even hold it.
  Request::Hint hint;
  hint.vault = "v";
  // 160 MiB, two and a half times the headroom, so it cannot fit whatever else the child does.
  hint.path = std::string(160u << 20, 'x');
  auto over = w.call(Request{hint});
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().kind, ClientError::Kind::Worker);
  EXPECT_EQ(over.error().text(), "vault worker failed: worker memory limit exceeded");
  // The client has already dropped the dead child, so the ping that follows starts a fresh one
  // without a separate restart call.
  EXPECT_FALSE(w.child_pid().has_value());

  EXPECT_EQ(kind_of(w.call(Request{Request::Ping{}})), "ok pong");
  EXPECT_NE(w.child_pid(), first);
}

TEST_F(WorkerProcess, BytesThatAreNoRequestAreAnsweredAndTheWorkerServesOn) {
  // The runner is used directly because VaultWorker takes only well-formed Request values. The cap
  // of 1 << 40 bytes, 1 TiB, keeps memory out of this test.
  auto runner = capped_worker::parent::Worker::with_args(
      KESTRIN_WORKER_PROGRAM, {}, capped_worker::Limits{1ull << 40, std::chrono::seconds(60)});
  ASSERT_TRUE(runner.has_value());
  // Covers empty input, text that is not JSON, a wrongly cased op, a cut-off array, a known op
  // without its fields, and nesting a thousand levels deep.
  const std::vector<std::string> garbage = {"",     "not json",           "{\"op\":\"Open\"}",
                                            "[1,2", "{\"op\":\"close\"}", std::string(1000, '[')};
  for (const std::string& g : garbage) {
    auto answer = runner->run(kestrin::base::as_bytes(g));
    // Transport must succeed even for garbage: the complaint travels inside a normal response,
    // which is what keeps the child alive.
    ASSERT_TRUE(answer.has_value()) << g;
    auto response = protocol::Response::from_json(kestrin::base::as_text(*answer));
    ASSERT_TRUE(response.has_value()) << g;
    const auto* e = std::get_if<protocol::Response::Error>(&response->value);
    ASSERT_NE(e, nullptr) << g;
    EXPECT_EQ(e->kind, "bad_request") << g;
    EXPECT_FALSE(e->message.empty()) << g;
  }
  const auto pid = runner->child_pid();
  auto pong = runner->run(kestrin::base::as_bytes(std::string_view(R"({"op":"ping"})")));
  ASSERT_TRUE(pong.has_value());
  // Compares the exact bytes of the reply, so field order and the version string are part of the
  // check.
  EXPECT_EQ(kestrin::base::as_text(*pong),
            R"({"status":"ok","result":{"kind":"pong","version":"0.11.4"}})");
  EXPECT_EQ(runner->child_pid(), pid);
}

// A raw child on pipes: a frame the worker cannot take, or input that
// closes, ends it with its vaults closed and their locks released.
TEST_F(WorkerProcess, ABadFrameOrAClosedPipeEndsTheWorkerAndReleasesTheVault) {
  struct Case {
    const char* what;
    std::string tail;  // written after one successful create
    int code;
  };
  std::string oversize = "CWREQ001";
  // Eight length bytes, least significant first: a 1 at index 5 means 2^40 bytes, 1 TiB, announced
  // with no body behind it.
  for (int i = 0; i < 8; ++i) oversize.push_back(i == 5 ? '\x01' : '\0');
  const Case cases[] = {
      {"input closed", "", 0},
      {"request over the frame limit", oversize, 3},
      {"no request magic", "GARBAGE!" + std::string(8, '\0'), 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The create below needs an empty place, so the vault and keys of the previous case go first.
    fs::remove_all(vault());
    fs::remove_all(keys());
    fs::create_directories(keys());
    int in[2], out[2];
    ASSERT_EQ(::pipe(in), 0);
    ASSERT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // The child must not keep the write end of its own input, or closing the parent's end would
    // never reach it as end of input.
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string program = KESTRIN_WORKER_PROGRAM;
    std::string flag = "--capped-worker";
    char* argv[] = {program.data(), flag.data(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);

    const kestrin::base::SecretString body = create_request(vault()).to_json();
    // A frame is the eight-byte magic, the body length as eight little-endian bytes, then the JSON
    // body.
    std::string frame = "CWREQ001";
    std::uint8_t len[8];
    kestrin::base::store_le64(len, body.size());
    frame.append(reinterpret_cast<const char*>(len), 8);
    frame.append(body.view());
    ASSERT_TRUE(kestrin::base::write_all(in[1], kestrin::base::as_bytes(frame)).has_value());
    // Waiting for the answer proves the vault is open, and so its lock is held, before the tail is
    // sent.
    auto answer = capped_worker::output::receive(out[0]);
    ASSERT_TRUE(answer.has_value());
    ASSERT_TRUE(std::holds_alternative<capped_worker::output::Output>(*answer));
    auto bytes = std::move(std::get<capped_worker::output::Output>(*answer)).into_bytes();
    ASSERT_TRUE(bytes.has_value());
    EXPECT_NE(kestrin::base::as_text(*bytes).find("\"kind\":\"opened\""), std::string::npos);

    // With a tail the pipe stays open until the child has exited, so the exit is caused by the bad
    // frame and not by end of input.
    if (!c.tail.empty())
      ASSERT_TRUE(kestrin::base::write_all(in[1], kestrin::base::as_bytes(c.tail)).has_value());
    else
      ::close(in[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A normal exit is required, as a child ended by a signal has no exit code to compare.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.code);
    if (!c.tail.empty()) ::close(in[1]);
    ::close(out[0]);

    // The child has been reaped by now, so a busy vault here would mean its lock outlived it.
    VaultWorker next = client();
    EXPECT_EQ(kind_of(next.call(open_request())), "ok opened") << "the lock was released";
  }
}

// Every kind of request, answered by its reply kind (or the error kind that
// stands for it in this build).
TEST_F(WorkerProcess, EveryKindIsAnsweredWithItsReplyKind) {
  VaultWorker w = client();
  const std::string name = create_and_protect(w);
  write(docs() / "a.txt", "alpha");
  ASSERT_EQ(kind_of(w.call(Request{Request::Reconcile{name, docs().string(), now_}})),
            "ok reconciled");
  tick_until_idle(w, name);
  const auto h = history(w, name, docs() / "a.txt");
  ASSERT_EQ(h.revisions.size(), 1u);
  const fs::path other = tmp_ / "other";

  Request::ExportKey export_key;
  export_key.vault = name;
  export_key.password = kestrin::base::SecretString("a long enough password");
  Request::BackupRun backup_run;
  backup_run.vault = name;
  backup_run.action = "run";
  backup_run.secret = kestrin::base::SecretString("{}");
  const protocol::SettingsInfo settings{20, 30, 5, 9, {"*.tmp"}, "smart"};
  const std::string d = docs().string();

  struct Row {
    Request request;
    std::string expected;
  };
  // The rows run in order against one worker and lean on each other: the vault is opened before
  // use, the restore takes a revision captured above, and closing comes last because the other
  // rows need the vault. Unprotect and forget name a folder that was never protected, so docs()
  // stays covered.
  const std::vector<Row> rows = {
      {Request{Request::Ping{}}, "ok pong"},
      {create_request(other, "3b241101-e2bb-4255-8caf-4136c566a963"), "ok opened"},
      {open_request(), "ok opened"},
      {Request{Request::Protect{name, d}}, "ok protected"},
      {Request{Request::Unprotect{name, (tmp_ / "never").string()}}, "ok unprotected"},
      {Request{Request::ForgetFolder{name, (tmp_ / "never").string()}}, "ok forgotten"},
      {Request{Request::List{name, std::nullopt, std::nullopt, 0, 5}}, "ok listed"},
      {Request{Request::GetSettings{name}}, "ok settings"},
      {Request{Request::SetSettings{name, settings}}, "ok settings"},
      {Request{Request::Recompress{name, d, 0, 33554432}}, "ok recompressed"},
      {Request{Request::Measure{name}}, "ok measured"},
      {Request{Request::Folders{name}}, "ok folders"},
      {Request{Request::Subfolders{name, d}}, "ok folders"},
      {Request{Request::Insights{name, -300}}, "ok insights"},
      {Request{Request::Level{name, d, true, 0, 10}}, "ok level"},
      {Request{Request::SetLabel{name, d, "Documents"}}, "ok done"},
      {Request{Request::Remotes{name}}, "ok remotes"},
      {Request{Request::BackupPrepare{name, "0123456789abcdef", "", {}}}, "error unsupported"},
      {Request{backup_run}, "error unsupported"},
      {Request{Request::BackupCancel{name}}, "error unsupported"},
      {Request{export_key}, "ok key_file"},
      {Request{Request::SetRemotes{name, "[]"}}, "error unsupported"},
      {Request{Request::Gone{name, (docs() / "missing.txt").string(), now_}}, "ok gone"},
      {Request{Request::Hint{name, (docs() / "a.txt").string(), now_}}, "ok hinted"},
      {Request{Request::Tick{name, now_ + kSecond, {"/held"}}}, "ok ticked"},
      {Request{Request::Reconcile{name, d, now_}}, "ok reconciled"},
      {Request{Request::SetFrozen{name, true}}, "ok done"},
      {Request{Request::Status{name}}, "ok status"},
      {Request{Request::History{name, (docs() / "a.txt").string()}}, "ok history"},
      {Request{Request::Restore{name, h.revisions[0].id, (tmp_ / "restored").string(), false}},
       "ok restored"},
      {Request{Request::ServiceHello{"0.11.4"}}, "error no_service"},
      {Request{Request::Migrate{vault().string()}}, "error no_service"},
      {Request{Request::ListPending{name}}, "error no_service"},
      {Request{Request::CancelPending{name, "1"}}, "error no_service"},
      {Request{Request::PurgePending{name, "1"}}, "error no_service"},
      {Request{Request::StoreList{""}}, "error no_service"},
      {Request{Request::MoveBack{vault().string()}}, "error no_service"},
      {Request{Request::Status{"no such vault"}}, "error no_vault"},
      {Request{Request::Close{name}}, "ok done"},
  };
  // A set, since Status appears twice, once for a real vault and once for an unknown name.
  std::set<std::string> ops;
  for (const Row& row : rows) {
    EXPECT_EQ(kind_of(w.call(row.request)), row.expected) << row.request.op();
    ops.insert(std::string(row.request.op()));
  }
  // A request kind added to the protocol without a row here makes the two counts differ.
  EXPECT_EQ(ops.size(), protocol::Request::json_tag_names.size()) << "every kind has a row";
  EXPECT_EQ(read_all(tmp_ / "restored"), "alpha");
  // The label and settings stuck, and the remote kinds carry their message.
  auto reopened = w.call(open_request());
  ASSERT_EQ(kind_of(reopened), "ok opened");
  auto got = w.call(Request{Request::GetSettings{name}});
  ASSERT_EQ(kind_of(got), "ok settings");
  // The vault was closed by the last row and opened again, so equality shows the settings were
  // stored and not just held in memory.
  EXPECT_EQ(got->get<protocol::SettingsInfo>(), settings);
  auto remote = w.call(Request{Request::SetRemotes{name, "[]"}});
  EXPECT_EQ(remote.error().message,
            "backups to remote targets are not available in this build yet");
}

}  // namespace
}  // namespace kestrin_cli::testing
