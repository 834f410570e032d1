// The vault host's answers to host requests: one switch over the kinds of
// request sends each where the table of kinds routes it, to the worker, the
// host itself, or the sync service. Access alerts, the sync requests, the
// protected store's gate and the calls from this process are in
// host_calls.cpp, backups in backup.cpp.

#include <algorithm>
#include <system_error>

#include "base/bytes.h"
#include "base/path.h"
#include "base/secret.h"
#include "base/time.h"
#include "base/utf8.h"
#include "engine/core/error.h"
#include "host/access_watch.h"
#include "host/key_export.h"
#include "host/progress.h"
#include "host/protection.h"
#include "host/requests.h"
#include "host/sync_hooks.h"
#include "worker/protocol/host_request.h"

namespace kestrin_host {

namespace {

using protocol::ErrorKind;
using protocol::HostRequest;
using protocol::Reply;
using protocol::Request;
using protocol::Response;
namespace backup = kestrin_worker::backup;

constexpr std::string_view kNoService = "the vault service is not installed";

// A vault error keeps the kind and message the vault gave it. Other client errors become `Worker`
// errors; the main loop treats a reply of kind "worker" as a failed turn, holding back scheduled
// backups in that turn.
Response failure(const ClientError& e) {
  if (e.kind == ClientError::Kind::Vault) return Response::error(e.error_kind, e.message);
  return Response::error(ErrorKind::Worker, e.text());
}

Response answer(CallResult result) {
  if (!result) return failure(result.error());
  return Response::ok(std::move(*result));
}

Response done() { return Response::ok(Reply{Reply::Done{}}); }

// Folders are compared with `same_path`, not as text, so a folder spelled differently from the
// stored entry can still be found.
bool listed(const std::vector<std::string>& folders, const fs::path& folder) {
  return std::any_of(folders.begin(), folders.end(), [&](const std::string& f) {
    return kestrin::base::same_path(fs::path(f), folder, kestrin::base::Dots::Skipped);
  });
}

}  // namespace

// For callers that did not find the reply they wanted: a failed call gives its own error, while a
// successful one with another type of reply becomes "unexpected answer". It must not be used on a
// result that is good.
Response worker_error(const CallResult& result) {
  if (!result) return failure(result.error());
  return Response::error(ErrorKind::Worker, "unexpected answer");
}

// ---- one host request ------------------------------------------------------------------------

Response RequestContext::forward(WorkerClient& client, const HostRequest& r,
                                 const protocol::Request& sent) {
  // The worker is asked first. The host's own lists change only after it has agreed, so a failed
  // request leaves them as they were.
  CallResult result = client.call(sent);
  if (!result) return failure(result.error());

  if (const auto* p = r.get_if<HostRequest::Protect>();
      p != nullptr && result->holds<Reply::Protected>()) {
    const fs::path folder(p->folder);
    // Protecting a folder that is already listed adds neither a second watch nor a second entry.
    if (!listed(folders, folder)) {
      // A folder that cannot be watched now is tried again with the
      // others that could not, instead of being taken for watched.
      if (!source.watch(folder)) unreachable.insert(p->folder);
      folders.push_back(p->folder);
    }
    // This stands outside the check above on purpose: a folder protected again is queued too, so
    // that the work pass reconciles it.
    new_folders.insert(folder);
  } else if (const auto* u = r.get_if<HostRequest::Unprotect>()) {
    const auto* gone = result->get_if<Reply::Unprotected>();
    // When the worker says the folder was not protected, the watch and both lists stay untouched.
    if (gone != nullptr && gone->was_protected) {
      const fs::path folder(u->folder);
      (void)source.unwatch(folder);
      // The match is the one `listed` uses, because the stored spelling may differ from the one in
      // this request.
      std::erase_if(folders, [&](const std::string& f) {
        return kestrin::base::same_path(fs::path(f), folder, kestrin::base::Dots::Skipped);
      });
      // Left here, the entry would linger until the loop's next retry step dropped it for no
      // longer being among the folders.
      std::erase_if(unreachable, [&](const std::string& f) {
        return kestrin::base::same_path(fs::path(f), folder, kestrin::base::Dots::Skipped);
      });
    }
  } else if (r.holds<HostRequest::Status>()) {
    // The worker's answer is completed in place with what only the host knows: its pause, disk and
    // alert state, the running job and the capture progress.
    if (auto* info = result->get_if<protocol::StatusInfo>()) {
      info->paused = paused;
      info->low_disk = low_disk;
      info->access = alerts();
      info->vault_dir = options.vault_dir;
      info->job = recompress ? std::optional(recompress->info) : std::nullopt;
      info->progress = progress.info(now);
      // In service mode the backup fields stay as the reply brought them, since this process's
      // backup slot is not the one in use then.
      if (!service_mode) {
        info->backup = backups.info();
        info->backups = backup::summaries(backup::state_dir(fs::path(options.vault_dir)));
      }
      // The control thread answers `status` from this cache when the loop is busy, hence the lock.
      // The copy has to be made before the return below moves the reply away, as `info` points
      // into it.
      std::lock_guard lock(status->mu);
      status->status = *info;
    }
  }
  return Response::ok(std::move(*result));
}

namespace {

// A path a request names is taken as it is written: one that holds a zero
// byte (which the system would cut there) or that is relative (which would
// be resolved against this process's working folder) is refused, as the
// vault refuses such a folder to protect.
std::optional<Response> refuse_path(const std::string& path) {
  // No value means the path may be used: "/home/a" passes, "docs/a" is refused, and so is an empty
  // path, which is not absolute.
  if (path.find('\0') == std::string::npos && fs::path(path).is_absolute()) return std::nullopt;
  // The path may hold bytes that are not valid UTF-8, so it is converted before it goes into the
  // message.
  const kestrin::error::Error e = kestrin::error::Error(kestrin::error::Error::InvalidPath)
                                      .with_detail(kestrin::base::lossy_utf8(path) +
                                                   " is not an absolute, plain path");
  return Response::error("invalid_path", e.message());
}

}  // namespace

Response RequestContext::handle(WorkerClient& client, std::string_view bytes,
                                const std::optional<HostRequest>& request) {
  // The caller has already tried to decode the bytes and kept only the missing value. They are
  // decoded once more here just to obtain the reason for the error text.
  if (!request) {
    auto decoded = HostRequest::from_json(bytes);
    return Response::error(ErrorKind::BadRequest, decoded
                                                      ? std::string("the request could not be read")
                                                      : decoded.error().message());
  }
  const HostRequest& r = *request;
  const std::string& vault = vault_name;
  using H = HostRequest;
  using K = HostRequest::Kind;

  // Every kind is named here, grouped by its route in the table of kinds, so
  // that the compiler names a kind left out.
  switch (r.kind()) {
    // ---- forwarded to the worker
    case K::Status:
      // The reply is completed and cached in `forward`, which recognises it by the kind of `r`.
      return forward(client, r, Request{Request::Status{vault}});
    case K::List: {
      const auto& q = r.get<H::List>();
      return forward(client, r,
                     Request{Request::List{vault, q.under, q.filter, q.offset, q.limit}});
    }
    case K::History: {
      const std::string& path = r.get<H::History>().path;
      if (auto refused = refuse_path(path)) return std::move(*refused);
      return forward(client, r, Request{Request::History{vault, path}});
    }
    case K::Restore: {
      const auto& q = r.get<H::Restore>();
      // The check comes before the worker is called, so a refused target restores nothing.
      if (auto refused = refuse_path(q.target)) return std::move(*refused);
      return forward(client, r, Request{Request::Restore{vault, q.revision, q.target, q.replace}});
    }
    // There is no `refuse_path` here because the vault refuses such folders itself, and `forward`
    // adds a folder only on a `Protected` reply.
    case K::Protect:
      return forward(client, r, Request{Request::Protect{vault, r.get<H::Protect>().folder}});
    case K::Unprotect: {
      const std::string& folder = r.get<H::Unprotect>().folder;
      if (auto refused = refuse_path(folder)) return std::move(*refused);
      return forward(client, r, Request{Request::Unprotect{vault, folder}});
    }
    case K::ForgetFolder: {
      const std::string& folder = r.get<H::ForgetFolder>().folder;
      if (auto refused = refuse_path(folder)) return std::move(*refused);
      return forward(client, r, Request{Request::ForgetFolder{vault, folder}});
    }
    case K::GetSettings:
      return forward(client, r, Request{Request::GetSettings{vault}});
    case K::SetSettings:
      return forward(client, r,
                     Request{Request::SetSettings{vault, r.get<H::SetSettings>().settings}});
    case K::Measure:
      return forward(client, r, Request{Request::Measure{vault}});
    case K::Folders:
      return forward(client, r, Request{Request::Folders{vault}});
    case K::Subfolders:
      return forward(client, r, Request{Request::Subfolders{vault, r.get<H::Subfolders>().under}});
    case K::Insights:
      return forward(client, r, Request{Request::Insights{vault, r.get<H::Insights>().offset_min}});
    case K::Level: {
      const auto& q = r.get<H::Level>();
      return forward(client, r,
                     Request{Request::Level{vault, q.under, q.folders, q.offset, q.limit}});
    }
    case K::SetLabel: {
      const auto& q = r.get<H::SetLabel>();
      return forward(client, r, Request{Request::SetLabel{vault, q.folder, q.label}});
    }
    case K::Remotes:
      return forward(client, r, Request{Request::Remotes{vault}});
    case K::SetRemotes:
      return forward(client, r, Request{Request::SetRemotes{vault, r.get<H::SetRemotes>().list}});

    // ---- answered by the host
    case K::Version:
      // Clients of the control socket get their version from the control thread; this case serves
      // requests that reach the loop, such as those from `make_host_call`.
      return Response::ok(Reply{Reply::Pong{std::string(protocol::kVersion)}});
    case K::Pause:
      // Only the flag is set here. While it stands, the loop throws away the changed paths it
      // gathers and runs no work pass.
      paused = true;
      return done();
    case K::Shutdown:
      // The loop reads the flag at the end of its turn, so this answer is still sent before the
      // run ends.
      shutdown = true;
      return done();
    case K::Resume:
      // Changes seen during the pause were dropped, so only a full rescan can find them again.
      // Resuming when nothing was paused asks for none.
      if (paused) {
        paused = false;
        rescan = true;
      }
      return done();
    case K::Recompress:
      // There is one job slot. A finished job may be replaced, an unfinished one may not.
      if (recompress && !recompress->info.finished) {
        return Response::error(ErrorKind::Busy, "a job is already running");
      }
      // This fills the slot and calls no worker; the answer means that the job was accepted, not
      // that it is done.
      recompress = RecompressJob{protocol::JobInfo::recompress(r.get<H::Recompress>().folder)};
      return done();
    case K::CancelJob:
      // A job that has finished keeps its own ending, and cancelling with nothing to cancel still
      // answers done.
      if (recompress && !recompress->info.finished) recompress->info.end_with("cancelled");
      return done();
    case K::Backup: {
      const auto& q = r.get<H::Backup>();
      // This calls the member function; the namespace alias of the same name is found only in
      // front of `::`.
      return backup(client, q.target, q.action);
    }
    case K::BackupCancel:
      // In service mode the job runs behind the client, so the cancel is sent there; otherwise the
      // job is in this process's own slot.
      if (service_mode) return answer(client.call(Request{Request::BackupCancel{vault}}));
      backups.cancel();
      return done();
    case K::ExportKey: {
      const auto& q = r.get<H::ExportKey>();
      // As with backups, service mode leaves the work to the other end of the client; otherwise
      // the export runs in this process with the key settings from the options.
      if (service_mode) return answer(client.call(Request{Request::ExportKey{vault, q.password}}));
      return export_key(fs::path(options.vault_dir),
                        protocol::Keys{options.key_store, options.key_backup}, q.password.view());
    }
    // The check covers protected and shared folders together, and it runs before the alerts are
    // read so that the answer includes what it found.
    case K::AccessCheck:
      (void)access.check(watched_folders(folders, sync));
      return Response::ok(Reply{Reply::Access{alerts()}});
    case K::AccessAccept:
      // A false result means that there was nothing to accept for this folder, which is reported
      // as a bad request.
      if (access.accept(r.get<H::AccessAccept>().folder)) return done();
      return Response::error(ErrorKind::BadRequest, "no change to accept for this folder");

    // ---- the protected store's: the protected-store state answers them
    // before the host is asked (VaultHost); left to the host they need the
    // service
    case K::VaultProtection:
    case K::ProtectVault:
    case K::UnprotectVault:
    case K::PendingList:
    case K::PendingCancel:
      // Reached when `Protection::handle` gave no answer to the request and `VaultHost::handle`
      // passed it on.
      return Response::error(ErrorKind::NoService, std::string(kNoService));

    // ---- carried out by the sync service
    case K::SyncStatus:
    case K::SyncShare:
    case K::SyncNow:
    case K::SyncCancelInvite:
    case K::SyncJoin:
    case K::SyncJoinResolve:
    case K::SyncJoinOffer:
    case K::SyncTrust:
    case K::SyncAccess:
    case K::SyncKeepOnServer:
    case K::SyncRevoke:
    case K::SyncFiles:
    case K::SyncActivity:
    case K::SyncSearch:
    case K::SyncFind:
    case K::SyncFileInfo:
    case K::GroupList:
    case K::GroupSave:
    case K::GroupDelete:
    case K::GroupAnalyse:
    case K::GroupResult:
    case K::GroupRun:
    case K::GroupStop:
    case K::SyncTraffic:
    case K::SyncSpeed:
    case K::SyncBench:
    case K::SyncOpen:
    case K::SyncArchive:
    case K::SyncArchiveOpen:
    case K::SyncPin:
    case K::SyncMode:
    case K::SyncFree:
    case K::SyncCache:
    case K::SyncDecide:
    case K::SyncRemove:
    case K::SyncDelete:
    case K::SyncForget:
    case K::SyncRepair:
    case K::SyncAutoKeep:
    case K::SyncDiscovery:
    case K::SyncPairWindow:
    case K::SyncPairWith:
    case K::SyncPairRequest:
    case K::SyncLinkDismiss:
    case K::SyncPairConfirm:
      // Each of these kinds, even one that only reads, first starts the sync service if it is not
      // running.
      return sync_request(r);
  }
  // Not reached: every kind has its case above.
  return Response::error(ErrorKind::BadRequest, "the request could not be read");
}

}  // namespace kestrin_host
