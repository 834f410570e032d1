#pragma once
// The worker child as the operating system sees it: spawned as the leader of
// its own process group under an address-space cap, and killed with its whole
// group.

#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/io_error.h"

namespace capped_worker::os::unix {

using kestrin::base::IoError;
using kestrin::base::UniqueFd;

// The largest address-space cap accepted: one below the value that means
// "unlimited" on the platforms this format was laid down for (2^63 - 1).
inline constexpr std::uint64_t kMaxMemoryCap = 9'223'372'036'854'775'806ULL;

// What to start: the program, its arguments (after the program name).
struct Command {
  std::string program;
  std::vector<std::string> args;
};

// How a reaped child ended: an exit code, or the signal that ended it.
struct ExitStatus {
  int raw = 0;  // the wait status
  bool exited() const;
  int code() const;    // low 8 bits of the exit status; meaningful when exited()
  int signal() const;  // the signal that ended it; 0 when it exited
  bool success() const { return exited() && code() == 0; }
};

class Process {
 public:
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  ~Process();

  // Starts `command` with its standard input, output and error on pipes, as
  // the leader of a new process group, with core files off and the address
  // space limited to `memory_cap` bytes (or the current hard limit, when that
  // is lower).
  static std::expected<Process, IoError> spawn(const Command& command, std::uint64_t memory_cap);

  pid_t pid() const { return pid_; }
  // SIGKILL to the whole process group while it may be alive.
  std::expected<void, IoError> kill();
  // The exit status once the child has ended (reaping it, after killing
  // whatever is left of its group); none while it runs.
  std::expected<std::optional<ExitStatus>, IoError> try_wait();

  // The pipes; each may be taken out (and put back) by the owner.
  UniqueFd stdin_pipe;
  UniqueFd stdout_pipe;
  UniqueFd stderr_pipe;

 private:
  explicit Process(pid_t pid) : pid_(pid), group_alive_(true) {}
  // Kills and reaps the child, if any; the object is then empty.
  void end();

  pid_t pid_ = -1;
  bool group_alive_ = false;
  bool reaped_ = false;
  std::optional<ExitStatus> status_;
};

// An unnamed file in memory (never on a disk), closed on exec.
std::expected<UniqueFd, IoError> anonymous_file(const char* name);

// Names the calling thread (cut to the 15 bytes the kernel keeps).
void name_this_thread(const char* name);

}  // namespace capped_worker::os::unix
