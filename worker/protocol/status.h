#pragma once
// Status records: what the worker and the watcher report about one vault and
// the work going on in it. They travel inside replies (the `status`, `ticked`,
// `service`, `pending` and `access` kinds) and inside each other, always read
// from a JSON tree that the enclosing message's reader already parsed.
//
// Every record is a plain value with a field table for the record codec
// (base/json_record.h), which fixes the key order, the object and array
// shapes and the reading texts. Per field the table says what happens when it
// is not given:
//   required   a missing key or array element fails the read;
//   optional   a missing key reads as none, but the array form must carry the
//              element (null for none);
//   defaulted  a missing key or trailing array element takes the default.
// Optional records nested in another record are held as std::optional.
//
// The records' field tables (key order, presence, defaults) are in
// status_fields.h.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/json_record.h"

namespace kestrin_worker::protocol {

namespace json = kestrin::json;

// Failure counts by kind word ("disk", "gone", "denied", ...), in ascending
// byte order of the word.
using FailureCounts = std::map<std::string, std::uint64_t>;

// The helpers of the records below are templates so that they are compiled
// only where they are used, together with the field tables (status_fields.h).
namespace detail {

template <class T>
json::Result<T> read_record(const json::Value& content) {
  T out{};
  if (auto r = json::read_value(content, out); !r) return std::unexpected(std::move(r.error()));
  return out;
}

template <class T>
void write_entry(std::string& out, std::string_view key, const T& value) {
  if (!out.empty() && out.back() != '{') out.push_back(',');
  json::write_string(out, key);
  out.push_back(':');
  json::write_value(out, value);
}

}  // namespace detail

// The outcome of one capture tick of the worker.
struct TickInfo {
  std::vector<std::int64_t> captured;  // one id per captured file; only the count matters
  std::uint64_t unchanged = 0;
  std::uint64_t deferred = 0;
  std::uint64_t requeued = 0;
  std::uint64_t failed = 0;
  FailureCounts failed_by;
  std::uint64_t evicted = 0;
  bool cap_exceeded = false;
  std::uint64_t skipped_empty = 0;
  std::uint64_t skipped_online = 0;
  bool paused_low_disk = false;
  std::uint64_t pending = 0;

  static constexpr std::string_view json_name = "struct TickInfo";
  static constexpr auto json_fields();

  template <class Buf>
  void to_json(Buf& out) const {
    json::write_value(out, *this);
  }
  template <class Value = json::Value>
  static json::Result<TickInfo> read_content(const Value& content) {
    return detail::read_record<TickInfo>(content);
  }
  template <class Buf>
  static void write_optional_field(Buf& out, std::string_view key,
                                   const std::optional<TickInfo>& value) {
    detail::write_entry(out, key, value);
  }
  bool operator==(const TickInfo&) const = default;
};

// How far the watcher has got with a backlog of changed files.
struct ProgressInfo {
  std::string phase;  // "counting", "saving" or "done"
  std::uint64_t saved = 0;
  std::uint64_t total = 0;
  std::uint64_t per_minute = 0;
  std::optional<std::uint64_t> eta_secs;
  std::uint64_t elapsed_secs = 0;
  std::optional<std::uint64_t> done_secs_ago;
  FailureCounts failed_by;
  std::optional<std::string> paused;  // "battery" or none

  static constexpr std::string_view json_name = "struct ProgressInfo";
  static constexpr auto json_fields();

  // Seconds until `pending` files are saved at `per_minute`: pending × 60 /
  // per_minute rounded up, saturating at the largest value; none at rate 0.
  static std::optional<std::uint64_t> eta_secs_for(std::uint64_t pending, std::uint64_t per_minute);

