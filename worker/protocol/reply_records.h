#pragma once
// The browsing records carried by replies: file listings, folder records,
// history and restore outcomes, the vault's settings, measurements,
// recompression batches and the protected store's listing. Also the reading
// error and the version text that requests and answers share.
//
// Every record is written as compact JSON with its members in the order of
// its field table and read from an object (keys in any order, unknown keys
// skipped, a repeated key refused, the first missing required key named) or
// from a positional array in table order. Counts that the answering side
// holds at the machine's word size are named "usize" in reading errors.
//
// The records' field tables (key order, presence, defaults) are in
// reply_records_fields.h.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json.h"
#include "base/json_record.h"
#include "base/version.h"

namespace kestrin_worker::protocol {

namespace json = kestrin::json;

// The version this program reports to the processes it talks to.
inline constexpr std::string_view kVersion = kestrin::base::kVersion;

// A failed read of a request, an answer or a record: one line for people
// (`message()`), with " at line {} column {}" when the fault was found while
// the JSON text itself was scanned.
using ReadError = json::Error;
template <class T>
using ReadResult = std::expected<T, ReadError>;

// ---- File listing ------------------------------------------------------------------

// One recorded event of a file (deleted, moved away, came back); the word in
// `kind` is the producer's and is passed on untouched.
struct EventInfo {
  std::int64_t at_ns = 0;
  std::string kind;

  static constexpr std::string_view json_name = "struct EventInfo";
  static constexpr auto json_fields();
  bool operator==(const EventInfo&) const = default;
};

// One file of a listing with its revisions and events.
struct FileInfo {
  std::string folder;
  std::string path;
  std::string relative;
  std::uint64_t revisions = 0;
  std::int64_t size = 0;
  std::int64_t stored = 0;
  std::int64_t last_captured_ns = 0;
  bool healthy = false;
  std::vector<std::int64_t> revision_ns;
  std::vector<std::int64_t> revision_mtime_ns;
  std::vector<EventInfo> events;
  std::optional<std::string> moved_to;
  std::optional<std::string> moved_from;

  static constexpr std::string_view json_name = "struct FileInfo";
  static constexpr auto json_fields();
  bool operator==(const FileInfo&) const = default;
};

// One page of a file listing: the record of the `listed` reply.
struct ListInfo {
  std::uint64_t total = 0;
  std::vector<FileInfo> files;
  std::uint64_t non_utf8 = 0;

  static constexpr std::string_view json_name = "struct ListInfo";
  static constexpr auto json_fields();
  bool operator==(const ListInfo&) const = default;
};

// ---- Folders -----------------------------------------------------------------------

// One folder of a vault with its counters.
struct FolderInfo {
  std::string path;
  std::optional<std::string> label;
  bool active = false;
  std::uint64_t files = 0;
  std::uint64_t versions = 0;
  std::uint64_t raw_bytes = 0;
  std::uint64_t stored_bytes = 0;
  std::uint64_t deleted = 0;
  std::uint64_t moved = 0;
  std::optional<std::int64_t> last_captured_ns;
  std::uint64_t current_files = 0;
  std::uint64_t current_bytes = 0;

  static constexpr std::string_view json_name = "struct FolderInfo";
  static constexpr auto json_fields();
  bool operator==(const FolderInfo&) const = default;
};

// One level of a folder tree: its folders and one page of its files; the
// record of the `level` reply.
struct FolderLevel {
  std::vector<FolderInfo> folders;
  std::uint64_t more_folders = 0;
  std::uint64_t total = 0;
  std::vector<FileInfo> files;
  std::uint64_t non_utf8 = 0;

  static constexpr std::string_view json_name = "struct FolderLevel";
  static constexpr auto json_fields();
  bool operator==(const FolderLevel&) const = default;
};

// ---- History and restore -----------------------------------------------------------

// One stored revision of a file. "size", "stored_size" and "chain_depth" carry
// the index's signed columns as they are, negative values included.
struct RevisionInfo {
  std::int64_t id = 0;
  std::int64_t captured_ns = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t size = 0;
  std::int64_t stored_size = 0;
  std::string blake3;
  std::int64_t chain_depth = 0;
  bool pinned = false;
  bool healthy = false;

