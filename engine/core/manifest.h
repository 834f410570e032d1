#pragma once
// The vault manifest `kestrin.json`: its model, the strict reader that refuses
// anything doubtful, and the canonical writer that replaces the file whole.
//
// Reading, in this order of priority: more than 1 MiB; an object key that
// looks like it holds a secret, at any depth; malformed JSON, a byte-order
// mark, nesting deeper than 127, text after the value or a repeated key; a
// schema other than "kestrin/1"; types, widths and presence; then the value
// rules of `validate`. Every section is an object; only crypto may also be
// given as an array of its values. Unknown members of every section but
// crypto are kept in order in the section's `extra` and written back after
// the fixed ones.
//
// The records' field tables (key order, presence, defaults) are in
// manifest_fields.h.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/file.h"
#include "base/fs_fwd.h"
#include "base/json.h"
#include "engine/core/error.h"

namespace kestrin::manifest {

namespace fs = std::filesystem;

inline constexpr std::string_view SCHEMA = "kestrin/1";
inline constexpr std::string_view FILE_NAME = "kestrin.json";
inline constexpr std::size_t MAX_SIZE = 1024 * 1024;
// Deepest nesting of arrays and objects the reader takes.
inline constexpr std::size_t MAX_DEPTH = 127;
// The platform this build writes for the folders it protects.
inline constexpr std::string_view THIS_PLATFORM = "linux";

// Keys that are not fixed members of their object, with their values, in
// the order of the file.
using Extra = json::Object;

struct Backend {
  std::string kind;
  std::string profile;
  Extra extra;

  static constexpr std::string_view json_name = "struct Backend";
  static constexpr bool json_object_only = true;
  static constexpr auto json_extra = &Backend::extra;
  static constexpr auto json_fields();
  bool operator==(const Backend&) const = default;
};

struct Codec {
  std::string default_codec;  // JSON key "default"
  std::uint8_t level = 0;     // 1 to 22
  std::string media;
  Extra extra;

  static constexpr std::string_view json_name = "struct Codec";
  static constexpr bool json_object_only = true;
  static constexpr auto json_extra = &Codec::extra;
  static constexpr auto json_fields();
  bool operator==(const Codec&) const = default;
};

// The content-key envelope. Unknown keys are dropped on reading; it may also
// be given as an array of its values in this order (six or seven).
struct CryptoHeader {
  std::string kdf;
  json::Object params;  // any JSON object
  std::string salt;
  std::string cipher;
  std::string wrapped_dek;
  std::string key_id;
  std::string device_wrap;  // empty when absent

  static constexpr std::string_view json_name = "struct CryptoHeader";
  static constexpr auto json_fields();
  bool operator==(const CryptoHeader&) const = default;
};

struct Retention {
  std::uint32_t max_revisions = 0;
  std::uint32_t max_age_days = 0;
  std::uint8_t cap_percent = 0;  // 1 to 50
  bool freeze_on_alarm = false;
  Extra extra;

  static constexpr std::string_view json_name = "struct Retention";
  static constexpr bool json_object_only = true;
  static constexpr auto json_extra = &Retention::extra;
  static constexpr auto json_fields();
  bool operator==(const Retention&) const = default;
};

// One protected folder.
struct Folder {
  std::string root_os;
  std::string platform;  // "macos", "linux", "windows" or "android"
  std::vector<std::string> include;
  std::vector<std::string> exclude;
  Extra extra;

  static constexpr std::string_view json_name = "struct Folder";
  static constexpr bool json_object_only = true;
  static constexpr auto json_extra = &Folder::extra;
  static constexpr auto json_fields();
  bool operator==(const Folder&) const = default;
};

enum class IndexLocation : std::uint8_t { Beside = 0, Central = 1, Folder = 2 };

constexpr json::EnumNames<3> json_enum(IndexLocation) {
  return {"enum IndexLocation", {"beside", "central", "folder"}};
}

struct IndexHeader {
  std::uint64_t generation = 0;
  std::string format;
  IndexLocation location = IndexLocation::Beside;
  // The index folder's path as text; written with every byte sequence that
  // is not valid UTF-8 replaced by U+FFFD.
  std::optional<std::string> folder;
  Extra extra;

