#pragma once
// Host requests: the main loop's state a request works on, the handler that
// answers one, and the calls of programs in this process.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "host/channel.h"
#include "host/state.h"
#include "worker/backup.h"
#include "worker/client_fwd.h"

namespace kestrin_worker::protocol {
struct HostRequest;
struct Reply;
struct Request;
struct Response;
}  // namespace kestrin_worker::protocol
namespace kestrin_host::access_watch {
class AccessWatch;
}
namespace kestrin_host::progress {
class Run;
}
namespace kestrin_host::protection {
class Protection;
struct Options;
}  // namespace kestrin_host::protection

namespace kestrin_host {

namespace fs = std::filesystem;
namespace protocol = kestrin_worker::protocol;
using kestrin_worker::client::CallResult;
using kestrin_worker::client::ClientError;
using kestrin_worker::client::WorkerClient;

class SyncHooks;

// ---- host requests ---------------------------------------------------------------------------

// The main loop's state that a host request may read and change, each part
// by name. The loop waits while the request runs, so nothing here needs a
// lock.
struct RequestContext {
  const std::string& vault_name;
  const protection::Options& options;  // the vault folder and the key sources
  std::vector<std::string>& folders;   // the folders watched for file events
  std::set<std::string>& unreachable;  // folders whose watch is tried again later
  file_events::ChangeSource& source;
  bool& paused;
  bool& shutdown;
  bool& low_disk;
  bool& rescan;
  std::set<fs::path>& new_folders;
  std::optional<RecompressJob>& recompress;
  const SharedStatus& status;
  SyncHooks& sync;
  access_watch::AccessWatch& access;
  progress::Run& progress;
  std::map<std::string, std::string>& held;
  kestrin_worker::backup::Backups& backups;
  bool service_mode;
  Clock::time_point now;

  // The one answer to a host request; `request` is none when `bytes` do not
  // read as one. One switch over the request's kind sends it where the table
  // of kinds routes it.
  protocol::Response handle(WorkerClient& client, std::string_view bytes,
                            const std::optional<protocol::HostRequest>& request);
  // Sends a request on to the worker as `sent`, and follows what its answer
  // changes: the folders watched, and the shared status.
  protocol::Response forward(WorkerClient& client, const protocol::HostRequest& request,
                             const protocol::Request& sent);
  // Starts a backup of the target with the action ("run", "full" or
  // "verify"): `done` once the job runs.
  protocol::Response backup(WorkerClient& client, const std::string& target,
                            const std::string& action);
  // The scheduled backup check, at most once a minute (`last_check` is when
  // it last looked): starts the first due backup of an enabled target and
  // prints one line saying whether it started.
  void scheduled(WorkerClient& client, Clock::time_point& last_check, Writer& out);
  // The access watch's alerts, with what the loop holds for each folder.
  std::vector<protocol::AccessAlert> alerts() const;
  // A sync or group request: the sync service is started first when it does
  // not run, and asked again with every request while it cannot start.
  protocol::Response sync_request(const protocol::HostRequest& request);
};

// The error answer for a worker call that did not give the reply expected:
// the vault's own error as it is, "worker" for a failed worker or an answer
// of another kind.
protocol::Response worker_error(const CallResult& result);

// Carries out one host request on the host-request thread and gives its one
// answer.
class HostHandler {
 public:
  virtual ~HostHandler() = default;
  // `request` is none when the bytes do not decode; `busy_check` is set for
  // protect_vault and unprotect_vault.
  virtual protocol::Response handle(RequestContext& host, protection::Protection& protection,
                                    std::unique_ptr<WorkerClient>& client, std::string_view bytes,
                                    const std::optional<protocol::HostRequest>& request,
                                    bool busy_check) = 0;
};

// The vault host's own handling: moving the vault into or out of the
// protected store waits for a running job, the protected-store requests go
// to the protection state, the vault's requests are refused while the
// protected store holds the vault closed, and everything else is the host's.
class VaultHost final : public HostHandler {
 public:
  protocol::Response handle(RequestContext& host, protection::Protection& protection,
                            std::unique_ptr<WorkerClient>& client, std::string_view bytes,
                            const std::optional<protocol::HostRequest>& request,
                            bool busy_check) override;
};

// How programs in this process (the server console) ask the running host:
// one request in, its reply or an error text out ("the vault host stopped",
// "the vault is busy, try again", "busy", or the kind of an error answer).
using HostCall =
    std::function<std::expected<protocol::Reply, std::string>(const protocol::HostRequest&)>;

// A host call over the main loop's channel that waits `wait` for an answer;
// a request not answered in time is given up and never carried out.
HostCall make_host_call(MsgChannel::Sender sender, Clock::duration wait = std::chrono::seconds(60));

}  // namespace kestrin_host
