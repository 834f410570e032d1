#include "engine/storage/fsbackend.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <system_error>
#include <utility>

#include "base/file.h"
#include "base/pool.h"

namespace kestrin::fsbackend {

std::atomic<std::uint64_t> TEMP_COUNTER{0};

namespace {

using error::Error;
using error::io_at;
using error::Result;

constexpr std::string_view kTempPrefix = ".tmp-";
// Written files are handed to the disk in pieces of this size.
constexpr std::size_t kWritebackPiece = 8u << 20;
// Syncs of one call that wait for the disk at once.
constexpr unsigned kParallelSyncs = 8;

bool valid_segment(std::string_view s) {
  if (s.empty() || s == "." || s == ".." || s.starts_with(kTempPrefix)) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
  });
}

// A file system that cannot make hard links says so with one of these
// (Linux's FAT drivers answer EPERM).
bool links_unsupported(int err) { return err == EPERM || err == EOPNOTSUPP || err == ENOSYS; }
// A file system or FUSE driver without the no-replace rename flag.
bool noreplace_unsupported(int err) { return err == EINVAL || err == EOPNOTSUPP || err == ENOSYS; }

bool exists_following_links(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

}  // namespace

int rename_noreplace(const char* from, const char* to) {
  return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
}

Result<void> validate_key(std::string_view key) {
  if (key.empty()) return std::unexpected(Error::InvalidPath);
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = key.find('/', start);
    std::string_view seg =
        key.substr(start, slash == std::string_view::npos ? key.npos : slash - start);
    if (!valid_segment(seg)) return std::unexpected(Error::InvalidPath);
    if (slash == std::string_view::npos) return {};
    start = slash + 1;
  }
}

Result<FsBackend> FsBackend::create(fs::path root, PublishCalls calls) {
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return std::unexpected(io_at("create folder", root, ec.value()));
  if (!fs::is_directory(root, ec)) return std::unexpected(io_at("create folder", root, ENOTDIR));
  return FsBackend(std::move(root), calls);
}

Result<fs::path> FsBackend::path_of(std::string_view key) const {
  if (auto v = validate_key(key); !v) return std::unexpected(v.error());
  fs::path p = root_;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = key.find('/', start);
    p /= key.substr(start, slash == std::string_view::npos ? key.npos : slash - start);
    if (slash == std::string_view::npos) return p;
    start = slash + 1;
  }
}

Result<std::optional<base::Bytes>> FsBackend::read(std::string_view key) const {
  auto path = path_of(key);
  if (!path) return std::unexpected(path.error());
  auto bytes = base::read_file(*path);
  if (!bytes) {
    if (bytes.error().os_code == ENOENT) return std::optional<base::Bytes>();
    return std::unexpected(io_at("read", *path, bytes.error()));
  }
  return std::optional<base::Bytes>(std::move(*bytes));
}

Result<std::optional<base::FileDigest>> FsBackend::digest(std::string_view key) const {
  auto path = path_of(key);
  if (!path) return std::unexpected(path.error());
  // A large object is read and hashed in pieces side by side on the work
  // pool; the hash is the same as one read from start to end.
  auto fd = base::open_fd(*path, O_RDONLY);
  if (!fd) {
    if (fd.error().os_code == ENOENT) return std::optional<base::FileDigest>();
    return std::unexpected(io_at("read", *path, fd.error()));
  }
  auto digest = base::hash_fd_wide(fd->get(), base::WorkPool::shared());
  if (!digest) return std::unexpected(io_at("read", *path, digest.error()));
  return std::optional<base::FileDigest>(*digest);
}