  template <class Buf>
  void to_json(Buf& out) const {
    json::write_value(out, *this);
  }
  template <class Value = json::Value>
  static json::Result<ProgressInfo> read_content(const Value& content) {
    return detail::read_record<ProgressInfo>(content);
  }
  template <class Buf>
  static void write_optional_field(Buf& out, std::string_view key,
                                   const std::optional<ProgressInfo>& value) {
    detail::write_entry(out, key, value);
  }
  bool operator==(const ProgressInfo&) const = default;
};

// The background maintenance job (recompression) and how far it has got.
struct JobInfo {
  std::string kind;  // "recompress"
  std::optional<std::string> folder;
  std::uint64_t total = 0;
  std::uint64_t done = 0;
  std::uint64_t rewritten = 0;
  std::uint64_t failed = 0;
  std::uint64_t saved_bytes = 0;
  bool finished = false;
  std::optional<std::string> error;

  static constexpr std::string_view json_name = "struct JobInfo";
  static constexpr auto json_fields();

  // The figures of one batch answer of the worker.
  struct Batch {
    std::uint64_t total = 0;
    std::uint64_t done = 0;
    std::uint64_t rewritten = 0;
    std::uint64_t failed = 0;
    std::uint64_t bytes_before = 0;
    std::uint64_t bytes_after = 0;
    bool complete = false;  // the answer names no next position
  };

  // A new recompress job over `folder` (none: the whole vault).
  static JobInfo recompress(std::optional<std::string> folder);
  // Folds one batch answer in: total and done follow the answer, the other
  // figures add up (saturating), and a complete answer finishes the job.
  void apply(const Batch& batch);
  // Ends a running job early with the given word ("cancelled", "worker", ...).
  void end_with(std::string word);

  template <class Buf>
  void to_json(Buf& out) const {
    json::write_value(out, *this);
  }
  template <class Value = json::Value>
  static json::Result<JobInfo> read_content(const Value& content) {
    return detail::read_record<JobInfo>(content);
  }
  template <class Buf>
  static void write_optional_field(Buf& out, std::string_view key,
                                   const std::optional<JobInfo>& value) {
    detail::write_entry(out, key, value);
  }
  bool operator==(const JobInfo&) const = default;
};

// The running, or recently ended, remote backup job.
struct BackupJobInfo {
  std::string target;
  std::string name;
  std::string action;  // "run", "full" or "verify"
  std::string phase;
  std::uint64_t files_done = 0;
  std::uint64_t files_total = 0;
  std::uint64_t bytes_done = 0;
  std::uint64_t bytes_total = 0;
  std::uint64_t bytes_sent = 0;
  std::uint64_t bytes_per_second = 0;
  std::optional<std::uint64_t> eta_secs;
  std::uint64_t elapsed_secs = 0;
  std::optional<std::uint64_t> done_secs_ago;
  std::optional<std::string> error;
  std::uint64_t uploaded = 0;
  std::uint64_t files = 0;
  std::uint64_t generation = 0;
  // A word for what the user should know of a job that did not fail, such
  // as "credentials_in_clear"; none when there is nothing to say.
  std::optional<std::string> warning;
  // The host key or certificate fingerprint that the target showed and the
  // store refused: the value to pin once the user has checked it.
  std::optional<std::string> seen_fingerprint;
  // The first vault file whose copy on the target a verify found damaged.
  std::optional<std::string> damaged;
  // What the target refused, in words, where the error word leaves it open.
  std::optional<std::string> message;

  static constexpr std::string_view json_name = "struct BackupJobInfo";
  static constexpr auto json_fields();

  // Bytes per second over `elapsed_ns` (at least a millisecond), truncated
  // and saturating at the largest value.
  static std::uint64_t rate_for(std::uint64_t bytes_done, std::int64_t elapsed_ns);
  // Whole seconds left for a running job, or none when it is through or
  // makes no progress.
  static std::optional<std::uint64_t> eta_secs_for(std::uint64_t bytes_done,
                                                   std::uint64_t bytes_total,
                                                   std::uint64_t bytes_per_second);

