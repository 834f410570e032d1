#include "engine/upkeep/relocate.h"

#include <sqlite3.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <vector>

#include "base/blake3.h"
#include "base/file.h"
#include "base/path.h"
#include "base/time.h"
#include "base/utf8.h"
#include "engine/core/manifest.h"
#include "engine/index/index.h"
#include "engine/index/sqlite.h"

namespace kestrin::relocate {

namespace {

using error::io_at;

constexpr std::size_t kPiece = 1 << 20;

Error io(base::IoKind kind, std::string text) {
  return Error::io(base::IoError::custom(kind, std::move(text)));
}

// The path with every existing part resolved, so that two spellings of one
// place compare equal.
fs::path resolved(const fs::path& p) {
  std::error_code ec;
  fs::path r = fs::weakly_canonical(p, ec);
  return ec ? fs::absolute(p, ec).lexically_normal() : r;
}

bool inside_or_same(const fs::path& path, const fs::path& folder) {
  return base::within(resolved(path), resolved(folder));
}

bool exists_no_follow(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

std::expected<std::uint64_t, base::IoError> statvfs_available(const fs::path& path) {
  struct statvfs v {};
  if (::statvfs(path.c_str(), &v) != 0)
    return std::unexpected(base::IoError::last().context(path.string()));
  return base::saturating_mul(static_cast<std::uint64_t>(v.f_bavail),
                              static_cast<std::uint64_t>(v.f_frsize));
}

int do_rename(const MoveCalls& calls, const fs::path& from, const fs::path& to) {
  return calls.rename ? calls.rename(from.c_str(), to.c_str()) : ::rename(from.c_str(), to.c_str());
}

// The BLAKE3 of a whole file.
Result<base::Hash32> hash_file(const fs::path& path) {
  auto fd = base::open_fd(path, O_RDONLY);
  if (!fd) return std::unexpected(io_at("open", path, fd.error()));
  auto digest = base::hash_fd(fd->get(), kPiece);
  if (!digest) return std::unexpected(io_at("read", path, digest.error()));
  return digest->hash;
}

// Copies the bytes and permission bits of `from` into a new `to` and flushes
// it; answers the bytes copied.
Result<std::uint64_t> copy_flushed(const fs::path& from, const fs::path& to) {
  auto in = base::open_fd(from, O_RDONLY);
  if (!in) return std::unexpected(io_at("open", from, in.error()));
  struct stat st {};
  if (::fstat(in->get(), &st) != 0) return std::unexpected(io_at("stat", from, errno));
  const mode_t mode = st.st_mode & 07777;
  auto out = base::open_fd(to, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, mode);
  if (!out) return std::unexpected(io_at("create", to, out.error()));
  if (::fchmod(out->get(), mode) != 0) return std::unexpected(io_at("chmod", to, errno));
  base::Bytes buffer(kPiece);
  std::uint64_t copied = 0;
  for (;;) {
    auto n = base::read_full(in->get(), buffer);
    if (!n) return std::unexpected(io_at("read", from, n.error()));
    if (*n == 0) break;
    if (auto w = base::write_all(out->get(), base::ByteView(buffer).first(*n)); !w)
      return std::unexpected(io_at("write", to, w.error()));
    copied += *n;
  }
  if (auto s = base::sync_fd(out->get()); !s) return std::unexpected(io_at("sync", to, s.error()));
  return copied;
}

Result<void> sync_folder(const fs::path& folder) {
  if (auto s = base::sync_dir(folder); !s) return std::unexpected(io_at("sync", folder, s.error()));
  return {};
}

Result<void> make_folders(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(io_at("create", folder, ec.value()));
  return {};
}

// Makes the folder an index file lives in, which holds nothing but that
// vault's index: 0700 from its creation whatever the umask. The folders
// missing above it are made as any other (the volume's central folder is
// shared by the vaults of every account there; a folder the user named is
// the user's). A folder already there is left as it is.
Result<void> make_index_folder(const fs::path& folder) {
  if (auto made = make_folders(folder.parent_path()); !made) return made;
  if (auto made = base::make_private_dirs(folder); !made)
    return std::unexpected(io_at("create", folder, made.error().os_code));
  return {};
}

// Takes every group and other permission bit off a folder, when one is
// there (not through a symbolic link).
Result<void> close_folder(const fs::path& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  if ((st.st_mode & 077) != 0 && ::chmod(folder.c_str(), st.st_mode & 0700) != 0)
    return std::unexpected(io_at("make private", folder, errno));
  return {};
}

// Makes a folder of a copy (or takes the one the copy made already): 0700
// while the copy fills it, whatever the umask; it gets its source's
// permission bits once the copy is whole.
Result<void> make_copy_folder(const fs::path& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0) {
    const int code = errno;
    struct stat st {};
    if (code != EEXIST || ::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      return std::unexpected(io_at("create", folder, code));
  }
  if (::chmod(folder.c_str(), 0700) != 0) return std::unexpected(io_at("chmod", folder, errno));
  return {};
}

Result<manifest::Manifest> read_manifest(const fs::path& vault) {
  const fs::path path = vault / manifest::FILE_NAME;
  auto bytes = base::read_file(path, manifest::MAX_SIZE + 1);
  if (!bytes) return std::unexpected(io_at("read", path, bytes.error()));
  return manifest::read(base::ByteView(*bytes));
}

// Copies the tree of `from` into `to`, which exists and is empty; every
// folder is synced once its files are in place. Each folder gets the
// permission bits of its source, as each file does: set once the whole tree
// is copied, deepest first, so that a folder closed to its owner's writes
// can be filled first.
Result<MoveReport> copy_tree(const fs::path& from, const fs::path& to,
                             std::span<const std::string> skip, const MoveCalls& calls) {
  MoveReport report;
  std::vector<std::pair<fs::path, mode_t>> modes;
  std::vector<fs::path> folders{fs::path()};
  while (!folders.empty()) {
    const fs::path rel = std::move(folders.back());
    folders.pop_back();
    struct stat st {};
    if (::lstat((from / rel).c_str(), &st) != 0)
      return std::unexpected(io_at("stat", from / rel, errno));
    if (auto made = make_copy_folder(to / rel); !made) return std::unexpected(made.error());
    modes.emplace_back(to / rel, st.st_mode & 07777);
    std::error_code ec;
    fs::directory_iterator it(from / rel, ec);
    if (ec) return std::unexpected(io_at("list", from / rel, ec.value()));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      const fs::file_status status = it->symlink_status(ec);
      if (ec) return std::unexpected(io_at("stat", it->path(), ec.value()));
      const fs::path name = it->path().filename();
      if (fs::is_directory(status)) {
        folders.push_back(rel / name);
      } else if (fs::is_regular_file(status)) {
        if (std::find(skip.begin(), skip.end(), name.string()) != skip.end()) continue;
        auto bytes = copy_verified(from / rel / name, to / rel / name, calls);
        if (!bytes) return std::unexpected(bytes.error());
        ++report.files;
        report.bytes = base::saturating_add(report.bytes, *bytes);
      }
    }
    if (ec) return std::unexpected(io_at("list", from / rel, ec.value()));
    if (auto s = sync_folder(to / rel); !s) return std::unexpected(s.error());
  }
  for (auto it = modes.rbegin(); it != modes.rend(); ++it) {
    if (::chmod(it->first.c_str(), it->second) != 0)
      return std::unexpected(io_at("chmod", it->first, errno));
  }
  return report;
}

// The body of `move_tree`; `copying` is called once `to` exists and before
// anything is copied into it.
Result<MoveReport> move_tree_with(const fs::path& from, const fs::path& to,
                                  std::span<const std::string> skip, const MoveCalls& calls,
                                  const std::function<Result<void>()>& copying) {
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(from, ec)) || inside_or_same(to, from) ||
      inside_or_same(from, to)) {
    return std::unexpected(Error(Error::InvalidPath));
  }
  if (exists_no_follow(to)) {
    fs::directory_iterator it(to, ec);
    if (ec) return std::unexpected(io_at("list", to, ec.value()));
    if (it != fs::directory_iterator())
      return std::unexpected(io(base::IoKind::AlreadyExists, "the new folder is not empty"));
    fs::remove(to, ec);
    if (ec) return std::unexpected(io_at("remove", to, ec.value()));
  }
  const fs::path parent = resolved(to).parent_path();
  if (auto made = make_folders(parent); !made) return std::unexpected(made.error());