  static constexpr std::string_view json_name = "struct IndexHeader";
  static constexpr bool json_object_only = true;
  static constexpr auto json_extra = &IndexHeader::extra;
  static constexpr auto json_fields();
  bool operator==(const IndexHeader&) const = default;

  // The index file this section names; "folder" gives
  // <folder>/<vault id>/index.sqlite and needs an absolute folder, the
  // other locations are those of `index_path`.
  error::Result<std::filesystem::path> path(const std::filesystem::path& vault_folder,
                                            const std::filesystem::path& central_root,
                                            std::string_view vault_id) const;
};

// The index file for a location (the vault id must pass `is_vault_id`):
//   beside:  <vault folder>/index/live.sqlite
//   central: <central root>/.kestrin/indexes/<vault id>/index.sqlite
// A malformed vault id fails with "invalid manifest field: vault_id" before
// any path is built. "folder" needs the manifest's folder
// (`IndexHeader::path`) and fails here with "invalid manifest field:
// index.folder".
error::Result<std::filesystem::path> index_path(IndexLocation location,
                                                const std::filesystem::path& vault_folder,
                                                const std::filesystem::path& central_root,
                                                std::string_view vault_id);

struct Manifest {
  std::string schema;
  std::string vault_id;
  std::string name;
  std::string created;
  Backend backend;
  Codec codec;
  std::optional<CryptoHeader> crypto;  // none: no content encryption
  Retention retention;
  std::vector<Folder> folders;
  IndexHeader index;
  // Further top-level keys that other parts of the engine own
  // ("name_protection", "blocks", "retired_roots", ...).
  Extra extra;

  static constexpr std::string_view json_name = "struct Manifest";
  static constexpr bool json_object_only = true;
  static constexpr auto json_extra = &Manifest::extra;
  static constexpr auto json_fields();
  bool operator==(const Manifest&) const = default;
};

// True for a lower-case UUID-shaped vault id of 36 characters.
bool is_vault_id(std::string_view id);

// Decodes a whole manifest file.
error::Result<Manifest> read(base::ByteView bytes);
error::Result<Manifest> read(std::string_view text);

// The value rules checked last by `read`.
error::Result<void> validate(const Manifest& manifest);

// True when an object key must be refused as secret-bearing.
bool prohibited_key(std::string_view key);

// The canonical text: two-space indent, fixed keys in their order, extras
// after them, one final line feed.
std::string write(const Manifest& manifest);

// Replaces the manifest at `path` with the canonical text of `manifest`: the
// text is read back first, then written under a temporary name, synced,
// renamed over the old file and the folder synced. No temporary is left
// behind. A failure up to the rename leaves the old manifest in place; a
// failure to sync the folder comes after the rename, so the caller then gets
// the error with the new manifest already in place (and a crash could still
// bring the old one back). A caller that must not keep the new one on a
// failure writes the old one again.
error::Result<void> write_atomic(const fs::path& path, const Manifest& manifest);

// Counter of temporary names tried by this process.
extern std::atomic<std::uint64_t> TEMPORARY_SEQUENCE;

// Removes the temporary file it guards when dropped, unless released.
class TemporaryFile {
 public:
  explicit TemporaryFile(const fs::path& path);
  TemporaryFile(TemporaryFile&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  TemporaryFile& operator=(TemporaryFile&&) = delete;
  ~TemporaryFile();
  fs::path path() const;
  // The file has been moved into place: nothing to remove any more.
  void release() { path_.clear(); }

 private:
  std::string path_;  // the path's text; empty once released
};

// Creates a fresh, empty temporary file "{file_name}.{pid}.{n}.tmp" in
// `folder`, exclusively, stepping over names that exist (128 tries).
error::Result<std::pair<TemporaryFile, base::UniqueFd>> create_temporary(
    const fs::path& folder, std::string_view file_name);

}  // namespace kestrin::manifest
