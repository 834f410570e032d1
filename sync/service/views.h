#pragma once
// What the host shows of the files of shared folders: the listing of one
// folder, search hits over several, everything this device knows about one
// file, and the naming of the entries it extracts from archives of a shared
// folder. The records are written as JSON objects with their keys in field
// order.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "sync/ledger/activity.h"
#include "sync/msg/records.h"

namespace kestrin_sync::service {

namespace json = kestrin::json;

// One file of a shared folder.
struct FileView {
  std::string p;
  std::uint64_t s = 0;
  std::int64_t m = 0;
  bool cloud = false;  // online-only here
  bool pinned = false;
  json::Value to_json() const;
  bool operator==(const FileView&) const = default;
};

// One search hit.
struct SearchView {
  std::string share;
  std::string share_name;
  std::string p;
  std::uint64_t s = 0;
  std::int64_t m = 0;
  bool cloud = false;
  std::vector<std::string> on;  // names of the other devices with this version
  json::Value to_json() const;
  bool operator==(const SearchView&) const = default;
};

// Another device's copy of one file.
struct DeviceCopy {
  std::string id;
  std::string name;
  bool connected = false;
  std::string state;  // "unknown", "missing", "same", "newer", "older" or "different"
  std::uint64_t s = 0;
  std::int64_t m = 0;
  std::optional<std::uint64_t> seen;
  json::Value to_json() const;
  bool operator==(const DeviceCopy&) const = default;
};

// What this device knows about one file of a shared folder.
struct FileInfoView {
  std::string share;
  std::string share_name;
  bool owner = false;
  bool on_demand = false;
  std::string p;
  std::uint64_t s = 0;
  std::int64_t m = 0;
  std::string h;
  bool here = false;
  bool cloud = false;
  bool pinned = false;
  bool unsent = false;
  std::optional<std::uint64_t> opened;
  std::uint64_t opens_30d = 0;
  std::optional<std::int64_t> created;
  std::optional<std::int64_t> accessed;
  bool readonly = false;
  bool hidden = false;
  std::vector<DeviceCopy> devices;
  std::vector<activity::Event> activity;
  json::Value to_json() const;
};

template <class View>
json::Value to_json(const std::vector<View>& views) {
  json::Array out;
  out.reserve(views.size());
  for (const auto& v : views) out.push_back(v.to_json());
  return json::Value(std::move(out));
}

// The state word of another device's copy: `held` is its record for the
// path (none when it has not reported one), `mine` this device's entry.
std::string_view copy_state(const search::Held* held, const folder::Entry& mine);

// Whether the last segment of a relative path begins with ".".
bool hidden_name(std::string_view path);

// ---- entries extracted from archives

// The file name an extracted entry gets: the wanted name's last "/"-separated
// segment without control characters and without \ / : * ? " < > |, cut to
// 120 characters. Empty, "." and ".." mean there is none.
std::string entry_file_name(std::string_view wanted);
// The folder of one extraction: 16 hex digits of the BLAKE3 of the archive's
// content hash, a line feed and the wanted entry name.
std::string entry_key(std::string_view archive_hash, std::string_view wanted);

}  // namespace kestrin_sync::service