  template <class Buf>
  void to_json(Buf& out) const {
    json::write_value(out, *this);
  }
  template <class Value = json::Value>
  static json::Result<BackupJobInfo> read_content(const Value& content) {
    return detail::read_record<BackupJobInfo>(content);
  }
  template <class Buf>
  static void write_optional_field(Buf& out, std::string_view key,
                                   const std::optional<BackupJobInfo>& value) {
    detail::write_entry(out, key, value);
  }
  bool operator==(const BackupJobInfo&) const = default;
};

// One backup target's history: the latest job and the latest successful run.
struct BackupSummary {
  std::string target;
  std::string name;
  std::int64_t last_started = 0;  // Unix seconds
  std::int64_t last_ended = 0;
  std::string last_action;
  std::optional<std::string> last_error;
  std::int64_t last_success = 0;  // 0: no successful run on record
  std::uint64_t files = 0;
  std::uint64_t bytes_sent = 0;
  std::uint64_t generation = 0;
  std::uint64_t failures = 0;
  std::uint64_t stored_bytes = 0;
  std::uint64_t full_bytes = 0;
  std::uint64_t growth_per_day = 0;
  std::uint64_t kept = 0;
  std::uint64_t pruned_generations = 0;
  std::uint64_t pruned_bytes = 0;
  std::optional<std::string> warning;

  static constexpr std::string_view json_name = "struct BackupSummary";
  static constexpr auto json_fields();

  template <class Buf>
  void to_json(Buf& out) const {
    json::write_value(out, *this);
  }
  template <class Value = json::Value>
  static json::Result<BackupSummary> read_content(const Value& content) {
    return detail::read_record<BackupSummary>(content);
  }
  template <class Value = json::Value>
  static json::Result<std::vector<BackupSummary>> read_list(const Value& content) {
    return detail::read_record<std::vector<BackupSummary>>(content);
  }
  template <class Buf>
  static void write_list_field(Buf& out, std::string_view key,
                               const std::vector<BackupSummary>& list) {
    detail::write_entry(out, key, list);
  }
  bool operator==(const BackupSummary&) const = default;
};

// A move of the vault into or out of the protected store.
struct MigrationInfo {
  std::string state;      // "done", "failed", or a running state
  std::string direction;  // "out" for a move out of the store
  std::uint64_t done_files = 0;
  std::uint64_t total_files = 0;
  std::uint64_t done_bytes = 0;
  std::uint64_t total_bytes = 0;
  std::optional<std::string> error;

  static constexpr std::string_view json_name = "struct MigrationInfo";
  static constexpr auto json_fields();

  template <class Buf>
  void to_json(Buf& out) const {
    json::write_value(out, *this);
  }
  template <class Value = json::Value>
  static json::Result<MigrationInfo> read_content(const Value& content) {
    return detail::read_record<MigrationInfo>(content);
  }
  template <class Buf>
  static void write_optional_field(Buf& out, std::string_view key,
                                   const std::optional<MigrationInfo>& value) {
    detail::write_entry(out, key, value);
  }
  bool operator==(const MigrationInfo&) const = default;
};

// What the protected-store service says about itself and the vault it keeps.
// A default-constructed value is the empty record used before the service
// has answered.
struct ServiceInfo {
  std::string version;
  std::string vault_dir;
  bool is_protected = false;  // JSON key "protected"
  bool admin = false;
  std::optional<MigrationInfo> migration;
  std::uint32_t relocked = 0;

  static constexpr std::string_view json_name = "struct ServiceInfo";
  static constexpr auto json_fields();

  template <class Buf>
  void to_json(Buf& out) const {
    json::write_value(out, *this);
  }
  template <class Value = json::Value>
  static json::Result<ServiceInfo> read_content(const Value& content) {
    return detail::read_record<ServiceInfo>(content);
  }
  template <class Buf>
  static void write_optional_field(Buf& out, std::string_view key,
                                   const std::optional<ServiceInfo>& value) {
    detail::write_entry(out, key, value);
  }
  bool operator==(const ServiceInfo&) const = default;
};

// One deletion that the protected store holds back until it falls due.
struct PendingInfo {
  std::string id;
  std::string what;
  std::string folder;
  std::uint64_t versions = 0;
  std::uint64_t bytes = 0;
  std::int64_t asked_at = 0;
  std::int64_t due_at = 0;