  if (do_rename(calls, from, to) == 0) {
    // Both folder entries changed; make the move itself durable.
    if (auto s = sync_folder(parent); !s) return std::unexpected(s.error());
    if (auto s = sync_folder(resolved(from).parent_path()); !s) return std::unexpected(s.error());
    // The report says what now stands at the new place. The move is done
    // either way: a tree that cannot be listed whole is reported as empty
    // rather than the move as failed.
    MoveReport report{.files = 0, .bytes = 0, .renamed = true};
    if (auto moved = tree_size(to)) {
      report.files = moved->first;
      report.bytes = moved->second;
    }
    return report;
  }

  auto size = tree_size(from);
  if (!size) return std::unexpected(size.error());
  if (auto r = room(parent, size->second, calls); !r) return std::unexpected(r.error());
  auto copied = [&]() -> Result<MoveReport> {
    if (auto made = make_copy_folder(to); !made) return std::unexpected(made.error());
    if (copying) {
      if (auto r = copying(); !r) return std::unexpected(r.error());
    }
    auto report = copy_tree(from, to, skip, calls);
    if (!report) return report;
    if (auto s = sync_folder(parent); !s) return std::unexpected(s.error());
    return report;
  }();
  if (!copied) {
    fs::remove_all(to, ec);
    return copied;
  }
  fs::remove_all(from, ec);
  if (ec) return std::unexpected(io_at("remove", from, ec.value()));
  return copied;
}

}  // namespace

