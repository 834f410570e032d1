// The vault host's flags, jobs and calls: pause and recompress, the key
// export, backups and their schedule, access alerts, the sync service and
// calls from this process. The setup is in host_fixture.h.

#include <gtest/gtest.h>

#include "cli/tests/host_fixture.h"
#include "engine/crypto/namekey.h"
#include "engine/vault/vault.h"

namespace kestrin_cli::watch {
namespace {

using namespace host_fixture;

TEST_F(HostRequests, FlagsAndTheRecompressJob) {
  // Resume does nothing unless paused, and a rescan follows a pause.
  EXPECT_EQ(word(ask(R"({"op":"resume"})")), "ok done");
  EXPECT_FALSE(rescan_);
  (void)ask(R"({"op":"pause"})");
  EXPECT_TRUE(paused_);
  (void)ask(R"({"op":"resume"})");
  EXPECT_FALSE(paused_);
  EXPECT_TRUE(rescan_);

  EXPECT_EQ(word(ask(R"({"op":"cancel_job"})")), "ok done");
  EXPECT_FALSE(recompress_.has_value());
  EXPECT_EQ(word(ask(R"({"op":"recompress","folder":"/docs"})")), "ok done");
  ASSERT_TRUE(recompress_.has_value());
  EXPECT_EQ(recompress_->info, protocol::JobInfo::recompress(std::string("/docs")));
  const Response again = ask(R"({"op":"recompress"})");
  EXPECT_EQ(word(again), "busy");
  EXPECT_EQ(message(again), "a job is already running");
  // Moving the vault waits for the job.
  const Response moving = ask(R"({"op":"protect_vault"})");
  EXPECT_EQ(word(moving), "busy");
  EXPECT_EQ(message(moving), "Wait for the current vault job to finish");

  (void)ask(R"({"op":"cancel_job"})");
  EXPECT_TRUE(recompress_->info.finished);
  EXPECT_EQ(recompress_->info.error, "cancelled");
  // A finished job stays until a new one replaces it.
  EXPECT_EQ(word(ask(R"({"op":"recompress"})")), "ok done");
  EXPECT_FALSE(recompress_->info.finished);
  EXPECT_FALSE(recompress_->info.folder.has_value());
}

TEST_F(HostRequests, TheKeyIsExportedSealedUnderThePassword) {
  const fs::path keys = tmp_ / "keys";
  fs::create_directories(keys);
  {
    kestrin::namekey::NoOsStore store;
    auto v = kestrin::vault::Vault::create(vault_dir(), "5f0c8a3e-1111-4222-8333-944455556666",
                                           "test", "1", kestrin::manifest::IndexLocation::Beside,
                                           "/", {store, keys});
    ASSERT_TRUE(v.has_value()) << v.error().message();
  }
  options_.key_backup = keys.string();

  const Response weak = ask(R"({"op":"export_key","password":"123456789"})");
  EXPECT_EQ(word(weak), "weak_password");
  EXPECT_EQ(message(weak), "the vault key could not be exported");

  const Response file = ask(R"({"op":"export_key","password":"1234567890"})");
  ASSERT_EQ(word(file), "ok key_file");
  const auto& hex = file.reply()->get<Reply::KeyFile>().hex;
  EXPECT_EQ(hex.size(), 2 * kestrin::namekey::kExportSize2);
  EXPECT_EQ(hex.view().substr(0, 12), kestrin::base::to_hex(kestrin::base::as_bytes("KSKEY2")));

  options_.key_backup = (tmp_ / "empty").string();
  fs::create_directories(tmp_ / "empty");
  EXPECT_EQ(word(ask(R"({"op":"export_key","password":"1234567890"})")), "key_missing");
  options_.vault_dir = (tmp_ / "no-vault").string();
  EXPECT_EQ(word(ask(R"({"op":"export_key","password":"1234567890"})")), "io");
  EXPECT_TRUE(sent().empty());
}

TEST_F(HostRequests, ABackupStartsOnlyForAKnownTargetAndOneAtATime) {
  const std::string id = "0123456789abcdef";
  // No targets: the worker of this build keeps none.
  const Response none = ask(R"({"op":"backup","target":")" + id + R"(","action":"run"})");
  EXPECT_EQ(word(none), "bad_request");
  EXPECT_EQ(message(none), "no such backup target");
  worker_->script["remotes"].push_back(Reply{Reply::Remotes{"not a list"}});
  EXPECT_EQ(message(ask(R"({"op":"backup","target":")" + id + R"(","action":"run"})")),
            "no such backup target");
  worker_->script["remotes"].push_back(Reply{Reply::Done{}});
  EXPECT_EQ(message(ask(R"({"op":"backup","target":")" + id + R"(","action":"run"})")),
            "unexpected answer");
  sent();

  // A slot without a job runner (this build's) refuses the start, and what
  // the worker prepared for it is removed.
  const std::string list = "[" + profile(id, false, "off") + "]";
  std::vector<std::string> snapshots;
  worker_->on_call = [&](const Request& r) {
    if (const auto* p = r.get_if<Request::BackupPrepare>()) {
      snapshots.push_back(p->snapshot_to);
      if (!p->snapshot_to.empty()) {
        std::ofstream(p->snapshot_to) << "index";
        std::ofstream(backup::keep_list_path(p->snapshot_to)) << "[]";
      }
    }
  };
  const auto start = [&](const std::string& action, CallResult prepared) {
    worker_->script["remotes"].push_back(Reply{Reply::Remotes{list}});
    worker_->script["backup_prepare"].push_back(std::move(prepared));
    return ask(R"({"op":"backup","target":")" + id + R"(","action":")" + action + R"("})");
  };
  Response refused = start("run", ready(vault_dir().string()));
  EXPECT_EQ(word(refused), "bad_request");
  EXPECT_EQ(message(refused), "unsupported");
  ASSERT_EQ(snapshots.size(), 1u);
  EXPECT_EQ(fs::path(snapshots[0]).parent_path(), backup::state_dir(vault_dir()));
  EXPECT_TRUE(fs::path(snapshots[0]).filename().string().starts_with("index-" + id + "-"));
  EXPECT_FALSE(fs::exists(snapshots[0]));
  EXPECT_FALSE(fs::exists(backup::keep_list_path(snapshots[0])));
  // A seed that is not 64 hexadecimal digits starts nothing.
  EXPECT_EQ(message(start("run", ready(vault_dir().string(), std::string(63, 'a')))),
            "the vault key is not available");

  HeldJob job;
  backups_ = backup::Backups(job.runner());
  // An action the slot does not know is refused after the worker prepared.
  EXPECT_EQ(message(start("nightly", ready(vault_dir().string()))), "bad_request");
  EXPECT_EQ(job.runs(), 0);
  // A verify needs no snapshot.
  fs::remove_all(backup::state_dir(vault_dir()));
  ASSERT_EQ(word(start("verify", ready(vault_dir().string()))), "ok done");
  EXPECT_EQ(snapshots.back(), "");
  EXPECT_FALSE(fs::exists(backup::state_dir(vault_dir())));
  sent();

  // While it runs: no second backup (the worker is not even asked), no move
  // of the vault, and status shows the job.
  const Response busy = ask(R"({"op":"backup","target":")" + id + R"(","action":"run"})");
  EXPECT_EQ(message(busy), "a backup is running: wait for it or stop it");
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(word(ask(R"({"op":"unprotect_vault"})")), "busy");
  const Response status = ask(R"({"op":"status"})");
  const auto& info = status.reply()->get<protocol::StatusInfo>();
  ASSERT_TRUE(info.backup.has_value());
  EXPECT_EQ(info.backup->target, id);
  EXPECT_EQ(info.backup->action, "verify");
  EXPECT_EQ(info.backup->phase, "scanning");

  EXPECT_EQ(word(ask(R"({"op":"backup_cancel"})")), "ok done");
  ASSERT_TRUE(HeldJob::ended(backups_));
  const auto last = backups_.info();
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->phase, "failed");
  EXPECT_EQ(last->error, "cancelled");
  EXPECT_TRUE(last->done_secs_ago.has_value());
  job.release();
}

TEST_F(HostRequests, TheScheduleStartsTheFirstDueTargetOnceAMinute) {
  HeldJob job;
  backups_ = backup::Backups(job.runner());
  StringWriter out;
  Clock::time_point last = now_;
  Host h = host();
  const auto check = [&] {
    h.scheduled(*client_, last, out);
    return sent();
  };
  // Less than a minute since the last look: nothing is asked.
  EXPECT_TRUE(check().empty());
  // A minute on, with no targets (this build's worker keeps none).
  h.now += 60s;
  EXPECT_EQ(check(), std::vector<std::string>{"remotes"});
  EXPECT_EQ(out.text(), "");
  EXPECT_EQ(last, h.now);

  // Two due targets behind one that is not enabled: only the first starts.
  const std::string list = "[" + profile("aaaaaaaaaaaaaaaa", false, "hourly") + "," +
                           profile("bbbbbbbbbbbbbbbb", true, "daily", "full") + "," +
                           profile("cccccccccccccccc", true, "hourly") + "]";
  worker_->script["remotes"] = {Reply{Reply::Remotes{list}}, Reply{Reply::Remotes{list}}};
  worker_->script["backup_prepare"].push_back(ready(vault_dir().string()));
  h.now += 60s;
  EXPECT_EQ(check(), (std::vector<std::string>{"remotes", "remotes", "backup_prepare"}));
  EXPECT_NE(out.text().find(" scheduled backup started (full)\n"), std::string::npos) << out.text();
  for (int i = 0; i < 200 && job.runs() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(job.action(), "full");
  const auto running = backups_.info();
  ASSERT_TRUE(running.has_value());
  EXPECT_EQ(running->target, "bbbbbbbbbbbbbbbb");

  // While it runs the worker is not asked at all.
  h.now += 60s;
  EXPECT_TRUE(check().empty());
  job.release();
  ASSERT_TRUE(HeldJob::ended(backups_));

  // A target that vanished between the two looks: the start is refused.
  worker_->script["remotes"] = {
      Reply{Reply::Remotes{"[" + profile("dddddddddddddddd", true, "weekly") + "]"}},
      Reply{Reply::Remotes{"[]"}}};
  h.now += 60s;
  (void)check();
  EXPECT_NE(out.text().find(" scheduled backup not started: bad_request\n"), std::string::npos)
      << out.text();
}

TEST_F(HostRequests, AccessAlertsCarryWhatTheLoopHolds) {
  const std::vector<std::string> folders = {"/a", "/b", "/c", "/d"};
  folders_ = {"/a", "/b", "/c"};
  sync_.shared = {"/b", "/d"};
  for (const auto& f : folders) probe_.set(f, "501");
  EXPECT_EQ(watched_folders(folders_, sync_), folders);
  ASSERT_EQ(word(ask(R"({"op":"access_check"})")), "ok access");
  for (const auto& f : folders) probe_.set(f, "0");
  held_ = {{"/a", "no_read"}, {"/b", "no_read"}, {"/c", "no_write"}};

  const Response checked = ask(R"({"op":"access_check"})");
  ASSERT_EQ(word(checked), "ok access");
  const auto& alerts = checked.reply()->get<Reply::Access>().alerts;
  ASSERT_EQ(alerts.size(), 4u);
  const std::tuple<std::string, bool, bool> expected[] = {
      {"/a", true, false},   // held unreadable and protected
      {"/b", true, true},    // also shared
      {"/c", false, false},  // held for another reason, not shared
      {"/d", false, false},  // shared but not held
  };
  for (std::size_t i = 0; i < alerts.size(); ++i) {
    const auto& [folder, saving, syncing] = expected[i];
    EXPECT_EQ(alerts[i].folder, folder);
    EXPECT_EQ(alerts[i].paused_saving, saving) << folder;
    EXPECT_EQ(alerts[i].paused_sync, syncing) << folder;
  }

  // Accepting needs the alert's own folder text.
  const Response wrong = ask(R"({"op":"access_accept","folder":"/a/"})");
  EXPECT_EQ(word(wrong), "bad_request");
  EXPECT_EQ(message(wrong), "no change to accept for this folder");
  for (const auto& f : folders) {
    EXPECT_EQ(word(ask(R"({"op":"access_accept","folder":")" + f + R"("})")), "ok done");
  }
  const Response after = ask(R"({"op":"access_check"})");
  EXPECT_TRUE(after.reply()->get<Reply::Access>().alerts.empty());
}

TEST_F(HostRequests, ASyncServiceThatCannotStartIsTriedAgainWithTheNextRequest) {
  for (int i = 1; i <= 2; ++i) {
    const Response answer = ask(R"({"op":"sync_status"})");
    EXPECT_EQ(word(answer), "io");
    EXPECT_EQ(message(answer), "device sync is not available in this build");
    EXPECT_EQ(sync_.starts, i);
  }
  sync_.startable = true;
  EXPECT_EQ(word(ask(R"({"op":"group_list"})")), "ok sync_info");
  EXPECT_EQ(word(ask(R"({"op":"sync_now"})")), "ok sync_info");
  EXPECT_EQ(sync_.starts, 3);
  EXPECT_EQ(sync_.handled, (std::vector<std::string>{"group_list", "sync_now"}));
}

// ---- calls from this process ------------------------------------------------------------------

TEST(HostCalls, AnswersAndFailuresInWords) {
  auto [tx, rx] = MsgChannel::make();
  HostCall call = make_host_call(tx, 200ms);

  // The loop answers in its own time.
  std::thread loop([&rx = rx] {
    const std::pair<std::string, bool> answers[] = {
        {R"({"status":"ok","result":{"kind":"done"}})", true},
        {R"({"status":"error","kind":"busy","message":"a job is already running"})", true},
        {"", false},  // too slow: the caller has given up before the loop takes it
    };
    for (const auto& [answer, in_time] : answers) {
      auto msg = rx.recv_for(5s);
      ASSERT_TRUE(msg.has_value());
      auto& request = std::get<ControlRequest>(msg->value);
      if (!in_time) {
        std::this_thread::sleep_for(400ms);
        EXPECT_FALSE(request.ticket->take());
        continue;
      }
      ASSERT_TRUE(request.ticket->take());
      const auto b = kestrin::base::as_bytes(answer);
      request.answer.send(kestrin::base::Bytes(b.begin(), b.end()));
    }
  });
  auto done = call(HostRequest{HostRequest::Pause{}});
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_EQ(done->kind(), "done");
  EXPECT_EQ(call(HostRequest{HostRequest::Recompress{}}).error(), "busy");
  EXPECT_EQ(call(HostRequest{HostRequest::Shutdown{}}).error(), "the vault is busy, try again");
  loop.join();

  rx.close();
  EXPECT_EQ(call(HostRequest{HostRequest::Status{}}).error(), "the vault host stopped");
}

}  // namespace
}  // namespace kestrin_cli::watch
