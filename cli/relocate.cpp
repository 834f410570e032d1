// relocate: move a vault folder, its index, or the local folder of a shared
// folder, while nothing else uses them.

#include <system_error>
#include <vector>

#include "base/file.h"
#include "base/json.h"
#include "base/path.h"
#include "base/utf8.h"
#include "cli/lib.h"
#include "cli/sync_data.h"
#include "engine/core/manifest.h"
#include "engine/upkeep/relocate.h"
#include "host/marker.h"
#include "host/place.h"
#include "sync/service/on_demand.h"
#include "sync/service/profile.h"

namespace kestrin_cli {

namespace protection = kestrin_host::protection;

using kestrin::base::plain_path;

namespace {

namespace json = kestrin::json;
namespace relocate = kestrin::relocate;

Error bad_target() { return Error(Error::InvalidPath); }

// The canonical form of a path that may not exist yet: its existing part
// resolved, the rest appended.
fs::path settled(const fs::path& p) {
  std::error_code ec;
  fs::path w = fs::weakly_canonical(p, ec);
  return ec ? fs::absolute(p, ec).lexically_normal() : w;
}

Result<fs::path> make_folder(const std::string& raw) {
  std::error_code ec;
  fs::create_directories(fs::path(raw), ec);
  if (ec) {
    return std::unexpected(
        Error::io(kestrin::base::IoError::from_errno(ec.value())
                      .context("create folder " + plain_path(std::string_view(raw)))));
  }
  return canonicalize(raw);
}

Result<int> print_report(const relocate::MoveReport& report, const fs::path& path, Writer& out) {
  json::Object o;
  o.push_back({"files", report.files});
  o.push_back({"bytes", report.bytes});
  o.push_back({"renamed", report.renamed});
  o.push_back({"path", plain_path(path)});
  if (auto w = write_line(out, json::to_string(json::Value(std::move(o)))); !w) {
    return std::unexpected(w.error());
  }
  return kExitOk;
}

Result<int> move_index(const fs::path& vault, const fs::path& root, const fs::path& shown,
                       const std::string& where, Writer& out) {
  const std::string text = kestrin::base::lossy_utf8(where);
  kestrin::manifest::IndexLocation location = kestrin::manifest::IndexLocation::Folder;
  std::optional<fs::path> folder;
  if (text == "beside") {
    location = kestrin::manifest::IndexLocation::Beside;
  } else if (text == "central") {
    location = kestrin::manifest::IndexLocation::Central;
    if (auto r = prepare_central_root(root, "keep the index beside the vault (relocate index " +
                                                plain_path(shown) + " beside)");
        !r) {
      return std::unexpected(r.error());
    }
  } else {
    auto made = make_folder(where);
    if (!made) return std::unexpected(made.error());
    // The manifest names the folder as text.
    if (!kestrin::base::is_valid_utf8(made->native())) return std::unexpected(bad_target());
    folder = *made;
  }
  auto report = relocate::move_index(vault, root, location, folder);
  if (!report) return std::unexpected(report.error());
  return print_report(*report, shown, out);
}

// One marker records one move. When it still leads another folder beside
// this one to a vault, the user is told that that way is given up.
void warn_replaced_move(const fs::path& marker, const fs::path& typed, Writer& err) {
  const kestrin::json::Object old = protection::read_marker(marker);
  const std::string* from = protection::marker_string(old, kestrin_host::kMovedFromKey);
  const std::string* to = protection::marker_string(old, "vault");
  if (from == nullptr || to == nullptr) return;
  if (kestrin_host::moved_from(*from, typed)) return;
  std::error_code ec;
  if (!fs::is_regular_file(fs::path(*to) / "kestrin.json", ec)) return;
  (void)err.write("kestrin-cli: note: " + plain_path(marker) + " now records this move; " +
                  plain_path(std::string_view(*from)) + " no longer leads to " +
                  plain_path(std::string_view(*to)) + "\n");
}

// The access records of the watched folders (`access.json`) lie beside the
// sync data folder, where a watcher looks for them: they follow it to its
// new place, never over records already there. A copy is written whole and
// private, and only then is the old file taken away.
Result<void> move_access_records(const fs::path& from_sync, const fs::path& to_sync) {
  const fs::path from = protection::parent_folder(from_sync) / "access.json";
  const fs::path to = protection::parent_folder(to_sync) / "access.json";
  std::error_code ec;
  if (from == to || !fs::is_regular_file(fs::symlink_status(from, ec)) ||
      fs::exists(fs::symlink_status(to, ec))) {
    return {};
  }
  auto bytes = kestrin::base::read_file(from);
  if (!bytes) return std::unexpected(Error::io(bytes.error().context("read " + plain_path(from))));
  if (auto w = kestrin::base::create_file_new(to, *bytes, {.mode = 0600}); !w) {
    return std::unexpected(Error::io(w.error().context("write " + plain_path(to))));
  }
  if (!fs::remove(from, ec) && ec) {
    (void)fs::remove(to, ec);
    return std::unexpected(Error::io(
        kestrin::base::IoError::from_errno(ec.value()).context("remove " + plain_path(from))));
  }
  return {};
}

// The folders a command makes on its way to a new place, taken away again
// unless it got there: each one still empty, the deepest first.
class MadeFolders {
 public:
  // Notes `folder` and the folders above it that are not there yet, before
  // any of them is made.
  explicit MadeFolders(const fs::path& folder) {
    std::error_code ec;
    for (fs::path p = settled(folder);
         p.has_relative_path() && !fs::exists(fs::symlink_status(p, ec)); p = p.parent_path()) {
      missing_.push_back(p);
    }
  }
  MadeFolders(const MadeFolders&) = delete;
  MadeFolders& operator=(const MadeFolders&) = delete;
  ~MadeFolders() {
    std::error_code ec;
    for (const fs::path& p : missing_) fs::remove(p, ec);
  }
  // They stay: what they were made for is in them.
  void keep() { missing_.clear(); }

