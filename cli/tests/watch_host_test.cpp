// The vault host's answers to host requests, over the loop's state as the
// test sets it up: a scripted worker, a change source that notes what is
// watched, an access watch over scripted folders, and a backup slot whose
// jobs the test lets run.

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>
#include <utility>

#include "base/bytes.h"
#include "cli/tests/cli_process.h"
#include "cli/tests/scoped_env.h"
#include "cli/tests/scripted_probe.h"
#include "cli/tests/watch_fakes.h"
#include "cli/watch.h"
#include "engine/crypto/namekey.h"
#include "engine/vault/vault.h"
#include "worker/protocol/host_request.h"

namespace kestrin_cli::watch {
namespace {

using namespace std::chrono_literals;
using namespace fakes;
using kestrin_ipc::folder_access::Access;
using protocol::HostRequest;
using protocol::Response;
using testing::ScriptedProbe;
using testing::TempDir;
namespace backup = kestrin_worker::backup;

// A sync service that starts when the test lets it.
class FakeSync final : public SyncHooks {
 public:
  bool startable = false;
  int starts = 0;
  std::vector<std::string> shared;
  std::vector<std::string> handled;

  bool running() const override { return running_; }
  std::expected<void, std::string> start(const fs::path&, bool) override {
    ++starts;
    if (!startable) return std::unexpected(std::string(kNoSync));
    running_ = true;
    return {};
  }
  void pairing_window() override {}
  void auto_keep(const std::vector<std::string>&) override {}
  std::vector<std::string> first_sync_running() override { return {}; }
  void hold_folders(const std::map<std::string, std::string>&) override {}
  std::vector<std::string> shared_folders() override { return shared; }
  Response request(const HostRequest& request) override {
    handled.emplace_back(request.op());
    return Response::ok(Reply{Reply::SyncInfo{kestrin::json::Value(std::string("ran"))}});
  }

 private:
  bool running_ = false;
};

// A backup job that runs until the test releases it or it is cancelled.
class HeldJob {
 public:
  backup::Runner runner() {
    return [this](const backup::JobRun& job) {
      std::unique_lock lock(mu_);
      ++runs_;
      action_ = job.action;
      cv_.notify_all();
      // A cancel comes as a flag, not a notification.
      while (!released_ && !job.cancel.load()) cv_.wait_for(lock, 5ms);
      backup::Outcome out;
      if (job.cancel.load()) out.error = "cancelled";
      return out;
    };
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  int runs() {
    std::lock_guard lock(mu_);
    return runs_;
  }
  std::string action() {
    std::lock_guard lock(mu_);
    return action_;
  }
  // Waits until `backups` holds no running job.
  static bool ended(const backup::Backups& backups) {
    for (int i = 0; i < 500 && backups.busy(); ++i) std::this_thread::sleep_for(10ms);
    return !backups.busy();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  int runs_ = 0;
  std::string action_;
};

// Every host request kind, each with its members left empty.
template <std::size_t... I>
std::vector<HostRequest> every_kind(std::index_sequence<I...>) {
  std::vector<HostRequest> out(sizeof...(I));
  (out[I].value.template emplace<I>(), ...);
  return out;
}
std::vector<HostRequest> every_kind() {
  return every_kind(std::make_index_sequence<std::variant_size_v<HostRequest::Variant>>{});
}

std::string word(const Response& r) {
  if (const auto* e = std::get_if<Response::Error>(&r.value)) return e->kind;
  return "ok " + std::string(r.reply()->kind());
}
std::string message(const Response& r) {
  const auto* e = std::get_if<Response::Error>(&r.value);
  return e != nullptr ? e->message : std::string();
}

std::string profile(const std::string& id, bool enabled, const std::string& every,
                    const std::string& kind = "incremental") {
  return R"({"id":")" + id + R"(","name":"n )" + id + R"(","kind":"sftp","enabled":)" +
         (enabled ? "true" : "false") + R"(,"schedule":{"every":")" + every + R"(","kind":")" +
         kind + R"("}})";
}

CallResult ready(const std::string& vault_dir, std::string seed = std::string(64, 'a')) {
  Reply::BackupReady r;
  r.vault_dir = vault_dir;
  r.seed = kestrin::base::SecretString(seed);
  return Reply{std::move(r)};
}

class HostRequests : public ::testing::Test {
 protected:
  HostRequests()
      : data_home_("XDG_DATA_HOME", (tmp_ / "data").string()),
        source_([](fe::Result) {}),
        access_(access_watch::AccessWatch::open(tmp_ / "access.json", probe_)) {
    fs::create_directories(vault_dir());
    options_.vault_dir = vault_dir().string();
    options_.volume_root = "/";
    options_.worker = "/nonexistent/kestrin-worker";
    options_.key_store = protocol::KeyStoreKind::None;
    auto w = std::make_unique<FakeWorker>(std::vector<std::string>{});
    worker_ = w.get();
    client_ = std::move(w);
    protection_.emplace(vault_dir(), makers());
  }

