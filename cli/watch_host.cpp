// The vault host's answers to host requests: what it does itself, what it
// hands to the worker, access alerts and the sync requests. Backups are in
// watch_backup.cpp.

#include <algorithm>
#include <system_error>

#include "base/bytes.h"
#include "base/path.h"
#include "base/secret.h"
#include "base/time.h"
#include "base/utf8.h"
#include "cli/access_watch.h"
#include "cli/key_export.h"
#include "cli/progress.h"
#include "cli/protection.h"
#include "cli/watch.h"
#include "cli/watch_forward.h"
#include "worker/protocol/host_request.h"

namespace kestrin_cli::watch {

namespace {

using protocol::HostRequest;
using protocol::Reply;
using protocol::Request;
using protocol::Response;
namespace backup = kestrin_worker::backup;

constexpr std::string_view kNoService = "the vault service is not installed";

Response failure(const ClientError& e) {
  if (e.kind == ClientError::Kind::Vault) return Response::error(e.error_kind, e.message);
  return Response::error("worker", e.text());
}

Response answer(CallResult result) {
  if (!result) return failure(result.error());
  return Response::ok(std::move(*result));
}

Response done() { return Response::ok(Reply{Reply::Done{}}); }

bool listed(const std::vector<std::string>& folders, const fs::path& folder) {
  return std::any_of(folders.begin(), folders.end(), [&](const std::string& f) {
    return kestrin::base::same_path(fs::path(f), folder, kestrin::base::Dots::Skipped);
  });
}

}  // namespace

Response worker_error(const CallResult& result) {
  if (!result) return failure(result.error());
  return Response::error("worker", "unexpected answer");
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
