/*
 * Takes group and other access away from a folder, writing the mode only when such a bit is set.
 */
#include "ipc/private_dir.h"

#include <sys/stat.h>

namespace kestrin_ipc::private_dir {

using kestrin::base::IoError;

std::expected<Outcome, IoError> lock(const std::filesystem::path& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return std::unexpected(IoError::last());
  // 0500 stays as it is and is not widened; 0701 becomes 0700.
  if ((st.st_mode & 0077) == 0) return Outcome::AlreadyPrivate;
  if (::chmod(folder.c_str(), 0700) != 0) return std::unexpected(IoError::last());
  return Outcome::MadePrivate;
}

}  // namespace kestrin_ipc::private_dir
