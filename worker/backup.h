#pragma once
// Remote backups as the vault host sees them: the backup target profiles the
// worker keeps for a vault, the backup state folder with its history of past
// jobs, when a target's schedule calls for a backup, and the job slot that
// runs at most one backup job at a time.
//
// The history file "history.jsonl" in the state folder holds one compact JSON
// record per ended job, oldest first. It is only read here: the per-target
// summaries of the status answer and the schedule are folded from it.
//
// The slot runs each job through its runner: by default the remote backup
// job of backup_job.cpp (the target's store, the backup or verify run); tests
// hand in runners of their own.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json.h"
#include "base/json_record.h"
#include "base/secret.h"
#include "remote/backup/progress.h"
#include "remote/store/profile.h"
#include "remote/store/secrets.h"
#include "remote/store/store.h"
#include "worker/protocol/status.h"

namespace kestrin_worker::backup {

namespace fs = std::filesystem;
namespace json = kestrin::json;
using Clock = std::chrono::steady_clock;

// ---- target profiles ---------------------------------------------------------------------

// The profile of a target, its schedule and its retention are the remote
// library's records.
using kestrin_remote::profile::Profile;
using kestrin_remote::profile::Retention;
using kestrin_remote::profile::Schedule;

// The profiles of a `remotes` list (the JSON text of an array of profiles);
// a list that does not read, or holds a profile that does not (one whose id
// is not a target id among them), counts as no profiles at all.
std::vector<Profile> read_profiles(std::string_view list);

// ---- the backup state folder ------------------------------------------------------------------

// The backup state folder of a vault: "backup" inside the vault folder.
fs::path state_dir(const fs::path& vault_folder);

// The vault's list of backup targets in the state folder: the compact JSON
// array of their profiles.
inline constexpr std::string_view kRemotesFile = "remotes.json";
// The longest target list read.
inline constexpr std::uint64_t kMaxRemotesFile = 4u << 20;

// Makes a backup state folder, and any missing folder above it, 0700
// whatever the umask; one that exists loses any access of group and others.
// False when it cannot be made. Every file in it is made 0600.
bool make_state_dir(const fs::path& dir);

// The keep list that goes with an index snapshot: the snapshot's path with
// the extension "keep.json".
fs::path keep_list_path(const fs::path& snapshot);

// The 32-byte seed a job derives its keys from, read from exactly 64
// hexadecimal digits of either case; none for anything else.
std::optional<kestrin::base::SecretArray<32>> seed_from_hex(std::string_view text);

// One line of the history file: one ended job.
struct Record {
  std::string target;
  std::string name;
  std::string action;        // "run", "full" or "verify"
  std::int64_t started = 0;  // Unix seconds
  std::int64_t ended = 0;
  std::optional<std::string> error;  // the job's error word; none when it succeeded
  std::uint64_t files = 0;
  std::uint64_t uploaded = 0;
  std::uint64_t bytes_sent = 0;
  std::uint64_t generation = 0;
  std::uint64_t stored_bytes = 0;
  std::uint64_t full_bytes = 0;
  std::uint64_t growth_per_day = 0;
  std::uint64_t kept = 0;
  std::uint64_t pruned_generations = 0;
  std::uint64_t pruned_bytes = 0;
  std::optional<std::string> warning;
  // Files the run found but could not carry (they changed or vanished while
  // read, with no earlier copy on the target).
  std::uint64_t left_out = 0;
  // The key or certificate fingerprint a failed job saw and refused.
  std::optional<std::string> seen_fingerprint;
  // The first vault file whose copy on the target a verify found damaged.
  std::optional<std::string> damaged;
  // What the target refused, in words, where the error word leaves it open
  // (denied: the sign-in, or the action and the path).
  std::optional<std::string> message;

