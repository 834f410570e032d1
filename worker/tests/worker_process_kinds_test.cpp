// The built kestrin-worker driven as the watcher drives it: every request
// kind is answered with its reply kind. The setup is in
// worker_process_fixture.h.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "worker/tests/worker_process_fixture.h"

namespace kestrin_worker::testing {
namespace {

// Every kind of request, answered by its reply kind (or the error kind that
// stands for it in this build).
TEST_F(WorkerProcess, EveryKindIsAnsweredWithItsReplyKind) {
  VaultWorker w = client();
  const std::string name = create_and_protect(w);
  write(docs() / "a.txt", "alpha");
  // The file is written before this request, and the ticks then capture it. The Restore row needs
  // that one revision, so the test stops here if it is not there.
  ASSERT_EQ(kind_of(w.call(Request{Request::Reconcile{name, docs().string(), now_}})),
            "ok reconciled");
  tick_until_idle(w, name);
  const auto h = history(w, name, docs() / "a.txt");
  ASSERT_EQ(h.revisions.size(), 1u);
  // A second root, used with an id that differs from kVaultId in its last digit, so the Create row
  // does not meet the vault that is already open.
  const fs::path other = tmp_ / "other";

  Request::ExportKey export_key;
  export_key.vault = name;
  export_key.password = kestrin::base::SecretString("a long enough password");
  // No target profile is set, which is what gets this request refused. It is sent twice: as a row
  // for its error kind, and after the rows for its message.
  Request::BackupRun backup_run;
  backup_run.vault = name;
  backup_run.action = "run";
  backup_run.secret = kestrin::base::SecretString("{}");
  // Kept in a variable because the same values are compared again once the vault has been closed
  // and reopened.
  const protocol::SettingsInfo settings{20, 30, 5, 9, {"*.tmp"}, "smart"};
  const std::string d = docs().string();

  struct Row {
    Request request;
    std::string expected;
  };
  // All requests are built before the first is sent, then go to one worker in this order. The
  // order matters: SetSettings comes before the reopening that checks it, and Close is last
  // because the rows before it use the open vault. now_ is the time of the last tick, so the Tick
  // row is one second later. Protect and Open repeat what the setup did and must still get their
  // usual reply.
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
      {Request{Request::BackupPrepare{name, "0123456789abcdef", "", {}}}, "ok backup_ready"},
      // A run without a target profile is refused; a cancel with no job
      // changes nothing.
      {Request{backup_run}, "error bad_request"},
      {Request{Request::BackupCancel{name}}, "ok done"},
      {Request{export_key}, "ok key_file"},
      {Request{Request::SetRemotes{name, "[]"}}, "ok remotes"},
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
  // A set, because some kinds have two rows; Status, for one, is sent with a known and an unknown
  // vault and counts once.
  std::set<std::string> ops;
  for (const Row& row : rows) {
    // EXPECT lets the remaining rows run after a mismatch, and the op in the message tells which
    // row it was.
    EXPECT_EQ(kind_of(w.call(row.request)), row.expected) << row.request.op();
    ops.insert(std::string(row.request.op()));
  }
  // A kind added to Request without a row here makes the two sizes differ and fails the test.
  EXPECT_EQ(ops.size(), protocol::Request::json_tag_names.size()) << "every kind has a row";
  // The Restore row wrote this file, so its bytes show that the captured content came back and not
  // just the right reply kind.
  EXPECT_EQ(read_all(tmp_ / "restored"), "alpha");
  // The label and settings stuck, and a run without a target says so.
  auto reopened = w.call(open_request());
  // The Close row ended the earlier session, so the settings read next have outlived a close and
  // an open.
  ASSERT_EQ(kind_of(reopened), "ok opened");
  auto got = w.call(Request{Request::GetSettings{name}});
  ASSERT_EQ(kind_of(got), "ok settings");
  EXPECT_EQ(got->get<protocol::SettingsInfo>(), settings);
  auto remote = w.call(Request{backup_run});
  // Several refusals share the kind bad_request; the message tells that the missing target was the
  // cause.
  EXPECT_EQ(remote.error().message, "invalid backup target");
  // A snapshot is written only into the vault's own backup folder.
  for (const fs::path& outside : {tmp_ / "index-x-1.sqlite", vault() / "backup/../index-x.sqlite",
                                  vault() / "backup/notes.txt"}) {
    // The three paths fail for different reasons. The first lies beside the vault, the second
    // begins in the backup folder but resolves to index-x.sqlite in the vault's root, and the
    // third is inside the folder, which shows that the place alone is not enough.
    auto refused = w.call(Request{Request::BackupPrepare{name, "0123456789abcdef",
                                                         outside.string(), {}}});
    EXPECT_EQ(kind_of(refused), "error bad_request") << outside;
    // The refusal has to come before anything is written, so no file may be left behind.
    EXPECT_FALSE(fs::exists(outside)) << outside;
  }
  // The target list is kept, and a list that does not read is refused.
  const std::string list =
      R"([{"id":"0123456789abcdef","name":"share","kind":"share","fields":{"path":"/x"}}])";
  ASSERT_EQ(kind_of(w.call(Request{Request::SetRemotes{name, list}})), "ok remotes");
  auto listed = w.call(Request{Request::Remotes{name}});
  ASSERT_EQ(kind_of(listed), "ok remotes");
  // Only the id is searched for, so the test does not depend on how the worker writes the list
  // back.
  EXPECT_NE(listed->get<Reply::Remotes>().list.find("0123456789abcdef"), std::string::npos);
  // This is valid JSON, but the entry lacks the name, kind and fields that the accepted list has.
  EXPECT_EQ(kind_of(w.call(Request{Request::SetRemotes{name, "[{\"id\":\"x\"}]"}})),
            "error bad_request");
}

}  // namespace
}  // namespace kestrin_worker::testing
