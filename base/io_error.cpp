#include "base/io_error.h"

#include <cstring>

namespace kestrin::base {

IoKind io_kind_of_errno(int code) {
  switch (code) {
    case ENOENT:
      return IoKind::NotFound;
    case EACCES:
    case EPERM:
      return IoKind::PermissionDenied;
    case EEXIST:
      return IoKind::AlreadyExists;
    case EAGAIN:
      return IoKind::WouldBlock;
    case EINVAL:
      return IoKind::InvalidInput;
    case EINTR:
      return IoKind::Interrupted;
    case ENOSPC:
    case EDQUOT:
      return IoKind::StorageFull;
    case ENOSYS:
    case EOPNOTSUPP:
      return IoKind::Unsupported;
    case EISDIR:
      return IoKind::IsADirectory;
    case ENOTDIR:
      return IoKind::NotADirectory;
    case ENOTEMPTY:
      return IoKind::DirectoryNotEmpty;
    case EXDEV:
      return IoKind::CrossesDevices;
    case ETIMEDOUT:
      return IoKind::TimedOut;
    case ECONNREFUSED:
      return IoKind::ConnectionRefused;
    case EADDRINUSE:
      return IoKind::AddrInUse;
    case EPIPE:
      return IoKind::BrokenPipe;
    case ENOMEM:
      return IoKind::OutOfMemory;
    default:
      return IoKind::Other;
  }
}

IoError IoError::from_errno(int code) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not be `buf`.
  const char* text = strerror_r(code, buf, sizeof buf);
  return IoError{io_kind_of_errno(code), code,
                 std::string(text) + " (os error " + std::to_string(code) + ")"};
}

IoError IoError::context(std::string_view what) const {
  IoError e = *this;
  e.text = std::string(what) + ": " + text;
  return e;
}

}  // namespace kestrin::base
