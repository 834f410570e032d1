// The built kestrin-worker driven as the watcher drives it: bytes that are
// no request, bad frames and closed pipes, and every request kind. The setup
// is in worker_process_fixture.h.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "capped_worker/output.h"
#include "capped_worker/parent.h"
#include "cli/tests/worker_process_fixture.h"

namespace kestrin_cli::testing {
namespace {

// Each string goes out as the payload of a well-formed frame, so the worker can read it whole and
// reject it by its content. That is answered with an error and the process carries on, unlike the
// broken framing in the next test, which ends it.
TEST_F(WorkerProcess, BytesThatAreNoRequestAreAnsweredAndTheWorkerServesOn) {
  // The 1ull matters: shifting a plain 32-bit int by 40 would be undefined.
  auto runner = capped_worker::parent::Worker::with_args(
      KESTRIN_WORKER_PROGRAM, {}, capped_worker::Limits{1ull << 40, std::chrono::seconds(60)});
  ASSERT_TRUE(runner.has_value());
  // These fail at different depths: an empty payload, text that is not JSON, an op in the wrong
  // case, a cut-off array, a known op without its vault, and 1000 nested arrays that are never
  // closed.
  const std::vector<std::string> garbage = {"",     "not json",           "{\"op\":\"Open\"}",
                                            "[1,2", "{\"op\":\"close\"}", std::string(1000, '[')};
  for (const std::string& g : garbage) {
    auto answer = runner->run(kestrin::base::as_bytes(g));
    // The call itself succeeds even for garbage; the refusal is inside the response it carries.
    ASSERT_TRUE(answer.has_value()) << g;
    auto response = protocol::Response::from_json(kestrin::base::as_text(*answer));
    ASSERT_TRUE(response.has_value()) << g;
    const auto* e = std::get_if<protocol::Response::Error>(&response->value);
    ASSERT_NE(e, nullptr) << g;
    EXPECT_EQ(e->kind, "bad_request") << g;
    EXPECT_FALSE(e->message.empty()) << g;
  }
  // Read after the last bad request and compared again after the ping, so a child replaced in
  // between would show up as a different pid.
  const auto pid = runner->child_pid();
  auto pong = runner->run(kestrin::base::as_bytes(std::string_view(R"({"op":"ping"})")));
  ASSERT_TRUE(pong.has_value());
  // Compared as whole text, so field order and the version string count too; a version change has
  // to be made here as well.
  EXPECT_EQ(kestrin::base::as_text(*pong),
            R"({"status":"ok","result":{"kind":"pong","version":"0.11.4"}})");
  EXPECT_EQ(runner->child_pid(), pid);
}

// A raw child on pipes: a frame the worker cannot take, or input that
// closes, ends it with its vaults closed and their locks released.
TEST_F(WorkerProcess, ABadFrameOrAClosedPipeEndsTheWorkerAndReleasesTheVault) {
  // An empty tail selects the case that closes the input; any other tail is sent while the input
  // stays open.
  struct Case {
    const char* what;
    std::string tail;  // written after one successful create
    int code;
  };
  // The magic is followed by an eight-byte little-endian length. Setting byte 5 to 1 gives 2^40,
  // or 1,099,511,627,776 bytes. No body follows, so the worker has to refuse on the header alone.
  std::string oversize = "CWREQ001";
  for (int i = 0; i < 8; ++i) oversize.push_back(i == 5 ? '\x01' : '\0');
  const Case cases[] = {
      {"input closed", "", 0},
      {"request over the frame limit", oversize, 3},
      {"no request magic", "GARBAGE!" + std::string(8, '\0'), 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case creates the vault anew at the same path, so what the previous case left there has
    // to go first.
    fs::remove_all(vault());
    fs::remove_all(keys());
    fs::create_directories(keys());
    // The test writes requests to in[1] and reads answers from out[0]; the child gets the other
    // two ends as stdin and stdout.
    int in[2], out[2];
    ASSERT_EQ(::pipe(in), 0);
    ASSERT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // The child must not keep its own copy of the write end: its stdin would then never reach end
    // of file, and the closed-input case would hang in waitpid.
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
    std::string frame = "CWREQ001";
    // The length is eight raw bytes, low byte first: a body of 300 bytes starts 2C 01 and then has
    // six zeros. The append below passes the count 8 because those zeros would end a C string.
    std::uint8_t len[8];
    kestrin::base::store_le64(len, body.size());
    frame.append(reinterpret_cast<const char*>(len), 8);
    frame.append(body.view());
    ASSERT_TRUE(kestrin::base::write_all(in[1], kestrin::base::as_bytes(frame)).has_value());
    // Waiting for this answer proves that the vault is open before the input is broken, so there
    // really is a lock to release.
    auto answer = capped_worker::output::receive(out[0]);
    ASSERT_TRUE(answer.has_value());
    ASSERT_TRUE(std::holds_alternative<capped_worker::output::Output>(*answer));
    auto bytes = std::move(std::get<capped_worker::output::Output>(*answer)).into_bytes();
    ASSERT_TRUE(bytes.has_value());
    EXPECT_NE(kestrin::base::as_text(*bytes).find("\"kind\":\"opened\""), std::string::npos);

    // For a bad frame, in[1] stays open until the child has been reaped. The exit code then comes
    // from the frame and not from an end of input.
    if (!c.tail.empty())
      ASSERT_TRUE(kestrin::base::write_all(in[1], kestrin::base::as_bytes(c.tail)).has_value());
    else
      ::close(in[1]);
    int status = 0;
    // The child must be gone before the vault is opened again below. WEXITSTATUS means something
    // only after a normal exit, hence the WIFEXITED check first.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.code);
    if (!c.tail.empty()) ::close(in[1]);
    ::close(out[0]);

    // A fresh worker opens the same vault with a single call and no retry, so a lock still held
    // would fail the case.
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
  // The capture has to finish here, because the Restore row needs the id of the file's one
  // revision.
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
  // Kept in a variable because it is sent in a row and compared again after the vault is reopened.
  const protocol::SettingsInfo settings{20, 30, 5, 9, {"*.tmp"}, "smart"};
  const std::string d = docs().string();

  struct Row {
    Request request;
    std::string expected;
  };
  // The rows run in order on one worker and share its state. SetFrozen follows the rows that
  // capture, and Close is last because the rows before it need the vault open. Opening an open
  // vault, and unprotecting or forgetting a folder that was never protected, are expected to
  // succeed.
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
  // Collects distinct op names, so the two Status rows count once. A request kind added to the
  // protocol without a row here makes the size check fail.
  std::set<std::string> ops;
  for (const Row& row : rows) {
    EXPECT_EQ(kind_of(w.call(row.request)), row.expected) << row.request.op();
    ops.insert(std::string(row.request.op()));
  }
  EXPECT_EQ(ops.size(), protocol::Request::json_tag_names.size()) << "every kind has a row";
  // Written by the Restore row, so this checks the content behind its "ok restored".
  EXPECT_EQ(read_all(tmp_ / "restored"), "alpha");
  // The label and settings stuck, and the remote kinds carry their message.
  auto reopened = w.call(open_request());
  ASSERT_EQ(kind_of(reopened), "ok opened");
  // The Close row ended the earlier session, so these settings come from a vault opened again
  // under the same name.
  auto got = w.call(Request{Request::GetSettings{name}});
  ASSERT_EQ(kind_of(got), "ok settings");
  EXPECT_EQ(std::get<protocol::SettingsInfo>(got->value), settings);
  // VaultWorker returns a refusal as the error side of its result, while the raw runner in the
  // first test finds it inside a successful answer.
  auto remote = w.call(Request{Request::SetRemotes{name, "[]"}});
  EXPECT_EQ(remote.error().message,
            "backups to remote targets are not available in this build yet");
}

}  // namespace
}  // namespace kestrin_cli::testing