  static constexpr std::string_view json_name = "struct Record";
  static constexpr bool json_object_only = true;
  static constexpr auto json_fields() {
    using json::field;
    using R = Record;
    return json::Fields{
        field("target", &R::target),
        field("name", &R::name),
        field("action", &R::action),
        field("started", &R::started),
        field("ended", &R::ended),
        field("error", &R::error).defaulted(),
        field("files", &R::files),
        field("uploaded", &R::uploaded),
        field("bytes_sent", &R::bytes_sent),
        field("generation", &R::generation),
        field("stored_bytes", &R::stored_bytes).defaulted(),
        field("full_bytes", &R::full_bytes).defaulted(),
        field("growth_per_day", &R::growth_per_day).defaulted(),
        field("kept", &R::kept).defaulted(),
        field("pruned_generations", &R::pruned_generations).defaulted(),
        field("pruned_bytes", &R::pruned_bytes).defaulted(),
        field("warning", &R::warning).defaulted(),
        field("left_out", &R::left_out).defaulted(),
        field("seen_fingerprint", &R::seen_fingerprint).defaulted().omit_if_empty(),
        field("damaged", &R::damaged).defaulted().omit_if_empty(),
        field("message", &R::message).defaulted().omit_if_empty(),
    };
  }
  bool operator==(const Record&) const = default;
};

// The name of the history file in the state folder.
inline constexpr std::string_view kHistoryFile = "history.jsonl";
// At most this much of the history file is read.
inline constexpr std::size_t kHistoryReadLimit = 524'288;

// The records of a history text in order; a line that does not read as a
// record (a CR before its line feed is allowed) is skipped.
std::vector<Record> parse_history(std::string_view text);

// The records of the history file in file order. Of a file longer than
// 512 KiB only the last 512 KiB are read, from the first line that starts in
// them, so the newest records are never hidden. A missing or unreadable file
// has none; a line that is not UTF-8 or does not read as a record is skipped.
std::vector<Record> read_history(const fs::path& state_folder);

// Above this size the history is trimmed before the next append.
inline constexpr std::uint64_t kHistoryTrimAbove = 262'144;
// What a trim keeps, the new record not counted.
inline constexpr std::size_t kHistoryKeep = 199;

// Appends one record to the history file, trimming the file to its last
// 199 records first when it has grown past 256 KiB. Never fails: a failed
// trim leaves the old file, a failed append leaves no record.
void append_history(const fs::path& state_folder, const Record& record);

// ---- jobs cut short --------------------------------------------------------------------------

// A job's start or end, as the watcher's output tells it (below).
struct JobNote;

// The error word of a job whose process (the watch that ran it, or the vault
// worker that a whole job was handed to) ended before the job did, and the
// fixed text its history line gives for it.
inline constexpr std::string_view kInterrupted = "interrupted";
inline constexpr std::string_view kInterruptedText =
    "the process that ran the job (the watch or its vault worker) ended before the job did";

// While a job runs, its process holds a lock on the job's mark in the state
// folder ("running-<target id>-<n>.json", the job's history line as it
// would read had the job been cut short there) and on the job's index
// snapshot. The job's end removes both; a process that dies first leaves
// both behind, unlocked.
//
// While it runs, the job's process rewrites its mark now and then with the
// bytes the job has sent so far and the time it last did (`Backups::keep_mark`).
//
// Records and removes what such jobs left: each mark that no process holds
// becomes its job's history line (error `interrupted`, ended now, with the
// bytes its mark last said the job sent and the generation the target's
// state file holds), and each index snapshot that no running job holds is
// removed with its keep list, as is a keep list whose snapshot is gone. What
// a running job holds, in this process or another, is left alone. Gives the
// end of each job recorded, as the watcher tells it: failed with
// `interrupted`, the bytes sent, the seconds from its start to the last time
// its mark was rewritten, and the line's message.
std::vector<JobNote> clear_ended_jobs(const fs::path& state_folder);

// One summary per target of the history, in byte order of the target id:
// the latest job of any kind, the latest successful backup (verify jobs are
// no backups) and the failed backups since it (a cancelled one is no
// failure).
std::vector<protocol::BackupSummary> summaries(const fs::path& state_folder);

// Whether the schedule calls for a backup at `now_unix` (Unix seconds, read
// in the local time zone): nothing succeeded since the latest slot of the
// schedule, and nothing was started since it, or the last attempt ended at
// least 30 minutes ago. An invalid or "off" schedule is never due, nor is a
// slot that does not exist in local time.
bool due_now(const Schedule& schedule, const std::optional<protocol::BackupSummary>& summary,
             std::int64_t now_unix);
// The same at the current time.
bool due_now(const Schedule& schedule, const std::optional<protocol::BackupSummary>& summary);

// ---- the job slot
// --------------------------------------------------------------------------------

// What the vault worker prepared for one job.
struct Prepared {
  std::string vault_folder;
  std::string vault_id;
  std::optional<fs::path> snapshot;  // none for a verify
  kestrin::base::SecretArray<32> seed;
};

// How far a running job has got; written by the job, read by `info`.
struct Progress {
  std::string phase = "scanning";
  std::uint64_t files_done = 0;
  std::uint64_t files_total = 0;
  std::uint64_t bytes_done = 0;
  std::uint64_t bytes_total = 0;
  std::uint64_t bytes_sent = 0;
  std::optional<std::string> error;
};

// How a job ended. A job that failed has an error word and every figure 0
// but the generation the target holds (from the target's state file); its
// warning stays (credentials sent in the clear).
struct Outcome {
  std::optional<std::string> error;  // the error word; none on success
  std::optional<std::string> warning;
  std::uint64_t stored_bytes = 0;
  std::uint64_t full_bytes = 0;
  std::uint64_t growth_per_day = 0;
  std::uint64_t kept = 0;
  std::uint64_t pruned_generations = 0;
  std::uint64_t pruned_objects = 0;
  std::uint64_t pruned_bytes = 0;
  std::uint64_t swept_objects = 0;
  std::uint64_t files = 0;
  std::uint64_t uploaded = 0;
  std::uint64_t bytes_sent = 0;
  std::uint64_t generation = 0;
  std::uint64_t left_out = 0;
  // The fingerprint of the host key or certificate the target showed and
  // the store refused (no pin, or another one pinned), so that a user can
  // check it and pin it; none when nothing was refused.
  std::optional<std::string> seen_fingerprint;
  // The first vault file (in catalog order) whose copy on the target a
  // verify found missing or broken; the next backup run stores it again.
  std::optional<std::string> damaged;
  // What the target refused, in words, where the error word leaves it open:
  // a job that ends with denied says whether the server refused the sign-in
  // or an action on a path (and which).
  std::optional<std::string> message;
};
using JobOutcome = Outcome;

// Whether a job can carry out `action`: "run", "full" or "verify".
bool known_action(std::string_view action);
// The message that refuses any other action.
inline constexpr std::string_view kUnknownAction =
    "unknown backup action: the actions are run, full and verify";

// The error word of a job whose thread, or a thread it needed, could not be
// started.
using kestrin_remote::store::kThreadStartFailed;
// The message of the `io` error that answers such a start.
inline constexpr std::string_view kNoJobThread =
    "thread_start_failed: the system would not start a thread for the job";

// The warning of a job that went well while the target sends its
// credentials unencrypted (an "http://" URL, plain FTP).
inline constexpr std::string_view kCredentialsInClear = "credentials_in_clear";

// One job as its runner sees it.
struct JobRun {
  const std::string& action;
  const Profile& profile;
  const Prepared& prepared;
  const std::atomic<bool>& cancel;
  // Reports progress; safe while `info` reads. A runner reports either
  // through this or through `live`.
  std::function<void(const Progress&)> report;
  // The job's cancel flag as a shared handle, and its live progress record.
  std::shared_ptr<std::atomic<bool>> cancel_handle;
  kestrin_remote::backup::Progress live;
  // The target's secrets that came with the job; empty when the stores are
  // to read them from the secret store themselves.
  const kestrin_remote::secrets::JobSecrets& secrets;
};

// Carries out one job to its end, on the job's own thread.
using Runner = std::function<Outcome(const JobRun& job)>;

// A job's start or end, as the watcher's output tells it.
struct JobNote {
  std::string kind;  // the target's kind
  std::string target;
  std::string action;
  // None when the job started; "done", or the error word it ended with.
  std::optional<std::string> result;
  std::uint64_t bytes = 0;    // bytes sent to the target
  std::uint64_t seconds = 0;  // from the start to the end
  // What a failed job says beyond its word (the outcome's message).
  std::optional<std::string> message = std::nullopt;
};

// The note's line: "backup started: kind=K target=T action=A", or "backup
// done:", "backup cancelled:" or "backup failed:" with the same and
// "result=R bytes=B seconds=S", and for a failed job with a message ": M"
// after it.
std::string note_line(const JobNote& note);

// The host's backup job slot: at most one job at a time, each on a thread
// of its own ("kestrin-backup"). Copies share the slot; every operation may
// be called from any thread.
class Backups {
 public:
  // A slot that runs the remote backup jobs.
  Backups();
  explicit Backups(Runner runner);

