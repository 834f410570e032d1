#pragma once
// Calls to the running vault host over its control socket: one request, one
// answer, every failure an outcome.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "cli/lib.h"
#include "worker/protocol/reply.h"
#include "worker/protocol/status.h"

namespace kestrin_worker::protocol {
struct HostRequest;
}

namespace kestrin_cli {

// What one host call came back with.
struct HostNoAnswer {
  // The host took the connection but gave no answer within the budget: it
  // runs, and may still carry out a request it has read.
  bool timed_out = false;
};
struct HostErrorText {
  std::string text;  // "{kind}: {message}", or why the answer could not be read
};
using HostOutcome = std::variant<HostNoAnswer, HostErrorText, kestrin_worker::protocol::Reply>;

// How long one host call may take, from the first connection attempt to
// the whole answer: a status probe, which the host answers from its cache
// when its loop is busy, and a request that changes something (protect,
// unprotect, backup-start's calls), which waits for the loop.
inline constexpr std::chrono::milliseconds kHostCallBudget{5000};
inline constexpr std::chrono::milliseconds kHostChangeBudget{10000};

// Sends one host request and reads one answer, all within `budget`. Every
// failure is one of the outcomes; nothing is thrown or returned besides.
HostOutcome host_call(std::string_view socket_path,
                      const kestrin_worker::protocol::HostRequest& request,
                      std::chrono::milliseconds budget = kHostCallBudget);

// The status a running host of the vault in `vault` (a canonical folder)
// answers; none when no host answers, or the one that does serves another
// vault.
std::optional<kestrin_worker::protocol::StatusInfo> host_status(std::string_view socket_path,
                                                                const fs::path& vault);

// The line `status` adds while a running host captures a burst of changes:
// "capture phase=saving saved=120 total=5000 per_minute=300 eta_secs=960";
// none when no capture runs.
std::optional<std::string> capture_line(const kestrin_worker::protocol::StatusInfo& status);

// The path of the vault host's control socket: KESTRIN_HOST when it is set,
// valid UTF-8 and not empty, else the default socket; none when no socket
// folder can be found.
std::optional<std::string> host_endpoint();

// How backup-start waits for a host to come up: it probes for up to
// `probe_wait`, pausing `pause` between attempts. Tests replace the clock
// and the sleep.
struct BackupStartPacing {
  std::chrono::steady_clock::duration probe_wait = std::chrono::seconds(120);
  std::chrono::steady_clock::duration pause = std::chrono::seconds(2);
  std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
  std::function<void(std::chrono::steady_clock::duration)> sleep;  // none: a real sleep
};

inline constexpr std::chrono::milliseconds kBackupCallBudget = kHostChangeBudget;

// backup-start: asks the running vault host to start a backup of a target.
// Exit 0 when the host took the request, 3 when it answered with an error, 4
// when no host could be reached or one took the connection and gave no
// answer within the budget. Every outcome is one line on standard output.
int execute_backup_start(const Command::BackupStart& start, Writer& out,
                         const BackupStartPacing& pacing = {});

}  // namespace kestrin_cli