  fs::path vault_dir() const { return tmp_ / "vault"; }

  protection::ClientMakers makers() {
    protection::ClientMakers m;
    m.service = [] {
      auto w = std::make_unique<FakeWorker>(std::vector<std::string>{});
      w->script["service_hello"].push_back(vault_error("service_down"));
      return std::unique_ptr<WorkerClient>(std::move(w));
    };
    return m;
  }

  Host host() {
    return Host{vault_name_, options_, folders_,     unreachable_,  source_, paused_, shutdown_,
                low_disk_,   rescan_,  new_folders_, recompress_,   status_, sync_,   access_,
                progress_,   held_,    backups_,     service_mode_, now_};
  }

  // One request through the host-request thread's handling.
  Response ask(std::string_view bytes) {
    std::optional<HostRequest> request;
    if (auto decoded = HostRequest::from_json(bytes)) request = std::move(*decoded);
    const bool busy_check =
        request && (std::holds_alternative<HostRequest::ProtectVault>(request->value) ||
                    std::holds_alternative<HostRequest::UnprotectVault>(request->value));
    Host h = host();
    return VaultHost{}.handle(h, *protection_, client_, bytes, request, busy_check);
  }
  Response ask(const HostRequest& request) {
    const kestrin::base::SecretString text = request.to_json();
    return ask(text.view());
  }

  // The ops the worker was sent since the last call.
  std::vector<std::string> sent() { return worker_->taken(); }

  TempDir tmp_;
  testing::ScopedEnv data_home_;
  std::string vault_name_ = "v";
  protection::Options options_;
  std::vector<std::string> folders_;
  std::set<std::string> unreachable_;
  FakeSource source_;
  bool paused_ = false;
  bool shutdown_ = false;
  bool low_disk_ = false;
  bool rescan_ = false;
  std::set<fs::path> new_folders_;
  std::optional<RecompressJob> recompress_;
  SharedStatus status_ = std::make_shared<StatusCache>();
  FakeSync sync_;
  ScriptedProbe probe_;
  access_watch::AccessWatch access_;
  progress::Run progress_;
  std::map<std::string, std::string> held_;
  backup::Backups backups_;
  bool service_mode_ = false;
  Clock::time_point now_ = Clock::now();
  std::optional<protection::Protection> protection_;
  FakeWorker* worker_ = nullptr;
  std::unique_ptr<WorkerClient> client_;
};

