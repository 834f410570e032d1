// The vault host's answers to host requests: what it does itself, what it
// hands to the worker, backups, access alerts and the sync requests.

#include <algorithm>
#include <system_error>

#include "base/bytes.h"
#include "base/path.h"
#include "base/secret.h"
#include "base/time.h"
#include "base/utf8.h"
#include "cli/protection.h"
#include "cli/watch.h"
#include "engine/crypto/namekey.h"
#include "worker/protocol/host_request.h"

namespace kestrin_cli::watch {

namespace {

using protocol::HostRequest;
using protocol::Reply;
using protocol::Request;
using protocol::Response;
namespace backup = kestrin_worker::backup;

constexpr std::string_view kNoService = "the vault service is not installed";
constexpr std::string_view kNotExported = "the vault key could not be exported";
constexpr auto kScheduleEvery = std::chrono::seconds(60);

Response failure(const ClientError& e) {
  if (e.kind == ClientError::Kind::Vault) return Response::error(e.error_kind, e.message);
  return Response::error("worker", e.text());
}

Response answer(CallResult result) {
  if (!result) return failure(result.error());
  return Response::ok(std::move(*result));
}

Response done() { return Response::ok(Reply{Reply::Done{}}); }

// The worker request a vault request is forwarded as: the same fields, and
// the vault's name. None for the requests the host answers itself.
std::optional<Request> forwarded(const HostRequest& request, const std::string& vault) {
  using H = HostRequest;
  if (request.holds<H::Status>()) return Request{Request::Status{vault}};
  if (const auto* r = request.get_if<H::List>()) {
    return Request{Request::List{vault, r->under, r->filter, r->offset, r->limit}};
  }
  if (const auto* r = request.get_if<H::History>())
    return Request{Request::History{vault, r->path}};
  if (const auto* r = request.get_if<H::Restore>()) {
    return Request{Request::Restore{vault, r->revision, r->target, r->replace}};
  }
  if (const auto* r = request.get_if<H::Protect>())
    return Request{Request::Protect{vault, r->folder}};
  if (const auto* r = request.get_if<H::Unprotect>()) {
    return Request{Request::Unprotect{vault, r->folder}};
  }
  if (const auto* r = request.get_if<H::ForgetFolder>()) {
    return Request{Request::ForgetFolder{vault, r->folder}};
  }
  if (request.holds<H::GetSettings>()) return Request{Request::GetSettings{vault}};
  if (const auto* r = request.get_if<H::SetSettings>()) {
    return Request{Request::SetSettings{vault, r->settings}};
  }
  if (request.holds<H::Measure>()) return Request{Request::Measure{vault}};
  if (request.holds<H::Folders>()) return Request{Request::Folders{vault}};
  if (const auto* r = request.get_if<H::Subfolders>()) {
    return Request{Request::Subfolders{vault, r->under}};
  }
  if (const auto* r = request.get_if<H::Insights>()) {
    return Request{Request::Insights{vault, r->offset_min}};
  }
  if (const auto* r = request.get_if<H::Level>()) {
    return Request{Request::Level{vault, r->under, r->folders, r->offset, r->limit}};
  }
  if (const auto* r = request.get_if<H::SetLabel>()) {
    return Request{Request::SetLabel{vault, r->folder, r->label}};
  }
  if (request.holds<H::Remotes>()) return Request{Request::Remotes{vault}};
  if (const auto* r = request.get_if<H::SetRemotes>()) {
    return Request{Request::SetRemotes{vault, r->list}};
  }
  return std::nullopt;
}

bool listed(const std::vector<std::string>& folders, const fs::path& folder) {
  return std::any_of(folders.begin(), folders.end(), [&](const std::string& f) {
    return kestrin::base::same_path(fs::path(f), folder, kestrin::base::Dots::Skipped);
  });
}

std::int64_t unix_nanos() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return ns < 0 ? 0 : ns;
}

}  // namespace

Response worker_error(const CallResult& result) {
  if (!result) return failure(result.error());
  return Response::error("worker", "unexpected answer");
}

