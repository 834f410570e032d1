#pragma once
// The access watch: notices when the owner or the access rights of a watched
// folder change, keeps each change as an alert until somebody accepts it,
// tells the watcher which folders it can no longer read or write, and can
// put a folder's recorded owner and mode back (access-restore).
//
// What was accepted is kept in `access.json`:
//   {"folders":{"<folder>":{"owner":…,"acl":…,"fingerprint":…,"can_read":…,
//    "can_write":…},…},"since":{"<folder>":<unix seconds>,…}}
// compact, folders in byte order. A missing, oversized or damaged file reads
// as no records at all.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/io_error.h"
#include "base/json_record.h"
#include "ipc/folder_access.h"
#include "worker/protocol/status.h"

namespace kestrin_host::access_watch {

namespace fs = std::filesystem;
namespace json = kestrin::json;
using Clock = std::chrono::steady_clock;

// The owner and access of one folder, as folder_access reads them.
struct Recorded {
  std::string owner;
  std::string acl;
  std::string fingerprint;
  bool can_read = false;
  bool can_write = false;

  static constexpr std::string_view json_name = "struct Recorded";
  static constexpr auto json_fields() {
    using json::field;
    return json::Fields{field("owner", &Recorded::owner), field("acl", &Recorded::acl),
                        field("fingerprint", &Recorded::fingerprint),
                        field("can_read", &Recorded::can_read),
                        field("can_write", &Recorded::can_write)};
  }
  bool operator==(const Recorded&) const = default;
};

// The contents of access.json.
struct Saved {
  std::map<std::string, Recorded> folders;     // the accepted state of each folder
  std::map<std::string, std::uint64_t> since;  // pending changes: first seen, Unix seconds

  static constexpr std::string_view json_name = "struct Saved";
  static constexpr auto json_fields() {
    using json::field;
    return json::Fields{field("folders", &Saved::folders),
                        field("since", &Saved::since).defaulted()};
  }
  bool operator==(const Saved&) const = default;
};

// A file larger than this is not read.
inline constexpr std::uint64_t kMaxFile = 4'194'304;

// The records of an access file; none when it is missing, too large or
// damaged.
std::optional<Saved> read_saved(const fs::path& file);

// What the watch asks the system; tests replace it.
class Probe {
 public:
  virtual ~Probe() = default;
  virtual std::expected<std::string, kestrin::base::IoError> me() = 0;
  virtual std::expected<std::optional<kestrin_ipc::folder_access::Access>, kestrin::base::IoError>
  read(const fs::path& folder) = 0;
  // The wall clock in whole seconds since the Unix epoch (0 before it).
  virtual std::uint64_t unix_seconds() = 0;
};

// The running system: folder_access and the system clock.
Probe& system_probe();

class AccessWatch {
 public:
  // Reads the records of `path` (none when they cannot be read). Never fails
  // and writes nothing.
  static AccessWatch open(fs::path path, Probe& probe = system_probe());

  // Writes the records; a failure is left for the next save to mend.
  void save();

  // Reads every listed folder again and answers how many were newly found
  // changed. A folder seen for the first time is recorded as it is. A folder
  // that is not in the list keeps its record, so a change made while it was
  // away is still found when it comes back.
  std::uint64_t check(std::span<const std::string> folders);

  // One alert per pending change of a folder that could be read at the last
  // check, in folder order.
  std::vector<kestrin_worker::protocol::AccessAlert> alerts() const;

  // The folders the running user could not read ("no_read") or write
  // ("no_write") at the last check.
  std::map<std::string, std::string> blocked() const;

  // Takes the folder's state at the last check as its accepted one; false
  // when there is no pending change to accept.
  bool accept(std::string_view folder);

  // Drops everything recorded about a folder that is no longer watched on
  // purpose (unprotected, or no longer shared).
  void forget(std::string_view folder);

  const Saved& saved() const { return saved_; }
  const std::string& me() const { return me_; }

  // The monotonic time of the last check, and how many checks ran since open.
  std::optional<Clock::time_point> last_checked;
  std::uint64_t checks = 0;

 private:
  AccessWatch(fs::path path, Probe& probe) : path_(std::move(path)), probe_(&probe) {}

  fs::path path_;
  Probe* probe_;
  std::string me_;
  Saved saved_;
  std::map<std::string, Recorded> current_;  // seen at the last check, readable folders only
};

// The outcome of access-restore.
enum class RestoreOutcome {
  Restored,           // "restored", exit 0
  Failed,             // "failed", exit 1: the owner or mode could not be set
  Refused,            // "refused", exit 2: no usable record for a folder
  ReadBackDifferent,  // "read back different", exit 3
};
std::string_view word(RestoreOutcome outcome);
int exit_code(RestoreOutcome outcome);

// Puts the owner and mode recorded for `folder` in `file` back. Only a
// folder itself is changed: a symbolic link or anything but a folder is
// refused. The file is only read.
RestoreOutcome restore_from(const fs::path& file, std::string_view folder);

}  // namespace kestrin_host::access_watch
