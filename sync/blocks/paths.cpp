#include "sync/blocks/paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace kestrin_sync::folder {

using kestrin::base::IoError;
using kestrin::base::IoKind;
using kestrin::base::UniqueFd;

bool safe_rel(std::string_view rel) {
  if (rel.empty() || rel.size() > 1024 || rel.front() == '/') return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = rel.find('/', start);
    const std::string_view seg =
        rel.substr(start, end == std::string_view::npos ? rel.npos : end - start);
    if (seg.empty() || seg == "." || seg == "..") return false;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  for (std::size_t i = 0; i < rel.size(); ++i) {
    const auto c = static_cast<unsigned char>(rel[i]);
    if (c == ':' || c == '\\' || c < 0x20 || c == 0x7f) return false;
    // U+0080 to U+009F are encoded as C2 80 to C2 9F.
    if (c == 0xc2 && i + 1 < rel.size()) {
      const auto d = static_cast<unsigned char>(rel[i + 1]);
      if (d >= 0x80 && d <= 0x9f) return false;
    }
  }
  return true;
}

std::filesystem::path full(const std::filesystem::path& root, std::string_view rel) {
  std::filesystem::path out = root;
  std::size_t start = 0;
  while (start <= rel.size()) {
    const std::size_t end = rel.find('/', start);
    const std::size_t stop = end == std::string_view::npos ? rel.size() : end;
    out /= std::string(rel.substr(start, stop - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

namespace {

// Removes the folder open as `dir`, whose path below the root is `folders`,
// and the folders above it, `count` in all, each only while it is empty.
// Each is reached from the one below it through "..", and removed by its
// name there only while that name still stands for the same folder.
void unmake(int dir, std::string_view folders, std::size_t count) {
  UniqueFd cur(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
  for (; count > 0 && cur.get() >= 0 && !folders.empty(); --count) {
    const std::size_t slash = folders.rfind('/');
    const std::string name(slash == folders.npos ? folders : folders.substr(slash + 1));
    folders = slash == folders.npos ? std::string_view{} : folders.substr(0, slash);
    UniqueFd up(::openat(cur.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat here {
    }, named{};
    if (up.get() < 0 || ::fstat(cur.get(), &here) != 0 ||
        ::fstatat(up.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        here.st_dev != named.st_dev || here.st_ino != named.st_ino ||
        ::unlinkat(up.get(), name.c_str(), AT_REMOVEDIR) != 0) {
      return;
    }
    cur = std::move(up);
  }
}

}  // namespace

std::expected<UniqueFd, IoError> open_below(int dir, std::string_view rel, bool create) {
  constexpr int kFolder = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW;
  if (rel.empty()) {
    UniqueFd same(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
    if (!same) return std::unexpected(IoError::last());
    return same;
  }
  UniqueFd at;
  std::size_t start = 0;
  while (start <= rel.size()) {
    const std::size_t end = std::min(rel.find('/', start), rel.size());
    const std::string seg(rel.substr(start, end - start));
    if (seg.empty() || seg == "." || seg == "..") {
      return std::unexpected(IoError::custom(IoKind::InvalidInput, "unsafe path"));
    }
    const int from = at ? at.get() : dir;
    int fd = ::openat(from, seg.c_str(), kFolder);
    if (fd < 0 && errno == ENOENT && create) {
      if (::mkdirat(from, seg.c_str(), 0777) != 0 && errno != EEXIST) {
        return std::unexpected(IoError::last());
      }
      fd = ::openat(from, seg.c_str(), kFolder);
    }
    if (fd < 0) {
      // A link is refused with ENOTDIR when O_DIRECTORY is asked for; it is
      // told apart from a file standing where a folder should be.
      const int code = errno;
      struct stat st {};
      if (code == ENOTDIR && ::fstatat(from, seg.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(st.st_mode)) {
        return std::unexpected(IoError::from_errno(ELOOP));
      }
      return std::unexpected(IoError::from_errno(code));
    }
    at = UniqueFd(fd);
    start = end + 1;
  }
  return at;
}

std::expected<UniqueFd, IoError> open_folder(const std::filesystem::path& root,
                                             std::string_view rel, bool create) {
  // The root is this device's own choice of folder and may itself be a link;
  // only what lies below it is checked.
  UniqueFd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return std::unexpected(IoError::last().context(root.string()));
  if (rel.empty()) return dir;
  return open_below(dir.get(), rel, create);
}

std::expected<std::pair<UniqueFd, std::string>, IoError> open_parent(
    const std::filesystem::path& root, std::string_view rel, bool create, std::size_t* made) {
  if (made != nullptr) *made = 0;
  if (!safe_rel(rel)) return std::unexpected(IoError::custom(IoKind::InvalidInput, "unsafe path"));
  // The root is this device's own choice of folder and may itself be a link;
  // only what lies below it comes from the peer.
  UniqueFd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return std::unexpected(IoError::last().context(root.string()));
  std::size_t start = 0;
  std::size_t count = 0;  // folders made here, the last ones opened
  // Folders made for a path that then fails are not left behind.
  auto failed = [&](IoError e) {
    if (count > 0) unmake(dir.get(), rel.substr(0, start > 0 ? start - 1 : 0), count);
    return std::unexpected(std::move(e));
  };
  while (true) {
    const std::size_t end = rel.find('/', start);
    if (end == std::string_view::npos) break;
    const std::string seg(rel.substr(start, end - start));
    int fd = ::openat(dir.get(), seg.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    bool fresh = false;
    if (fd < 0 && errno == ENOENT && create) {
      if (::mkdirat(dir.get(), seg.c_str(), 0777) == 0) {
        fresh = true;
      } else if (errno != EEXIST) {
        return failed(IoError::last());
      }
      fd = ::openat(dir.get(), seg.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    }
    if (fd < 0) {
      // A link is refused with ENOTDIR when O_DIRECTORY is asked for; it is
      // told apart from a file standing where a folder should be.
      const int code = errno;
      struct stat st {};
      const bool link = code == ENOTDIR &&
                        ::fstatat(dir.get(), seg.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                        S_ISLNK(st.st_mode);
      if (fresh) ::unlinkat(dir.get(), seg.c_str(), AT_REMOVEDIR);
      return failed(IoError::from_errno(link ? ELOOP : code));
    }
    dir = UniqueFd(fd);
    count = fresh ? count + 1 : 0;
    start = end + 1;
  }
  if (made != nullptr) *made = count;
  return std::pair{std::move(dir), std::string(rel.substr(start))};
}

void remove_made_folders(int dir, std::string_view rel, std::size_t made) {
  const std::size_t slash = rel.rfind('/');
  if (slash == rel.npos) return;
  unmake(dir, rel.substr(0, slash), made);
}

std::expected<std::vector<std::string>, IoError> list_names(int dir) {
  UniqueFd copy(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
  if (!copy) return std::unexpected(IoError::last());
  DIR* d = ::fdopendir(copy.get());
  if (d == nullptr) return std::unexpected(IoError::last());
  copy.release();
  std::vector<std::string> names;
  while (true) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) break;
    const std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  const int code = errno;
  ::closedir(d);
  if (code != 0) return std::unexpected(IoError::from_errno(code));
  return names;
}

std::expected<UniqueFd, IoError> open_regular_at(int dir, const std::string& name) {
  UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return std::unexpected(IoError::last());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(IoError::last());
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(IoError::custom(IoKind::InvalidInput, "not a regular file"));
  }
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

std::expected<UniqueFd, IoError> open_regular(const std::filesystem::path& root,
                                              std::string_view rel) {
  auto parent = open_parent(root, rel, false);
  if (!parent) return std::unexpected(parent.error());
  return open_regular_at(parent->first.get(), parent->second);
}

namespace {
// The type bits of what stands at `rel`, links not followed; 0 for nothing.
mode_t type_at(const std::filesystem::path& root, std::string_view rel) {
  auto parent = open_parent(root, rel, false);
  if (!parent) return 0;
  struct stat st {};
  if (::fstatat(parent->first.get(), parent->second.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return 0;
  }
  return st.st_mode & S_IFMT;
}
}  // namespace

bool is_regular(const std::filesystem::path& root, std::string_view rel) {
  return type_at(root, rel) == S_IFREG;
}

bool is_folder(const std::filesystem::path& root, std::string_view rel) {
  return type_at(root, rel) == S_IFDIR;
}

}  // namespace kestrin_sync::folder

namespace kestrin_sync::blocks {

namespace {
bool lower_hex(std::string_view text) {
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}
}  // namespace

bool valid_share_id(std::string_view id) { return id.size() == 16 && lower_hex(id); }

bool is_hex64(std::string_view text) { return text.size() == 64 && lower_hex(text); }

std::expected<std::filesystem::path, kestrin::base::IoError> share_folder(
    const std::filesystem::path& shares_dir, std::string_view share_id) {
  if (!valid_share_id(share_id)) {
    return std::unexpected(
        kestrin::base::IoError::custom(kestrin::base::IoKind::InvalidInput, "bad share id"));
  }
  return shares_dir / std::string(share_id);
}

}  // namespace kestrin_sync::blocks
