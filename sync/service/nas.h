#pragma once
// NAS folders of a server: the folders directly under the NAS root, which
// the server console lists and shares in place (the server owns them).

#include <optional>
#include <string>
#include <string_view>

#include "base/fs_fwd.h"
#include "base/json.h"

namespace kestrin_sync::service::nas {

struct NasFolder {
  std::string id;    // first 8 bytes of the BLAKE3 of its path, hex
  std::string name;  // its own name, invalid UTF-8 replaced
  std::optional<std::string> share;
  std::optional<std::string> refused;  // "inside_data", "overlaps" or "outside"

  kestrin::json::Value to_json() const;
  bool operator==(const NasFolder&) const = default;
};

// The path as text (invalid UTF-8 replaced).
std::string plain(const std::filesystem::path& path);
std::string nas_id(const std::filesystem::path& path);
// Whether one path lies in the other, comparing whole components.
bool nested(const std::filesystem::path& a, const std::filesystem::path& b);
// Whether a file can be made and removed in the folder.
bool writable(const std::filesystem::path& folder);
// The canonical form of `path` when it is a folder whose parent is `root`.
std::optional<std::filesystem::path> nas_child(const std::filesystem::path& root,
                                               const std::filesystem::path& path);

}  // namespace kestrin_sync::service::nas