TEST_F(HostRequests, EveryKindIsAnsweredOpenAndWhileTheStoreHoldsTheVaultClosed) {
  struct Row {
    const char* op;
    const char* open;       // the answer while the vault is open
    const char* forwarded;  // the worker request it is sent as, if any
    bool refused_closed;    // refused "service_down" while the store holds the vault closed
  };
  // The kinds 17 to 61 are left out: every one of them asks for the sync
  // service, which does not start here.
  const Row rows[] = {
      {"version", "ok pong", nullptr, false},
      {"status", "ok status", "status", true},
      {"list", "ok done", "list", true},
      {"history", "ok done", "history", true},
      {"restore", "ok done", "restore", true},
      {"protect", "ok done", "protect", true},
      {"unprotect", "ok done", "unprotect", true},
      {"forget_folder", "ok done", "forget_folder", true},
      {"get_settings", "ok done", "get_settings", true},
      {"set_settings", "ok done", "set_settings", true},
      {"pause", "ok done", nullptr, false},
      {"shutdown", "ok done", nullptr, false},
      {"resume", "ok done", nullptr, false},
      {"recompress", "ok done", nullptr, true},
      {"cancel_job", "ok done", nullptr, false},
      {"backup", "bad_request", "remotes", true},
      {"backup_cancel", "ok done", nullptr, false},
      {"export_key", "weak_password", nullptr, true},
      {"access_check", "ok access", nullptr, false},
      {"access_accept", "bad_request", nullptr, false},
      {"measure", "ok done", "measure", true},
      {"folders", "ok done", "folders", true},
      {"subfolders", "ok done", "subfolders", true},
      {"insights", "ok done", "insights", true},
      {"level", "ok done", "level", true},
      {"set_label", "ok done", "set_label", true},
      {"remotes", "ok remotes", "remotes", true},
      {"set_remotes", "ok done", "set_remotes", true},
      // The protection state answers these itself.
      {"vault_protection", "ok service", nullptr, false},
      {"protect_vault", "service_down", nullptr, false},
      {"unprotect_vault", "no_service", nullptr, false},
      {"pending_list", "ok pending", nullptr, false},
      {"pending_cancel", "no_service", nullptr, false},
  };
  std::map<std::string, const Row*> by_op;
  for (const Row& r : rows) by_op[r.op] = &r;

  const std::vector<HostRequest> kinds = every_kind();
  ASSERT_EQ(kinds.size(), 78u);
  std::size_t checked = 0;
  for (const HostRequest& request : kinds) {
    const std::string op(request.op());
    const Response answer = ask(request);
    if (request.is_sync()) {
      EXPECT_EQ(word(answer), "io") << op;
      EXPECT_EQ(message(answer), kNoSync) << op;
      EXPECT_TRUE(sent().empty()) << op;
      continue;
    }
    auto row = by_op.find(op);
    ASSERT_NE(row, by_op.end()) << op;
    ++checked;
    EXPECT_EQ(word(answer), row->second->open) << op;
    const auto worker_saw = sent();
    if (row->second->forwarded != nullptr) {
      EXPECT_EQ(worker_saw, std::vector<std::string>{row->second->forwarded}) << op;
    } else {
      EXPECT_TRUE(worker_saw.empty()) << op;
    }
  }
  EXPECT_EQ(checked, std::size(rows));
  EXPECT_TRUE(shutdown_);

  // The store holds the vault and has not opened it: the vault's requests
  // are refused without a word to the worker, the others go on as before.
  std::ofstream(tmp_ / "location.json")
      << R"({"vault":")" << vault_dir().string() << R"(","service":true})";
  protection_.emplace(vault_dir(), makers());
  ASSERT_FALSE(protection_->available());
  for (const HostRequest& request : kinds) {
    const std::string op(request.op());
    if (request.is_protection()) continue;  // the protection state's own
    recompress_.reset();
    const Response answer = ask(request);
    const auto worker_saw = sent();
    if (request.is_sync()) {
      EXPECT_EQ(word(answer), "io") << op;
      continue;
    }
    const Row& row = *by_op.at(op);
    if (row.refused_closed) {
      EXPECT_EQ(word(answer), "service_down") << op;
      EXPECT_EQ(message(answer), "Protection paused") << op;
      EXPECT_TRUE(worker_saw.empty()) << op;
    } else {
      EXPECT_EQ(word(answer), row.open) << op;
    }
  }
  // Bytes that are no request are refused as such, closed or not.
  const Response garbled = ask("{\"op\":\"no_such_thing\"}");
  EXPECT_EQ(word(garbled), "bad_request");
  EXPECT_NE(message(garbled).find("no_such_thing"), std::string::npos) << message(garbled);
}

TEST_F(HostRequests, TheProtectionKindsLeftToTheHostNeedTheService) {
  for (const HostRequest& request : every_kind()) {
    if (!request.is_protection()) continue;
    Host h = host();
    const Response answer = h.handle(*client_, {}, request);
    EXPECT_EQ(word(answer), "no_service") << request.op();
    EXPECT_EQ(message(answer), "the vault service is not installed");
  }
}

TEST_F(HostRequests, FailuresOfTheWorkerAreAnsweredInWords) {
  const std::pair<CallResult, std::pair<std::string, std::string>> cases[] = {
      {vault_error("not_found"), {"not_found", "no"}},
      {worker_failed(), {"worker", worker_failed().error().text()}},
      {protocol_error(), {"worker", "vault worker protocol error: garbled"}},
  };
  for (const auto& [result, expected] : cases) {
    worker_->script["history"].push_back(result);
    const Response answer = ask(R"({"op":"history","path":"/x"})");
    EXPECT_EQ(word(answer), expected.first);
    EXPECT_EQ(message(answer), expected.second);
  }
  EXPECT_EQ(word(worker_error(Reply{Reply::Done{}})), "worker");
  EXPECT_EQ(message(worker_error(Reply{Reply::Done{}})), "unexpected answer");
}

