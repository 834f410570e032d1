/*
 * Takes a `WorkerError` apart for its callers and puts it into words. The accessors ask the
 * payload what it holds, so a kind without exit data yields none or an empty text. `message` goes
 * by the kind instead and relies on the factories in the header having stored the matching
 * payload; with another one `std::get` would throw.
 */
#include "capped_worker/error.h"

#include <signal.h>

namespace capped_worker {

namespace {

// The name of a signal as people know it ("SIGKILL"); "signal <n>" for one
// without a name here.
std::string signal_name(int number) {
  struct Named {
    int number;
    const char* name;
  };
  // The numbers come from <signal.h> because some, such as SIGBUS and SIGUSR1, differ between Unix
  // systems.
  static constexpr Named kNames[] = {
      {SIGHUP, "SIGHUP"},   {SIGINT, "SIGINT"},   {SIGQUIT, "SIGQUIT"}, {SIGILL, "SIGILL"},
      {SIGTRAP, "SIGTRAP"}, {SIGABRT, "SIGABRT"}, {SIGBUS, "SIGBUS"},   {SIGFPE, "SIGFPE"},
      {SIGKILL, "SIGKILL"}, {SIGUSR1, "SIGUSR1"}, {SIGSEGV, "SIGSEGV"}, {SIGUSR2, "SIGUSR2"},
      {SIGPIPE, "SIGPIPE"}, {SIGALRM, "SIGALRM"}, {SIGTERM, "SIGTERM"}, {SIGXCPU, "SIGXCPU"},
      {SIGXFSZ, "SIGXFSZ"}, {SIGSYS, "SIGSYS"},
  };
  for (const Named& n : kNames) {
    if (n.number == number) return n.name;
  }
  return "signal " + std::to_string(number);
}

}  // namespace

std::optional<int> WorkerError::exit_code() const {
  if (const auto* exit = std::get_if<Exit>(&payload_)) return exit->code;
  return std::nullopt;
}

std::optional<int> WorkerError::signal() const {
  const auto* exit = std::get_if<Exit>(&payload_);
  // Signal 0 stands for "not known" and is reported as none, like a normal exit.
  if (exit == nullptr || exit->code || exit->signal == 0) return std::nullopt;
  return exit->signal;
}

std::string WorkerError::last_line() const {
  if (const auto* exit = std::get_if<Exit>(&payload_)) return exit->last_line;
  return {};
}

std::string WorkerError::message() const {
  switch (kind_) {
    case MemoryLimit:
      return "worker memory limit exceeded";
    case WallLimit:
      return "worker wall-clock limit exceeded";
    case Exited: {
      // How it ended: the exit code, or the signal by its name.
      const Exit& exit = std::get<Exit>(payload_);
      // The test is whether a code is present, not its value, so exit code 0 shows as "Some(0)".
      // Without a code, signal 9 shows as "SIGKILL" and signal 0 as "None".
      std::string shown = exit.code     ? "Some(" + std::to_string(*exit.code) + ")"
                          : exit.signal ? signal_name(exit.signal)
                                        : "None";
      std::string text = "worker exited unexpectedly (" + shown + ")";
      if (!exit.last_line.empty()) text += ": " + exit.last_line;
      return text;
    }
    case Io:
      return "worker I/O error: " + std::get<IoError>(payload_).text;
    case Failed:
      return "transform failed: " + std::get<std::string>(payload_);
    case NoThread:
      return std::get<IoError>(payload_).text;
  }
  // Reached only if `kind_` holds none of the listed values, since each case returns.
  return "worker error";
}

}  // namespace capped_worker
