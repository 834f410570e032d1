/*
 * Builds the argument list, environment and stream redirects for a child program, starts it, and
 * turns its wait status into one exit number. The blocking call and the background start both go
 * through spawn, which uses posix_spawn, or a fork that changes ids when a user id is set. The
 * child's streams are files in the scratch folder, so no pipe can fill up and output can be read
 * while the child runs. A pid above zero in Running means a child not yet reaped; reaping sets it
 * to -1, so a later signal cannot reach a reused pid.
 */
#include "cli/tests/cli_process.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/bytes.h"
#include "base/file.h"

extern char** environ;

namespace kestrin_cli::testing {

namespace {

// In the child between fork and exec: says on the command's error output
// which step failed and with which error number, then ends with 127, so
// that a test that cannot start the command as the other user says why
// (a build folder that user cannot reach, for one). Only calls that are
// safe after a fork of a threaded process.
[[noreturn]] void child_failed(const char* step) {
  const int err = errno;
  char text[128];
  std::size_t n = 0;
  // Stops at 127 bytes, so the closing newline has room in the 128-byte buffer even when the text
  // is cut.
  auto put = [&](const char* s) {
    while (*s != '\0' && n < sizeof text - 1) text[n++] = *s++;
  };
  put("cannot start the command as another user: ");
  put(step);
  put(" failed, errno ");
  char digits[12];
  std::size_t d = 0;
  // Digits come out lowest first and the next loop turns them round: 13 is stored as '3', '1' and
  // printed as "13". The d == 0 test makes a zero print one digit.
  for (unsigned v = static_cast<unsigned>(err); d == 0 || v != 0; v /= 10)
    digits[d++] = static_cast<char>('0' + v % 10);
  while (d > 0 && n < sizeof text - 1) text[n++] = digits[--d];
  text[n++] = '\n';
  (void)!::write(2, text, n);
  ::_exit(127);
}

}  // namespace

Cli::Cli(fs::path scratch) : scratch_(std::move(scratch)), program_(KESTRIN_CLI_PROGRAM) {
  fs::create_directories(scratch_);
  // No session bus: the secret store answers "unavailable" at once instead
  // of trying to start one.
  env_["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=/nonexistent/kestrin-no-bus";
  // None takes out what the test run itself inherited, so a child sees these two variables only
  // when a test sets them.
  env_["KESTRIN_KEY_BACKUP"] = std::nullopt;
  env_["XDG_DATA_HOME"] = (scratch_ / "data").string();
  env_["XDG_RUNTIME_DIR"] = (scratch_ / "run").string();
  env_["KESTRIN_HOST"] = std::nullopt;
}

// Each call uses the same three file names, so calls on one scratch folder must not overlap. A
// child that could not be started leaves the code at -1.
Ran Cli::operator()(const std::vector<std::string>& args, const std::string& input) const {
  const fs::path in = scratch_ / "stdin";
  const fs::path out = scratch_ / "stdout";
  const fs::path err = scratch_ / "stderr";
  (void)kestrin::base::replace_file(in, kestrin::base::as_bytes(input));
  Ran ran;
  const pid_t pid = spawn(args, in, out, err);
  if (pid > 0) ran.code = wait_for(pid);
  ran.out = read_all(out);
  ran.err = read_all(err);
  return ran;
}

// The source is left with -1, so its destructor neither kills nor reaps the child that now belongs
// to this object.
Cli::Running::Running(Running&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)), out_(o.out_), err_(o.err_) {}

Cli::Running::~Running() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    (void)wait();
  }
}

void Cli::Running::signal(int sig) const {
  if (pid_ > 0) ::kill(pid_, sig);
}

int Cli::Running::wait() {
  const int code = pid_ > 0 ? wait_for(pid_) : -1;
  pid_ = -1;
  return code;
}

// Polls, since waitpid has no time limit of its own. On a timeout pid_ is kept, so the child can
// still be signalled or waited for. A child already reaped, or never started, also gives none.
std::optional<int> Cli::Running::wait_within(std::chrono::steady_clock::duration budget) {
  if (pid_ <= 0) return std::nullopt;
  int status = 0;
  const bool ended = wait_until(
      [&] {
        pid_t r;
        while ((r = ::waitpid(pid_, &status, WNOHANG)) < 0 && errno == EINTR) {
        }
        return r == pid_;
      },
      budget);
  if (!ended) return std::nullopt;
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

Cli::Running Cli::start(const std::vector<std::string>& args, const std::string& name) const {
  const fs::path in = scratch_ / (name + ".stdin");
  const fs::path out = scratch_ / (name + ".stdout");
  const fs::path err = scratch_ / (name + ".stderr");
  (void)kestrin::base::replace_file(in, {});
  return Running(spawn(args, in, out, err), out, err);
}

int Cli::wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by SIGKILL (9) gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

pid_t Cli::spawn(const std::vector<std::string>& args, const fs::path& in, const fs::path& out,
                 const fs::path& err) const {
  std::vector<std::string> argv_s{program_.string()};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  // Pointers are taken only once argv_s is complete: growing it would move the strings and leave
  // them dangling.
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::map<std::string, std::string> merged;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    // Split at the first '=', so a value may itself contain one: "A=b=c" gives A the value "b=c".
    if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env_) {
    if (v) {
      merged[k] = *v;
    } else {
      merged.erase(k);
    }
  }
  std::vector<std::string> env_s;
  for (const auto& [k, v] : merged) env_s.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  if (run_as_) {
    pid = spawn_as(*run_as_, argv.data(), envp.data(), in, out, err);
  } else {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  return pid;
}

pid_t Cli::spawn_as(uid_t id, char* const* argv, char* const* envp, const fs::path& in,
                    const fs::path& out, const fs::path& err) {
  const int fds[3] = {::open(in.c_str(), O_RDONLY | O_CLOEXEC),
                      ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600),
                      ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)};
  pid_t pid = -1;
  if (fds[0] >= 0 && fds[1] >= 0 && fds[2] >= 0) {
    pid = ::fork();
    if (pid == 0) {
      for (int i = 0; i < 3; ++i) {
        if (::dup2(fds[i], i) < 0) child_failed("dup2");
      }
      // The user id goes last: once root is given up, the groups could no longer be changed.
      if (::setgroups(0, nullptr) != 0 || ::setgid(id) != 0 || ::setuid(id) != 0)
        child_failed("setuid");
      ::execve(argv[0], argv, envp);
      child_failed("execve");
    }
  }
  for (int fd : fds) {
    if (fd >= 0) ::close(fd);
  }
  return pid;
}

}  // namespace kestrin_cli::testing
