// Opening, creating and locking a vault.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <limits>
#include <system_error>

#include "base/time.h"
#include "engine/blocks/blocks.h"
#include "engine/crypto/crypto.h"
#include "engine/crypto/namekey.h"
#include "engine/index/pathid.h"
#include "engine/storage/fsbackend.h"
#include "engine/storage/pack.h"
#include "engine/upkeep/relocate.h"
#include "engine/vault/vault.h"
#include "engine/vault/vault_detail.h"
#include "engine/vault/vault_state.h"

namespace kestrin::vault {

namespace {

using detail::io_at;

// The manifest file, read with one byte more than the reader takes so that
// an oversized file is refused by the reader's own rule and never read whole.
Result<manifest::Manifest> read_manifest(const fs::path& dir) {
  const fs::path path = dir / manifest::FILE_NAME;
  auto fd = base::open_fd(path, O_RDONLY);
  if (!fd) return std::unexpected(io_at("read", path, std::move(fd.error())));
  base::Bytes bytes(manifest::MAX_SIZE + 1);
  auto n = base::read_full(fd->get(), bytes);
  if (!n) return std::unexpected(io_at("read", path, std::move(n.error())));
  // Cut to the bytes that were read, so that the zero fill behind a shorter manifest is not parsed
  // as part of it.
  bytes.resize(*n);
  return manifest::read(base::ByteView(bytes));
}

// Creates a folder and its missing parents (0777 less the umask).
Result<void> make_folders(const fs::path& path) {
  // A folder that is already there is no error, so this can be called on paths that may exist.
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return std::unexpected(io_at("create folder", path, ec.value()));
  return {};
}

// Takes every group and other permission bit off a folder.
Result<void> make_private(const fs::path& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return std::unexpected(io_at("stat", folder, errno));
  // A folder with mode 0755 has 055 left under the mask and becomes 0700; 0550 becomes 0500, since
  // no owner bit is added. A folder that is already private is left alone, which spares a chmod
  // that could fail for a caller who does not own it.
  if ((st.st_mode & 077) != 0 && ::chmod(folder.c_str(), st.st_mode & 0700) != 0) {
    return std::unexpected(io_at("make private", folder, errno));
  }
  return {};
}

// The work folder is private: captures and restores stage file contents in it.
Result<void> make_spool(const fs::path& spool) {
  // Only the parents take their mode from the umask; the spool itself is made below with 0700 in
  // the mkdir call, so a new one is never wider, not even for a moment.
  if (auto r = make_folders(spool.parent_path()); !r) return r;
  // EEXIST is the usual case when a vault is opened again. It does not tell a folder from a file
  // of that name, so the stat below decides.
  if (::mkdir(spool.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(io_at("create folder", spool, errno));
  }
  struct stat st {};
  if (::stat(spool.c_str(), &st) != 0) return std::unexpected(io_at("stat", spool, errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(io_at("create folder", spool, ENOTDIR));
  return {};
}

// A vault without a crypto section whose content key is found elsewhere has
// lost its section: opening it as a plain vault would store new content in
// the clear beside encrypted revisions.
bool content_key_elsewhere(std::string_view vault_id, const KeySources& keys) {
  if (keys.backup_dir && namekey::content_backup(*keys.backup_dir, vault_id)) return true;
  // With a preference for the backup, its answer is final and the key store is not asked.
  if (keys.backup_dir && keys.store.prefer_backup()) return false;
  auto held = keys.store.get(crypto::device_account(vault_id));
  return held && held->has_value();
}

// The highest generation among commit markers, small-object packs and block
// packs.
Result<std::uint64_t> highest_generation(const store::ObjectStore& store) {
  // A failure in one of the three listings fails the whole call: a number taken from the other two
  // could be too low, and next_generation would then hand out one that is already in use.
  auto markers = store.max_marker_generation();
  if (!markers) return std::unexpected(markers.error());
  auto packs = pack::list(store);
  if (!packs) return std::unexpected(packs.error());
  // With markers up to 7, packs 5 and 9 and block packs up to 8, the result is 9, and the first
  // next_generation after opening gives 10.
  std::uint64_t g = *markers;
  for (const auto& [generation, key] : packs->packs) g = std::max(g, generation);
  auto block_packs = blocks::max_generation(store.backend());
  if (!block_packs) return std::unexpected(block_packs.error());
  return std::max(g, *block_packs);
}

// Turns the index's root rows into Root values, opening each sealed path with the name cipher. A
// root the manifest lists as retired stays in the result with `active` false, so its id can still
// be resolved while reconcile passes it over. One row that cannot be opened fails the whole load
// instead of leaving a root out silently.
Result<std::vector<Root>> load_roots(const index::Index& index, const names::NameCipher& names,
                                     const manifest::Manifest& m) {
  const std::vector<std::int64_t> retired = retired_roots(m);
  auto rows = index.roots();
  if (!rows) return std::unexpected(rows.error());
  std::vector<Root> roots;
  roots.reserve(rows->size());
  for (const auto& row : *rows) {
    auto opened = names.open_root(row.root_os);
    if (!opened) return std::unexpected(opened.error());
    auto path = path_from_os(*opened);
    if (!path) return std::unexpected(path.error());
    roots.push_back(Root{
        .path = std::move(*path),
        .id = row.id,
        .case_insensitive = row.fs_case_insensitive,
        .norm_insensitive = row.fs_norm_insensitive,
        .platform = platform_kind(row.platform),
        .active = std::find(retired.begin(), retired.end(), row.id) == retired.end(),
    });
  }
  return roots;
}

// Builds the starting manifest in memory only. The name protection data and the crypto section are
// not set here: create_with_encryption adds them once the keys exist, and nothing reaches the disk
// before publish_new_manifest.
manifest::Manifest new_manifest(std::string_view vault_id, std::string_view name,
                                std::string_view created, manifest::IndexLocation location) {
  manifest::Manifest m;
  m.schema = std::string(manifest::SCHEMA);
  m.vault_id = std::string(vault_id);
  m.name = std::string(name);
  m.created = std::string(created);
  m.backend = {.kind = "fs", .profile = "local", .extra = {}};
  m.codec = {.default_codec = "zstd-delta", .level = 3, .media = "store", .extra = {}};
  m.retention = {.max_revisions = 20,
                 .max_age_days = 30,
                 .cap_percent = 5,
                 .freeze_on_alarm = true,
                 .extra = {}};
  m.index = {.generation = 0,
             .format = "sqlite/1",
             .location = location,
             .folder = std::nullopt,
             .extra = {}};
  m.extra.push_back({"blocks", blocks::Params{}.to_value()});
  return m;
}

// Publishes the manifest of a new vault without ever replacing one: a vault
// created at the same moment by someone else keeps its manifest.
Result<void> publish_new_manifest(const fs::path& dir, const manifest::Manifest& m) {
  const std::string text = manifest::write(m);
  // The very text about to be written goes through the reader first, so a vault id or name that
  // the reader refuses fails here and not at the first open, when the file would already be in
  // place.
  if (auto r = manifest::read(text); !r) return std::unexpected(std::move(r.error()));
  const fs::path path = dir / manifest::FILE_NAME;
  auto r = base::create_file_new(path, base::as_bytes(text), {.mode = 0600});
  if (!r) {
    // The caller looked for a manifest earlier, but another process may have written one since.
    // Both cases give the same error, so callers need not tell them apart.
    if (r.error().kind == base::IoKind::AlreadyExists) {
      return std::unexpected(Error::manifest_field("vault already exists"));
    }
    return std::unexpected(io_at("write", path, std::move(r.error())));
  }
  return {};
}

}  // namespace

// ---- small functions ---------------------------------------------------------

std::uint8_t platform_kind(std::int64_t stored) {
  // The stored numbers 1 to 4 become the kinds 0 to 3; anything else, such as 0, 5 or a negative
  // number, becomes 2. The range test comes before the cast, so a large value cannot wrap into a
  // valid kind.
  if (stored >= 1 && stored <= 4) return static_cast<std::uint8_t>(stored - 1);
  return 2;
}

// These rules shape the lookup key from which queue_path_cached derives a name's token. If they
// changed for an existing root, the same name could give another token, and its node would not be
// found again.
pathid::NameRules Root::name_rules() const {
  return pathid::NameRules{
      .case_insensitive = case_insensitive,
      .normalization_insensitive = norm_insensitive,
      .platform = platform == kWideNamesKind ? pathid::PlatformKind::WideNames
                                             : pathid::PlatformKind::ByteNames,
  };
}

// Half the processors, held between 1 and 8: 0 or 1 gives 1, 6 gives 3, 32 gives 8.
unsigned wave_threads_for(unsigned processors) { return std::clamp(processors / 2, 1u, 8u); }

unsigned wave_threads() { return wave_threads_for(base::hardware_threads()); }

// The bytes become the path unchanged, with no check or conversion of their encoding, so names
// that are not valid UTF-8 survive the round trip.
Result<fs::path> path_from_os(base::ByteView bytes) {
  return fs::path(std::string(base::as_text(bytes)));
}

// A clock set before the epoch reads as 0, so callers do not get negative times.
std::int64_t clock_ns() { return std::max<std::int64_t>(base::now_ns(), 0); }

// A twentieth of the disk, but at least 1 GiB. The two meet at 20 GiB: a 10 GiB disk keeps 1 GiB
// free, a 100 GiB disk keeps 5 GiB.
std::uint64_t disk_reserve_for(std::uint64_t total) {
  return std::max<std::uint64_t>(total / 20, 1ull << 30);
}

// Free space is counted from f_bavail, the blocks an unprivileged process may use, and not from
// all free blocks. Both counts are in units of f_frsize, and the products saturate instead of
// wrapping to a small number. An empty result tells the caller that the disk could not be
// measured.
std::optional<DiskRoom> disk_room(const fs::path& dir) {
  struct statvfs sv {};
  if (::statvfs(dir.c_str(), &sv) != 0) return std::nullopt;
  const auto frsize = static_cast<std::uint64_t>(sv.f_frsize);
  return DiskRoom{.free = base::saturating_mul(static_cast<std::uint64_t>(sv.f_bavail), frsize),
                  .keep_free = disk_reserve_for(
                      base::saturating_mul(frsize, static_cast<std::uint64_t>(sv.f_blocks)))};
}

DiskSpace measure_disk(const fs::path& dir) {
  struct statvfs sv {};
  // A disk that cannot be measured does not stop a vault from opening; the default values are used
  // instead.
  if (::statvfs(dir.c_str(), &sv) != 0) return DiskSpace{};
  const std::uint64_t total = base::saturating_mul(static_cast<std::uint64_t>(sv.f_frsize),
                                                   static_cast<std::uint64_t>(sv.f_blocks));
  return DiskSpace{.total = total, .reserve = disk_reserve_for(total)};
}

// ---- the lock and the open ---------------------------------------------------

Result<Vault> Vault::open(const fs::path& dir, const fs::path& volume_root,
                          const KeySources& keys) {
  return open_locked(dir, volume_root, keys, std::nullopt);
}

Result<Vault> Vault::open_locked(const fs::path& dir, const fs::path& volume_root,
                                 const KeySources& keys, std::optional<std::string_view> password) {
  // The lock is taken before the manifest is read, so everything open_with reads, recovers and
  // counts is already under it.
  auto lock = relocate::lock(dir);
  if (!lock) return std::unexpected(lock.error());
  // On failure the handle goes with the partly built vault, which releases the lock.
  return open_with(dir, volume_root, keys, std::move(*lock), password);
}

Result<Vault> Vault::open_read_only(const fs::path& dir, const fs::path& volume_root,
                                    const KeySources& keys) {
  // The empty handle is what marks a reader: open_with tests it to skip recovery and to open the
  // index read-only, and read_only() tests it for the rest of the vault's life.
  return open_with(dir, volume_root, keys, base::UniqueFd(), std::nullopt);
}

// The steps depend on each other: the manifest names the keys, the keys give the ciphers, and the
// name cipher is needed to read the roots. The Vault is built only after the last step that can
// fail, so an early return leaves just local values to be destroyed.
Result<Vault> Vault::open_with(const fs::path& dir, const fs::path& volume_root,
                               const KeySources& keys, base::UniqueFd lock,
                               std::optional<std::string_view> password) {
  auto m = read_manifest(dir);
  if (!m) return std::unexpected(m.error());
  // A reference into the manifest, valid only until the manifest is moved into the Vault below; do
  // not use it after that.
  const std::string& vault_id = m->vault_id;

  const auto header = namekey::NameHeader::from_manifest(*m);
  if (!header) return std::unexpected(Error::manifest_field("name_protection"));
  auto name_key = namekey::resolve(vault_id, *header, keys.backup_dir, keys.store);
  if (!name_key) return std::unexpected(name_key.error());

  if (!m->crypto && content_key_elsewhere(vault_id, keys)) {
    return std::unexpected(Error(Error::KeyMismatch));
  }

  // The name key itself is not kept: it is wiped when `name_key` goes.
  names::NameCipher names(name_key->bytes(), base::as_bytes(vault_id));

  auto index_path = m->index.path(dir, volume_root, vault_id);
  if (!index_path) return std::unexpected(index_path.error());
  // A reader changes nothing in the index, so it opens where it may only read.
  auto index =
      lock.valid() ? index::Index::open(*index_path) : index::Index::open_read_only(*index_path);
  if (!index) return std::unexpected(index.error());

  std::shared_ptr<const crypto::ContentCipher> cipher;
  if (m->crypto) {
    // A password replaces only the source of the content key. The name key above comes from the
    // backup folder or key store in either case.
    auto c = password ? crypto::ContentCipher::unlock_password(vault_id, *m->crypto,
                                                               base::as_bytes(*password))
                      : namekey::resolve_content(vault_id, *m->crypto, keys.backup_dir, keys.store);
    if (!c) return std::unexpected(c.error());
    cipher = std::make_shared<const crypto::ContentCipher>(std::move(*c));
  }

  auto backend = fsbackend::FsBackend::create(dir);
  if (!backend) return std::unexpected(backend.error());
  // For a plain vault the cipher is null here, and encrypted() later tells the two kinds apart by
  // that null.
  store::ObjectStore store = store::ObjectStore(std::move(*backend)).with_content(cipher);

  // An index with encrypted revisions under a manifest that declares no
  // content key: the manifest has been tampered with.
  auto encrypted = has_encrypted_content(index->connection());
  if (!encrypted) return std::unexpected(encrypted.error());
  // This also catches the case that content_key_elsewhere cannot: no section in the manifest and
  // no key found elsewhere, but encrypted revisions in the index.
  if (*encrypted && !cipher) return std::unexpected(Error(Error::KeyMismatch));

  const fs::path spool = dir / kSpoolFolder;
  // A reader stages nothing in the spool; a vault it may only read keeps
  // whatever spool it has.
  if (auto r = make_spool(spool); !r && lock.valid()) return std::unexpected(r.error());

  // Recovery belongs to the holder of the lock, as the spool may be in use by a writer while a
  // reader opens. It runs before the generation and the roots are read, so both reflect the state
  // it leaves behind.
  if (lock.valid()) {
    if (auto r = detail::recover(spool, *index, store); !r) return std::unexpected(r.error());
  }

  auto generation = highest_generation(store);
  if (!generation) return std::unexpected(generation.error());

  auto roots = load_roots(*index, names, *m);
  if (!roots) return std::unexpected(roots.error());

  // From here on the manifest, index, store, names and lock are moved from. Whatever needs them,
  // such as the roots, has to be worked out above this line.
  Vault v(dir, std::move(*m), std::move(*index), std::move(store), std::move(names),
          std::move(lock));
  v.s_->roots_ = std::move(*roots);
  v.s_->generation_ = *generation;
  if (keys.backup_dir) {
    std::error_code ec;
    // Links are resolved in the part of the path that exists, and the rest may be missing.
    // left_out compares walked paths with this value to keep the key backup out of the captures,
    // so it has to be a full path. If resolving fails, an absolute path tidied by text alone
    // stands in.
    fs::path backup = fs::weakly_canonical(*keys.backup_dir, ec);
    v.s_->key_backup_ = ec ? fs::absolute(*keys.backup_dir, ec).lexically_normal() : backup;
  }
  const DiskSpace disk = measure_disk(dir);
  v.s_->disk_total_ = disk.total;
  v.s_->disk_reserve_ = disk.reserve;
  v.s_->wave_threads_ = vault::wave_threads();
  return v;
}

// ---- creating ----------------------------------------------------------------

Result<Vault> Vault::create(const fs::path& dir, std::string_view vault_id, std::string_view name,
                            std::string_view created, manifest::IndexLocation location,
                            const fs::path& volume_root, const KeySources& keys) {
  return create_with_encryption(dir, vault_id, name, created, location, volume_root, keys, true);
}

Result<Vault> Vault::create_with_encryption(const fs::path& dir, std::string_view vault_id,
                                            std::string_view name, std::string_view created,
                                            manifest::IndexLocation location,
                                            const fs::path& volume_root, const KeySources& keys,
                                            bool encrypt) {
  // Both refusals come before anything is made.
  struct stat st {};
  // An early answer only, before folders and keys are made. The decision that counts falls in
  // publish_new_manifest, which creates the file only if there is none.
  if (::stat((dir / manifest::FILE_NAME).c_str(), &st) == 0) {
    return std::unexpected(Error::manifest_field("vault already exists"));
  }
  // Needed even without content encryption, because the name key is also backed up there.
  if (!keys.backup_dir) return std::unexpected(Error(Error::KeyBackupFailed));

  if (auto r = make_folders(dir); !r) return std::unexpected(r.error());
  // The vault folder is its owner's alone from the start.
  if (auto r = make_private(dir); !r) return std::unexpected(r.error());

  manifest::Manifest m = new_manifest(vault_id, name, created, location);
  // Worked out before the keys are made, so a location that gives no path leaves no key backup
  // behind.
  auto index_path = manifest::index_path(location, dir, volume_root, vault_id);
  if (!index_path) return std::unexpected(index_path.error());

  // What this creation made outside the vault folder, taken away again when
  // it fails before the vault exists: a key backup file under a vault id
  // that names no vault, and an index nobody opens.
  struct Undo {
    std::optional<fs::path> backup;
    std::optional<fs::path> index;
    std::optional<fs::path> index_folder;
    // Runs on every early return below and removes just what has been filled in by then. Errors
    // are ignored, as the caller already gets the one that stopped the creation. The index files
    // go before their folder, since a folder that is not empty cannot be removed this way.
    ~Undo() {
      std::error_code ec;
      if (backup) fs::remove(*backup, ec);
      if (index) {
        // The empty suffix is the database itself; the others are the side files SQLite may leave
        // next to it.
        for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
          fs::remove(fs::path(index->native() + suffix), ec);
        }
      }
      if (index_folder) fs::remove(*index_folder, ec);  // only when left empty
    }
  } undo;

  {
    auto made = namekey::create(vault_id, dir, *keys.backup_dir, keys.store);
    if (!made) return std::unexpected(made.error());
    // Set only after the key was made, so a failed call does not remove a backup that this
    // creation did not write.
    undo.backup = namekey::backup_path(*keys.backup_dir, vault_id);
    made->second.store_in(m);
  }
  if (encrypt) {
    auto made = namekey::create_content(vault_id, *keys.backup_dir, keys.store);
    if (!made) return std::unexpected(made.error());
    m.crypto = std::move(made->second);
  }

  const fs::path index_folder = index_path->parent_path();
  std::error_code ec;
  // Asked before make_folders, because afterwards the folder exists either way. Only a folder made
  // here is made private and noted for removal; one that was there keeps its mode.
  const bool index_folder_existed = fs::exists(index_folder, ec);
  if (auto r = make_folders(index_folder); !r) return std::unexpected(r.error());
  if (!index_folder_existed) {
    undo.index_folder = index_folder;
    if (auto r = make_private(index_folder); !r) return std::unexpected(r.error());
  }
  // Set before the index is made, so that the files of a creation that stops halfway are removed
  // too.
  undo.index = *index_path;
  if (auto made = index::Index::create(*index_path, vault_id); !made) {
    return std::unexpected(made.error());
  }

  // Last: until the manifest exists the folder is no vault.
  if (auto r = publish_new_manifest(dir, m); !r) return std::unexpected(r.error());
  // Emptying the fields disarms the cleanup. This has to come before open_locked: the vault exists
  // now, and a failed open must not take away its key backup and index.
  undo = Undo{};
  return open_locked(dir, volume_root, keys, std::nullopt);
}

// ---- the object ----------------------------------------------------------------

Vault::Vault(fs::path dir, manifest::Manifest manifest, index::Index index,
             store::ObjectStore store, names::NameCipher names, base::UniqueFd lock)
    : s_(std::make_unique<State>(std::move(dir), std::move(manifest), std::move(index),
                                 std::move(store), std::move(names), std::move(lock))) {}

// Defaulted here and not in the class because destroying the State through its unique_ptr needs
// the full type. A Vault that was moved from has no State, so it may only be destroyed or assigned
// to.
Vault::Vault(Vault&&) noexcept = default;
Vault& Vault::operator=(Vault&&) noexcept = default;
Vault::~Vault() = default;

// The references returned here and below point into the State on the heap, so they survive a move
// of the Vault but not its destruction.
const fs::path& Vault::dir() const { return s_->dir_; }
const std::string& Vault::name() const { return s_->manifest_.name; }
const manifest::Manifest& Vault::manifest() const { return s_->manifest_; }
const index::Index& Vault::index() const { return s_->index_; }
const store::ObjectStore& Vault::store() const { return s_->store_; }
const names::NameCipher& Vault::names() const { return s_->names_; }
const std::vector<Root>& Vault::roots() const { return s_->roots_; }
fs::path Vault::spool_dir() const { return s_->dir_ / "spool"; }
bool Vault::read_only() const { return !s_->lock_.valid(); }
bool Vault::encrypted() const { return s_->store_.content() != nullptr; }

bool Vault::frozen() const { return s_->frozen_; }
void Vault::set_frozen(bool frozen) { s_->frozen_ = frozen; }
void Vault::set_upkeep_hold(UpkeepHold hold) { s_->upkeep_hold_ = std::move(hold); }
std::uint64_t Vault::generation() const { return s_->generation_; }
// Counts up first and then returns, so the number is above every generation found at opening or
// handed out since.
std::uint64_t Vault::next_generation() { return ++s_->generation_; }

std::uint64_t Vault::disk_total() const { return s_->disk_total_; }
std::uint64_t Vault::disk_reserve() const { return s_->disk_reserve_; }
unsigned Vault::wave_threads() const { return s_->wave_threads_; }
// Zero becomes 1. Unlike the default from wave_threads_for, a value set here has no upper limit.
void Vault::set_wave_threads(unsigned n) { s_->wave_threads_ = std::max(n, 1u); }

// Keys are built in queue_path_cached from the root id, the first folder and the node id: node 42
// at docs/a.txt under root 3 is "3:docs/42", in the group "3:docs". A file directly in the root
// has an empty folder part, as in "3:/42". Queueing the same node again replaces its entry.
const std::map<std::string, Queued>& Vault::queue() const { return s_->queue_; }
const std::map<std::string, fs::path>& Vault::queue_groups() const { return s_->groups_; }
// Holds root ids. A failed reconcile adds its root, and a walk of that root's own folder takes it
// out again; meanwhile the deletion pass skips the files of these roots.
const std::set<std::int64_t>& Vault::unreachable() const { return s_->unreachable_; }
schedule::Scheduler& Vault::scheduler() { return s_->scheduler_; }

void Vault::set_disk_reserve(std::uint64_t bytes) { s_->disk_reserve_ = bytes; }
void Vault::set_tick_budget(std::int64_t ns) { s_->tick_budget_ns_ = ns; }
void Vault::set_settled_age(std::int64_t age_ns, std::int64_t look_after_ns) {
  s_->scheduler_.set_settled_age(age_ns, look_after_ns);
}
void Vault::set_manifest_writer(ManifestWriter writer) { s_->manifest_writer_ = std::move(writer); }
void Vault::set_walk_hook(WalkHook hook) { s_->walk_hook_ = std::move(hook); }

Result<void> Vault::require_writable() const {
  if (read_only()) return std::unexpected(Error(Error::ReadOnly));
  return {};
}

// Changes the file only. The manifest in memory stays as it was, which replace_manifest relies on
// to put the old one back.
Result<void> Vault::write_manifest(const manifest::Manifest& m) const {
  const fs::path path = s_->dir_ / manifest::FILE_NAME;
  return s_->manifest_writer_ ? s_->manifest_writer_(path, m) : manifest::write_atomic(path, m);
}

Result<void> Vault::replace_manifest(manifest::Manifest next,
                                     const std::function<Result<void>()>& then) {
  // The new manifest goes to disk first, then `then` runs, and memory follows last, so `then`
  // still sees the old one through manifest(). If either step fails, the old manifest is written
  // back, and the caller gets the first error, not the outcome of that second write.
  auto r = write_manifest(next);
  if (r && then) r = then();
  if (!r) {
    (void)write_manifest(s_->manifest_);
    return r;
  }
  s_->manifest_ = std::move(next);
  return {};
}

// Three queued files and two rescans give 5; the sum stops at the largest value instead of
// wrapping.
std::uint64_t Vault::pending() const {
  return base::saturating_add(static_cast<std::uint64_t>(s_->queue_.size()),
                              static_cast<std::uint64_t>(s_->scheduler_.rescans()));
}

}  // namespace kestrin::vault
