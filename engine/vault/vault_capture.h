#pragma once
// The vault's capture step and its queue: what one tick reports, how
// failures are counted by kind, and the small rules the tick and the queue
// share (compression choice, wave limits, the depth of a walk).

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "engine/core/error.h"

namespace kestrin::vault {

// A file or folder whose capture or walk failed, and why.
struct FailedPath {
  std::filesystem::path path;
  error::Error error;
};

// The words of TickReport::skipped_paths.
inline constexpr std::string_view kSkippedEmpty = "empty";
inline constexpr std::string_view kSkippedDeep = "deep";
inline constexpr std::string_view kSkippedTooDeep = "too_deep";

// What one capture tick did.
struct TickReport {
  std::vector<std::int64_t> revisions;  // stored in this tick, in commit order
  std::uint64_t unchanged = 0;
  std::uint64_t deferred = 0;  // keys the scheduler gave up on
  std::uint64_t requeued = 0;  // changed while being captured
  std::uint64_t failed = 0;
  std::map<std::string, std::uint64_t> failed_by;  // adds up to `failed`
  std::vector<FailedPath> failed_paths;            // each failure with its path, in order met
  std::uint64_t captured_bytes = 0;                // file bytes of the revisions stored
  std::uint64_t reconciled = 0;                    // folders rescanned on the scheduler's request
  std::uint64_t evicted = 0;
  std::uint64_t skipped_empty = 0;
  std::uint64_t skipped_online = 0;
  // Files of an encrypted vault lying deeper in their protected folder than
  // a sealed record can name (kMaxSealedNames), found since the last tick.
  std::uint64_t skipped_deep = 0;
  // Files lying deeper below their protected folder than a walk goes
  // (kMaxRelativeNames), found since the last tick.
  std::uint64_t skipped_too_deep = 0;
  // The files counted in skipped_empty, skipped_deep and skipped_too_deep,
  // each with the word of its reason ("empty", "deep", "too_deep"), in the
  // order met.
  std::vector<std::pair<std::filesystem::path, std::string_view>> skipped_paths;
  std::uint64_t prepare_ms = 0;
  std::uint64_t commit_ms = 0;
  std::uint64_t events_ms = 0;
  std::uint64_t retention_ms = 0;
  std::uint64_t total_ms = 0;
  bool cap_exceeded = false;
  bool paused_low_disk = false;

  std::uint64_t captured() const { return revisions.size(); }
  // Counts n failures under the error's kind.
  void fail(const error::Error& e, std::uint64_t n);
  // Counts one failure of the file or folder at `path` and keeps its path.
  void fail_at(const std::filesystem::path& path, const error::Error& e);
};

// The short word a failure is counted under: "disk", "gone", "denied",
// "other", "index", "too_large" or "check_failed".
std::string_view failure_kind(const error::Error& e);
// True for a failure that looking at the file again within the same scan
// will not change: no permission, or a path that no longer leads to a file.
bool lasting_failure(const error::Error& e);

// What retention did.
struct RetentionReport {
  std::uint64_t evicted = 0;
  bool cap_exceeded = false;
  bool operator==(const RetentionReport&) const = default;
};

// A source file's state: its metadata (final link not followed), or none
// when it is absent.
using SourceState = std::optional<struct stat>;

// Limits of one capture wave, adapted after every wave.
struct WaveLimits {
  std::size_t items = 256;
  std::uint64_t bytes = 64ull << 20;
  bool operator==(const WaveLimits&) const = default;
};
// Halves both after a wave slower than 2 s (not below 16 items and 4 MiB);
// doubles both after a full wave faster than 500 ms (not above 256 items and
// 64 MiB); else keeps them.
WaveLimits adapt_wave(WaveLimits limits, bool full, std::int64_t elapsed_ns);

// Files of at most this size may share a wave; a larger one (below the
// block road's threshold) is prepared in a wave of its own.
inline constexpr std::uint64_t kWaveFileLimit = 16'777'216;
// Bytes a capture holds in memory for the files it prepares and commits at
// once: the files (their encodings are at most about as long), the bases
// held for their deltas and, in an encrypted vault, the sealed copy of the
// largest. More waves are prepared ahead only while they fit; a file that
// does not fit alone is prepared and committed with nothing else in flight.
inline constexpr std::uint64_t kFlightBytes = 335'544'320;
// What preparing and committing a file of `size` bytes holds: its encoding,
// and for a file that may become a delta the base held in memory for it
// (`base` bytes) and the second encoding that competes with the delta.
std::uint64_t flight_cost(std::uint64_t size, std::uint64_t base);

// Encoded content up to this length is committed in small-object packs.
inline constexpr std::uint64_t kPackedLimit = 65'536;
// A small-object batch holds at most this many revisions and content bytes.
inline constexpr std::size_t kBatchItems = 1024;
inline constexpr std::uint64_t kBatchBytes = 8'388'608;
// Cuts a run of small revisions, given their stored lengths, into batches:
// each takes the next revision and then more while it holds at most
// kBatchItems revisions and kBatchBytes bytes. Answers each batch's length.
std::vector<std::size_t> batch_cuts(std::span<const std::uint64_t> sizes);

// A deletion and a new file with the same content this close together are
// a move.
inline constexpr std::int64_t kMoveWindowNs = 86'400'000'000'000;
// A walk lists the folder it starts at and folders up to this many levels
// below it.
inline constexpr std::size_t kMaxWalkDepth = 64;
// So a file lies at most this many names below its protected folder.
inline constexpr std::size_t kMaxRelativeNames = kMaxWalkDepth + 1;
// In an encrypted vault, the record sealed with each revision names every
// folder on the way to the file, and holds at most this many names.
inline constexpr std::size_t kMaxSealedNames = 64;

// The room capture has on the volume behind a folder: what this process may
// still write there, and what capture leaves free (one twentieth of the
// volume, at least 1 GiB). Capture waits while less than that is free.
struct DiskRoom {
  std::uint64_t free = 0;
  std::uint64_t keep_free = 0;
  bool operator==(const DiskRoom&) const = default;
};
// None when the volume cannot be asked.
std::optional<DiskRoom> disk_room(const std::filesystem::path& dir);

// Extensions of formats that are usually compressed already.
bool is_media_name(const std::filesystem::path& name);
// The compression choice of the vault's media setting: "compress" always,
// "none" never, "store" samples media files, anything else always.
bool choose_compress(std::string_view media, const std::filesystem::path& path,
                     const std::filesystem::path& spool);

// Linux keeps every regular file's content on the disk; there are no
// online-only files to skip.
inline bool online_only(const struct stat&) { return false; }

}  // namespace kestrin::vault
