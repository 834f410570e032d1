// protect and unprotect: through the running vault host when it serves this
// vault, else by opening the vault directly.

#include "base/path.h"
#include "base/utf8.h"
#include "cli/host_client.h"
#include "cli/lib.h"
#include "engine/vault/vault.h"
#include "worker/protocol/host_request.h"

namespace kestrin_cli {

namespace protocol = kestrin_worker::protocol;

namespace {

enum class HostRoad { NotTaken, Done };

// Asks a running host of this vault to make the change. NotTaken when no host
// of this vault answers; an error when the host refused the change, or took
// it and gave no answer within the budget (it may still make it).
Result<HostRoad> through_host(const fs::path& vault, const fs::path& folder, bool unprotect,
                              Writer& out) {
  if (!kestrin::base::is_valid_utf8(folder.native())) return HostRoad::NotTaken;
  const auto socket = host_endpoint();
  if (!socket) return HostRoad::NotTaken;

  // Only a host that serves this very vault may take the change.
  if (!host_status(*socket, vault)) return HostRoad::NotTaken;

  const std::string text = folder.native();
  protocol::HostRequest change = unprotect
                                     ? protocol::HostRequest{protocol::HostRequest::Unprotect{text}}
                                     : protocol::HostRequest{protocol::HostRequest::Protect{text}};
  HostOutcome answer = host_call(*socket, change, kHostChangeBudget);
  if (const auto* none = std::get_if<HostNoAnswer>(&answer)) {
    if (!none->timed_out) return HostRoad::NotTaken;
    // The vault stays held: opening it here would only find it busy.
    return std::unexpected(
        Error(Error::Busy)
            .with_detail(
                "the vault host took the request but gave no answer within " +
                std::to_string(
                    std::chrono::duration_cast<std::chrono::seconds>(kHostChangeBudget).count()) +
                " s; it may still make the change (status shows the protected folders)"));
  }
  if (const auto* refused = std::get_if<HostErrorText>(&answer)) {
    return std::unexpected(
        Error::io(kestrin::base::IoError::custom(kestrin::base::IoKind::Other, refused->text)));
  }
  // The host says whether the folder was protected at all; one that was not
  // is reported as the direct road reports it.
  const auto* changed = std::get_if<protocol::Reply>(&answer);
  const auto* unprotected =
      changed == nullptr ? nullptr : changed->get_if<protocol::Reply::Unprotected>();
  std::string line;
  if (unprotected != nullptr && !unprotected->was_protected) {
    line = "not protected " + text;
  } else {
    line = std::string(unprotect ? "unprotected" : "protected") + " " + text +
           " (by the running vault host)";
  }
  if (auto w = write_line(out, line); !w) return std::unexpected(w.error());
  return HostRoad::Done;
}

// Says once which of the system's own folders the new protected folder
// holds: they are never captured, and a user who protects a home folder
// should know the vault and its keys stay out of it.
Result<void> say_left_out(const fs::path& vault, const std::optional<std::string>& key_backup,
                          const fs::path& folder, Writer& out) {
  std::vector<std::string> parts;
  const auto check = [&](const fs::path& own, std::string_view what) {
    std::error_code ec;
    const fs::path c = fs::weakly_canonical(own, ec);
    if (ec) return;
    if (c == folder || kestrin::base::within(c, folder)) {
      parts.push_back(kestrin::base::lossy_utf8(c.native()) + " (" + std::string(what) + ")");
    }
  };
  check(vault, "the vault");
  if (key_backup) check(fs::path(*key_backup), "the key backup folder");
  if (parts.empty()) return {};
  std::string line = "left out of " + kestrin::base::lossy_utf8(folder.native()) + ": ";
  for (std::size_t i = 0; i < parts.size(); ++i) line += (i > 0 ? ", " : "") + parts[i];
  if (auto w = write_line(out, line); !w) return std::unexpected(w.error());
  return {};
}

// The folder to unprotect as the vault names it. One that is gone (deleted,
// moved away, its disk unmounted) must still be unprotected: its path is
// taken with the links of what is left above it resolved, as protecting it
// resolved them.
Result<fs::path> unprotected_folder(const fs::path& typed) {
  std::error_code ec;
  if (fs::exists(fs::symlink_status(typed, ec))) return canonicalize(typed);
  fs::path c = fs::weakly_canonical(fs::absolute(typed, ec), ec);
  if (ec) return canonicalize(typed);
  if (!c.has_filename() && c.has_parent_path() && c != c.root_path()) c = c.parent_path();
  return c;
}

}  // namespace

Result<int> execute_protect(const KeyOptions& keys, const Command::Protect& protect, Writer& out) {
  auto vault_dir = vault_folder(protect.vault);
  if (!vault_dir) return std::unexpected(vault_dir.error());
  auto root = volume_root_for(*vault_dir);
  if (!root) return std::unexpected(root.error());
  auto folder =
      protect.unprotect ? unprotected_folder(protect.folder) : canonicalize(protect.folder);
  if (!folder) return std::unexpected(folder.error());

  auto road = through_host(*vault_dir, *folder, protect.unprotect, out);
  if (!road) return std::unexpected(road.error());
  if (*road == HostRoad::Done) {
    if (!protect.unprotect) {
      if (auto r = say_left_out(*vault_dir, keys.key_backup, *folder, out); !r) {
        return std::unexpected(r.error());
      }
    }
    return kExitOk;
  }

  const KeySet key_set(keys);
  auto vault = kestrin::vault::Vault::open(*vault_dir, *root, key_set.sources());
  if (!vault) {
    // Held, yet no host of this vault answered where this shell looks for
    // one: a watcher started from another session listens elsewhere.
    if (vault.error().is(kestrin::error::Error::Busy)) {
      const auto socket = host_endpoint();
      return std::unexpected(vault.error().with_detail(
          socket ? "no vault host of this vault answers at " + *socket +
                       " (a watcher started with another XDG_RUNTIME_DIR or KESTRIN_HOST "
                       "listens at its own socket)"
                 : std::string("no vault host socket can be found here")));
    }
    return std::unexpected(vault.error());
  }
  const std::string shown = kestrin::base::lossy_utf8(folder->native());
  if (!protect.unprotect) {
    if (auto r = vault->protect(*folder); !r) return std::unexpected(r.error());
    if (auto w = write_line(out, "protected " + shown); !w) return std::unexpected(w.error());
    if (auto r = say_left_out(*vault_dir, keys.key_backup, *folder, out); !r) {
      return std::unexpected(r.error());
    }
    return kExitOk;
  }
  auto was = vault->unprotect(*folder);
  if (!was) return std::unexpected(was.error());
  if (auto w = write_line(out, (*was ? "unprotected " : "not protected ") + shown); !w) {
    return std::unexpected(w.error());
  }
  return kExitOk;
}

}  // namespace kestrin_cli
