#pragma once
// The watcher's view of where a vault and its sync data live.

#include <filesystem>

namespace kestrin_cli::watch {

namespace fs = std::filesystem;

// The folder a vault lives in now: when the location marker beside `vault`
// names an absolute folder that holds a vault manifest (or that the protected
// store keeps), that folder; in every other case `vault` itself. Never fails.
fs::path resolve_vault(const fs::path& vault);

// The vault's sync data folder: "sync" beside the vault folder, or the
// per-user one when the per-user marker governs the vault.
fs::path sharing_dir(const fs::path& vault);

// The sync data folder a watcher of `vault` uses: the per-user one in
// service mode, or when the per-user marker governs the vault and either
// keeps it in the protected store or names that folder as its "sync";
// otherwise, and always without a home folder, "sync" beside the vault
// folder.
fs::path sync_dir_for(const fs::path& vault, bool service_mode);

}  // namespace kestrin_cli::watch