  static constexpr std::string_view json_name = "struct PendingInfo";
  static constexpr auto json_fields();

  template <class Buf>
  void to_json(Buf& out) const {
    json::write_value(out, *this);
  }
  template <class Value = json::Value>
  static json::Result<PendingInfo> read_content(const Value& content) {
    return detail::read_record<PendingInfo>(content);
  }
  template <class Value = json::Value>
  static json::Result<std::vector<PendingInfo>> read_list(const Value& content) {
    return detail::read_record<std::vector<PendingInfo>>(content);
  }
  template <class Buf>
  static void write_list_field(Buf& out, std::string_view key,
                               const std::vector<PendingInfo>& list) {
    detail::write_entry(out, key, list);
  }
  bool operator==(const PendingInfo&) const = default;
};

// A watched folder whose owner or access differs from the accepted state.
struct AccessAlert {
  std::string folder;
  std::string owner_before;
  std::string owner_now;
  bool before_is_me = false;
  bool now_is_me = false;
  bool owner_changed = false;
  bool access_changed = false;
  bool lost_read = false;
  bool lost_write = false;
  std::uint64_t since = 0;  // Unix seconds
  bool paused_saving = false;
  bool paused_sync = false;

  static constexpr std::string_view json_name = "struct AccessAlert";
  static constexpr auto json_fields();

  template <class Buf>
  void to_json(Buf& out) const {
    json::write_value(out, *this);
  }
  template <class Value = json::Value>
  static json::Result<AccessAlert> read_content(const Value& content) {
    return detail::read_record<AccessAlert>(content);
  }
  template <class Value = json::Value>
  static json::Result<std::vector<AccessAlert>> read_list(const Value& content) {
    return detail::read_record<std::vector<AccessAlert>>(content);
  }
  template <class Buf>
  static void write_list_field(Buf& out, std::string_view key,
                               const std::vector<AccessAlert>& list) {
    detail::write_entry(out, key, list);
  }
  bool operator==(const AccessAlert&) const = default;
};

// The status of one open vault. The worker (or the protected-store service)
// fills most of it; the host replaces its own fields (paused, low_disk,
// access, vault_dir, job, progress, and in worker mode backup and backups)
// before it answers. It is written only inside its reply, after the tag.
struct StatusInfo {
  std::uint64_t unavailable_folders = 0;
  std::optional<TickInfo> last_tick;
  bool encrypted = false;
  std::optional<ServiceInfo> service;
  std::string vault;
  std::vector<std::string> folders;
  std::uint64_t files = 0;
  std::uint64_t revisions = 0;
  std::uint64_t raw_bytes = 0;
  std::uint64_t stored_bytes = 0;
  std::uint64_t unhealthy = 0;
  std::uint64_t pending = 0;
  std::uint64_t online_only = 0;
  std::vector<std::pair<std::string, std::uint64_t>> pending_by_folder;
  std::optional<ProgressInfo> progress;
  bool frozen = false;
  std::vector<std::string> retired;
  bool paused = false;
  std::string vault_dir;
  std::optional<JobInfo> job;
  bool busy = false;
  bool low_disk = false;
  std::vector<std::pair<std::string, std::string>> labels;
  std::vector<std::pair<std::string, std::int64_t>> baselines;  // nanoseconds
  std::optional<BackupJobInfo> backup;
  std::vector<BackupSummary> backups;
  std::uint64_t events = 0;
  std::uint64_t gone = 0;
  std::vector<AccessAlert> access;

  static constexpr std::string_view json_name = "struct StatusInfo";
  static constexpr auto json_fields();

  template <class Value = json::Value>
  static json::Result<StatusInfo> read_content(const Value& content) {
    return detail::read_record<StatusInfo>(content);
  }
  bool operator==(const StatusInfo&) const = default;
};

}  // namespace kestrin_worker::protocol
