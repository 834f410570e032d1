#include "cloud/cloud.h"

#include <sys/stat.h>

namespace kestrin_cloud {
namespace {

std::unexpected<IoError> unsupported(std::string_view text) {
  return std::unexpected(IoError::custom(IoKind::Unsupported, std::string(text)));
}

bool good_item(const PlaceholderItem& item) {
  if (item.path.size() > kMaxPlaceholderPath) return false;
  if (item.name.empty()) return false;
  // In UTF-8 the bytes of '/' and '\' only ever stand for those characters,
  // so a byte scan finds exactly the characters a decoder would.
  return item.name.find_first_of("/\\") == std::string::npos;
}

std::expected<void, IoError> no_provider(const std::filesystem::path&) {
  return unsupported(kNeedsWindows);
}

}  // namespace

std::expected<void, IoError> create(const std::filesystem::path&,
                                    const std::vector<PlaceholderItem>& items) {
  for (const auto& item : items) {
    if (!good_item(item)) {
      return std::unexpected(IoError::custom(IoKind::InvalidInput, std::string(kBadPlaceholder)));
    }
  }
  return unsupported(kNeedsWindows);
}

std::expected<void, IoError> hydrate(const std::filesystem::path& full) {
  return no_provider(full);
}

std::expected<void, IoError> dehydrate(const std::filesystem::path& full) {
  return no_provider(full);
}

std::expected<void, IoError> unregister(const std::filesystem::path& root) {
  return no_provider(root);
}

std::expected<void, IoError> mark_synced(const std::filesystem::path&, std::string_view) {
  return unsupported(kNeedsWindows);
}

std::expected<std::vector<std::uint8_t>, IoError> identity(const std::filesystem::path&) {
  return unsupported(kNeedsWindows);
}

PlaceholderState state_of(const std::filesystem::path& full) {
  // The path's own metadata is read as a provider would, then discarded:
  // without a provider nothing on disk is a placeholder.
  struct stat st {};
  (void)::lstat(full.c_str(), &st);
  return PlaceholderState{};
}

std::expected<void, IoError> quick_access(const std::filesystem::path&, bool) {
  return unsupported(kQuickAccessWindowsOnly);
}

}  // namespace kestrin_cloud
