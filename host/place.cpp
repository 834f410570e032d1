#include "host/place.h"

#include <optional>
#include <system_error>
#include <vector>

#include "base/file.h"
#include "base/json.h"
#include "base/path.h"
#include "base/utf8.h"
#include "host/marker.h"
#include "platform/app_dirs.h"
#include "sync/service/on_demand.h"
#include "sync/service/profile.h"

namespace kestrin_host {

namespace {

// The last name of a path, ignoring a trailing separator.
fs::path last_name(const fs::path& path) {
  fs::path p = path;
  while (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
  return p.filename();
}

}  // namespace

bool moved_from(const std::string& recorded, const fs::path& vault) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(vault, ec);
  return last_name(fs::path(recorded).lexically_normal()) ==
         last_name(ec ? vault : absolute.lexically_normal());
}

fs::path resolve_vault(const fs::path& vault) {
  const fs::path parent = protection::parent_folder(vault);
  if (parent == vault) return vault;
  const auto marker = protection::read_marker(parent / protection::kMarkerName);
  const std::string* named = protection::marker_string(marker, "vault");
  if (named == nullptr) return vault;
  const fs::path target(*named);
  if (!target.is_absolute()) return vault;

  // One marker serves every vault folder beside it, so it is followed only
  // from the folder it was written for. A folder that still holds a vault
  // is that vault, unless it is the old place of one that went into the
  // protected store; a folder that holds none follows the marker unless the
  // marker records the move of another folder.
  std::error_code ec;
  const bool in_store = protection::marker_true(marker, "service") ||
                        protection::marker_true(marker, "service_pending");
  if (fs::is_regular_file(vault / "kestrin.json", ec)) {
    const std::string* source = protection::marker_string(marker, "migration_source");
    if (!in_store || source == nullptr ||
        !kestrin::base::same_path(*source, vault, kestrin::base::Dots::Skipped))
      return vault;
  } else if (const std::string* from = protection::marker_string(marker, kMovedFromKey);
             from != nullptr && !moved_from(*from, vault)) {
    return vault;
  }
  if (in_store || fs::is_regular_file(target / "kestrin.json", ec)) return target;
  return vault;
}

std::expected<fs::path, kestrin::base::IoError> hosted_vault(const fs::path& vault) {
  if (protection::uses_service(vault)) return vault;
  std::error_code ec;
  fs::path real = fs::canonical(vault, ec);
  if (ec) {
    return std::unexpected(
        kestrin::base::IoError::from_errno(ec.value()).context(kestrin::base::plain_path(vault)));
  }
  return real;
}

fs::path sharing_dir(const fs::path& vault) {
  const fs::path marker = protection::marker_for(vault);
  if (const auto user = protection::user_marker(); user && marker == *user) {
    return marker.parent_path() / "sync";
  }
  return protection::parent_folder(vault) / "sync";
}

fs::path sync_dir_for(const fs::path& vault, bool service_mode) {
  const auto app = kestrin::platform::app_support_dir();
  // Without a home folder there is no per-user sync folder.
  if (!app) return protection::parent_folder(vault) / "sync";
  const fs::path own = *app / "sync";
  if (service_mode) return own;
  const fs::path user = *app / protection::kMarkerName;
  if (protection::marker_for(vault) == user) {
    if (protection::uses_service(vault)) return own;
    const auto marker = protection::read_marker(user);
    const std::string* named = protection::marker_string(marker, "sync");
    if (named != nullptr && kestrin::base::same_path(*named, own, kestrin::base::Dots::Skipped))
      return own;
  }
  return protection::parent_folder(vault) / "sync";
}

std::uint64_t cleanup_explorer(const fs::path& vault) {
  const fs::path resolved(kestrin::base::lossy_utf8(resolve_vault(vault).native()));
  return kestrin_sync::service::cleanup_explorer(
      sync_dir_for(resolved, protection::uses_service(resolved)));
}

}  // namespace kestrin_host