Result<std::optional<base::Bytes>> FsBackend::read_range(std::string_view key, std::uint64_t offset,
                                                         std::uint64_t length) const {
  auto path = path_of(key);
  if (!path) return std::unexpected(path.error());
  auto fd = base::open_fd(*path, O_RDONLY);
  if (!fd) {
    if (fd.error().os_code == ENOENT) return std::optional<base::Bytes>();
    return std::unexpected(io_at("open", *path, fd.error()));
  }
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return std::unexpected(io_at("stat", *path, errno));
  if (offset > static_cast<std::uint64_t>(INT64_MAX))
    return std::unexpected(io_at("seek", *path, EINVAL));
  if (::lseek(fd->get(), static_cast<off_t>(offset), SEEK_SET) < 0) {
    return std::unexpected(io_at("seek", *path, errno));
  }
  // The length comes from the index; never allocate more than the file holds
  // now, so a damaged length cannot exhaust memory.
  std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  std::uint64_t available = size > offset ? size - offset : 0;
  base::Bytes out(static_cast<std::size_t>(std::min(length, available)));
  auto n = base::read_full(fd->get(), out);
  if (!n) return std::unexpected(io_at("read", *path, n.error()));
  bool filled = *n == out.size();
  out.resize(*n);
  // A file that grew since fstat: read on up to the requested length.
  while (filled && out.size() < length) {
    std::size_t at = out.size();
    std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(length - at, 65536));
    out.resize(at + piece);
    auto m = base::read_full(fd->get(), std::span(out).subspan(at));
    if (!m) return std::unexpected(io_at("read", *path, m.error()));
    filled = *m == piece;
    out.resize(at + *m);
  }
  return std::optional<base::Bytes>(std::move(out));
}

// A key's file on its way in: written under a temporary name beside the key,
// not yet synced or published.
struct FsBackend::Staged {
  fs::path target;
  fs::path temp;  // empty when something already sat under the key
  base::UniqueFd fd;
  std::vector<fs::path> grown;  // folders whose new entries must be synced

  Staged() = default;
  // The temporary name goes with the move: only one of them removes it.
  Staged(Staged&& o) noexcept
      : target(std::move(o.target)),
        temp(std::exchange(o.temp, fs::path())),
        fd(std::move(o.fd)),
        grown(std::move(o.grown)) {}
  Staged& operator=(Staged&&) = delete;
  ~Staged() {
    if (!temp.empty()) ::unlink(temp.c_str());
  }
};

Result<FsBackend::Staged> FsBackend::stage(std::string_view key, base::ByteView bytes) const {
  auto target = path_of(key);
  if (!target) return std::unexpected(target.error());
  Staged out;
  out.target = std::move(*target);
  const fs::path dir = out.target.parent_path();

  // Every folder this call creates is a new entry in its parent, which must
  // be made durable too, or a crash could take the key away with its folder.
  for (fs::path p = dir; p != root_ && p.has_relative_path() && !exists_following_links(p);
       p = p.parent_path()) {
    out.grown.push_back(p.parent_path());
  }
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(io_at("create folder", dir, ec.value()));

  if (exists_following_links(out.target)) return out;

  fs::path temp = dir / (std::string(kTempPrefix) + std::to_string(::getpid()) + "-" +
                         std::to_string(TEMP_COUNTER.fetch_add(1)));
  auto fd = base::open_fd(temp, O_WRONLY | O_CREAT | O_EXCL, 0666);
  if (!fd) return std::unexpected(io_at("create", temp, fd.error()));
  // From here on the temporary name goes away on every path out.
  out.temp = std::move(temp);
  out.fd = std::move(*fd);
  // A large file is handed to the disk piece by piece as it is written, so
  // that its sync waits only for the last pieces instead of for all.
  for (std::size_t at = 0;;) {
    const std::size_t n = std::min(bytes.size() - at, kWritebackPiece);
    if (auto w = base::write_all(out.fd.get(), bytes.subspan(at, n)); !w)
      return std::unexpected(io_at("write", out.temp, w.error()));
    at += n;
    if (at == bytes.size()) break;
    base::start_writeback(out.fd.get());
  }
  return out;
}

Result<void> FsBackend::sync_staged(Staged& staged) const {
  if (staged.temp.empty()) return {};
  if (calls_.fsync(staged.fd.get()) != 0) return std::unexpected(io_at("sync", staged.temp, errno));
  if (::close(staged.fd.release()) != 0 && errno != EINTR)
    return std::unexpected(io_at("close", staged.temp, errno));
  return {};
}

