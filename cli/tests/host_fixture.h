/*
 * Lets a test send one request to the host's handling and look at the answer, without a running
 * loop or a real worker. The fixture's members are the loop's state: a test sets them, calls ask,
 * and then reads the response, the members or the ops the fake worker was sent. ask gathers that
 * state into a Host and passes it on with both the raw bytes and the decoded request. HeldJob
 * keeps a backup job in its running state for as long as a test needs to look at it.
 */
#pragma once
// The vault host's answers to host requests, over the loop's state as the
// test sets it up: a scripted worker, a change source that notes what is
// watched, an access watch over scripted folders, and a backup slot whose
// jobs the test lets run. Shared by the host tests, one file per area.

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>
#include <utility>

#include "base/bytes.h"
#include "cli/tests/scoped_env.h"
#include "cli/tests/scripted_probe.h"
#include "cli/tests/watch_fakes.h"
#include "cli/watch.h"
#include "testing/temp_dir.h"
#include "worker/protocol/host_request.h"

namespace kestrin_cli::watch::host_fixture {

using namespace std::chrono_literals;
using namespace fakes;
using kestrin::testing::TempDir;
using kestrin_ipc::folder_access::Access;
using protocol::HostRequest;
using protocol::Response;
using testing::ScriptedProbe;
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
    // Refused attempts count too, so a test can tell a failed start from one never tried.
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
  // Notes the op and answers whether or not the service was started, so a test must check
  // running() or starts for that.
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
  // The runner keeps a pointer to this object, which must therefore outlive every job using it.
  // The run is counted and its action noted before the wait, so a test can see that a job has
  // begun while it is still held.
  backup::Runner runner() {
    return [this](const backup::JobRun& job) {
      std::unique_lock lock(mu_);
      ++runs_;
      action_ = job.action;
      cv_.notify_all();
      // A cancel comes as a flag, not a notification.
      while (!released_ && !job.cancel.load()) cv_.wait_for(lock, 5ms);
      backup::Outcome out;
      // A cancel wins over a release: with both set, the job ends with the error.
      if (job.cancel.load()) out.error = "cancelled";
      return out;
    };
  }
  // Stays in force: runs that begin later end without waiting.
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
    // Looks up to 500 times, 10 ms apart, so it gives up after about 5 s and returns false if a
    // job still runs.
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
template <class... K>
std::vector<HostRequest> every_kind(protocol::detail::KindList<K...>*) {
  return {HostRequest(K{})...};
}
inline std::vector<HostRequest> every_kind() {
  // The null pointer only carries the type from which the kinds are deduced; it is never
  // dereferenced.
  return every_kind(static_cast<HostRequest::Kinds*>(nullptr));
}

// Puts an answer into one comparable text: the error's kind, or "ok " and the reply's kind.
inline std::string word(const Response& r) {
  if (const auto* e = std::get_if<Response::Error>(&r.value)) return e->kind;
  return "ok " + std::string(r.reply()->kind());
}
inline std::string message(const Response& r) {
  const auto* e = std::get_if<Response::Error>(&r.value);
  return e != nullptr ? e->message : std::string();
}

// A backup profile as JSON text. `kind` is the schedule's kind; the profile's own is fixed to
// "sftp". Nothing is escaped, so the arguments must not hold quotes or backslashes. The id "p1"
// also gives the name "n p1".
inline std::string profile(const std::string& id, bool enabled, const std::string& every,
                           const std::string& kind = "incremental") {
  return R"({"id":")" + id + R"(","name":"n )" + id + R"(","kind":"sftp","enabled":)" +
         (enabled ? "true" : "false") + R"(,"schedule":{"every":")" + every + R"(","kind":")" +
         kind + R"("}})";
}

inline CallResult ready(const std::string& vault_dir, std::string seed = std::string(64, 'a')) {
  Reply::BackupReady r;
  r.vault_dir = vault_dir;
  r.seed = kestrin::base::SecretString(seed);
  return Reply{std::move(r)};
}

class HostRequests : public ::testing::Test {
 protected:
  // Members are set up in the order they are declared, not the order written here: tmp_ must come
  // before the paths built from it, and probe_ before access_, which is opened over it.
  HostRequests()
      : data_home_("XDG_DATA_HOME", (tmp_ / "data").string()),
        source_([](fe::Result) {}),
        access_(access_watch::AccessWatch::open(tmp_ / "access.json", probe_)) {
    fs::create_directories(vault_dir());
    options_.vault_dir = vault_dir().string();
    options_.volume_root = "/";
    options_.worker = "/nonexistent/kestrin-worker";
    options_.key_store = protocol::KeyStoreKind::None;
    // client_ owns the fake worker, while worker_ is a plain pointer to the same object for
    // scripting it and reading its ops. It is valid only as long as client_ keeps that object.
    auto w = std::make_unique<FakeWorker>(std::vector<std::string>{});
    worker_ = w.get();
    client_ = std::move(w);
    // Made here rather than in the initializer list, so that the vault folder exists first.
    protection_.emplace(vault_dir(), makers());
  }

  fs::path vault_dir() const { return tmp_ / "vault"; }

  protection::ClientMakers makers() {
    protection::ClientMakers m;
    m.service = [] {
      auto w = std::make_unique<FakeWorker>(std::vector<std::string>{});
      // Scripts the service's greeting to fail with service_down, so by default a test has no
      // service to reach.
      w->script["service_hello"].push_back(vault_error("service_down"));
      return std::unique_ptr<WorkerClient>(std::move(w));
    };
    return m;
  }

  // Built anew for each ask, so a change a test makes to a member between two requests, such as
  // paused_ or now_, counts for the next one.
  Host host() {
    return Host{vault_name_, options_, folders_,     unreachable_,  source_, paused_, shutdown_,
                low_disk_,   rescan_,  new_folders_, recompress_,   status_, sync_,   access_,
                progress_,   held_,    backups_,     service_mode_, now_};
  }

  // One request through the host-request thread's handling.
  Response ask(std::string_view bytes) {
    // Stays empty when the bytes cannot be decoded; they are still handed on, so a test can see
    // how an unreadable request is answered.
    std::optional<HostRequest> request;
    if (auto decoded = HostRequest::from_json(bytes)) request = std::move(*decoded);
    const bool busy_check = request && (request->holds<HostRequest::ProtectVault>() ||
                                        request->holds<HostRequest::UnprotectVault>());
    Host h = host();
    return VaultHost{}.handle(h, *protection_, client_, bytes, request, busy_check);
  }
  // Goes through the JSON text, so a typed request takes the same decoding path as raw bytes. The
  // text must stay alive during the call, which only gets a view of it.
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
  // Taken once and not moved on by the fixture; a test that needs time to pass sets it.
  Clock::time_point now_ = Clock::now();
  std::optional<protection::Protection> protection_;
  FakeWorker* worker_ = nullptr;
  std::unique_ptr<WorkerClient> client_;
};

}  // namespace kestrin_cli::watch::host_fixture
