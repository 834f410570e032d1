#include "capped_worker/os/unix.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

extern char** environ;

namespace capped_worker::os::unix {

using kestrin::base::IoKind;

bool ExitStatus::exited() const { return WIFEXITED(raw); }
int ExitStatus::code() const { return WEXITSTATUS(raw); }
int ExitStatus::signal() const { return WIFSIGNALED(raw) ? WTERMSIG(raw) : 0; }

namespace {

struct PipePair {
  UniqueFd read;
  UniqueFd write;
};

std::expected<PipePair, IoError> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(IoError::last());
  return PipePair{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Between fork and exec only async-signal-safe calls are made. A failure is
// reported to the parent as the errno value over `report` and ends the child.
[[noreturn]] void child_fail(int report) {
  int err = errno;
  ssize_t ignored = ::write(report, &err, sizeof err);
  (void)ignored;
  ::_exit(127);
}

// Puts `fd` at `target` without the close-on-exec flag.
bool place_fd(int fd, int target) {
  if (fd == target) return ::fcntl(fd, F_SETFD, 0) == 0;
  return ::dup2(fd, target) == target;
}

[[noreturn]] void run_child(const PipePair& in, const PipePair& out, const PipePair& err,
                            int report, char* const* argv, std::uint64_t memory_cap) {
  if (::setpgid(0, 0) != 0) child_fail(report);

  // The child starts with the default signal handling and nothing blocked,
  // whatever this process has set up for itself.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigemptyset(&dfl.sa_mask);
  ::sigaction(SIGPIPE, &dfl, nullptr);
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  struct rlimit no_core {
    0, 0
  };
  if (::setrlimit(RLIMIT_CORE, &no_core) != 0) child_fail(report);
#ifndef __SANITIZE_ADDRESS__
  struct rlimit as {};
  if (::getrlimit(RLIMIT_AS, &as) != 0) child_fail(report);
  rlim_t cap = static_cast<rlim_t>(memory_cap);
  if (as.rlim_max != RLIM_INFINITY && as.rlim_max < cap) cap = as.rlim_max;
  struct rlimit capped {
    cap, cap
  };
  if (::setrlimit(RLIMIT_AS, &capped) != 0) child_fail(report);
#else
  // AddressSanitizer reserves terabytes of address space for its shadow
  // memory, so a child of a sanitized build starts with no address-space cap.
  (void)memory_cap;
#endif

  if (!place_fd(in.read.get(), 0) || !place_fd(out.write.get(), 1) ||
      !place_fd(err.write.get(), 2)) {
    child_fail(report);
  }
  ::execve(argv[0], argv, environ);
  child_fail(report);
}

}  // namespace

Process::Process(Process&& other) noexcept
    : stdin_pipe(std::move(other.stdin_pipe)),
      stdout_pipe(std::move(other.stdout_pipe)),
      stderr_pipe(std::move(other.stderr_pipe)),
      pid_(other.pid_),
      group_alive_(other.group_alive_),
      reaped_(other.reaped_),
      status_(other.status_) {
  other.pid_ = -1;
  other.group_alive_ = false;
  other.reaped_ = true;
}

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    end();
    stdin_pipe = std::move(other.stdin_pipe);
    stdout_pipe = std::move(other.stdout_pipe);
    stderr_pipe = std::move(other.stderr_pipe);
    pid_ = other.pid_;
    group_alive_ = other.group_alive_;
    reaped_ = other.reaped_;
    status_ = other.status_;
    other.pid_ = -1;
    other.group_alive_ = false;
    other.reaped_ = true;
  }
  return *this;
}

Process::~Process() { end(); }

void Process::end() {
  if (pid_ <= 0) return;
  (void)kill();
  stdin_pipe.reset();
  stdout_pipe.reset();
  stderr_pipe.reset();
  if (!reaped_) {
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }
  group_alive_ = false;
  pid_ = -1;
}

std::expected<Process, IoError> Process::spawn(const Command& command, std::uint64_t memory_cap) {
  if (memory_cap == 0 || memory_cap > kMaxMemoryCap) {
    return std::unexpected(
        IoError::custom(IoKind::InvalidInput, "memory cap must be positive and finite"));
  }
  // Everything the child needs is prepared before the fork.
  std::vector<std::string> words;
  words.push_back(command.program);
  words.insert(words.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv;
  for (auto& w : words) {
    if (w.find('\0') != std::string::npos) {
      return std::unexpected(
          IoError::custom(IoKind::InvalidInput, "nul byte found in provided data"));
    }
    argv.push_back(w.data());
  }
  argv.push_back(nullptr);

  auto in = make_pipe();
  if (!in) return std::unexpected(in.error());
  auto out = make_pipe();
  if (!out) return std::unexpected(out.error());
  auto err = make_pipe();
  if (!err) return std::unexpected(err.error());
  auto report = make_pipe();
  if (!report) return std::unexpected(report.error());

  pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(IoError::last());
  if (pid == 0) run_child(*in, *out, *err, report->write.get(), argv.data(), memory_cap);

  Process child(pid);
  // Also from this side, so that the group exists before anyone signals it.
  (void)::setpgid(pid, pid);
  report->write.reset();
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(report->read.get(), &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    // The child failed before or at exec; `child` reaps it on the way out.
    return std::unexpected(IoError::from_errno(child_errno));
  }
  child.stdin_pipe = std::move(in->write);
  child.stdout_pipe = std::move(out->read);
  child.stderr_pipe = std::move(err->read);
  return child;
}

std::expected<void, IoError> Process::kill() {
  if (!group_alive_) return {};
  if (::kill(-pid_, SIGKILL) == 0) return {};
  if (errno != ESRCH) return std::unexpected(IoError::last());
  // The group is gone; the child itself may still be there.
  if (!reaped_ && ::kill(pid_, SIGKILL) != 0 && errno != ESRCH) {
    return std::unexpected(IoError::last());
  }
  return {};
}

std::expected<std::optional<ExitStatus>, IoError> Process::try_wait() {
  if (reaped_) return status_;
  if (group_alive_) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      if (errno == EINTR) return std::nullopt;
      if (errno == ECHILD) group_alive_ = false;
      return std::unexpected(IoError::last());
    }
    if (info.si_pid == 0) return std::nullopt;
    // The leader has ended but is not reaped yet, so its group id is still
    // its own: end whatever else runs in the group before letting it go.
    (void)::kill(-pid_, SIGKILL);
    group_alive_ = false;
  }
  int st = 0;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == 0) return std::nullopt;
  if (r < 0) {
    if (errno == EINTR) return std::nullopt;
    return std::unexpected(IoError::last());
  }
  reaped_ = true;
  status_ = ExitStatus{st};
  return status_;
}

std::expected<UniqueFd, IoError> anonymous_file(const char* name) {
  int fd = ::memfd_create(name, MFD_CLOEXEC);
  if (fd < 0) return std::unexpected(IoError::last());
  return UniqueFd(fd);
}

void name_this_thread(const char* name) {
  char cut[16];
  std::size_t n = std::min<std::size_t>(std::strlen(name), sizeof cut - 1);
  std::memcpy(cut, name, n);
  cut[n] = '\0';
  ::pthread_setname_np(::pthread_self(), cut);
}

}  // namespace capped_worker::os::unix
