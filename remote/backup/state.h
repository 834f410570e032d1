#pragma once
// The two bookkeeping files of one target in the backup state directory:
// the target state file "<target id>.json" (what the target holds) and the
// resume file "<target id>.partial.json" beside it (the uploads of a run that
// was interrupted). Both are compact JSON, read strictly and written whole.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "remote/backup/error.h"

namespace kestrin_remote::backup {

struct BackupOptions;

// One state file is at most this long, when it is read and when it is
// written: a state the loader would refuse is never written.
inline constexpr std::uint64_t kMaxStateFile = 16'777'216;
// What atomic_write reads back of any file it writes.
inline constexpr std::uint64_t kMaxWriteBack = 17'825'792;

// One stored file content.
struct Uploaded {
  std::uint64_t size = 0;
  std::string keyed_hash;
  std::uint8_t flags = 0;
  std::uint32_t parts = 1;
  std::vector<std::string> part_hashes;
  std::optional<std::int64_t> mtime_ns;
  bool operator==(const Uploaded&) const = default;
};

// One remote object a kept catalog names.
struct Seen {
  std::uint64_t last = 0;
  std::uint32_t parts = 1;
  std::uint64_t size = 0;
  bool operator==(const Seen&) const = default;
};

struct State {
  std::string target_id;
  std::map<std::string, Uploaded> uploaded;  // by object name
  std::uint64_t last_generation = 0;         // 0: none yet
  std::optional<std::string> last_catalog_hash;
  std::map<std::string, Seen> seen;                    // by object name
  std::map<std::uint64_t, std::uint64_t> generations;  // generation -> created (Unix seconds)

  // None when the file does not exist; "local_io", too_large above
  // kMaxStateFile, "config_invalid" for a file that does not parse.
  static Result<std::optional<State>> load(const std::filesystem::path& path);
  static Result<State> parse(std::string_view text);
  State clone() const { return *this; }
  bool operator==(const State&) const = default;
};

// One object that runs without a new generation put parts of: the flags
// byte of its first part's envelope and the keyed hash of each part it put,
// in part order; the empty text for a part whose put did not end well (what
// the target holds there is not known).
struct Written {
  std::uint8_t flags = 0;
  std::vector<std::string> part_hashes;
  bool operator==(const Written&) const = default;
};

// The resume file.
struct Partial {
  std::string target_id;
  std::uint64_t base_generation = 0;
  bool encrypt = false;
  // remote key -> (object name, record)
  std::map<std::string, std::pair<std::string, Uploaded>> records;
  // Every object a failed run put parts of, finished or not, by object name
  // (the key "written", left out when empty): the next run stores a file
  // under the same name again, keeping the parts that hold its content, and
  // removes what no catalog names.
  std::map<std::string, Written> written;

  static Result<Partial> parse(std::string_view text);
  bool operator==(const Partial&) const = default;
};

// Compact JSON. A state longer than kMaxStateFile fails with the word
// "state_too_large".
Result<std::string> serialize(const State& state);
Result<std::string> serialize(const Partial& partial);
// The length of the state's compact JSON, whatever it is.
std::uint64_t serialized_length(const State& state);

// Replaces or creates the file with exactly these bytes: a fresh temporary
// (0600) beside it, written, synced, read back and compared, then renamed
// over it. Missing folders are made 0700. No temporary outlives a call.
Result<void> atomic_write(const std::filesystem::path& path, kestrin::base::ByteView bytes);

// "<state file without .json>.partial.json".
std::filesystem::path partial_path(const BackupOptions& options);
// The resume file when it belongs to this target, base generation and
// encryption setting; otherwise, and on any failure, the empty record.
Partial load_partial(const BackupOptions& options, std::uint64_t base_generation);

// The damage file "<target id>.damaged.json" beside the state file: the
// objects that a verify run found missing or broken on the target, which
// the next backup run stores again instead of naming them once more.
// Compact JSON: {"target_id":"<id>","objects":["<object name>",...]}.
struct Damaged {
  std::string target_id;
  std::set<std::string> objects;  // object names

  static Result<Damaged> parse(std::string_view text);
  bool operator==(const Damaged&) const = default;
};
Result<std::string> serialize(const Damaged& damaged);

// "<state file without .json>.damaged.json".
std::filesystem::path damaged_path(const BackupOptions& options);
// The damaged objects recorded for this target: none when the file is
// missing, does not read, or names another target.
std::set<std::string> load_damaged(const BackupOptions& options);
// Records exactly these damaged objects: the file written whole (0600), or
// removed when there are none. Nothing happens for options without a state
// file.
Result<void> save_damaged(const BackupOptions& options, const std::set<std::string>& objects);

// Makes the folder and its missing ancestors, each 0700 whatever the umask.
bool make_private_folders(const std::filesystem::path& dir);

}  // namespace kestrin_remote::backup
