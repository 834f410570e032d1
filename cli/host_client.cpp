// Calls to the running vault host over its control socket.

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <thread>

#include "base/bytes.h"
#include "base/utf8.h"
#include "cli/host_client.h"
#include "cli/lib.h"
#include "ipc/ipc.h"
#include "worker/protocol/host_request.h"
#include "worker/protocol/response.h"

namespace kestrin_cli {

namespace protocol = kestrin_worker::protocol;

std::optional<std::string> host_endpoint() {
  if (const char* set = std::getenv("KESTRIN_HOST"); set != nullptr) {
    std::string_view path(set);
    if (!path.empty() && kestrin::base::is_valid_utf8(path)) return std::string(path);
  }
  auto path = kestrin_ipc::endpoint("host");
  if (!path) return std::nullopt;
  return *path;
}

HostOutcome host_call(std::string_view socket_path, const protocol::HostRequest& request,
                      std::chrono::milliseconds budget) {
  const kestrin::base::SecretString text = request.to_json();
  auto answer = kestrin_ipc::call(socket_path, kestrin::base::as_bytes(text.view()), budget);
  if (!answer) return HostNoAnswer{answer.error().kind == kestrin::base::IoKind::TimedOut};
  auto response = protocol::Response::from_json(kestrin::base::as_text(*answer));
  if (!response) return HostErrorText{response.error().message()};
  if (const auto* e = std::get_if<protocol::Response::Error>(&response->value)) {
    return HostErrorText{e->kind + ": " + e->message};
  }
  return std::get<protocol::Response::Ok>(std::move(response->value)).result;
}

std::optional<protocol::StatusInfo> host_status(std::string_view socket_path,
                                                const fs::path& vault) {
  HostOutcome probe =
      host_call(socket_path, protocol::HostRequest{protocol::HostRequest::Status{}});
  auto* reply = std::get_if<protocol::Reply>(&probe);
  if (reply == nullptr) return std::nullopt;
  auto* status = reply->get_if<protocol::StatusInfo>();
  if (status == nullptr) return std::nullopt;
  std::error_code ec;
  const fs::path served = fs::canonical(fs::path(status->vault_dir), ec);
  if (ec || served != vault) return std::nullopt;
  return std::move(*status);
}

std::optional<std::string> capture_line(const protocol::StatusInfo& status) {
  if (!status.progress) return std::nullopt;
  const protocol::ProgressInfo& p = *status.progress;
  if (p.phase != "counting" && p.phase != "saving") return std::nullopt;
  std::string line = "capture phase=" + p.phase + " saved=" + std::to_string(p.saved) +
                     " total=" + std::to_string(p.total) +
                     " per_minute=" + std::to_string(p.per_minute);
  if (p.eta_secs) line += " eta_secs=" + std::to_string(*p.eta_secs);
  if (p.paused) line += " paused=" + *p.paused;
  return line;
}

}  // namespace kestrin_cli

namespace kestrin_cli {

namespace {

// backup-start's own exit codes, apart from 0.
constexpr int kBackupRefused = 3;  // the host answered the backup request with an error
constexpr int kNoHost = 4;         // no host could be reached, or it did not answer

constexpr std::string_view kDidNotAnswer = "the vault host did not answer";

}  // namespace

int execute_backup_start(const Command::BackupStart& start, Writer& out,
                         const BackupStartPacing& pacing) {
  // A line that cannot be written changes nothing: the exit code tells.
  const auto say = [&](std::string_view text) { (void)write_line(out, text); };
  const auto sleep = [&](std::chrono::steady_clock::duration d) {
    if (pacing.sleep) {
      pacing.sleep(d);
    } else {
      std::this_thread::sleep_for(d);
    }
  };

  const auto socket = host_endpoint();
  if (!socket) {
    say("no vault host endpoint");
    return kNoHost;
  }

  // Any answer, an error included, means a host runs. A scheduled task may
  // fire while the host is still starting, so it is given a while to come up.
  // One that took the connection and let the budget pass runs but does not
  // answer: waiting longer would not change that.
  enum class Probed { Answered, Nobody, Silent };
  const auto probe = [&] {
    HostOutcome probed = host_call(*socket, protocol::HostRequest{protocol::HostRequest::Status{}},
                                   kBackupCallBudget);
    const auto* none = std::get_if<HostNoAnswer>(&probed);
    if (none == nullptr) return Probed::Answered;
    return none->timed_out ? Probed::Silent : Probed::Nobody;
  };
  Probed probed = probe();
  if (probed == Probed::Nobody) {
    const auto since = pacing.now();
    while ((probed = probe()) == Probed::Nobody) {
      if (pacing.now() - since >= pacing.probe_wait) {
        say("the vault host is not running");
        return kNoHost;
      }
      sleep(pacing.pause);
    }
  }
  if (probed == Probed::Silent) {
    say(kDidNotAnswer);
    return kNoHost;
  }

  // Target ids are lower-case; one typed in upper case names the same target.
  std::string target = start.target;
  std::ranges::transform(target, target.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  HostOutcome answer = host_call(
      *socket, protocol::HostRequest{protocol::HostRequest::Backup{std::move(target), start.mode}},
      kBackupCallBudget);
  if (std::holds_alternative<protocol::Reply>(answer)) {
    say("backup started");
    return kExitOk;
  }
  if (const auto* refused = std::get_if<HostErrorText>(&answer)) {
    say("backup not started: " + refused->text);
    return kBackupRefused;
  }
  say(kDidNotAnswer);
  return kNoHost;
}

}  // namespace kestrin_cli
