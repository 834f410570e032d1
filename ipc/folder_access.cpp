/*
 * Records a folder's owner and permission bits as text and puts such a record back. Reading
 * formats the two numbers, and restoring parses them again before it touches the path, so the
 * formatter and the parser have to agree. Reading follows symbolic links while restoring refuses a
 * final one, so a state read through a link can be put back only through the folder's own path.
 */
#include "ipc/folder_access.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "base/file.h"

namespace kestrin_ipc::folder_access {

using kestrin::base::IoKind;
using kestrin::base::UniqueFd;

namespace {

// Digits come out lowest first, so each goes in front: 493 gives 5, 5, 7 and becomes "755". The
// loop runs at least once, so zero becomes "0" and not an empty text, which parse_u32 would
// refuse.
std::string octal(std::uint32_t v) {
  std::string s;
  do {
    s.insert(s.begin(), static_cast<char>('0' + (v & 7)));
    v >>= 3;
  } while (v != 0);
  return s;
}

// An unsigned 32-bit number in the given base: digits with an optional "+".
std::optional<std::uint32_t> parse_u32(std::string_view s, unsigned base) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || static_cast<unsigned>(c - '0') >= base) return std::nullopt;
    v = v * base + static_cast<unsigned>(c - '0');
    // Checking after each digit keeps the 64-bit sum from overflowing: 4294967296 is refused at
    // its last digit.
    if (v > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

std::expected<void, IoError> check_path(const std::filesystem::path& path) {
  // System calls stop at the first NUL and would act on a shorter path than the one given.
  if (path.native().find('\0') != std::string::npos) {
    return std::unexpected(IoError::custom(IoKind::InvalidInput, "path holds a NUL"));
  }
  return {};
}

}  // namespace

std::expected<std::string, IoError> me() { return std::to_string(::geteuid()); }

std::expected<std::optional<Access>, IoError> read(const std::filesystem::path& path) {
  if (auto c = check_path(path); !c) return std::unexpected(c.error());
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(IoError::last());
  Access a;
  a.owner = std::to_string(st.st_uid);
  // The mask drops the file type but keeps the set-id and sticky bits.
  a.acl = a.owner + ":" + octal(st.st_mode & 07777);
  a.fingerprint = a.acl;
  a.can_read = ::access(path.c_str(), R_OK | X_OK) == 0;
  a.can_write = ::access(path.c_str(), W_OK | X_OK) == 0;
  return a;
}

std::expected<State, IoError> parse_state(std::string_view text) {
  auto bad = [] {
    return std::unexpected(IoError::custom(IoKind::InvalidData, "not a recorded state"));
  };
  // A second colon ends up in the mode part, where it is refused as a non-digit.
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return bad();
  auto uid = parse_u32(text.substr(0, colon), 10);
  auto mode = parse_u32(text.substr(colon + 1), 8);
  if (!uid || !mode) return bad();
  return State{*uid, *mode};
}

std::expected<void, IoError> restore(const std::filesystem::path& path, std::string_view text) {
  auto state = parse_state(text);
  if (!state) return std::unexpected(state.error());
  if (auto c = check_path(path); !c) return std::unexpected(c.error());

  // The folder is opened itself, never through a final symbolic link, and
  // changed through that handle.
  constexpr int kFlags = O_DIRECTORY | O_NOFOLLOW;
  auto fd = kestrin::base::open_fd(path, O_RDONLY | kFlags);
  bool by_path_handle = false;
  if (!fd && fd.error().kind == IoKind::PermissionDenied) {
    // A folder we may not read (mode 000 is what often needs restoring) can
    // still be opened as a bare handle.
    fd = kestrin::base::open_fd(path, O_PATH | kFlags);
    by_path_handle = true;
  }
  if (!fd) {
    if (fd.error().os_code == ELOOP) {
      return std::unexpected(IoError::custom(IoKind::InvalidInput, "refusing a symbolic link"));
    }
    return std::unexpected(fd.error());
  }

  uid_t uid = static_cast<uid_t>(state->uid);
  // The empty name with AT_EMPTY_PATH means the opened folder itself, and a group of -1 leaves the
  // group alone. A failure here returns with the mode untouched; a later failure to set the mode
  // leaves the new owner in place.
  if (::fchownat(fd->get(), "", uid, static_cast<gid_t>(-1), AT_EMPTY_PATH) != 0) {
    return std::unexpected(IoError::last());
  }
  mode_t mode = static_cast<mode_t>(state->mode);
  if (!by_path_handle) {
    if (::fchmod(fd->get(), mode) != 0) return std::unexpected(IoError::last());
  } else {
    // fchmod does not take a bare handle; its /proc name reaches the same folder.
    std::string self = "/proc/self/fd/" + std::to_string(fd->get());
    if (::chmod(self.c_str(), mode) != 0) return std::unexpected(IoError::last());
  }
  return {};
}

}  // namespace kestrin_ipc::folder_access
