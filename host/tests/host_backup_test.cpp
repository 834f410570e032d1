// The vault host's backup jobs: a start asked for by a request, one at a
// time, and the schedule that starts the first due target. The setup is in
// host_fixture.h.

#include <gtest/gtest.h>

#include "base/writer.h"
#include "host/tests/host_fixture.h"

namespace kestrin_host {
namespace {

using namespace host_fixture;
using kestrin::base::StringWriter;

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

  // An action no job carries out is refused before the worker is asked,
  // naming the actions there are.
  const Response unknown = ask(R"({"op":"backup","target":")" + id + R"(","action":"nightly"})");
  EXPECT_EQ(word(unknown), "bad_request");
  EXPECT_EQ(message(unknown), "unknown backup action: the actions are run, full and verify");
  EXPECT_TRUE(sent().empty());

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
  // A seed that is not 64 hexadecimal digits starts nothing. The snapshot
  // asked for lies in the backup state folder and names the target.
  EXPECT_EQ(message(start("run", ready(vault_dir().string(), std::string(63, 'a')))),
            "the vault key is not available");
  ASSERT_EQ(snapshots.size(), 1u);
  EXPECT_EQ(fs::path(snapshots[0]).parent_path(), backup::state_dir(vault_dir()));
  EXPECT_TRUE(fs::path(snapshots[0]).filename().string().starts_with("index-" + id + "-"));

  HeldJob job;
  backups_ = backup::Backups(job.runner());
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

TEST_F(HostRequests, InServiceModeTheServiceGetsTheWholeJobWithItsSecrets) {
  service_mode_ = true;
  const std::string id = "0123456789abcdef";
  // A share keeps no secrets: the map holds the job-only marker alone.
  const std::string list =
      R"([{"id":")" + id + R"(","name":"nas","kind":"share","fields":{"path":"/srv/b"}}])";
  std::optional<Request::BackupRun> run;
  worker_->on_call = [&](const Request& r) {
    if (const auto* b = r.get_if<Request::BackupRun>()) run = *b;
  };
  worker_->script["remotes"].push_back(Reply{Reply::Remotes{list}});
  worker_->script["backup_run"].push_back(Reply{Reply::Done{}});
  EXPECT_EQ(word(ask(R"({"op":"backup","target":")" + id + R"(","action":"full"})")), "ok done");
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->action, "full");
  EXPECT_EQ(run->secret.view(), R"({"__job_only":""})");
  auto profile = kestrin_remote::profile::read_profile(run->profile);
  ASSERT_TRUE(profile.has_value());
  EXPECT_EQ(profile->id, id);
  EXPECT_EQ(profile->value("path"), std::optional<std::string>("/srv/b"));
  EXPECT_FALSE(backups_.busy());  // the host's own slot runs nothing

  // The service's refusal comes back as it is.
  worker_->script["remotes"].push_back(Reply{Reply::Remotes{list}});
  worker_->script["backup_run"].push_back(
      std::unexpected(ClientError::vault("bad_request", "a backup is running")));
  const Response refused = ask(R"({"op":"backup","target":")" + id + R"(","action":"run"})");
  EXPECT_EQ(word(refused), "bad_request");
  EXPECT_EQ(message(refused), "a backup is running");
}

TEST_F(HostRequests, TheScheduleStartsTheFirstDueTargetOnceAMinute) {
  HeldJob job;
  backups_ = backup::Backups(job.runner());
  StringWriter out;
  Clock::time_point last = now_;
  RequestContext h = host();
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

}  // namespace
}  // namespace kestrin_host
