#pragma once
// Placeholder layer: the one place that talks to an operating system's
// online-only file support (placeholder files shown by the file manager while
// their content stays on other devices, and the file manager's Quick Access
// list).
//
// This build runs where no such support exists. Every operation that would
// change something fails at once with a fixed text and `state_of` reports
// every path as a plain file. Callers treat each failure as a step that did
// nothing and carry on, so on-demand files live only in the on-demand catalog
// and no path ever becomes a placeholder on disk: a file that is not fetched
// yet is simply absent. The operations keep the arguments a real provider
// needs so that callers do not change with the platform.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/io_error.h"

namespace kestrin_cloud {

using kestrin::base::IoError;
using kestrin::base::IoKind;

// The fixed texts of this layer.
inline constexpr std::string_view kNeedsWindows = "Explorer placeholders need Windows";
inline constexpr std::string_view kQuickAccessWindowsOnly = "Quick Access is Windows only";
inline constexpr std::string_view kBadPlaceholder = "bad placeholder";

// Longest relative path a placeholder item may carry, in bytes.
inline constexpr std::size_t kMaxPlaceholderPath = 4096;

// A shared folder's registration with the platform's placeholder provider.
// Nothing on this build makes one.
class Connection {
 public:
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  Connection(Connection&&) = default;
  Connection& operator=(Connection&&) = default;

 private:
  Connection() = default;
};

// One placeholder to create.
struct PlaceholderItem {
  std::string name;     // the last component of `path`; not empty, no '/' or '\'
  std::string path;     // relative to the shared folder, '/'-separated
  std::uint64_t s = 0;  // size in bytes
  std::int64_t m = 0;   // modification time, nanoseconds since 1970
};

// What the platform says about one path. Callers read `online_only` and
// whether any flag is set; the other two carry no meaning of their own.
struct PlaceholderState {
  bool online_only = false;
  bool flag_b = false;
  bool flag_c = false;

  bool any() const { return online_only || flag_b || flag_c; }
};

// Creates one placeholder per item in `folder`. Every item is checked first,
// in order; the first bad one fails with "bad placeholder".
std::expected<void, IoError> create(const std::filesystem::path& folder,
                                    const std::vector<PlaceholderItem>& items);

// Brings a placeholder's content onto the disk.
std::expected<void, IoError> hydrate(const std::filesystem::path& full);
// Releases a held file's content, leaving a placeholder.
std::expected<void, IoError> dehydrate(const std::filesystem::path& full);
// Removes a shared folder's registration with the provider.
std::expected<void, IoError> unregister(const std::filesystem::path& root);
// Marks a file as in step with the other devices.
std::expected<void, IoError> mark_synced(const std::filesystem::path& full,
                                         std::string_view relative);
// The identity bytes the provider keeps for a placeholder.
std::expected<std::vector<std::uint8_t>, IoError> identity(const std::filesystem::path& full);

// The placeholder state of a path. Never fails: a missing or unreadable path
// is a plain file.
PlaceholderState state_of(const std::filesystem::path& full);

// Adds (`on`) or removes a folder in the file manager's Quick Access list.
std::expected<void, IoError> quick_access(const std::filesystem::path& folder, bool on);

}  // namespace kestrin_cloud
