#pragma once
// Runs the built kestrin-cli as a child process: arguments, standard input
// and environment in; exit code, standard output and standard error out.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace kestrin_cli::testing {

namespace fs = std::filesystem;

struct Ran {
  int code = -1;
  std::string out;
  std::string err;
};

using TempDir = kestrin::testing::TempDir;

using kestrin::testing::overwrite_file;
using kestrin::testing::put_file;
using kestrin::testing::read_all;
using kestrin::testing::ScopedEnv;
using kestrin::testing::wait_until;

// Environment changes for the child: a value sets the variable, none removes it.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

class Cli {
 public:
  explicit Cli(fs::path scratch);

  void set_env(const std::string& name, std::optional<std::string> value) {
    env_[name] = std::move(value);
  }
  // Runs the child under this user and group id, with no other groups; only
  // root can do that.
  void run_as(uid_t id) { run_as_ = id; }
  // Runs this copy of the program instead of the built one.
  void set_program(fs::path program) { program_ = std::move(program); }

  Ran operator()(const std::vector<std::string>& args, const std::string& input = "") const;

  // A child left running in the background, its output going to files; it
  // is killed and reaped when dropped while still running.
  class Running {
   public:
    Running(pid_t pid, fs::path out, fs::path err)
        : pid_(pid), out_(std::move(out)), err_(std::move(err)) {}
    Running(Running&& o) noexcept;
    Running& operator=(Running&&) = delete;
    ~Running();
    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    void signal(int sig) const;
    // The exit code (128 + the signal for a killed child).
    int wait();
    // The exit code when the child ends within `budget`; none while it still
    // runs (it is then killed when dropped).
    std::optional<int> wait_within(std::chrono::steady_clock::duration budget);
    std::string out() const { return read_all(out_); }
    std::string err() const { return read_all(err_); }

   private:
    pid_t pid_;
    fs::path out_;
    fs::path err_;
  };

  // Starts the program in the background; `name` tells its output files
  // apart from those of other children.
  Running start(const std::vector<std::string>& args, const std::string& name) const;

  static int wait_for(pid_t pid);

 private:
  pid_t spawn(const std::vector<std::string>& args, const fs::path& in, const fs::path& out,
              const fs::path& err) const;

  // The files are opened before the ids change, so the child needs no access
  // to the scratch folder. A child that cannot change its ids exits 127.
  static pid_t spawn_as(uid_t id, char* const* argv, char* const* envp, const fs::path& in,
                        const fs::path& out, const fs::path& err);

  fs::path scratch_;
  fs::path program_;
  std::map<std::string, std::optional<std::string>> env_;
  std::optional<uid_t> run_as_;
};

}  // namespace kestrin_cli::testing