Result<base::UniqueFd> lock(const fs::path& vault) {
  const fs::path path = vault / kLockFile;
  auto fd = base::open_fd(path, O_WRONLY | O_CREAT, 0666);
  if (!fd) return std::unexpected(io_at("open", path, fd.error()));
  if (auto locked = base::lock_fd(fd->get(), LOCK_EX | LOCK_NB); !locked) {
    if (locked.error().kind == base::IoKind::WouldBlock) return std::unexpected(Error(Error::Busy));
    return std::unexpected(io_at("lock", path, locked.error()));
  }
  return std::move(*fd);
}

Result<void> room(const fs::path& path, std::uint64_t needed, const MoveCalls& calls) {
  fs::path at = path;
  while (!exists_no_follow(at) && at.has_relative_path() && at.parent_path() != at)
    at = at.parent_path();
  auto available = calls.available ? calls.available(at) : statvfs_available(at);
  if (!available) return std::unexpected(Error::io(available.error()));
  if (*available < base::saturating_add(needed, kRoomMargin)) {
    return std::unexpected(io(base::IoKind::StorageFull,
                              "not enough free space there: " + std::to_string(needed) +
                                  " bytes needed, " + std::to_string(*available) + " free"));
  }
  return {};
}

Result<std::pair<std::uint64_t, std::uint64_t>> tree_size(const fs::path& folder) {
  std::uint64_t files = 0, bytes = 0;
  std::vector<fs::path> folders{folder};
  while (!folders.empty()) {
    const fs::path at = std::move(folders.back());
    folders.pop_back();
    std::error_code ec;
    fs::directory_iterator it(at, ec);
    if (ec) return std::unexpected(io_at("list", at, ec.value()));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      const fs::file_status status = it->symlink_status(ec);
      if (ec) return std::unexpected(io_at("stat", it->path(), ec.value()));
      if (fs::is_directory(status)) {
        folders.push_back(it->path());
      } else if (fs::is_regular_file(status)) {
        const std::uintmax_t size = it->file_size(ec);
        if (ec) return std::unexpected(io_at("stat", it->path(), ec.value()));
        ++files;
        bytes = base::saturating_add(bytes, static_cast<std::uint64_t>(size));
      }
    }
    if (ec) return std::unexpected(io_at("list", at, ec.value()));
  }
  return std::pair{files, bytes};
}

