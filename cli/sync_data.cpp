// The vault a command that moves or changes sync data is given, the holds it
// takes first, and `sync-cleanup`.

#include "cli/sync_data.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "base/path.h"
#include "engine/upkeep/relocate.h"
#include "sync/service/on_demand.h"

namespace kestrin_cli {

namespace sync = kestrin_sync::service;
using kestrin::base::IoError;
using kestrin::base::IoKind;
using kestrin::base::plain_path;

Result<kestrin_host::VaultPlace> vault_place(const fs::path& typed) {
  auto place = kestrin_host::find_vault(typed);
  // The folder the markers lead to must hold a vault; a vault the protected
  // store keeps may not be readable here.
  if (!place || !place->in_store) {
    // This check runs when find_vault failed too, so for a folder that holds no vault its error is
    // the one reported, ahead of find_vault's own.
    if (auto found = vault_folder(kestrin_host::resolve_vault(typed)); !found) {
      return std::unexpected(found.error());
    }
  }
  if (!place) return std::unexpected(Error::io(std::move(place.error())));
  return std::move(*place);
}

Result<kestrin::base::UniqueFd> hold_vault_lock(const fs::path& vault) {
  struct stat st {};
  const fs::path lock_file = vault / kestrin::relocate::kLockFile;
  // Only a lock file that is plainly absent (ENOENT) skips the lock, and the empty descriptor then
  // counts as success. Any other lstat failure goes on to lock(), whose result the caller gets.
  if (::lstat(lock_file.c_str(), &st) != 0 && errno == ENOENT) return kestrin::base::UniqueFd();
  return kestrin::relocate::lock(vault);
}

Result<PlaceHold> hold_place(const kestrin_host::VaultPlace& place) {
  PlaceHold hold;
  auto vault = hold_vault_lock(place.vault);
  if (!vault) return std::unexpected(vault.error());
  hold.vault = std::move(*vault);
  std::error_code ec;
  // The error_code overload does not throw: a folder that cannot be examined counts as not there,
  // and hold.sync stays as it was default-made.
  if (fs::is_directory(place.sync, ec)) {
    auto held = sync::hold_data_dir(place.sync);
    if (!held) {
      // A folder held elsewhere becomes Busy, with the message kept as its detail; other failures
      // stay io errors. Either way the caller gets an error and no half-taken hold.
      if (held.error().kind == IoKind::WouldBlock) {
        return std::unexpected(Error(Error::Busy).with_detail(held.error().message()));
      }
      return std::unexpected(Error::io(std::move(held.error())));
    }
    hold.sync = std::move(*held);
  }
  return hold;
}

Result<void> sync_data_is_its_own(const kestrin_host::VaultPlace& place) {
  const std::vector<fs::path> others = kestrin_host::vaults_sharing_sync(place);
  if (others.empty()) return {};
  std::string names;
  for (const fs::path& other : others) {
    if (!names.empty()) names += ", ";
    names += plain_path(other);
  }
  // One other vault reads "the vault /a beside this one uses"; two read "the vaults /a, /b beside
  // this one use".
  const bool one = others.size() == 1;
  return std::unexpected(Error::io(IoError::custom(
      IoKind::Other, std::string(one ? "the vault " : "the vaults ") + names +
                         (one ? " beside this one uses" : " beside this one use") +
                         " the same sync data folder " + plain_path(place.sync) +
                         ": moving it would leave " + (one ? "that vault" : "those vaults") +
                         " without this computer's sharing identity, so nothing was moved")));
}

Result<int> execute_sync_cleanup(const Command::SyncCleanup& cleanup, Writer& out) {
  auto place = vault_place(fs::path(cleanup.vault));
  if (!place) return std::unexpected(place.error());
  std::uint64_t cleared = 0;
  {
    // The holds live until this block ends: the cleanup runs under them, and they are gone before
    // the output is written.
    auto held = hold_place(*place);
    if (!held) return std::unexpected(held.error());
    cleared = sync::cleanup_explorer(place->sync);
  }
  if (auto w = write_line(out, "cleared " + std::to_string(cleared) + " on-demand folder(s)"); !w) {
    return std::unexpected(w.error());
  }
  return kExitOk;
}

}  // namespace kestrin_cli
