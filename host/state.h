#pragma once
// The vault host's loop state: what a run counts, the status it shares with
// the control thread, the job it runs, and the small judgements of a pass.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ipc/power.h"
#include "worker/client_fwd.h"
#include "worker/protocol/status.h"

namespace kestrin::base {
class Writer;
}

namespace kestrin_host {

namespace fs = std::filesystem;
namespace protocol = kestrin_worker::protocol;
using Clock = std::chrono::steady_clock;
using kestrin::base::Writer;
using kestrin_worker::client::CallResult;

// ---- output --------------------------------------------------------------------------

// Writes "{unix seconds} {message}\n" (0 seconds before the epoch); output
// errors are ignored.
void line(Writer& out, std::string_view message);

// What a run did, counted as it went.
struct Summary {
  std::uint64_t captured = 0;           // files captured, summed over ticks
  std::uint64_t hints = 0;              // hint and gone requests sent
  std::uint64_t reconciles = 0;         // full reconciles done
  std::uint64_t folder_reconciles = 0;  // answered reconciles of new folders
  std::uint64_t worker_failures = 0;
  std::uint64_t vault_errors = 0;
  std::uint64_t skipped = 0;           // changed paths and new folders that are not UTF-8
  std::uint64_t control_requests = 0;  // host requests handled
  std::uint64_t gone = 0;              // gone requests sent
  bool operator==(const Summary&) const = default;
};

// The host's last full status, shared with the control thread.
struct StatusCache {
  std::mutex mu;
  std::optional<protocol::StatusInfo> status;
};
using SharedStatus = std::shared_ptr<StatusCache>;

// A recompression job the main loop runs one batch per pass.
struct RecompressJob {
  protocol::JobInfo info;
  std::int64_t after = 0;      // where the next batch starts
  std::uint32_t attempts = 0;  // failed attempts at `after` in a row
};

// ---- small judgements of the loop ------------------------------------------------------

// Prints and counts a failed worker call: true when the pass may go on (a
// reply, or an error answer of the vault), false after a worker failure or
// a protocol error.
bool outcome(const CallResult& result, Summary& summary, Writer& out, std::string_view vault = {});

// " why=reason:count,..." in reason order; empty for no failures.
std::string why(const protocol::FailureCounts& failed_by);

// Whether `path` lies in (or is) a folder held for lack of read access.
bool unreadable(const std::map<std::string, std::string>& held, const fs::path& path);

// The loop's state besides what start-up sets up.
struct LoopState {
  std::string vault_name;
  std::vector<std::string> folders;
  std::set<std::string> unreachable;
  // Protected folders said to be gone, until a reconcile of them works.
  std::set<std::string> gone;
  std::set<fs::path> changed;
  std::set<fs::path> new_folders;
  bool rescan = false;
  bool paused = false;
  bool shutdown = false;
  bool low_disk = false;
  kestrin_ipc::power::OnBattery battery = kestrin_ipc::power::OnBattery::Undetermined;
  std::optional<Clock::time_point> battery_at;
  bool battery_paused = false;
  std::uint64_t pending = 0;
  std::map<std::string, std::string> held;
  std::uint64_t checks_seen = 0;
  std::optional<RecompressJob> recompress;
  std::optional<std::uint64_t> online_only_shown;
  std::uint64_t replay_mark = 0;
  std::uint32_t failed_passes = 0;
  Clock::time_point run_clock{};
  Clock::time_point last_pass{};
  Clock::time_point last_reconcile{};
  Clock::time_point last_retry{};
  Clock::time_point last_pairing{};
  Clock::time_point last_auto_keep{};
  Clock::time_point last_schedule{};
  // The sync service is to run (a server, or sharing set up before the
  // start): one that failed to start is tried again now and then, and so is
  // a server's console that failed to start.
  bool sync_wanted = false;
  Clock::time_point last_sync_start{};
  // Why the server's console could not start, as said.
  std::optional<std::string> console_error;
};

}  // namespace kestrin_host