TEST_F(HostRequests, StatusIsComposedFromTheLoopAndCached) {
  protocol::StatusInfo from_worker;
  from_worker.vault = "v";
  from_worker.files = 3;
  from_worker.busy = true;
  from_worker.vault_dir = "/somewhere/else";
  worker_->script["status"].push_back(Reply{from_worker});
  paused_ = true;
  low_disk_ = true;
  recompress_ = RecompressJob{protocol::JobInfo::recompress(std::string("/docs"))};
  progress_.observe(now_ - 10s, 4, {}, 6);
  fs::create_directories(backup::state_dir(vault_dir()));
  std::ofstream(backup::state_dir(vault_dir()) / "history.jsonl")
      << R"({"target":"t1","name":"nas","action":"run","started":10,"ended":20,"error":null,)"
      << R"("files":5,"uploaded":5,"bytes_sent":9,"generation":1})"
      << "\n";

  const Response answer = ask(R"({"op":"status"})");
  ASSERT_EQ(word(answer), "ok status");
  const auto& info = std::get<protocol::StatusInfo>(answer.reply()->value);
  EXPECT_EQ(info.files, 3u);
  EXPECT_TRUE(info.busy);  // the worker's
  EXPECT_TRUE(info.paused);
  EXPECT_TRUE(info.low_disk);
  EXPECT_EQ(info.vault_dir, vault_dir().string());
  ASSERT_TRUE(info.job.has_value());
  EXPECT_EQ(info.job->folder, "/docs");
  ASSERT_TRUE(info.progress.has_value());
  EXPECT_EQ(info.progress->phase, "saving");
  EXPECT_EQ(info.progress->saved, 4u);
  EXPECT_EQ(info.progress->total, 10u);
  ASSERT_EQ(info.backups.size(), 1u);
  EXPECT_EQ(info.backups[0].target, "t1");
  EXPECT_EQ(info.backups[0].last_success, 20);
  EXPECT_FALSE(info.backup.has_value());
  std::lock_guard lock(status_->mu);
  EXPECT_EQ(status_->status, info);
}

TEST_F(HostRequests, ServiceModeKeepsTheBackupsTheServiceReports) {
  service_mode_ = true;
  protocol::StatusInfo from_service;
  from_service.backups.push_back(protocol::BackupSummary{});
  from_service.backups[0].target = "from-service";
  worker_->script["status"].push_back(Reply{from_service});
  const Response answer = ask(R"({"op":"status"})");
  ASSERT_EQ(word(answer), "ok status");
  const auto& info = std::get<protocol::StatusInfo>(answer.reply()->value);
  ASSERT_EQ(info.backups.size(), 1u);
  EXPECT_EQ(info.backups[0].target, "from-service");
}

TEST_F(HostRequests, ProtectWatchesTheFolderAndUnprotectLetsItGo) {
  const fs::path docs = tmp_ / "docs";
  const fs::path away = tmp_ / "away";
  source_.refuse = {away};
  struct Step {
    std::string request;
    CallResult reply;
    std::vector<std::string> folders;  // watched afterwards
    std::set<std::string> unreachable;
    std::size_t watches;  // watch calls that succeeded so far
  };
  const auto protect = [](const fs::path& f) {
    return R"({"op":"protect","folder":")" + f.string() + R"("})";
  };
  const auto unprotect = [](const fs::path& f) {
    return R"({"op":"unprotect","folder":")" + f.string() + R"("})";
  };
  const std::string d = docs.string();
  const std::string a = away.string();
  std::vector<Step> steps;
  steps.push_back({protect(docs), Reply{Reply::Protected{1}}, {d}, {}, 1});
  // The same folder again, written another way: watched once.
  steps.push_back({protect(docs.string() + "/"), Reply{Reply::Protected{1}}, {d}, {}, 1});
  // A refusal changes nothing.
  steps.push_back({protect(tmp_ / "other"), vault_error("invalid_path"), {d}, {}, 1});
  // A folder that cannot be watched now is tried again later.
  steps.push_back({protect(away), Reply{Reply::Protected{2}}, {d, a}, {a}, 1});
  steps.push_back({unprotect(docs), Reply{Reply::Unprotected{false}}, {d, a}, {a}, 1});
  steps.push_back({unprotect(away), Reply{Reply::Unprotected{true}}, {d}, {}, 1});
  for (Step& s : steps) {
    worker_->script[s.request.find("unprotect") != std::string::npos ? "unprotect" : "protect"]
        .push_back(std::move(s.reply));
    (void)ask(s.request);
    EXPECT_EQ(folders_, s.folders) << s.request;
    EXPECT_EQ(unreachable_, s.unreachable) << s.request;
    EXPECT_EQ(source_.watched.size(), s.watches) << s.request;
  }
  EXPECT_EQ(source_.unwatched, std::vector<fs::path>{away});
  // Each folder protected is looked at in full at the next pass.
  EXPECT_EQ(new_folders_, (std::set<fs::path>{docs, docs.string() + "/", away}));
}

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
  const auto& hex = std::get<Reply::KeyFile>(file.reply()->value).hex;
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
    if (const auto* p = std::get_if<Request::BackupPrepare>(&r.value)) {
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
  const auto& info = std::get<protocol::StatusInfo>(status.reply()->value);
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
  const auto& alerts = std::get<Reply::Access>(checked.reply()->value).alerts;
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
  EXPECT_TRUE(std::get<Reply::Access>(after.reply()->value).alerts.empty());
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