Response export_key(const fs::path& vault, const protocol::Keys& keys, std::string_view password) {
  std::unique_ptr<kestrin::namekey::KeyStore> store;
  if (keys.store == protocol::KeyStoreKind::Os) {
    store = std::make_unique<kestrin::namekey::BackupFirstOsStore>();
  } else {
    store = std::make_unique<kestrin::namekey::NoOsStore>();
  }
  std::optional<fs::path> backup_folder;
  if (keys.backup_dir) backup_folder = fs::path(*keys.backup_dir);
  auto file = kestrin::namekey::export_key(vault, backup_folder, *store, password);
  if (!file) {
    using kestrin::error::Error;
    const Error& e = file.error();
    std::string kind = "io";
    if (e.is(Error::ManifestField) && e.reason() == "password") {
      kind = "weak_password";
    } else if (e.is(Error::KeyMismatch)) {
      kind = "wrong_key";
    } else if (e.is(Error::KeyNotFound)) {
      kind = "key_missing";
    }
    return Response::error(std::move(kind), std::string(kNotExported));
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  Reply::KeyFile out;
  out.hex.reserve(file->size() * 2);
  for (const std::uint8_t b : *file) {
    out.hex.push_back(kDigits[b >> 4]);
    out.hex.push_back(kDigits[b & 15]);
  }
  kestrin::base::wipe(file->data(), file->size());
  return Response::ok(Reply{std::move(out)});
}

// ---- one host request ------------------------------------------------------------------------

Response Host::handle(WorkerClient& client, std::string_view bytes,
                      const std::optional<HostRequest>& request) {
  if (!request) {
    auto decoded = HostRequest::from_json(bytes);
    return Response::error("bad_request", decoded ? std::string("the request could not be read")
                                                  : decoded.error().message());
  }
  const HostRequest& r = *request;
  const std::string vault = vault_name;

  if (auto sent = forwarded(r, vault)) {
    CallResult result = client.call(*sent);
    if (!result) return failure(result.error());

    if (const auto* p = r.get_if<HostRequest::Protect>();
        p != nullptr && result->holds<Reply::Protected>()) {
      const fs::path folder(p->folder);
      if (!listed(folders, folder)) {
        // A folder that cannot be watched now is tried again with the
        // others that could not, instead of being taken for watched.
        if (!source.watch(folder)) unreachable.insert(p->folder);
        folders.push_back(p->folder);
      }
      new_folders.insert(folder);
    } else if (const auto* u = r.get_if<HostRequest::Unprotect>()) {
      const auto* gone = result->get_if<Reply::Unprotected>();
      if (gone != nullptr && gone->was_protected) {
        const fs::path folder(u->folder);
        (void)source.unwatch(folder);
        std::erase_if(folders, [&](const std::string& f) {
          return kestrin::base::same_path(fs::path(f), folder, kestrin::base::Dots::Skipped);
        });
        std::erase_if(unreachable, [&](const std::string& f) {
          return kestrin::base::same_path(fs::path(f), folder, kestrin::base::Dots::Skipped);
        });
      }
    } else if (r.holds<HostRequest::Status>()) {
      if (auto* info = result->get_if<protocol::StatusInfo>()) {
        info->paused = paused;
        info->low_disk = low_disk;
        info->access = alerts();
        info->vault_dir = options.vault_dir;
        info->job = recompress ? std::optional(recompress->info) : std::nullopt;
        info->progress = progress.info(now);
        if (!service_mode) {
          info->backup = backups.info();
          info->backups = backup::summaries(backup::state_dir(fs::path(options.vault_dir)));
        }
        std::lock_guard lock(status->mu);
        status->status = *info;
      }
    }
    return Response::ok(std::move(*result));
  }

  using H = HostRequest;
  if (r.holds<H::Version>()) {
    return Response::ok(Reply{Reply::Pong{std::string(protocol::kVersion)}});
  }
  if (r.holds<H::Pause>()) {
    paused = true;
    return done();
  }
  if (r.holds<H::Shutdown>()) {
    shutdown = true;
    return done();
  }
  if (r.holds<H::Resume>()) {
    if (paused) {
      paused = false;
      rescan = true;
    }
    return done();
  }
  if (const auto* q = r.get_if<H::Recompress>()) {
    if (recompress && !recompress->info.finished) {
      return Response::error("busy", "a job is already running");
    }
    recompress = RecompressJob{protocol::JobInfo::recompress(q->folder)};
    return done();
  }
  if (r.holds<H::CancelJob>()) {
    if (recompress && !recompress->info.finished) recompress->info.end_with("cancelled");
    return done();
  }
  if (const auto* q = r.get_if<H::Backup>()) return backup(client, q->target, q->action);
  if (r.holds<H::BackupCancel>()) {
    if (service_mode) return answer(client.call(Request{Request::BackupCancel{vault}}));
    backups.cancel();
    return done();
  }
  if (const auto* q = r.get_if<H::ExportKey>()) {
    if (service_mode) return answer(client.call(Request{Request::ExportKey{vault, q->password}}));
    return export_key(fs::path(options.vault_dir),
                      protocol::Keys{options.key_store, options.key_backup}, q->password.view());
  }
  if (r.holds<H::AccessCheck>()) {
    (void)access.check(watched_folders(folders, sync));
    return Response::ok(Reply{Reply::Access{alerts()}});
  }
  if (const auto* q = r.get_if<H::AccessAccept>()) {
    if (access.accept(q->folder)) return done();
    return Response::error("bad_request", "no change to accept for this folder");
  }
  if (r.is_protection()) return Response::error("no_service", std::string(kNoService));
  // Everything left is a sync or group request.
  return sync_request(r);
}

// ---- backups ------------------------------------------------------------------------------------

Response Host::backup(WorkerClient& client, const std::string& target, const std::string& action) {
  if (backups.busy()) {
    return Response::error("bad_request", "a backup is running: wait for it or stop it");
  }
  CallResult listed_remotes = client.call(Request{Request::Remotes{vault_name}});
  const auto* remotes = listed_remotes ? listed_remotes->get_if<Reply::Remotes>() : nullptr;
  if (remotes == nullptr) return worker_error(listed_remotes);
  std::vector<backup::Profile> profiles = backup::read_profiles(remotes->list);
  auto found = std::find_if(profiles.begin(), profiles.end(),
                            [&](const backup::Profile& p) { return p.id == target; });
  if (found == profiles.end()) return Response::error("bad_request", "no such backup target");
  backup::Profile& profile = *found;

  if (service_mode) {
    // The service takes the job whole, with the target's credentials from
    // the secret store; this build keeps none for backup targets.
    return Response::error("bad_request", "the target credentials are not available");
  }

  std::optional<fs::path> snapshot;
  if (action != "verify") {
    const fs::path dir = backup::state_dir(fs::path(options.vault_dir));
    snapshot = dir / ("index-" + profile.id + "-" + std::to_string(unix_nanos()) + ".sqlite");
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return Response::error("bad_request", "the vault folder is not writable");
  }
  CallResult prepared_reply = client.call(Request{Request::BackupPrepare{
      vault_name, profile.id,
      snapshot ? kestrin::base::lossy_utf8(snapshot->native()) : std::string(), profile.exclude}});
  const auto* ready = prepared_reply ? prepared_reply->get_if<Reply::BackupReady>() : nullptr;
  if (ready == nullptr) return worker_error(prepared_reply);
  auto seed = backup::seed_from_hex(ready->seed.view());
  if (!seed) return Response::error("bad_request", "the vault key is not available");

  auto started = backups.start(action, profile,
                               backup::Prepared{ready->vault_dir, vault_name, snapshot, *seed});
  if (!started) {
    if (snapshot) {
      std::error_code ec;
      fs::remove(backup::keep_list_path(*snapshot), ec);
      fs::remove(*snapshot, ec);
    }
    return Response::error("bad_request", started.error());
  }
  return done();
}

void Host::scheduled(WorkerClient& client, Clock::time_point& last_check, Writer& out) {
  if (now - last_check < kScheduleEvery) return;
  last_check = now;
  if (backups.busy()) return;
  CallResult listed_remotes = client.call(Request{Request::Remotes{vault_name}});
  const auto* remotes = listed_remotes ? listed_remotes->get_if<Reply::Remotes>() : nullptr;
  if (remotes == nullptr) return;
  const std::vector<backup::Profile> profiles = backup::read_profiles(remotes->list);
  const auto scheduled_target = [](const backup::Profile& p) {
    return p.enabled && p.schedule.every != "off";
  };
  if (std::none_of(profiles.begin(), profiles.end(), scheduled_target)) return;

  std::vector<protocol::BackupSummary> history;
  if (!service_mode) {
    history = backup::summaries(backup::state_dir(fs::path(options.vault_dir)));
  } else {
    CallResult s = client.call(Request{Request::Status{vault_name}});
    const auto* info = s ? s->get_if<protocol::StatusInfo>() : nullptr;
    if (info == nullptr) return;
    if (info->backup && !info->backup->done_secs_ago) return;
    history = info->backups;
  }
  for (const backup::Profile& p : profiles) {
    if (!p.enabled) continue;
    std::optional<protocol::BackupSummary> summary;
    for (const auto& h : history) {
      if (h.target == p.id) summary = h;
    }
    if (!backup::due_now(p.schedule, summary)) continue;
    const std::string action = p.schedule.kind == "full" ? "full" : "run";
    const Response started = backup(client, p.id, action);
    if (const auto* e = std::get_if<Response::Error>(&started.value)) {
      line(out, "scheduled backup not started: " + e->kind);
    } else {
      line(out, "scheduled backup started (" + action + ")");
    }
    return;
  }
}

// ---- access
// ---------------------------------------------------------------------------------------

std::vector<std::string> watched_folders(const std::vector<std::string>& folders, SyncHooks& sync) {
  std::vector<std::string> out = folders;
  for (std::string& shared : sync.shared_folders()) out.push_back(std::move(shared));
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<protocol::AccessAlert> Host::alerts() const {
  const std::vector<std::string> shared = sync.shared_folders();
  std::vector<protocol::AccessAlert> out = access.alerts();
  for (protocol::AccessAlert& a : out) {
    const auto held_as = held.find(a.folder);
    if (held_as == held.end()) {
      a.paused_saving = false;
      a.paused_sync = false;
      continue;
    }
    a.paused_saving = held_as->second == "no_read" &&
                      std::find(folders.begin(), folders.end(), a.folder) != folders.end();
    a.paused_sync = std::find(shared.begin(), shared.end(), a.folder) != shared.end();
  }
  return out;
}

// ---- sync
// -------------------------------------------------------------------------------------------

std::expected<void, std::string> NoSync::start(const fs::path&, bool) {
  return std::unexpected(std::string(kNoSync));
}

protocol::Response NoSync::request(const protocol::HostRequest&) {
  return Response::error("io", std::string(kNoSync));
}

Response Host::sync_request(const HostRequest& request) {
  if (!sync.running()) {
    auto started = sync.start(fs::path(options.vault_dir), service_mode);
    if (!started) return Response::error("io", started.error());
  }
  return sync.request(request);
}

// ---- the host-request thread
// ----------------------------------------------------------------------

Response VaultHost::handle(Host& host, protection::Protection& protection,
                           std::unique_ptr<WorkerClient>& client, std::string_view bytes,
                           const std::optional<HostRequest>& request, bool busy_check) {
  if (busy_check && (host.backups.busy() || (host.recompress && !host.recompress->info.finished))) {
    return Response::error("busy", "Wait for the current vault job to finish");
  }
  if (request) {
    if (auto answered = protection.handle(client, host.options, *request)) {
      return std::move(*answered);
    }
    if (!protection.available() && request->needs_vault()) {
      return Response::error("service_down", "Protection paused");
    }
  }
  return host.handle(*client, bytes, request);
}

// ---- calls from this process
// ------------------------------------------------------------------------

HostCall make_host_call(MsgChannel::Sender sender, Clock::duration wait) {
  auto shared = std::make_shared<std::pair<std::mutex, MsgChannel::Sender>>(
      std::piecewise_construct, std::forward_as_tuple(), std::forward_as_tuple(std::move(sender)));
  return [shared, wait](const HostRequest& request) -> std::expected<Reply, std::string> {
    const kestrin::base::SecretString text = request.to_json();
    const auto bytes = kestrin::base::as_bytes(text.view());
    auto [answer_tx, answer_rx] = AnswerChannel::make();
    auto ticket = std::make_shared<RequestTicket>();
    {
      std::lock_guard lock(shared->first);
      if (!shared->second.send(Msg{ControlRequest{kestrin::base::Bytes(bytes.begin(), bytes.end()),
                                                  std::move(answer_tx), ticket}})) {
        return std::unexpected("the vault host stopped");
      }
    }
    auto got = answer_rx.recv_for(wait);
    if (!got) {
      (void)ticket->give_up();
      return std::unexpected("the vault is busy, try again");
    }
    auto response = Response::from_json(kestrin::base::as_text(*got));
    kestrin::base::wipe(got->data(), got->size());
    if (!response) return std::unexpected(response.error().message());
    if (auto* e = std::get_if<Response::Error>(&response->value)) return std::unexpected(e->kind);
    return std::get<Response::Ok>(std::move(response->value)).result;
  };
}

}  // namespace kestrin_cli::watch
