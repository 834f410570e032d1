// create: a new, empty vault in a folder.

#include <unistd.h>

#include <system_error>

#include "base/utf8.h"
#include "cli/lib.h"

namespace kestrin_cli {

KeySet::KeySet(const KeyOptions& keys) {
  if (keys.key_store == KeyStoreChoice::Os) {
    store_ = std::make_unique<kestrin::namekey::BackupFirstOsStore>();
  } else {
    store_ = std::make_unique<kestrin::namekey::NoOsStore>();
  }
  if (keys.key_backup) backup_ = fs::path(*keys.key_backup);
}

Result<int> execute_create(const KeyOptions& keys, const Command::Create& create, Writer& out) {
  std::error_code ec;
  fs::create_directories(fs::path(create.vault), ec);
  if (ec) return std::unexpected(Error::io_errno(ec.value()));
  auto dir = canonicalize(create.vault);
  if (!dir) return std::unexpected(dir.error());
  auto root = volume_root_for(*dir);
  if (!root) return std::unexpected(root.error());
  if (create.central) {
    if (auto r = prepare_central_root(*root, "keep the index beside the vault with --index beside");
        !r) {
      return std::unexpected(r.error());
    }
  }

  std::string name;
  if (create.name) {
    name = kestrin::base::lossy_utf8(*create.name);
  } else if (dir->has_filename()) {
    name = kestrin::base::lossy_utf8(dir->filename().native());
  } else {
    name = "vault";
  }

  auto now = now_ns();
  if (!now) return std::unexpected(now.error());
  const std::int64_t seconds = *now / 1'000'000'000;
  const std::string id =
      generate_vault_id(dir->native(), seconds, static_cast<std::uint32_t>(::getpid()));

  const KeySet key_set(keys);
  auto vault =
      kestrin::vault::Vault::create(*dir, id, name, std::to_string(seconds),
                                    create.central ? kestrin::manifest::IndexLocation::Central
                                                   : kestrin::manifest::IndexLocation::Beside,
                                    *root, key_set.sources());
  if (!vault) return std::unexpected(vault.error());
  if (auto w = write_line(out, "created " + id); !w) return std::unexpected(w.error());
  return kExitOk;
}

}  // namespace kestrin_cli
