// The vault host's answers to host requests: what it does itself and what it
// hands to the worker. Access alerts, the sync requests and the calls from
// this process are in watch_host_calls.cpp, backups in watch_backup.cpp.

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

// Keeps the vault's own error kind and folds the other client errors into "worker", the kind that
// the main loop counts as a worker failure.
Response failure(const ClientError& e) {
  if (e.kind == ClientError::Kind::Vault) return Response::error(e.error_kind, e.message);
  return Response::error("worker", e.text());
}

Response answer(CallResult result) {
  if (!result) return failure(result.error());
  return Response::ok(std::move(*result));
}

Response done() { return Response::ok(Reply{Reply::Done{}}); }

// Compares as paths and not as text, since two spellings can mean one folder.
bool listed(const std::vector<std::string>& folders, const fs::path& folder) {
  return std::any_of(folders.begin(), folders.end(), [&](const std::string& f) {
    return kestrin::base::same_path(fs::path(f), folder, kestrin::base::Dots::Skipped);
  });
}

}  // namespace

// For a result the caller could not use: a success is reported as an error too, because its type
// was not the expected one.
Response worker_error(const CallResult& result) {
  if (!result) return failure(result.error());
  return Response::error("worker", "unexpected answer");
}

// ---- one host request ------------------------------------------------------------------------

Response Host::handle(WorkerClient& client, std::string_view bytes,
                      const std::optional<HostRequest>& request) {
  if (!request) {
    // The bytes are decoded a second time just to get the decoder's message for the caller.
    auto decoded = HostRequest::from_json(bytes);
    return Response::error("bad_request", decoded ? std::string("the request could not be read")
                                                  : decoded.error().message());
  }
  const HostRequest& r = *request;
  const std::string vault = vault_name;

  // Worker first, own state second: a failed call returns before the folder lists change, so the
  // host does not list a folder the worker has refused.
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
      // Queued for an already listed folder as well, so the next pass reconciles it again.
      new_folders.insert(folder);
    } else if (const auto* u = r.get_if<HostRequest::Unprotect>()) {
      const auto* gone = result->get_if<Reply::Unprotected>();
      // If the folder was not protected, the lists and the watch stay as they are.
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
      // The worker knows the vault but not this process, so pause, access alerts, jobs and backups
      // are filled in here. The finished status is also stored for the control thread, which hands
      // it out while the loop is busy.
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
    // Just sets the flag: the loop ends after this turn, once the answer has gone out.
    shutdown = true;
    return done();
  }
  if (r.holds<H::Resume>()) {
    // Changes seen during a pause are dropped by the main loop; the rescan finds them. Without a
    // pause nothing was missed.
    if (paused) {
      paused = false;
      rescan = true;
    }
    return done();
  }
  if (const auto* q = r.get_if<H::Recompress>()) {
    // A finished job stays on show in the status until a new one replaces it.
    if (recompress && !recompress->info.finished) {
      return Response::error("busy", "a job is already running");
    }
    recompress = RecompressJob{protocol::JobInfo::recompress(q->folder)};
    return done();
  }
  if (r.holds<H::CancelJob>()) {
    // Ends the job between batches; asking again, or without a job, is answered as done as well.
    if (recompress && !recompress->info.finished) recompress->info.end_with("cancelled");
    return done();
  }
  if (const auto* q = r.get_if<H::Backup>()) return backup(client, q->target, q->action);
  if (r.holds<H::BackupCancel>()) {
    // In service mode the worker client carries this out, as it does the key export below;
    // otherwise the host does it itself.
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
  // Has to come before the last line, or protection requests would be taken for sync requests.
  if (r.is_protection()) return Response::error("no_service", std::string(kNoService));
  // Everything left is a sync or group request.
  return sync_request(r);
}

}  // namespace kestrin_cli::watch
