#pragma once
// Where a vault and its sync data live: the location markers of moved vaults
// and the sync data folders.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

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

// The folder a vault lives in now: when the location marker beside `vault`
// was written for it and names an absolute folder that holds a vault
// manifest (or that the protected store keeps), that folder; in every other
// case `vault` itself. The marker is written for `vault` when `vault` no
// longer holds a vault and the marker records no move of another folder, or
// when `vault` is the folder whose move into the protected store the marker
// records. Never fails.
fs::path resolve_vault(const fs::path& vault);

// The folder a vault host serves for `vault`, a folder already followed
// through its location marker (`resolve_vault`): `vault` with every
// symbolic link resolved, or `vault` as it is when the protected store keeps
// it. A watcher, and every command that must find the same sync data folder
// (`sync_dir_for` of this folder), start from it. Fails when the folder
// cannot be resolved (it is not there, for one).
std::expected<fs::path, kestrin::base::IoError> hosted_vault(const fs::path& vault);

// The vault's sync data folder: "sync" beside the vault folder, or the
// per-user one when the per-user marker governs the vault.
fs::path sharing_dir(const fs::path& vault);

// The sync data folder a watcher of `vault` uses: the per-user one in
// service mode, or when the per-user marker governs the vault and either
// keeps it in the protected store or names that folder as its "sync";
// otherwise, and always without a home folder, "sync" beside the vault
// folder.
fs::path sync_dir_for(const fs::path& vault, bool service_mode);

// sync-cleanup: clears the placeholders of every on-demand shared folder of
// the vault's sync data folder (the one a watcher of the vault would use,
// after following a moved vault) and answers how many folders it cleared.
// Those are the shares of `sync.json` that this device joined on demand and
// whose folder exists; a missing or damaged `sync.json` has none. This
// platform keeps no placeholders, so there is nothing to take away in them.
// Never fails.
std::uint64_t cleanup_explorer(const fs::path& vault);

}  // namespace kestrin_host
