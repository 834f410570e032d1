#pragma once
// The location marker `location.json`: a small JSON object that records
// where a vault lives when it is not where the user's path says (moved by
// relocate, or kept in the protected store), and the sync data folder that
// goes with it. Other parts of the system keep their own keys in the same
// object, so the marker is only ever merged into, never replaced whole.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/io_error.h"
#include "base/json.h"

namespace kestrin_host::protection {

namespace fs = std::filesystem;

inline constexpr std::string_view kMarkerName = "location.json";
// A marker file of this size or larger is not read.
inline constexpr std::uint64_t kMarkerLimit = 65'536;

// The marker's top-level object. A missing, unreadable, oversized or damaged
// file, or one holding anything but an object, reads as an empty object.
// A key given twice keeps its first place and its last value.
kestrin::json::Object read_marker(const fs::path& marker);

// Sets the given keys in the marker: a key already there keeps its place and
// takes the new value, a new key goes last, every other key stays. The whole
// object is written under a temporary name beside the marker, synced, and
// renamed over it.
std::expected<void, kestrin::base::IoError> save_marker(const fs::path& marker,
                                                        const kestrin::json::Object& keys);

// Takes one key out of the marker, keeping the others in place; a marker
// left empty is removed.
std::expected<void, kestrin::base::IoError> drop_marker_key(const fs::path& marker,
                                                            std::string_view key);

// A marker value that counts as a string or as true.
const std::string* marker_string(const kestrin::json::Object& marker, std::string_view key);
bool marker_true(const kestrin::json::Object& marker, std::string_view key);

// The folder that holds a path, ignoring a trailing separator; the path
// itself when it has no parent (the root).
fs::path parent_folder(const fs::path& path);

// The per-user marker, in the application-support folder; none without a
// home folder.
std::optional<fs::path> user_marker();

// The marker that governs a vault folder: the per-user marker for the
// per-user default vault and for the vault that marker names, else (and
// always without a home folder) the marker beside the vault folder.
fs::path marker_for(const fs::path& vault);

// Whether the marker that governs the vault folder says the vault lives in
// the protected store, or is on its way there.
bool uses_service(const fs::path& vault);

// The volume root of a folder of the store: "/" for an absolute path; a
// relative path fails with InvalidInput ("store path invalid").
std::expected<fs::path, kestrin::base::IoError> store_volume_root(const fs::path& path);

}  // namespace kestrin_host::protection
