/*
 * Drives the host's request handling in the test's own thread, with no loop running. Each ask()
 * decodes the bytes, builds a new context over the fixture's members and passes both to VaultHost,
 * so a flag set by one request is still there for the next. The worker behind client_ is a fake
 * that the test scripts and reads through worker_. Backup jobs are the exception to the single
 * thread: a held job blocks in its runner until the test releases or cancels it, which is why its
 * state sits behind a mutex.
 */
#include "host/tests/host_fixture.h"

#include "host/access_watch.h"
#include "host/progress.h"
#include "host/protection.h"
#include "host/tests/scripted_probe.h"

namespace kestrin_host::host_fixture {

bool FakeSync::running() const { return running_; }
std::expected<void, kestrin::base::IoError> FakeSync::start(const fs::path&, bool) {
  // Counted before the refusal, so failed attempts show too: two refused starts and one that
  // succeeds make 3.
  ++starts;
  if (!startable) {
    return std::unexpected(
        kestrin::base::IoError::custom(kestrin::base::IoKind::Unsupported, std::string(kNoSync)));
  }
  running_ = true;
  return {};
}
void FakeSync::pairing_window() {}
void FakeSync::auto_keep(const std::vector<std::string>&) {}
std::vector<std::string> FakeSync::first_sync_running() { return {}; }
void FakeSync::hold_folders(const std::map<std::string, std::string>&) {}
std::vector<std::string> FakeSync::shared_folders() { return shared; }
Response FakeSync::request(const HostRequest& request) {
  handled.emplace_back(request.op());
  return Response::ok(Reply{Reply::SyncInfo{kestrin::json::Value(std::string("ran"))}});
}

backup::Runner HeldJob::runner() {
  // The runner keeps a pointer to this HeldJob, which must therefore outlive every job started
  // with it.
  return [this](const backup::JobRun& job) {
    // Waiting gives the mutex up, so runs() and action() can be read while the job is held.
    std::unique_lock lock(mu_);
    ++runs_;
    action_ = job.action;
    cv_.notify_all();
    // A cancel comes as a flag, not a notification.
    while (!released_ && !job.cancel.load()) cv_.wait_for(lock, 5ms);
    backup::Outcome out;
    // Cancel wins over release: a job that sees both still ends as "cancelled".
    if (job.cancel.load()) out.error = "cancelled";
    return out;
  };
}
void HeldJob::release() {
  std::lock_guard lock(mu_);
  // Never set back, so later jobs on the same HeldJob end without waiting.
  released_ = true;
  cv_.notify_all();
}
int HeldJob::runs() {
  std::lock_guard lock(mu_);
  return runs_;
}
std::string HeldJob::action() {
  std::lock_guard lock(mu_);
  return action_;
}
bool HeldJob::ended(const backup::Backups& backups) {
  // Gives up after 500 waits of 10 ms, about five seconds, so a stuck job fails the test instead
  // of hanging it.
  for (int i = 0; i < 500 && backups.busy(); ++i) std::this_thread::sleep_for(10ms);
  return !backups.busy();
}

// An error gives its bare kind, such as "busy"; a success gives "ok " and the reply's kind, such
// as "ok done".
std::string word(const Response& r) {
  if (const auto* e = std::get_if<Response::Error>(&r.value)) return e->kind;
  return "ok " + std::string(r.reply()->kind());
}
std::string message(const Response& r) {
  const auto* e = std::get_if<Response::Error>(&r.value);
  return e != nullptr ? e->message : std::string();
}

std::string profile(const std::string& id, bool enabled, const std::string& every,
                    const std::string& kind) {
  // The values are pasted in unescaped, so they must hold no quotes or backslashes. The kind
  // argument goes into the schedule; the target's own kind is fixed.
  return R"({"id":")" + id + R"(","name":"n )" + id + R"(","kind":"sftp","enabled":)" +
         (enabled ? "true" : "false") + R"(,"schedule":{"every":")" + every + R"(","kind":")" +
         kind + R"("}})";
}

CallResult ready(const std::string& vault_dir, std::string seed) {
  Reply::BackupReady r;
  r.vault_dir = vault_dir;
  r.seed = kestrin::base::SecretString(seed);
  return Reply{std::move(r)};
}

struct HostRequests::Parts {
  explicit Parts(const fs::path& access_file)
      : access(access_watch::AccessWatch::open(access_file, probe)) {}
  // Declared before access, because members are built in this order and access is opened with the
  // probe.
  ScriptedProbe probe;
  access_watch::AccessWatch access;
  progress::Run progress;
  std::optional<protection::Protection> protection;
};

// parts_ has to be filled before the four references that point into it; the member order in the
// class ensures that.
HostRequests::HostRequests()
    : data_home_("XDG_DATA_HOME", (tmp_ / "data").string()),
      parts_(std::make_unique<Parts>(tmp_ / "access.json")),
      probe_(parts_->probe),
      access_(parts_->access),
      progress_(parts_->progress),
      protection_(parts_->protection),
      source_([](fe::Result) {}) {
  fs::create_directories(vault_dir());
  options_.vault_dir = vault_dir().string();
  options_.volume_root = "/";
  options_.worker = "/nonexistent/kestrin-worker";
  options_.key_store = protocol::KeyStoreKind::None;
  auto w = std::make_unique<FakeWorker>(std::vector<std::string>{});
  // Taken before the move: client_ owns the worker, and worker_ is good only as long as client_
  // keeps it.
  worker_ = w.get();
  client_ = std::move(w);
  protection_.emplace(vault_dir(), makers());
}

// Defined here because destroying parts_ needs the full definition of Parts.
HostRequests::~HostRequests() = default;

protection::ClientMakers HostRequests::makers() {
  protection::ClientMakers m;
  m.service = [] {
    auto w = std::make_unique<FakeWorker>(std::vector<std::string>{});
    // Each service client fails its first hello with "service_down".
    w->script["service_hello"].push_back(vault_error("service_down"));
    return std::unique_ptr<WorkerClient>(std::move(w));
  };
  return m;
}

RequestContext HostRequests::host() {
  return RequestContext{.vault_name = vault_name_,
                        .options = options_,
                        .folders = folders_,
                        .unreachable = unreachable_,
                        .source = source_,
                        .paused = paused_,
                        .shutdown = shutdown_,
                        .low_disk = low_disk_,
                        .rescan = rescan_,
                        .new_folders = new_folders_,
                        .recompress = recompress_,
                        .status = status_,
                        .sync = sync_,
                        .access = access_,
                        .progress = progress_,
                        .held = held_,
                        .backups = backups_,
                        .service_mode = service_mode_,
                        .now = now_};
}

Response HostRequests::ask(std::string_view bytes) {
  std::optional<HostRequest> request;
  // Bytes that do not decode leave request empty, and the host still gets them as they came.
  if (auto decoded = HostRequest::from_json(bytes)) request = std::move(*decoded);
  const bool busy_check = request && (request->holds<HostRequest::ProtectVault>() ||
                                      request->holds<HostRequest::UnprotectVault>());
  RequestContext h = host();
  return VaultHost{}.handle(h, *protection_, client_, bytes, request, busy_check);
}
Response HostRequests::ask(const HostRequest& request) {
  // Going through JSON gives a typed request the same decoding as raw bytes; text must stay alive
  // while its view is in use.
  const kestrin::base::SecretString text = request.to_json();
  return ask(text.view());
}

}  // namespace kestrin_host::host_fixture
