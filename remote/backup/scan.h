#pragma once
// The local side of a backup: which files of the vault folder a backup
// carries and under which logical key, which keys are acceptable, the exact
// identity of a file (its fingerprint), the remote root of a run, and the
// space report of a target.

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "remote/backup/error.h"

namespace kestrin_remote::backup {

struct BackupKeys;
struct BackupOptions;
struct State;

// Files one scan may find. One catalog entry more is kept for the
// generation's index snapshot, so every scan that passes fits its catalog.
inline constexpr std::uint64_t kMaxScanFiles = 99'999;
inline constexpr std::uint64_t kMaxFileSize = 4'294'967'296;  // 4 GiB
inline constexpr std::size_t kMaxKeyLength = 4096;
inline constexpr std::string_view kVersionMarker = ".__ksb_";

struct ScanEntry {
  std::string key;             // relative to the vault folder, "/" between parts
  std::filesystem::path path;  // absolute
  std::uint64_t size = 0;      // as scanned
  bool operator==(const ScanEntry&) const = default;
};

// The manifest and every regular file below "objects", "packs", "bpacks" and
// "commits", sorted by the bytes of their keys.
Result<std::vector<ScanEntry>> scan(const std::filesystem::path& vault);
// The same with another bound on the files found plus the paths waiting.
Result<std::vector<ScanEntry>> scan(const std::filesystem::path& vault, std::uint64_t max_files);
Result<void> add_source(const std::filesystem::path& vault, const std::filesystem::path& path,
                        std::vector<ScanEntry>& list);

bool write_once(std::string_view key);
bool safe_path(std::string_view text);
// The name without a versioned-name suffix (".__ksb_" and 64 hex digits).
std::string_view logical_path(std::string_view name);
bool allowed(std::string_view key);
std::optional<std::int64_t> mtime_ns(const struct stat& metadata);

struct FileTime {
  std::int64_t seconds = 0;
  std::int64_t nanoseconds = 0;
  bool operator==(const FileTime&) const = default;
};

struct Fingerprint {
  std::string keyed_hash;
  std::vector<std::string> part_hashes;  // one per 8 MiB piece; at least one
  std::optional<FileTime> modified;
  std::uint64_t size = 0;
  bool operator==(const Fingerprint&) const = default;
};

// None when the file vanished or changed while it was read.
Result<std::optional<Fingerprint>> fingerprint(const std::filesystem::path& path,
                                               const BackupKeys& keys);

// The prefix of every object of the run: the vault id, or the folder, "/"
// and the vault id.
Result<std::string> root(const BackupOptions& options);

struct SpaceReport {
  std::uint64_t stored_bytes = 0;
  std::uint64_t full_bytes = 0;
  std::uint64_t growth_per_day = 0;
  std::uint64_t kept = 0;
};
void space(const State& state, SpaceReport& report);

// Unix seconds, 0 before the epoch.
std::uint64_t now();
Result<void> cancelled(const BackupOptions& options);
BackupError local();

}  // namespace kestrin_remote::backup
