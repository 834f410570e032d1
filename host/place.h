#pragma once
// Where a vault and its sync data live: the location markers of moved vaults
// and the sync data folders.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/io_error.h"

namespace kestrin_host {

namespace fs = std::filesystem;

// ---- where a vault and its sync data live -------------------------------------------

// The marker key naming the folder a relocated vault was moved away from:
// the marker sits beside it and its siblings, and is theirs to follow only
// when it names them.
inline constexpr std::string_view kMovedFromKey = "moved_from";

// Whether the folder a marker records as moved away is `vault`. The marker
// lies beside the folder, so its last name tells it from its siblings.
bool moved_from(const std::string& recorded, const fs::path& vault);

// The folder a vault lives in now, as `find_vault` finds it but without
// resolving its links. A location marker beside a folder leads from it when
// it was written for that folder and names an absolute folder that holds a
// vault manifest (or that the protected store keeps); it was written for the
// folder when the folder no longer holds a vault and the marker records no
// move of another folder, or when the folder is the one whose move into the
// protected store the marker records. The marker beside `vault` is tried
// first, then, when it does not lead, the one beside the folder the
// symbolic links of `vault` lead to (a vault relocated through a link left
// its marker where it really was). `vault` itself when neither leads
// elsewhere. Never fails.
fs::path resolve_vault(const fs::path& vault);

// Where the vault a user names lives, and its sync data folder.
struct VaultPlace {
  // The folder the user's path names, where its location marker lies: the
  // path as given (made absolute) when the marker beside it was followed,
  // else the path with its symbolic links resolved, a last link that leads
  // to a folder no longer there included.
  fs::path named;
  // The folder a vault host serves: the vault folder found through the
  // markers (`resolve_vault`) with every symbolic link resolved, or as it is
  // when the protected store keeps it.
  fs::path vault;
  // Its sync data folder: the per-user one when the vault is in the
  // protected store, or when the per-user marker governs the vault and names
  // that folder as its "sync"; otherwise, and always without a home folder,
  // "sync" beside the vault folder.
  fs::path sync;
  // Whether the protected store keeps the vault.
  bool in_store = false;
};

// The one rule by which the watcher and every command find a vault and its
// sync data folder from the path the user gave. Fails when the vault folder
// cannot be resolved (it is not there, for one), naming that folder.
std::expected<VaultPlace, kestrin::base::IoError> find_vault(const fs::path& named);

// The other vaults whose sync data folder `place.sync` is: the vault
// folders beside it (vaults side by side share one) that `find_vault` leads
// to it, other than `place.vault`, each named by its real path, in order.
// A folder that cannot be read has none. Never fails.
std::vector<fs::path> vaults_sharing_sync(const VaultPlace& place);

}  // namespace kestrin_host
