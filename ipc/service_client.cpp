/*
 * Checks the arguments of the store operations and then reports that the service is unavailable.
 * The checks run first, so a bad argument yields InvalidInput or a system error, and only an
 * acceptable one reaches Unsupported. Nothing here changes a file.
 */
#include "ipc/service_client.h"

#include <sys/stat.h>

#include "base/utf8.h"

namespace kestrin_ipc::service_client {

using kestrin::base::IoKind;

namespace {

std::unexpected<IoError> error(IoKind kind, const char* text) {
  return std::unexpected(IoError::custom(kind, text));
}

}  // namespace

std::expected<ServiceConnection, IoError> ServiceConnection::connect(std::chrono::milliseconds) {
  return error(IoKind::Unsupported, "service unavailable");
}

std::expected<Bytes, IoError> ServiceConnection::exchange_timeout(ByteView,
                                                                  std::chrono::milliseconds) {
  return error(IoKind::Unsupported, "service unavailable");
}

std::expected<void, IoError> validate_under(std::string_view folder) {
  auto refuse = [] { return error(IoKind::InvalidInput, "invalid store folder"); };
  if (folder.size() > 4096) return refuse();
  // The explicit length 3 keeps the leading NUL in the set; from the bare literal the view would
  // be empty and no character would be refused.
  if (folder.find_first_of(std::string_view("\0\\:", 3)) != std::string_view::npos) {
    return refuse();
  }
  if (folder.empty()) return {};
  if (folder.front() == '/') return refuse();
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = folder.find('/', start);
    std::string_view name = folder.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // An empty name catches doubled and trailing slashes: "a/b/" gives "a", "b" and then "" after
    // the last slash, which is refused.
    if (name.empty() || name == "." || name == ".." || name.back() == ' ' || name.back() == '.') {
      return refuse();
    }
    // The last name has passed the checks too, so the whole path is good.
    if (slash == std::string_view::npos) return {};
    start = slash + 1;
  }
}

std::expected<void, IoError> recycle_old_vault(const std::filesystem::path& folder) {
  auto refuse = [] { return error(IoKind::InvalidInput, "old vault folder refused"); };
  // Absolute, and below some parent: never the root itself.
  if (!folder.is_absolute() || folder.relative_path().empty()) return refuse();
  std::string text = kestrin::base::lossy_utf8(folder.native());
  if (text.find_first_of(std::string_view("\0*?", 3)) != std::string::npos) return refuse();
  struct stat st {};
  // lstat, because stat would describe a link's target and the link check below could never fire.
  if (::lstat(folder.c_str(), &st) != 0) return std::unexpected(IoError::last());
  if (S_ISLNK(st.st_mode)) return refuse();
  struct stat manifest {};
  // The manifest must be a regular file, though stat lets it be reached through a link.
  if (::stat((folder / "kestrin.json").c_str(), &manifest) != 0 || !S_ISREG(manifest.st_mode)) {
    return refuse();
  }
  return error(IoKind::Unsupported, "recycle unavailable");
}

std::expected<void, IoError> write_store_output(const std::filesystem::path& out,
                                                ByteView listing) {
  if (!out.is_absolute() || listing.size() > kMaxStoreOutput) {
    return error(IoKind::InvalidInput, "store output refused");
  }
  return error(IoKind::Unsupported, "store view unavailable");
}

}  // namespace kestrin_ipc::service_client
