#pragma once
// Calls to the running vault host over its control socket: one request, one
// answer, every failure an outcome.

#include <chrono>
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
struct HostNoAnswer {};
struct HostErrorText {
  std::string text;  // "{kind}: {message}", or why the answer could not be read
};
using HostOutcome = std::variant<HostNoAnswer, HostErrorText, kestrin_worker::protocol::Reply>;

inline constexpr std::chrono::milliseconds kHostCallBudget{5000};

// Sends one host request and reads one answer. Every failure is one of the
// outcomes; nothing is thrown or returned besides.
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

}  // namespace kestrin_cli
