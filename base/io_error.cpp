/*
 * Turns errno values into IoError values with a kind to branch on and a text to show. A failed
 * call's errno goes through from_errno, which looks up the kind and joins the system's own words
 * with the number; callers then add what they were doing with context. kind_words goes the other
 * way, from a kind to a fixed phrase that does not depend on the system's message table.
 */
#include "base/io_error.h"

#include <cstring>

namespace kestrin::base {

// Codes without a case become Other, and from_errno still keeps the number. InvalidData,
// UnexpectedEof and WriteZero are not produced here, as no errno in the list stands for them.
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

std::string_view kind_words(IoKind kind) {
  switch (kind) {
    case IoKind::NotFound:
      return "entity not found";
    case IoKind::PermissionDenied:
      return "permission denied";
    case IoKind::AlreadyExists:
      return "entity already exists";
    case IoKind::WouldBlock:
      return "operation would block";
    case IoKind::InvalidInput:
      return "invalid input parameter";
    case IoKind::InvalidData:
      return "invalid data";
    case IoKind::UnexpectedEof:
      return "unexpected end of file";
    case IoKind::WriteZero:
      return "write zero";
    case IoKind::Interrupted:
      return "operation interrupted";
    case IoKind::StorageFull:
      return "no storage space";
    case IoKind::Unsupported:
      return "unsupported";
    case IoKind::IsADirectory:
      return "is a directory";
    case IoKind::NotADirectory:
      return "not a directory";
    case IoKind::DirectoryNotEmpty:
      return "directory not empty";
    case IoKind::CrossesDevices:
      return "cross-device link or rename";
    case IoKind::TimedOut:
      return "timed out";
    case IoKind::ConnectionRefused:
      return "connection refused";
    case IoKind::AddrInUse:
      return "address in use";
    case IoKind::BrokenPipe:
      return "broken pipe";
    case IoKind::OutOfMemory:
      return "out of memory";
    // Handled by name and not by a default label, so the compiler can warn when a new kind has no
    // words.
    case IoKind::Other:
      break;
  }
  return "other error";
}

IoError IoError::from_errno(int code) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not be `buf`.
  const char* text = strerror_r(code, buf, sizeof buf);
  // ENOENT, for example, gives "No such file or directory (os error 2)". The text is copied into a
  // string before `buf` goes out of scope.
  return IoError{io_kind_of_errno(code), code,
                 std::string(text) + " (os error " + std::to_string(code) + ")"};
}

// Works on a copy and changes the text alone, so callers can still branch on kind and os_code.
// With repeated calls the latest context stands in front.
IoError IoError::context(std::string_view what) const {
  IoError e = *this;
  e.text = std::string(what) + ": " + text;
  return e;
}

}  // namespace kestrin::base
