/*
 * Works out from marker files which folder a vault path stands for and where its sync data lives.
 * resolve_vault follows a marker beside the path to the vault it names. The other two functions
 * choose a "sync" folder by comparing the vault's marker with the user's, and otherwise use the
 * one beside the vault.
 */
#include "cli/watch.h"

#include <system_error>

#include "base/path.h"
#include "cli/protection.h"
#include "platform/app_dirs.h"

namespace kestrin_cli::watch {

fs::path resolve_vault(const fs::path& vault) {
  const fs::path parent = protection::parent_folder(vault);
  if (parent == vault) return vault;
  const auto marker = protection::read_marker(parent / protection::kMarkerName);
  const std::string* named = protection::marker_string(marker, "vault");
  if (named == nullptr) return vault;
  const fs::path target(*named);
  if (!target.is_absolute()) return vault;
  std::error_code ec;
  // Either service flag is enough without looking at the disk; otherwise the target must hold
  // kestrin.json, and a failed check counts as no.
  if (protection::marker_true(marker, "service") ||
      protection::marker_true(marker, "service_pending") ||
      fs::is_regular_file(target / "kestrin.json", ec)) {
    return target;
  }
  return vault;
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
  // Under the user marker, the app's own folder is chosen only for a service vault or when the
  // marker's "sync" entry names that folder.
  if (protection::marker_for(vault) == user) {
    if (protection::uses_service(vault)) return own;
    const auto marker = protection::read_marker(user);
    const std::string* named = protection::marker_string(marker, "sync");
    if (named != nullptr && kestrin::base::same_path(*named, own, kestrin::base::Dots::Skipped))
      return own;
  }
  return protection::parent_folder(vault) / "sync";
}

}  // namespace kestrin_cli::watch
