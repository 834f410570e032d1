#pragma once
// An operating-system I/O failure: its kind, the errno it came from (0 when it
// did not come from the system) and its one-line description.

#include <cerrno>
#include <string>
#include <string_view>

namespace kestrin::base {

enum class IoKind {
  NotFound,
  PermissionDenied,
  AlreadyExists,
  WouldBlock,
  InvalidInput,
  InvalidData,
  UnexpectedEof,
  WriteZero,
  Interrupted,
  StorageFull,
  Unsupported,
  IsADirectory,
  NotADirectory,
  DirectoryNotEmpty,
  CrossesDevices,
  TimedOut,
  ConnectionRefused,
  AddrInUse,
  BrokenPipe,
  OutOfMemory,
  Other,
};

struct IoError {
  IoKind kind = IoKind::Other;
  int os_code = 0;
  std::string text;

  // The error of a failed system call, from its errno value.
  static IoError from_errno(int code);
  // The error of a failed system call, from the current errno.
  static IoError last() { return from_errno(errno); }
  // An error that did not come from a system call.
  static IoError custom(IoKind kind, std::string text) { return IoError{kind, 0, std::move(text)}; }
  // The same error with the operation or path put in front ("open /x: ...").
  IoError context(std::string_view what) const;

  // The one-line description.
  const std::string& message() const { return text; }
};

IoKind io_kind_of_errno(int code);

// The kind in a few words ("entity not found", "address in use", ...).
std::string_view kind_words(IoKind kind);

}  // namespace kestrin::base
