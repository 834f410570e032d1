/*
 * Builds per-user folder paths from environment variables, with the password database as the last
 * resort for the home folder. The socket lookup falls back on the support lookup, which calls
 * `home` only when HOME gives nothing. Paths are only computed; no folder is created or checked.
 */
#include "platform/app_dirs.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

namespace kestrin::platform {

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

}  // namespace

std::optional<std::filesystem::path> password_home() {
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf answers -1 when it has no fixed limit.
  std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 4096);
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    const int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
    // From 4096 bytes, eight doublings reach the 1 MiB cap; ERANGE there ends as no home.
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    // A user without an entry gives rc 0 and a null `found`.
    if (rc != 0 || found == nullptr || entry.pw_dir == nullptr || entry.pw_dir[0] == '\0') {
      return std::nullopt;
    }
    // `pw_dir` points into `buffer`, so the path must copy it before returning.
    return std::filesystem::path(entry.pw_dir);
  }
}

std::expected<std::filesystem::path, base::IoError> app_support_dir(const HomeLookup& home) {
  const std::string data = env("XDG_DATA_HOME");
  if (!data.empty()) return std::filesystem::path(data) / "Kestrin";
  std::optional<std::filesystem::path> folder;
  if (std::string set = env("HOME"); !set.empty()) {
    folder = std::move(set);
  } else if (home) {
    folder = home();
  }
  // An empty folder would otherwise yield the relative path .local/share/Kestrin.
  if (!folder || folder->empty()) {
    return std::unexpected(base::IoError::custom(base::IoKind::Other, "no home folder"));
  }
  return *folder / ".local" / "share" / "Kestrin";
}

std::expected<std::filesystem::path, base::IoError> socket_dir(const HomeLookup& home) {
  const std::string run = env("XDG_RUNTIME_DIR");
  if (!run.empty()) return std::filesystem::path(run) / "kestrin";
  return app_support_dir(home);
}

}  // namespace kestrin::platform
