#pragma once
// The sync data folder of a folder a vault host already serves. Only the
// host's own parts, which are handed that folder, use this: everyone else
// finds a vault and its sync data folder through `find_vault`
// (host/place.h), and scripts/check_layers.sh keeps this header to host/.

#include <filesystem>

namespace kestrin_host {

// The sync data folder a watcher of `vault` (a folder `find_vault` gave)
// uses: the per-user one in service mode, or when the per-user marker
// governs the vault and either keeps it in the protected store or names that
// folder as its "sync"; otherwise, and always without a home folder, "sync"
// beside the vault folder.
std::filesystem::path sync_dir_for(const std::filesystem::path& vault, bool service_mode);

}  // namespace kestrin_host
