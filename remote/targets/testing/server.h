#pragma once
// Servers the store tests talk to (vsftpd, sshd): child processes started
// from a private folder on a free port of 127.0.0.1, each in a process group
// of its own that is stopped by its id when the test ends, pass or fail, and
// killed by the kernel should the test process die first.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "testing/loopback.h"

namespace kestrin_remote::testing {

// A port of 127.0.0.1 that nothing listens on right now.
using kestrin::testing::free_port;

// Whether something accepts connections on the port within the time.
inline bool listening(std::uint16_t port, std::chrono::milliseconds within) {
  const auto end = std::chrono::steady_clock::now() + within;
  for (int i = 0; i < 1000 && std::chrono::steady_clock::now() < end; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// A server process; stopped (its whole process group) when dropped.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::string& log) {
    // Everything the child needs is made before the fork: after it, only
    // calls that are safe in a copy of a threaded process.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const char* log_path = log.c_str();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      const int fd = ::open(log_path, O_WRONLY | O_CREAT | O_APPEND, 0600);
      if (fd >= 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
      }
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    if (pid_ > 0) ::setpgid(pid_, pid_);
  }
  ~Child() { stop(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGTERM);
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 150; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        ::kill(-pid_, SIGKILL);
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// Starts a server on a free port of 127.0.0.1, its output going to `log`:
// `prepare` is given the port, writes the server's configuration for it and
// answers the command line. Tried again on another port, up to five times,
// when nothing listens within 5 s (the port taken in between); `port` holds
// the one in use. Null when the server never came up.
inline std::unique_ptr<Child> start_on_free_port(
    std::uint16_t& port, const std::function<std::vector<std::string>(std::uint16_t)>& prepare,
    const std::string& log) {
  std::unique_ptr<Child> child;
  for (int attempt = 0; attempt < 5 && !child; ++attempt) {
    port = free_port();
    child = std::make_unique<Child>(prepare(port), log);
    if (!listening(port, std::chrono::seconds(5))) child.reset();
  }
  return child;
}

// The state letter ('R', 'S', 'T' and so on) and the parent of process
// `pid`, from /proc/<pid>/stat; none when it is gone.
struct ProcessStat {
  char state = 0;
  int ppid = 0;
};
inline std::optional<ProcessStat> process_stat(int pid) {
  // Read through the stream, which turns a read failure into a failed
  // line: a process that ends meanwhile fails the read (ESRCH), and the
  // buffer iterators would throw that out of a test's tear-down.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  const auto close = stat.rfind(')');
  ProcessStat st;
  if (close == std::string::npos ||
      std::sscanf(stat.c_str() + close + 1, " %c %d", &st.state, &st.ppid) != 2) {
    return std::nullopt;
  }
  return st;
}

// The processes below `root` (its children, theirs, and so on), read from
// /proc; `root` itself is not among them.
inline std::set<int> descendants(int root) {
  std::map<int, int> parent;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const int pid = std::stoi(name);
    if (const auto st = process_stat(pid)) parent[pid] = st->ppid;
  }
  std::set<int> tree{root};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, ppid] : parent) {
      if (tree.count(ppid) && tree.insert(pid).second) grew = true;
    }
  }
  tree.erase(root);
  return tree;
}

// Sends SIGSTOP to each of `pids` and waits (at most 10 s in all) until each
// has stopped, ended or become a zombie. kill() only queues the signal: a
// process goes on until the kernel delivers it, and may fork meanwhile.
inline void stop_each(const std::set<int>& pids) {
  for (int pid : pids) ::kill(pid, SIGSTOP);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (int pid : pids) {
    for (;;) {
      const auto st = process_stat(pid);
      const char state = st ? st->state : 0;
      if (state == 0 || state == 'T' || state == 't' || state == 'Z' || state == 'X') break;
      if (std::chrono::steady_clock::now() >= end) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
}

// Stops every process below `root`, those they start before they stop
// included: once the processes found have stopped, the tree is read again,
// until a reading finds no process that is not stopped yet. The processes
// stopped.
inline std::set<int> stop_below(int root) {
  std::set<int> stopped;
  for (int round = 0; round < 50; ++round) {
    std::set<int> fresh;
    for (int pid : descendants(root)) {
      if (!stopped.count(pid)) fresh.insert(pid);
    }
    if (fresh.empty()) break;
    stop_each(fresh);
    stopped.insert(fresh.begin(), fresh.end());
  }
  return stopped;
}

// Stops a server where it stands (SIGSTOP to `root` and every process below
// it: nothing answers, connections stay open and new ones wait in the
// listener's queue), or lets it go on (SIGCONT). The number of processes.
inline int pause_tree(int root, bool paused) {
  if (root <= 0) return 0;
  if (paused) {
    // The listener first, so that it starts no new session meanwhile.
    stop_each({root});
    return static_cast<int>(stop_below(root).size()) + 1;
  }
  // The listener last, so that it starts no new session before the ones
  // it started go on.
  const std::set<int> below = descendants(root);
  for (int pid : below) ::kill(pid, SIGCONT);
  ::kill(root, SIGCONT);
  return static_cast<int>(below.size()) + 1;
}

// Ends every session of a server as a lost network would: the processes
// below `root` are stopped first, so that none of them can still tell the
// client anything, then killed, by their ids. The number of them.
inline int drop_sessions(int root) {
  if (root <= 0) return 0;
  const std::set<int> tree = stop_below(root);
  for (int pid : tree) ::kill(pid, SIGKILL);
  return static_cast<int>(tree.size());
}

// The connections to 127.0.0.1:`port` that a client still holds open
// (established, or closed by the server and not yet by the client), from
// the kernel's table of TCP sockets: what a client that forgot to close
// them would leave.
inline int client_connections(std::uint16_t port) {
  int n = 0;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      // "sl local_address rem_address st ...", addresses as HEX:PORT
      char local[64] = {}, remote[64] = {};
      unsigned state = 0;
      if (std::sscanf(line.c_str(), " %*[^:]: %63s %63s %x", local, remote, &state) != 3) continue;
      const char* colon = std::strrchr(remote, ':');
      if (colon == nullptr) continue;
      const unsigned long rem_port = std::strtoul(colon + 1, nullptr, 16);
      // 01 established, 02 SYN sent, 08 close wait
      if (rem_port == port && (state == 0x01 || state == 0x02 || state == 0x08)) ++n;
    }
  }
  return n;
}

// The whole of a file ("" when it cannot be read), and a file written anew.
inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
inline void write_file(const std::filesystem::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary) << text;
}

// Runs a shell command; true when it exits 0.
inline bool sh(const std::string& command) { return std::system(command.c_str()) == 0; }

}  // namespace kestrin_remote::testing