  // Starts a job, or answers a short error word: "bad_request" for an action
  // other than "run", "full" and "verify", "busy" while a job runs, and
  // "thread_start_failed" when its thread cannot be started; such a job
  // ends at once with that word (its snapshot removed, a history line
  // written, the status showing it).
  std::expected<void, std::string> start(std::string action, Profile profile, Prepared prepared);
  // The same for a job whose target secrets come with it: `secret` is the
  // JSON text of its secrets map, one object of strings (wiped on every
  // path). A text that does not read ends the job with "bad_request". Gives
  // the job's cancel flag.
  std::expected<std::shared_ptr<std::atomic<bool>>, std::string> start_with_secret(
      std::string action, Profile profile, Prepared prepared, kestrin::base::SecretString secret);
  // A job runs.
  bool busy() const;
  // The running job, or the last one for 30 minutes after it ended.
  std::optional<protocol::BackupJobInfo> info() const;
  // Asks the running job to stop; nothing when none runs.
  void cancel();
  // The starts and ends of jobs since the last call, oldest first (at most
  // the latest 64).
  std::vector<JobNote> take_notes();

  // Writes the bytes the running job has sent so far into its mark, with
  // the time: when they changed since the mark last said and that was at
  // least 2 seconds ago, and at least once a minute; nothing when no job
  // runs. The process that holds the slot calls it
  // regularly (the watcher at each turn of its loop, the vault worker at
  // each tick), so that a job cut short by the end of its process is
  // recorded with what it sent.
  void keep_mark();