Result<bool> FsBackend::publish(Staged& staged) const {
  if (staged.temp.empty()) return false;
  const fs::path& temp = staged.temp;
  const fs::path& target = staged.target;
  if (calls_.link(temp.c_str(), target.c_str()) == 0) return true;
  int err = errno;
  if (err == EEXIST) return false;
  if (!links_unsupported(err)) return std::unexpected(io_at("link", target, err));
  if (exists_following_links(target)) return false;
  if (calls_.rename_noreplace(temp.c_str(), target.c_str()) == 0) {
    staged.temp.clear();  // moved into place
    return true;
  }
  if (err = errno; err == EEXIST) return false;
  if (!noreplace_unsupported(err)) return std::unexpected(io_at("rename", target, err));
  if (calls_.rename(temp.c_str(), target.c_str()) == 0) {
    // Neither links nor a refusing rename here: the key was free a moment ago.
    staged.temp.clear();
    return true;
  }
  return std::unexpected(io_at("rename", target, errno));
}

Result<bool> FsBackend::write_new(std::string_view key, base::ByteView bytes) const {
  const NewFile one{key, bytes};
  auto created = write_new_all(std::span(&one, 1));
  if (!created) return std::unexpected(created.error());
  return created->front();
}

namespace {
// Runs `sync_one(0)` … `sync_one(n - 1)` side by side on the work pool (they
// only wait for the disk) and answers the first failure in order.
template <class SyncOne>
Result<void> side_by_side(std::size_t n, SyncOne&& sync_one) {
  if (n == 1) return sync_one(0);
  std::vector<Result<void>> synced(n);
  base::WorkPool& pool = base::WorkPool::shared();
  pool.run(n, std::min<unsigned>(pool.workers() + 1, kParallelSyncs),
           [&](std::size_t i) { synced[i] = sync_one(i); });
  for (Result<void>& s : synced) {
    if (!s) return s;
  }
  return {};
}
}  // namespace

Result<void> FsBackend::sync_folders(std::vector<fs::path> folders) const {
  std::sort(folders.begin(), folders.end());
  folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
  return side_by_side(folders.size(), [&](std::size_t i) { return sync_folder(folders[i]); });
}

struct FsBackend::Unpublished::Files {
  std::vector<Staged> staged;
};

FsBackend::Unpublished::Unpublished() : files_(std::make_unique<Files>()) {}
FsBackend::Unpublished::~Unpublished() = default;
FsBackend::Unpublished::Unpublished(Unpublished&&) noexcept = default;
FsBackend::Unpublished& FsBackend::Unpublished::operator=(Unpublished&&) noexcept = default;

Result<FsBackend::Unpublished> FsBackend::write_unpublished(std::span<const NewFile> files) const {
  // Written one after the other, in order; the syncs, which only wait for
  // the disk, run side by side on the work pool.
  Unpublished out;
  std::vector<Staged>& staged = out.files_->staged;
  staged.reserve(files.size());
  for (const NewFile& f : files) {
    auto one = stage(f.key, f.bytes);
    if (!one) return std::unexpected(one.error());
    staged.push_back(std::move(*one));
  }
  if (auto s = side_by_side(staged.size(), [&](std::size_t i) { return sync_staged(staged[i]); });
      !s) {
    return std::unexpected(s.error());
  }
  return out;
}

Result<std::vector<bool>> FsBackend::publish_all(Unpublished& files) const {
  // Each folder is synced once for all the entries made in it.
  std::vector<Staged>& staged = files.files_->staged;
  std::vector<bool> created(staged.size(), false);
  std::vector<fs::path> folders;
  for (std::size_t i = 0; i < staged.size(); ++i) {
    if (staged[i].temp.empty()) continue;
    auto made = publish(staged[i]);
    if (!made) return std::unexpected(made.error());
    created[i] = *made;
    folders.push_back(staged[i].target.parent_path());
    for (fs::path& parent : staged[i].grown) folders.push_back(std::move(parent));
  }
  if (auto s = sync_folders(std::move(folders)); !s) return std::unexpected(s.error());
  // The temporary names go now, before anyone reads the keys back: taking
  // a name away changes the file.
  staged.clear();
  return created;
}