  static constexpr std::string_view json_name = "struct RevisionInfo";
  static constexpr auto json_fields();
  bool operator==(const RevisionInfo&) const = default;

  // The record as a JSON object value, members in the order of the compact text.
  json::Value to_json_value() const;
  // A JSON array of the records' values, in the order given.
  static json::Value list_to_json_value(
      std::span<const std::reference_wrapper<const RevisionInfo>> revisions);
};

// The outcome of one restore: the record of the `restored` reply.
struct RestoredInfo {
  std::int64_t revision = 0;
  std::uint64_t size = 0;
  std::string blake3;
  std::uint64_t deltas = 0;

  static constexpr std::string_view json_name = "struct RestoredInfo";
  static constexpr auto json_fields();
  bool operator==(const RestoredInfo&) const = default;
};

// ---- Settings ----------------------------------------------------------------------

// A vault's adjustable settings: the `settings` reply and the record inside
// every set_settings request.
struct SettingsInfo {
  std::uint32_t max_revisions = 0;
  std::uint32_t max_age_days = 0;
  std::uint8_t cap_percent = 0;
  std::uint8_t level = 0;
  std::vector<std::string> exclusions;
  std::string method = smart();

  // The method a record names when it names none.
  static std::string smart() { return "smart"; }

  static constexpr std::string_view json_name = "struct SettingsInfo";
  static constexpr auto json_fields();
  bool operator==(const SettingsInfo&) const = default;

  // The record as a JSON object value with its six keys in order.
  json::Value to_json_value() const;
  // Reads an object or a positional array; anything else is refused naming
  // "struct SettingsInfo".
  static ReadResult<SettingsInfo> from_json_value(const json::Value& v);
};

// ---- Measurement and recompression -------------------------------------------------

// The speed and stored size of one compression level that a measurement tried.
struct LevelInfo {
  std::int32_t level = 0;
  std::uint64_t kib_per_s = 0;
  std::uint32_t stored_permille = 0;

  static constexpr std::string_view json_name = "struct LevelInfo";
  static constexpr auto json_fields();
  bool operator==(const LevelInfo&) const = default;
};

// A measurement of this computer and a sample of the vault: the record of the
// `measured` reply.
struct MeasureInfo {
  std::uint64_t cores = 0;
  std::uint64_t threads = 0;
  std::uint64_t sample_bytes = 0;
  std::uint64_t sample_files = 0;
  std::uint64_t media_files = 0;
  std::vector<LevelInfo> levels;
  std::int32_t recommended = 0;

  static constexpr std::string_view json_name = "struct MeasureInfo";
  static constexpr auto json_fields();
  bool operator==(const MeasureInfo&) const = default;
};

// The outcome of one recompression batch: the record of the `recompressed`
// reply. "total" and "done" count the whole job, the others this batch; no
// `next` means the job has nothing left.
struct RecompressInfo {
  std::uint64_t total = 0;
  std::uint64_t done = 0;
  std::uint64_t rewritten = 0;
  std::uint64_t failed = 0;
  std::uint64_t bytes_before = 0;
  std::uint64_t bytes_after = 0;
  std::optional<std::int64_t> next;

  static constexpr std::string_view json_name = "struct RecompressInfo";
  static constexpr auto json_fields();
  bool operator==(const RecompressInfo&) const = default;
};

// ---- Protected store ---------------------------------------------------------------

// One entry of a protected-store folder; the service fills every value.
struct StoreEntry {
  std::string name;
  bool dir = false;
  std::uint64_t size = 0;
  std::int64_t modified = 0;

  static constexpr std::string_view json_name = "struct StoreEntry";
  static constexpr auto json_fields();
  bool operator==(const StoreEntry&) const = default;
};

}  // namespace kestrin_worker::protocol
