#pragma once
// A shared folder as this device sees it: one Entry per file in a local
// index ("local.json" in the share's state folder), one base map per other
// device (what both last agreed on), the scan that brings the index in line
// with the disk, and the names that are never synced.
//
// Every file below a shared folder is reached from the folder's root one
// component at a time without following a symbolic link (sync/blocks/paths.h
// holds those helpers): a link a user or a peer left inside the folder is
// never indexed, never followed and never written through.

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/io_error.h"
#include "base/json_record.h"
#include "sync/blocks/paths.h"
#include "sync/msg/records.h"

namespace kestrin_sync::folder {

using kestrin::base::IoError;
using kestrin::base::IoKind;
template <class T>
using Result = std::expected<T, IoError>;

// Path -> the hash both devices last agreed on ("" when both agreed the
// file is deleted).
using BaseMap = std::map<std::string, std::string>;

// What a scan could not look at: folders that could not be listed (their
// files keep their entries) and files whose metadata could not be read.
struct ScanGaps {
  std::vector<std::string> folders;
  std::vector<std::string> files;
  bool empty() const { return folders.empty() && files.empty(); }
  // One line for a round's error, or "" when nothing was skipped.
  std::string text() const;
};

struct LocalIndex {
  std::map<std::string, Entry> files;  // by path, byte order

  static constexpr std::string_view json_name = "struct LocalIndex";
  static constexpr auto json_fields() {
    using kestrin::json::field;
    return kestrin::json::Fields{field("files", &LocalIndex::files)};
  }
  bool operator==(const LocalIndex&) const = default;

  // Rescans the folder `root` into this index. A file modified less than
  // 2 s before `start_ns` (the scan's start, now when none) is left for a
  // later scan; a file that vanished becomes a deleted entry; a folder that
  // cannot be listed is skipped with everything the index holds below it
  // kept, and reported in the gaps. Fails only when the root itself cannot
  // be listed.
  // Landing files it comes across (sync/transfer/incoming.h) are added to
  // `landing` when given.
  Result<ScanGaps> scan(const std::filesystem::path& root,
                        std::optional<std::int64_t> start_ns = std::nullopt,
                        std::vector<std::string>* landing = nullptr);

  // The hash of the entry at `path`, "" when there is none or it is deleted.
  std::string hash_of(const std::string& path) const;

  // Whether what stands at `path` below `root` is what this index lists: a
  // regular file of the entry's size and modification time, or nothing for
  // no entry or a deleted one. Reached without following a link.
  bool as_scanned(const std::filesystem::path& root, const std::string& path) const;
};

// The deleted entry of a path.
inline Entry deleted_entry(std::string p) { return Entry{std::move(p), {}, 0, 0}; }

// True for a name that is never synced (see the tables in index.cpp). ASCII
// letters compare without regard to case.
bool is_junk(std::string_view name, bool is_folder);

// The modification time in nanoseconds since 1970; 0 before it.
std::int64_t mtime_ns(const struct stat& st);

// The lower-case hex BLAKE3 of a file's whole content.
Result<std::string> hash_file(const std::filesystem::path& path);

// Files and bytes below a folder (regular files, junk skipped, links not
// followed), counting stopped at 100,000 files.
struct FileCount {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  bool operator==(const FileCount&) const = default;
};
inline constexpr std::uint64_t kCountLimit = 100'000;
FileCount count_files(const std::filesystem::path& folder);

// ---- state files of a share ------------------------------------------------------

// "local.json" and "base-<device>.json" in a share's state folder. A file
// that is missing, unreadable or damaged reads as empty; writes go whole
// through a temporary file and a rename.
LocalIndex load_index(const std::filesystem::path& state);
Result<void> save_index(const std::filesystem::path& state, const LocalIndex& index);
BaseMap load_base(const std::filesystem::path& state, std::string_view device);
Result<void> save_base(const std::filesystem::path& state, std::string_view device,
                       const BaseMap& base);

// Guards a share against scanning an empty mount point as "everything
// deleted". The first call records the device the shared folder lives on
// (in "root.json" of the state folder); a later call fails when the folder
// is missing or now lives on another device, unless both then and now it
// is a mount point of its own (the same disk mounted again).
Result<void> check_root(const std::filesystem::path& root, const std::filesystem::path& state);

}  // namespace kestrin_sync::folder