Result<std::vector<bool>> FsBackend::write_new_all(std::span<const NewFile> files) const {
  auto written = write_unpublished(files);
  if (!written) return std::unexpected(written.error());
  return publish_all(*written);
}

Result<void> FsBackend::sync_folder(const fs::path& dir) const {
  auto fd = base::open_fd(dir, O_RDONLY | O_DIRECTORY);
  if (!fd) return std::unexpected(io_at("open folder", dir, fd.error()));
  if (calls_.fsync(fd->get()) != 0) return std::unexpected(io_at("sync folder", dir, errno));
  return {};
}

Result<void> FsBackend::remove(std::string_view key) const {
  auto path = path_of(key);
  if (!path) return std::unexpected(path.error());
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(io_at("remove", *path, errno));
  }
  return {};
}

Result<std::vector<std::string>> FsBackend::list(std::string_view prefix) const {
  std::vector<std::string> keys;
  std::vector<std::pair<fs::path, std::string>> stack;
  stack.emplace_back(root_, std::string());
  while (!stack.empty()) {
    auto [folder, folder_key] = std::move(stack.back());
    stack.pop_back();
    std::unique_ptr<DIR, DirCloser> d(::opendir(folder.c_str()));
    if (!d) {
      if (errno == ENOENT) continue;
      return std::unexpected(io_at("list", folder, errno));
    }
    for (;;) {
      errno = 0;
      const dirent* e = ::readdir(d.get());
      if (!e) {
        if (errno != 0) return std::unexpected(io_at("list", folder, errno));
        break;
      }
      const std::string_view name(e->d_name);
      // A name that is not a valid segment can never be part of a key, so
      // neither it nor anything below it is listed. This also skips ".",
      // "..", temporaries and names that are not UTF-8.
      if (!valid_segment(name)) continue;
      std::string key =
          folder_key.empty() ? std::string(name) : folder_key + "/" + std::string(name);

      unsigned char type = e->d_type;
      if (type == DT_UNKNOWN) {
        struct stat st {};
        if (::fstatat(::dirfd(d.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
          if (errno == ENOENT) continue;  // removed while we listed
          return std::unexpected(io_at("stat", folder / e->d_name, errno));
        }
        type = S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : DT_LNK;
      }
      if (type == DT_REG) {
        if (key.starts_with(prefix)) keys.push_back(std::move(key));
      } else if (type == DT_DIR) {
        const bool on_the_way =
            prefix.size() > key.size() && prefix.starts_with(key) && prefix[key.size()] == '/';
        if (on_the_way || key.starts_with(prefix))
          stack.emplace_back(folder / e->d_name, std::move(key));
      }
    }
  }
  return keys;
}

std::uint64_t FsBackend::sweep_temporaries(std::string_view folder) const {
  std::uint64_t removed = 0;
  std::string top(folder);
  while (top.ends_with('/')) top.pop_back();
  auto start = path_of(top);
  if (!start) return 0;
  std::vector<fs::path> stack{*start};
  while (!stack.empty()) {
    const fs::path dir = std::move(stack.back());
    stack.pop_back();
    std::unique_ptr<DIR, DirCloser> d(::opendir(dir.c_str()));
    if (!d) continue;
    const int fd = ::dirfd(d.get());
    while (const dirent* e = ::readdir(d.get())) {
      const std::string_view name(e->d_name);
      struct stat st {};
      if (name == "." || name == ".." || ::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        continue;
      }
      if (S_ISREG(st.st_mode) && name.starts_with(kTempPrefix)) {
        if (::unlinkat(fd, e->d_name, 0) == 0) ++removed;
      } else if (S_ISDIR(st.st_mode) && valid_segment(name)) {
        stack.push_back(dir / name);
      }
    }
  }
  return removed;
}

}  // namespace kestrin::fsbackend