 private:
  std::vector<fs::path> missing_;
};

// Moves the vault to <new parent>/Kestrin/vault with its sync data folder
// and the access records beside it, and leaves a marker beside the folder
// the user's path names (where the vault really was, when that path is a
// link). Whatever refuses the move does so before anything is made or
// moved, or takes back what was.
Result<int> move_vault(const kestrin_host::VaultPlace& place, const fs::path& root,
                       const std::string& new_parent, Writer& out, Writer& err) {
  const fs::path& vault = place.vault;
  const fs::path& named = place.named;
  // Compared in canonical form, so that a relative or linked path cannot
  // hide that the target lies inside the vault; judged once before the new
  // parent is made (nothing is left inside the vault) and once after.
  const auto inside = [&](const fs::path& parent) {
    return kestrin::base::within(settled(parent / "Kestrin" / "vault"), vault,
                                 kestrin::base::Dots::Skipped);
  };
  if (inside(fs::path(new_parent))) return std::unexpected(bad_target());
  // Everything the marker needs is checked before anything moves.
  const fs::path marker_folder = protection::parent_folder(named);
  if (marker_folder == named) return std::unexpected(bad_target());

  // Nothing moves from under a watcher or server, which would go on with
  // the folders gone, nor the sync data and access records that other
  // vaults use too. The move takes the vault's lock itself; the sync data
  // folder stays held until it is at its new place.
  auto held = hold_place(place);
  if (!held) return std::unexpected(held.error());
  const fs::path home = settled(fs::path(new_parent)) / "Kestrin";
  std::error_code ec;
  if (!kestrin::base::same_path(place.sync, home / "sync", kestrin::base::Dots::Skipped) &&
      (fs::is_directory(place.sync, ec) ||
       fs::is_regular_file(
           fs::symlink_status(protection::parent_folder(place.sync) / "access.json", ec)))) {
    if (auto own = sync_data_is_its_own(place); !own) return std::unexpected(own.error());
  }

  MadeFolders made(home);
  auto parent = make_folder(new_parent);
  if (!parent) return std::unexpected(parent.error());
  // The marker names the new folder as text.
  if (!kestrin::base::is_valid_utf8(parent->native())) return std::unexpected(bad_target());
  const fs::path target = *parent / "Kestrin" / "vault";
  const fs::path target_sync = target.parent_path() / "sync";
  auto target_root = volume_root_for(*parent);
  if (!target_root) return std::unexpected(target_root.error());

  if (inside(*parent)) return std::unexpected(bad_target());
  const bool back_home = settled(named) == settled(target);

  // The folder that will hold the vault and its sync data is this system's
  // own: private from its creation (one the user made is left as it is).
  if (auto made_private = kestrin::base::make_private_dirs(target.parent_path()); !made_private) {
    return std::unexpected(Error::io(made_private.error()));
  }
  held->vault.reset();
  auto report = relocate::move_vault(vault, root, target, *target_root);
  if (!report) return std::unexpected(report.error());

  bool sync_moved = false;
  if (fs::is_directory(place.sync, ec) &&
      !kestrin::base::same_path(place.sync, target_sync, kestrin::base::Dots::Skipped)) {
    auto moved_sync = relocate::move_tree(place.sync, target_sync, {});
    if (!moved_sync) {
      (void)relocate::move_vault(target, *target_root, vault, root);
      return std::unexpected(moved_sync.error());
    }
    sync_moved = true;
  }
  if (auto records = move_access_records(place.sync, target_sync); !records) {
    if (sync_moved) (void)relocate::move_tree(target_sync, place.sync, {});
    (void)relocate::move_vault(target, *target_root, vault, root);
    return std::unexpected(records.error());
  }
  made.keep();

  const fs::path marker = marker_folder / protection::kMarkerName;
  if (back_home) {
    // The vault is where the user's path says: the marker no longer points
    // anywhere. Keys that other parts keep there stay.
    (void)protection::drop_marker_key(marker, "vault");
    (void)protection::drop_marker_key(marker, kestrin_host::kMovedFromKey);
  } else {
    warn_replaced_move(marker, named, err);
    // The marker also names the folder it is written for, so that the other
    // vault folders beside it do not follow it.
    const fs::path from = named.lexically_normal();
    kestrin::json::Object keys{{"vault", target.native()}};
    if (kestrin::base::is_valid_utf8(from.native())) {
      keys.push_back({std::string(kestrin_host::kMovedFromKey), from.native()});
    } else {
      (void)protection::drop_marker_key(marker, kestrin_host::kMovedFromKey);
    }
    if (auto saved = protection::save_marker(marker, keys); !saved) {
      return std::unexpected(Error::io(saved.error().context("write " + plain_path(marker))));
    }
  }
  return print_report(*report, target, out);
}

// Moves the local folder of a shared folder that another device owns, and
// records its new place in the sync state the vault's watcher reads.
Result<int> move_share(const kestrin_host::VaultPlace& place, const fs::path& resolved,
                       const std::string& raw_id, const std::string& raw_folder, Writer& out) {
  namespace sync = kestrin_sync::service;
  const fs::path& data = place.sync;
  const std::string id = kestrin::base::lossy_utf8(raw_id);
  auto share = sync::share_folder(data, id);
  if (!share) return std::unexpected(Error::io(std::move(share.error())));
  if (share->owner) {
    return std::unexpected(Error::io(kestrin::base::IoError::custom(
        kestrin::base::IoKind::Other, "a folder shared from this computer cannot be moved here")));
  }
  fs::path target = fs::path(raw_folder).lexically_normal();
  if (!target.has_filename() && target.has_relative_path()) target = target.parent_path();
  // The sync state names the folder as text: a name it cannot hold would
  // leave the share pointing at a folder that is not there.
  if (!target.is_absolute() || !kestrin::base::is_valid_utf8(target.native())) {
    return std::unexpected(bad_target());
  }
  if (kestrin::base::within(target, resolved, kestrin::base::Dots::Skipped) ||
      kestrin::base::within(settled(target), place.vault, kestrin::base::Dots::Skipped)) {
    return std::unexpected(bad_target());
  }
  const fs::path current(share->folder);
  if (share->on_demand) sync::clear_placeholders(current);
  auto report = relocate::move_tree(current, target, {});
  if (!report) return std::unexpected(report.error());
  if (auto recorded = sync::set_share_folder(data, id, target); !recorded) {
    // The sync state still names the old place: the folder goes back there,
    // so that the share does not look emptied to its next round.
    (void)relocate::move_tree(target, current, {});
    return std::unexpected(Error::io(std::move(recorded.error())));
  }
  return print_report(*report, target, out);
}

}  // namespace

Result<int> execute_relocate(const Command::Relocate& command, Writer& out, Writer& err) {
  const fs::path typed(command.vault);
  auto place = vault_place(typed);
  if (!place) return std::unexpected(place.error());
  auto root = volume_root_for(place->vault);
  if (!root) return std::unexpected(root.error());
  // The folder the vault was found in, as the markers lead to it, which the
  // index report names.
  const fs::path resolved = kestrin_host::resolve_vault(typed);

  const std::size_t n = command.rest.size();
  if (command.what == "index" && n == 1)
    return move_index(place->vault, *root, resolved, command.rest[0], out);
  if (command.what == "vault" && n == 1) {
    return move_vault(*place, *root, command.rest[0], out, err);
  }
  if (command.what == "share" && n == 2) {
    // The watcher of the vault, or of another one that uses its sync data
    // folder, would go on looking for the folder where it was.
    auto held = hold_place(*place);
    if (!held) return std::unexpected(held.error());
    return move_share(*place, resolved, command.rest[0], command.rest[1], out);
  }
  return std::unexpected(bad_target());
}

}  // namespace kestrin_cli
