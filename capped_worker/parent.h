#pragma once
// The runner of one long-lived worker child. Each request is sent on the
// child's standard input and answered on its standard output (see
// protocol.h) under two caps: the child's address space and a wall-clock
// limit per request. A child that fails in any way is killed with its whole
// process group; the next request starts a fresh one.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "capped_worker/diagnostics.h"
#include "capped_worker/error.h"
#include "capped_worker/os/unix.h"

namespace capped_worker::parent {

using kestrin::base::Bytes;
using kestrin::base::ByteView;

// The live child: the process (holding its standard input and output between
// requests) and the watch over its standard error.
struct Session {
  os::unix::Process process;
  diagnostics::Diagnostics diagnostics;
};

// Whether `program` is a file this process may start as a worker: the path
// as given (no search), a regular file with execute access. The error names
// the program: "cannot start the worker {}: {}" with what the system says.
// `Worker::run` checks the same before it starts a child.
std::expected<void, WorkerError> startable(const std::string& program);

class Worker {
 public:
  Worker(Worker&&) noexcept = default;
  Worker& operator=(Worker&&) noexcept = default;

  // Checks the limits; starts nothing. The child is started as
  // `program --capped-worker args...` by the first `run`.
  static std::expected<Worker, WorkerError> with_args(std::string program,
                                                      std::vector<std::string> args, Limits limits);

  // One request: the input bytes in, the child's output bytes out.
  std::expected<Bytes, WorkerError> run(ByteView input);

  // Ends the child, if any (its group killed, the child reaped). The next
  // `run` starts a fresh one.
  void reset() { session_.reset(); }

  // The process id of the live child, none between children.
  std::optional<pid_t> child_pid() const;

 private:
  Worker(std::string program, std::vector<std::string> args, Limits limits)
      : program_(std::move(program)), args_(std::move(args)), limits_(limits) {}
  std::expected<Session, WorkerError> spawn() const;

  std::string program_;
  std::vector<std::string> args_;
  Limits limits_;
  std::optional<Session> session_;
};

}  // namespace capped_worker::parent
