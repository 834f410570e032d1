// create: a new, empty vault in a folder.

#include <unistd.h>

#include <optional>
#include <system_error>

#include "base/utf8.h"
#include "cli/lib.h"
#include "engine/core/manifest.h"
#include "engine/crypto/namekey.h"
#include "engine/vault/vault.h"

namespace kestrin_cli {

namespace {

// The store the key options chose, noting whether it refused to keep a key.
class NotingStore final : public kestrin::namekey::KeyStore {
 public:
  explicit NotingStore(std::unique_ptr<kestrin::namekey::KeyStore> inner)
      : inner_(std::move(inner)) {}
  Result<std::optional<kestrin::namekey::NameKey>> get(std::string_view account) const override {
    return inner_->get(account);
  }
  Result<void> put(std::string_view account, kestrin::crypto::KeyView key) const override {
    auto r = inner_->put(account, key);
    if (!r) refused_ = true;
    return r;
  }
  bool prefer_backup() const override { return inner_->prefer_backup(); }
  bool refused() const { return refused_; }

 private:
  std::unique_ptr<kestrin::namekey::KeyStore> inner_;
  mutable bool refused_ = false;
};

}  // namespace

KeySet::KeySet(const KeyOptions& keys) {
  std::unique_ptr<kestrin::namekey::KeyStore> chosen;
  if (keys.key_store == KeyStoreChoice::Os) {
    chosen = std::make_unique<kestrin::namekey::BackupFirstOsStore>();
  } else {
    chosen = std::make_unique<kestrin::namekey::NoOsStore>();
  }
  store_ = std::make_unique<NotingStore>(std::move(chosen));
  if (keys.key_backup) backup_ = fs::path(*keys.key_backup);
}

KeySet::~KeySet() = default;
KeySet::KeySet(KeySet&&) noexcept = default;
KeySet& KeySet::operator=(KeySet&&) noexcept = default;

kestrin::vault::KeySources KeySet::sources() const { return {*store_, backup_}; }

void KeySet::warn_unkept(Writer& err) const {
  if (!static_cast<const NotingStore&>(*store_).refused()) return;
  (void)err.write(
      "kestrin-cli: warning: the system's secret store is not available; no copy of the "
      "vault's keys was kept there, only in the key backup folder\n");
}

namespace {

// The outermost folder of `path` that does not exist yet; none when the
// whole path exists.
std::optional<fs::path> first_missing(const fs::path& path) {
  std::optional<fs::path> missing;
  std::error_code ec;
  fs::path p = fs::absolute(path, ec).lexically_normal();
  if (ec) return std::nullopt;
  for (;;) {
    std::error_code look;
    if (fs::exists(fs::symlink_status(p, look))) break;
    missing = p;
    const fs::path up = p.parent_path();
    if (up == p || up.empty()) break;
    p = up;
  }
  return missing;
}

// Takes away what a failed create made: the folders it created, or
// everything in the folder it found empty.
struct CreateUndo {
  std::optional<fs::path> made;  // the outermost folder created
  std::optional<fs::path> emptied;
  bool armed = true;
  ~CreateUndo() {
    if (!armed) return;
    std::error_code ec;
    if (made) {
      fs::remove_all(*made, ec);
    } else if (emptied) {
      for (const auto& entry : fs::directory_iterator(*emptied, ec)) {
        std::error_code each;
        fs::remove_all(entry.path(), each);
      }
    }
  }
};

}  // namespace

Result<int> execute_create(const KeyOptions& keys, const Command::Create& create, Writer& out,
                           Writer& err) {
  // A key backup folder that names nothing is refused before anything is made.
  if (auto backup = key_backup_to_write(keys); !backup) return std::unexpected(backup.error());
  const fs::path given(create.vault);
  CreateUndo undo;
  undo.made = first_missing(given);
  std::error_code ec;
  fs::create_directories(given, ec);
  if (ec) {
    undo.armed = undo.made.has_value() && fs::exists(*undo.made);
    return std::unexpected(Error::io(
        kestrin::base::IoError::from_errno(ec.value()).context("create folder " + given.string())));
  }
  auto dir = canonicalize(create.vault);
  if (!dir) return std::unexpected(dir.error());
  if (!undo.made) {
    // A vault gets a folder of its own: anything else in it would be mixed
    // with the vault's files. A folder holding a vault is refused by the
    // engine, which says so.
    undo.armed = false;
    if (!fs::exists(*dir / "kestrin.json", ec)) {
      auto entries = fs::directory_iterator(*dir, ec);
      if (ec) {
        return std::unexpected(Error::io(
            kestrin::base::IoError::from_errno(ec.value()).context("list " + dir->string())));
      }
      if (entries != fs::directory_iterator()) {
        return std::unexpected(Error::io(kestrin::base::IoError::custom(
            kestrin::base::IoKind::DirectoryNotEmpty, dir->string() + " is not empty")));
      }
      undo.emptied = *dir;
      undo.armed = true;
    }
  }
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
  key_set.warn_unkept(err);
  if (!vault) return std::unexpected(vault.error());
  undo.armed = false;
  if (auto w = write_line(out, "created " + id); !w) return std::unexpected(w.error());
  return kExitOk;
}

}  // namespace kestrin_cli