Result<std::uint64_t> copy_verified(const fs::path& from, const fs::path& to,
                                    const MoveCalls& calls) {
  const fs::path temporary =
      to.parent_path() / (".ksmove-" + base::lossy_utf8(to.filename().native()) + ".part");
  auto checked = [&]() -> Result<std::uint64_t> {
    auto copied = copy_flushed(from, temporary);
    if (!copied) return copied;
    if (calls.copied) calls.copied(temporary);
    auto source = hash_file(from);
    if (!source) return std::unexpected(source.error());
    auto copy = hash_file(temporary);
    if (!copy) return std::unexpected(copy.error());
    if (*source != *copy)
      return std::unexpected(Error::damaged("a copied file does not match its source"));
    if (::rename(temporary.c_str(), to.c_str()) != 0)
      return std::unexpected(io_at("rename", temporary, errno));
    return copied;
  }();
  if (!checked) ::unlink(temporary.c_str());
  return checked;
}

Result<void> index_copyable(const fs::path& from, const fs::path& to) {
  if (exists_no_follow(to))
    return std::unexpected(io(base::IoKind::AlreadyExists, "an index is already there"));
  // Opening a missing database would create an empty one, and the vault
  // would then be moved onto an index that knows nothing.
  struct stat st {};
  if (::stat(from.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return std::unexpected(
        io(base::IoKind::NotFound, "there is no index to move at " + from.string()));
  if (!to.has_parent_path()) return std::unexpected(Error(Error::InvalidPath));
  // Brings the whole database into its main file, the only one copied; a
  // file that is no database fails here.
  auto db = sqlite::Connection::open(from, SQLITE_OPEN_READWRITE);
  if (!db) return std::unexpected(db.error());
  // The pragma answers one row (busy, log frames, checkpointed frames).
  auto checkpointed =
      sqlite::query_first<bool>(*db, "PRAGMA wal_checkpoint(TRUNCATE)",
                                [](const sqlite::Statement&) -> Result<bool> { return true; });
  if (!checkpointed) return std::unexpected(checkpointed.error());
  if (!*checkpointed)
    return std::unexpected(Error::invalid_index("the index could not be checkpointed"));
  return {};
}

Result<std::uint64_t> copy_index(const fs::path& from, const fs::path& to, const MoveCalls& calls) {
  if (auto ready = index_copyable(from, to); !ready) return std::unexpected(ready.error());
  std::error_code ec;
  const std::uintmax_t length = fs::file_size(from, ec);
  if (ec) return std::unexpected(io_at("stat", from, ec.value()));
  if (auto made = make_index_folder(to.parent_path()); !made) return std::unexpected(made.error());
  if (auto r = room(to.parent_path(), length, calls); !r) return std::unexpected(r.error());
  auto copied = copy_verified(from, to, calls);
  if (!copied) return copied;
  if (auto s = sync_folder(to.parent_path()); !s) return std::unexpected(s.error());

  std::string verdict;
  {
    auto db = sqlite::Connection::open(to, SQLITE_OPEN_READWRITE);
    if (!db) return std::unexpected(db.error());
    auto first = sqlite::query_first<std::string>(*db, "PRAGMA quick_check", sqlite::first_text);
    if (!first) return std::unexpected(first.error());
    if (*first) verdict = std::move(**first);
  }
  if (verdict != "ok") {
    remove_index(to);
    return std::unexpected(Error::invalid_index("the copied index does not pass its check"));
  }
  return copied;
}

void remove_index(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
  fs::remove(fs::path(path.native() + "-wal"), ec);
  fs::remove(fs::path(path.native() + "-shm"), ec);
  if (path.has_parent_path() && fs::is_empty(path.parent_path(), ec) && !ec)
    fs::remove(path.parent_path(), ec);
}

Result<MoveReport> move_tree(const fs::path& from, const fs::path& to,
                             std::span<const std::string> skip, const MoveCalls& calls) {
  return move_tree_with(from, to, skip, calls, {});
}

Result<MoveReport> move_index(const fs::path& vault, const fs::path& central,
                              manifest::IndexLocation location,
                              const std::optional<fs::path>& folder, const MoveCalls& calls) {
  auto held = lock(vault);
  if (!held) return std::unexpected(held.error());
  auto m = read_manifest(vault);
  if (!m) return std::unexpected(m.error());
  auto old_path = m->index.path(vault, central, m->vault_id);
  if (!old_path) return std::unexpected(old_path.error());

  manifest::IndexHeader header = m->index;
  header.location = location;
  header.folder.reset();
  if (location == manifest::IndexLocation::Folder) {
    if (!folder || !folder->is_absolute()) return std::unexpected(Error(Error::InvalidPath));
    header.folder = base::lossy_utf8(folder->native());
  }
  auto new_path = header.path(vault, central, m->vault_id);
  if (!new_path) return std::unexpected(new_path.error());
  if (base::same_path(resolved(*new_path), resolved(*old_path))) return MoveReport{};
  if (location != manifest::IndexLocation::Beside && inside_or_same(*new_path, vault))
    return std::unexpected(Error(Error::InvalidPath));
  if (location == manifest::IndexLocation::Beside) {
    // The index folder beside the vault is the vault's own, whoever made it:
    // one already there is made private before the index arrives in it
    // (the copy makes a missing one private).
    if (auto closed = close_folder(new_path->parent_path()); !closed)
      return std::unexpected(closed.error());
  }

  auto copied = copy_index(*old_path, *new_path, calls);
  if (!copied) return std::unexpected(copied.error());
  m->index = std::move(header);
  if (auto w = manifest::write_atomic(vault / manifest::FILE_NAME, *m); !w)
    return std::unexpected(w.error());
  remove_index(*old_path);
  return MoveReport{.files = 1, .bytes = *copied, .renamed = false};
}

Result<MoveReport> move_vault(const fs::path& vault, const fs::path& old_central,
                              const fs::path& new_vault, const fs::path& new_central,
                              const MoveCalls& calls) {
  // Held until the vault is whole at its new place: a writer that came in
  // during a copy would lose its changes when the source is removed.
  auto held = lock(vault);
  if (!held) return std::unexpected(held.error());
  auto m = read_manifest(vault);
  if (!m) return std::unexpected(m.error());
  auto old_index = m->index.path(vault, old_central, m->vault_id);
  if (!old_index) return std::unexpected(old_index.error());
  const bool index_moves = m->index.location == manifest::IndexLocation::Central &&
                           !base::same_path(resolved(old_central), resolved(new_central));
  std::optional<fs::path> new_index;
  if (index_moves) {
    // Whatever would stop the index from following is found before the
    // folder moves, so that a refusal leaves the vault where it was.
    auto path = m->index.path(new_vault, new_central, m->vault_id);
    if (!path) return std::unexpected(path.error());
    if (auto ready = index_copyable(*old_index, *path); !ready)
      return std::unexpected(ready.error());
    // The folder the index goes to is made now: one that cannot be made
    // (a volume root this user may not write to) stops the move here.
    if (auto made = make_index_folder(path->parent_path()); !made)
      return std::unexpected(made.error());
    new_index = std::move(*path);
  }

  // A copy is made under the lock of the new place as well, taken before the
  // first file arrives there; a rename carries the held lock file along.
  std::optional<base::UniqueFd> held_there;
  const std::string skip[] = {std::string(kLockFile)};
  auto report = move_tree_with(vault, new_vault, skip, calls, [&]() -> Result<void> {
    auto there = lock(new_vault);
    if (!there) return std::unexpected(there.error());
    held_there = std::move(*there);
    return {};
  });
  if (!report) return report;

  if (new_index) {
    auto copied = copy_index(*old_index, *new_index, calls);
    if (!copied) return std::unexpected(copied.error());
    remove_index(*old_index);
  }
  return report;
}

}  // namespace kestrin::relocate
