// The vault host's access alerts and sync requests, the host-request
// thread's handling, and the host calls of programs in this process.

#include <algorithm>
#include <mutex>
#include <tuple>
#include <utility>

#include "base/bytes.h"
#include "base/secret.h"
#include "host/access_watch.h"
#include "host/protection.h"
#include "host/requests.h"
#include "host/sync_hooks.h"
#include "worker/protocol/host_request.h"

namespace kestrin_host {

using protocol::ErrorKind;
using protocol::HostRequest;
using protocol::Reply;
using protocol::Response;

// ---- access
// ---------------------------------------------------------------------------------------

std::vector<std::string> watched_folders(const std::vector<std::string>& folders, SyncHooks& sync) {
  // The shared folders are added to a copy, so the host's list of protected folders stays as it
  // is.
  std::vector<std::string> out = folders;
  for (std::string& shared : sync.shared_folders()) out.push_back(std::move(shared));
  // Sorting must come first, since `unique` drops only neighbours that are equal. Protected "/b",
  // "/a" with shared "/a" become "/a", "/a", "/b" and then "/a", "/b".
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// The pause flags are worked out afresh on a copy of the alerts each time, from the holds and the
// two folder lists.
std::vector<protocol::AccessAlert> RequestContext::alerts() const {
  const std::vector<std::string> shared = sync.shared_folders();
  std::vector<protocol::AccessAlert> out = access.alerts();
  for (protocol::AccessAlert& a : out) {
    const auto held_as = held.find(a.folder);
    // Without a hold nothing is paused, whatever the stored alert said.
    if (held_as == held.end()) {
      a.paused_saving = false;
      a.paused_sync = false;
      continue;
    }
    // Saving counts as paused only for a "no_read" hold on a protected folder, whereas any hold
    // pauses sync of a shared one. A folder in both lists held for another reason thus gets false
    // here and true below.
    a.paused_saving = held_as->second == "no_read" &&
                      std::find(folders.begin(), folders.end(), a.folder) != folders.end();
    a.paused_sync = std::find(shared.begin(), shared.end(), a.folder) != shared.end();
  }
  return out;
}

// ---- sync
// -------------------------------------------------------------------------------------------

std::expected<void, kestrin::base::IoError> NoSync::start(const fs::path&, bool) {
  // `Unsupported` makes `sync_request` answer `Io` rather than `Busy`, so the caller is not told
  // to wait.
  return std::unexpected(
      kestrin::base::IoError::custom(kestrin::base::IoKind::Unsupported, std::string(kNoSync)));
}

protocol::Response NoSync::request(const protocol::HostRequest&) {
  return Response::error(ErrorKind::Io, std::string(kNoSync));
}

Response RequestContext::sync_request(const HostRequest& request) {
  // A failed start is not remembered, so the next sync request tries again.
  if (!sync.running()) {
    auto started = sync.start(fs::path(options.vault_dir), service_mode);
    if (!started) {
      // A sync data folder in use by another process is a wait, not a fault.
      const bool busy = started.error().kind == kestrin::base::IoKind::WouldBlock;
      return Response::error(busy ? ErrorKind::Busy : ErrorKind::Io, started.error().message());
    }
  }
  return sync.request(request);
}

// ---- the host-request thread
// ----------------------------------------------------------------------

Response VaultHost::handle(RequestContext& host, protection::Protection& protection,
                           std::unique_ptr<WorkerClient>& client, std::string_view bytes,
                           const std::optional<HostRequest>& request, bool busy_check) {
  // The loop asks for this check only when the vault is to be protected or unprotected, as that
  // may replace the client a running job depends on.
  if (busy_check && (host.backups.busy() || (host.recompress && !host.recompress->info.finished))) {
    return Response::error(ErrorKind::Busy, "Wait for the current vault job to finish");
  }
  if (request) {
    if (request->is_protection()) {
      if (auto answered = protection.handle(client, host.options, *request)) {
        return std::move(*answered);
      }
    }
    // This comes after the protection step, so protection requests can be answered while the vault
    // is unavailable. Requests that do not need the vault pass as well.
    if (!protection.available() && request->needs_vault()) {
      return Response::error(ErrorKind::ServiceDown, "Protection paused");
    }
  }
  // The client is dereferenced only now, because the protection step may have exchanged it.
  return host.handle(*client, bytes, request);
}

// ---- calls from this process
// ------------------------------------------------------------------------

HostCall make_host_call(MsgChannel::Sender sender, Clock::duration wait) {
  // A mutex can be neither copied nor moved, so the pair is built in place, and copies of the call
  // share it through the pointer.
  auto shared = std::make_shared<std::pair<std::mutex, MsgChannel::Sender>>(
      std::piecewise_construct, std::forward_as_tuple(), std::forward_as_tuple(std::move(sender)));
  // The caller blocks until the main loop answers, so a call made on the loop's own thread could
  // only time out.
  return [shared, wait](const HostRequest& request) -> std::expected<Reply, std::string> {
    const kestrin::base::SecretString text = request.to_json();
    const auto bytes = kestrin::base::as_bytes(text.view());
    auto [answer_tx, answer_rx] = AnswerChannel::make();
    auto ticket = std::make_shared<RequestTicket>();
    {
      // The lock covers the send alone; callers wait for their answers side by side.
      std::lock_guard lock(shared->first);
      if (!shared->second.send(Msg{ControlRequest{kestrin::base::Bytes(bytes.begin(), bytes.end()),
                                                  std::move(answer_tx), ticket}})) {
        return std::unexpected("the vault host stopped");
      }
    }
    auto got = answer_rx.recv_for(wait);
    // Giving up the ticket makes the loop skip a request it has not yet taken. One already taken
    // still runs, though its caller is told to try again.
    if (!got) {
      (void)ticket->give_up();
      return std::unexpected("the vault is busy, try again");
    }
    auto response = Response::from_json(kestrin::base::as_text(*got));
    // The answer may carry an exported key, so the raw bytes are wiped once they are decoded, even
    // if decoding failed.
    kestrin::base::wipe(got->data(), got->size());
    if (!response) return std::unexpected(response.error().message());
    // Callers get the error's kind, such as "no_read" would be, not its message.
    if (auto* e = std::get_if<Response::Error>(&response->value)) return std::unexpected(e->kind);
    return std::get<Response::Ok>(std::move(response->value)).result;
  };
}

}  // namespace kestrin_host
