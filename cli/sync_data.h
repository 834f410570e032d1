#pragma once
// What the commands that move or change a vault's sync data folder
// (`relocate`, `prepare-protection`, `sync-cleanup`, `profile-import`) find
// and take first: the vault the user names, the holds that keep every
// watcher and server away from it and its sync data folder while they work,
// and the other vaults that use that folder too.

#include <filesystem>

#include "base/file.h"
#include "cli/lib.h"
#include "host/place.h"
#include "sync/service/profile.h"

namespace kestrin_cli {

// The vault the user names and its sync data folder, found as `watch` finds
// them. A folder that holds no vault (or is not there) is the file-system
// error "no vault at <folder>", and nothing is read or made beside it; a
// vault the protected store keeps is taken as found (it may not be readable
// here).
Result<kestrin_host::VaultPlace> vault_place(const fs::path& typed);

// The vault's lock, which a watcher or server of the vault holds for as
// long as it runs: Busy while one does. Nothing is made or held for a folder
// no vault host ever opened (it has no lock file yet).
Result<kestrin::base::UniqueFd> hold_vault_lock(const fs::path& vault);

// A vault and its sync data folder held away from every watcher and server:
// the vault's lock (`hold_vault_lock`), and the in-use file of the sync data
// folder, which the watcher or server of any vault that uses the folder
// holds while its sync service runs. The folder's is held only when the
// folder is there; nothing else is made.
struct PlaceHold {
  kestrin::base::UniqueFd vault;
  kestrin_sync::service::DataDirHold sync;
};

// Takes both, the vault's first. Busy while either is held elsewhere, and
// then nothing is changed: "the vault is in use by another process", with
// the sync data folder and the process that holds it named when it is the
// folder that is held.
Result<PlaceHold> hold_place(const kestrin_host::VaultPlace& place);

// Whether the vault's sync data folder (this computer's sharing identity,
// its paired devices and shared folders) may go elsewhere: not while other
// vaults use it too, which would be left to start a new identity with none
// of them. Their refusal names them and the folder.
Result<void> sync_data_is_its_own(const kestrin_host::VaultPlace& place);

}  // namespace kestrin_cli
