#pragma once
// The caps of a worker child and the error of one request.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "base/io_error.h"

namespace capped_worker {

using kestrin::base::IoError;
using kestrin::base::IoKind;

// The two caps of a worker: the child's address-space limit in bytes and the
// wall-clock limit of one request.
struct Limits {
  std::uint64_t memory = 0;
  std::chrono::nanoseconds wall{0};
};

class WorkerError {
 public:
  // Declaration order is part of the type.
  enum Kind : std::uint8_t { MemoryLimit, WallLimit, Exited, Io, Failed, NoThread };

  static WorkerError memory_limit() { return WorkerError(MemoryLimit, {}); }
  static WorkerError wall_limit() { return WorkerError(WallLimit, {}); }
  // `code` is the exit code, or none when a signal ended the child;
  // `signal` the number of that signal (0: not known); `last_line` what the
  // child last wrote on its standard error (empty: nothing).
  static WorkerError exited(std::optional<int> code, int signal = 0, std::string last_line = {}) {
    return WorkerError(Exited, Exit{code, code ? 0 : signal, std::move(last_line)});
  }
  static WorkerError io(IoError e) { return WorkerError(Io, std::move(e)); }
  static WorkerError failed(std::string message) { return WorkerError(Failed, std::move(message)); }
  // The system would not start a thread the request needed (for the
  // child's pipes, or for its standard error when it starts): nothing of
  // the request reached the child, and a child that was running serves the
  // next request as it would have this one.
  static WorkerError no_thread(IoError e) { return WorkerError(NoThread, std::move(e)); }

  Kind kind() const { return kind_; }
  bool is(Kind k) const { return kind_ == k; }
  // The exit code of an `Exited` error (none also when the kind differs).
  std::optional<int> exit_code() const;
  // The signal that ended the child of an `Exited` error; none when it
  // exited, when the signal is not known, or when the kind differs.
  std::optional<int> signal() const;
  // The child's last line on standard error of an `Exited` error; empty
  // when it wrote none, or when the kind differs.
  std::string last_line() const;
  // The I/O error of an `Io` or `NoThread` error, null otherwise.
  const IoError* io_error() const { return std::get_if<IoError>(&payload_); }

  // The one line a person sees.
  std::string message() const;

 private:
  struct Exit {
    std::optional<int> code;
    int signal = 0;
    std::string last_line;
  };
  using Payload = std::variant<std::monostate, Exit, IoError, std::string>;
  WorkerError(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}

  Kind kind_;
  Payload payload_;
};

}  // namespace capped_worker
