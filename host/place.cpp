#include "host/place.h"

#include <algorithm>
#include <optional>
#include <system_error>
#include <vector>

#include "base/file.h"
#include "base/json.h"
#include "base/path.h"
#include "host/marker.h"
#include "host/place_internal.h"
#include "platform/app_dirs.h"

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

namespace {

// The folder the location marker beside `vault` leads to, or `vault`.
fs::path follow_marker(const fs::path& vault) {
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

// `path` made absolute, without a trailing separator.
fs::path absolute_folder(const fs::path& path) {
  std::error_code ec;
  fs::path p = fs::absolute(path, ec);
  if (ec) p = path;
  while (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
  return p;
}

// `path` with its symbolic links resolved as far as they lead: the folders
// that are there resolved, and a last name that is a link to a folder no
// longer there (a vault moved away) replaced by where it points. Links that
// lead on to links are followed a bounded number of times.
fs::path follow_links(const fs::path& path) {
  constexpr int kMaxLinks = 40;
  fs::path p = absolute_folder(path);
  for (int i = 0; i < kMaxLinks; ++i) {
    std::error_code ec;
    const fs::path real = fs::weakly_canonical(p, ec);
    if (ec) return p;
    if (!fs::is_symlink(fs::symlink_status(real, ec))) return real;
    const fs::path to = fs::read_symlink(real, ec);
    if (ec) return real;
    p = absolute_folder(to.is_absolute() ? to : real.parent_path() / to);
  }
  return p;
}

// Where a path the user gave leads: the folder it names (where its marker
// lies) and the vault folder found through that marker.
struct Located {
  fs::path named;
  fs::path found;
};

// The marker beside the path as given comes first, so that a marker written
// beside a link by earlier builds is still followed; then the one beside the
// folder the links lead to. When neither leads elsewhere the path stays as
// given, so that what fails to resolve is named as the user typed it.
Located locate(const fs::path& given) {
  const fs::path typed = absolute_folder(given);
  if (fs::path found = follow_marker(typed); found != typed) return {typed, std::move(found)};
  const fs::path real = follow_links(typed);
  if (real != typed) {
    if (fs::path found = follow_marker(real); found != real) return {real, std::move(found)};
  }
  return {real, given};
}

}  // namespace

fs::path resolve_vault(const fs::path& vault) { return locate(vault).found; }

std::expected<VaultPlace, kestrin::base::IoError> find_vault(const fs::path& named) {
  const Located at = locate(named);
  VaultPlace place;
  place.named = at.named;
  if (protection::uses_service(at.found)) {
    place.vault = at.found;
  } else {
    std::error_code ec;
    place.vault = fs::canonical(at.found, ec);
    if (ec) {
      return std::unexpected(kestrin::base::IoError::from_errno(ec.value())
                                 .context(kestrin::base::plain_path(at.found)));
    }
  }
  place.in_store = protection::uses_service(place.vault);
  place.sync = sync_dir_for(place.vault, place.in_store);
  return place;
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

std::vector<fs::path> vaults_sharing_sync(const VaultPlace& place) {
  std::vector<fs::path> found;
  std::error_code ec;
  fs::directory_iterator it(protection::parent_folder(place.sync), ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    // A link beside the folder leads to a vault elsewhere, whose sync data
    // folder lies beside it there (or back to one of the folders here).
    std::error_code e;
    if (!fs::is_directory(it->symlink_status(e)) ||
        !fs::is_regular_file(it->path() / "kestrin.json", e)) {
      continue;
    }
    auto other = find_vault(it->path());
    if (!other || other->vault == place.vault ||
        !kestrin::base::same_path(other->sync, place.sync, kestrin::base::Dots::Skipped)) {
      continue;
    }
    found.push_back(std::move(other->vault));
  }
  std::ranges::sort(found);
  found.erase(std::unique(found.begin(), found.end()), found.end());
  return found;
}

}  // namespace kestrin_host
