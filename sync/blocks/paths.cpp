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
    const std::filesystem::path& root, std::string_view rel, bool create) {
  if (!safe_rel(rel)) return std::unexpected(IoError::custom(IoKind::InvalidInput, "unsafe path"));
  const std::size_t cut = rel.rfind('/');
  auto dir = open_folder(
      root, cut == std::string_view::npos ? std::string_view() : rel.substr(0, cut), create);
  if (!dir) return std::unexpected(dir.error());
  return std::pair{std::move(*dir),
                   std::string(cut == std::string_view::npos ? rel : rel.substr(cut + 1))};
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

bool is_regular(const std::filesystem::path& root, std::string_view rel) {
  auto parent = open_parent(root, rel, false);
  if (!parent) return false;
  struct stat st {};
  if (::fstatat(parent->first.get(), parent->second.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return false;
  }
  return S_ISREG(st.st_mode);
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