  // Records what jobs whose process ended before they did left in the
  // state folder (`clear_ended_jobs`), and notes the end of each such job,
  // so that the watcher prints it with the next notes. Gives the number
  // recorded.
  std::size_t record_ended_jobs(const fs::path& state_folder);

 private:
  class Hold;
  struct Job {
    std::string target;
    std::string name;
    std::string action;
    Clock::time_point started;
    std::optional<Clock::time_point> end;
    Outcome outcome;
    Progress progress;
    bool reported = false;  // the runner reports through `progress`
    kestrin_remote::backup::Progress live;
    std::shared_ptr<std::atomic<bool>> cancel;
    // The warning shown while the job runs (its outcome's once it ended).
    std::optional<std::string> warning;
    // What the job holds in the state folder, and the bytes sent its mark
    // last said, and when.
    std::shared_ptr<Hold> hold = {};
    std::uint64_t marked = 0;
    Clock::time_point marked_at = {};
  };
  struct Slot {
    std::mutex mu;
    std::optional<Job> job;
    Runner runner;
    std::deque<JobNote> notes;
    // Adds a note, dropping the oldest beyond the bound; under `mu`.
    void note(JobNote n);
  };
  std::shared_ptr<Slot> slot_;
};

// The runner of the remote backup jobs (backup_job.cpp).
Outcome remote_job(const JobRun& job);
// The same on a store opened already (none: the job opens the target's).
Outcome remote_job(const JobRun& job, kestrin_remote::store::StorePtr store);

}  // namespace kestrin_worker::backup
