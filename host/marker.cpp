/*
 * Keeps a small flat JSON object on disk and decides which of two places holds the one for a given
 * vault: the application-support folder or the folder beside the vault. Each edit reads the
 * object, changes it in memory and writes the whole of it back, so keys this code does not know
 * are carried along. The vault checks chain from choosing the path, to reading it, to testing its
 * keys.
 */
#include "host/marker.h"

#include <algorithm>
#include <system_error>

#include "base/bytes.h"
#include "base/file.h"
#include "base/path.h"
#include "platform/app_dirs.h"

namespace kestrin_host::protection {

namespace json = kestrin::json;
using kestrin::base::IoError;

namespace {

// Markers are flat; this only bounds what a damaged file can cost.
constexpr std::size_t kMarkerDepth = 64;

std::expected<void, IoError> write_marker(const fs::path& marker, json::Object object) {
  const std::string text = json::to_string(json::Value(std::move(object)));
  kestrin::base::WriteOptions options;
  options.temp_prefix = "location.json.next.";
  // It says where a vault and its sync data live: its owner's alone.
  options.mode = 0600;
  return kestrin::base::replace_file(marker, kestrin::base::as_bytes(text), options);
}

}  // namespace

json::Object read_marker(const fs::path& marker) {
  // The cap passed is 65,535, so a file of exactly 65,536 bytes already counts as too large and
  // reads as empty.
  auto bytes = kestrin::base::read_file(marker, kMarkerLimit - 1);
  if (!bytes) return {};
  auto value = json::parse(kestrin::base::as_text(*bytes), kMarkerDepth);
  if (!value) return {};
  json::Value merged = json::merge_repeated_keys(*value);
  if (json::Object* object = merged.as_object()) return std::move(*object);
  return {};
}

std::expected<void, IoError> save_marker(const fs::path& marker, const json::Object& keys) {
  json::Object object = read_marker(marker);
  for (const json::Member& key : keys) {
    // The search runs over the growing object, so a new key given twice in `keys` is appended once
    // and then overwritten: the last value wins.
    auto it = std::ranges::find(object, key.key, &json::Member::key);
    if (it != object.end()) {
      it->value = key.value;
    } else {
      object.push_back(key);
    }
  }
  return write_marker(marker, std::move(object));
}

std::expected<void, IoError> drop_marker_key(const fs::path& marker, std::string_view key) {
  json::Object object = read_marker(marker);
  const auto dropped = std::erase_if(object, [&](const json::Member& m) { return m.key == key; });
  // Nothing matched, so the file is left untouched rather than rewritten.
  if (dropped == 0) return {};
  if (object.empty()) {
    std::error_code ec;
    // `remove` returns false with a clear `ec` when the file is already gone, which counts as
    // success; only a real error is passed on.
    if (!fs::remove(marker, ec) && ec) return std::unexpected(IoError::from_errno(ec.value()));
    return {};
  }
  return write_marker(marker, std::move(object));
}

const std::string* marker_string(const json::Object& marker, std::string_view key) {
  auto it = std::ranges::find(marker, key, &json::Member::key);
  return it == marker.end() ? nullptr : it->value.as_string();
}

bool marker_true(const json::Object& marker, std::string_view key) {
  auto it = std::ranges::find(marker, key, &json::Member::key);
  if (it == marker.end()) return false;
  const bool* b = it->value.as_bool();
  return b != nullptr && *b;
}

fs::path parent_folder(const fs::path& path) {
  fs::path p = path;
  while (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
  if (p == p.root_path()) return p;
  return p.parent_path();
}

std::optional<fs::path> user_marker() {
  auto app = kestrin::platform::app_support_dir();
  if (!app) return std::nullopt;
  return *app / kMarkerName;
}

fs::path marker_for(const fs::path& vault) {
  const auto app = kestrin::platform::app_support_dir();
  if (!app) return parent_folder(vault) / kMarkerName;
  const fs::path user = *app / kMarkerName;
  // The default vault is matched by path alone, before the marker is read, so its answer does not
  // depend on what the file holds.
  if (kestrin::base::same_path(vault, *app / "vault", kestrin::base::Dots::Skipped)) return user;
  const json::Object marker = read_marker(user);
  if (const std::string* named = marker_string(marker, "vault");
      named && kestrin::base::same_path(*named, vault, kestrin::base::Dots::Skipped)) {
    return user;
  }
  return parent_folder(vault) / kMarkerName;
}

bool uses_service(const fs::path& vault) {
  const json::Object marker = read_marker(marker_for(vault));
  return marker_true(marker, "service") || marker_true(marker, "service_pending");
}

std::expected<fs::path, IoError> store_volume_root(const fs::path& path) {
  if (!path.is_absolute()) {
    return std::unexpected(
        IoError::custom(kestrin::base::IoKind::InvalidInput, "store path invalid"));
  }
  return path.root_path();
}

}  // namespace kestrin_host::protection
