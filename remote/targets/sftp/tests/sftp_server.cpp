/*
 * Runs a real sshd as a child process for tests. The Sshd constructor makes a chroot with one
 * folder the user may write, a host key and its fingerprint, then starts the server on a free port
 * and, when a reply delay is set, puts a DelayRelay with threads of its own in front. Clients dial
 * client_port_, while the process controls work on the child's pid and its descendants. argv_ is
 * kept so that restart can bring a killed server back with the same config. Setup failures are
 * reported as gtest expectations and the constructor goes on.
 */
#include "remote/targets/sftp/tests/sftp_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

namespace kestrin_remote::sftp {

namespace fs = std::filesystem;

// A relay on a port of 127.0.0.1 of its own to a server on `to`, as a far
// server looks: each connection made to it is carried to a connection of its
// own to the server, what the client sends at once, what the server sends
// `delay` after it came. Dropped, it closes every connection and joins its
// threads.
class DelayRelay {
 public:
  DelayRelay(std::uint16_t to, std::chrono::milliseconds delay) : to_(to), delay_(delay) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // Port 0 lets the kernel pick one, which getsockname then writes into `a`. On a failure port_
    // stays 0 and no thread is started.
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
    accepting_ = std::thread([this] { accept_all(); });
  }
  ~DelayRelay() {
    stopping_ = true;
    if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
    // Joined first, so that sockets_ and pumps_ no longer grow; the shutdown above wakes the
    // blocked accept4.
    if (accepting_.joinable()) accepting_.join();
    {
      std::lock_guard lock(mutex_);
      for (int fd : sockets_) ::shutdown(fd, SHUT_RDWR);
    }
    // The shutdowns wake pumps waiting in poll or send. One that still holds pieces ends when its
    // next is due and the send fails. Descriptors are closed only after the joins, so no pump can
    // touch a number that was given out again.
    for (auto& t : pumps_) t.join();
    for (int fd : sockets_) ::close(fd);
    if (listener_ >= 0) ::close(listener_);
  }
  DelayRelay(const DelayRelay&) = delete;
  DelayRelay& operator=(const DelayRelay&) = delete;

  // The port clients connect to; 0 when the relay could not listen.
  std::uint16_t port() const { return port_; }

 private:
  void accept_all() {
    while (!stopping_) {
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(to_);
      std::lock_guard lock(mutex_);
      sockets_.push_back(client);
      if (server < 0) {
        ::shutdown(client, SHUT_RDWR);
        continue;
      }
      sockets_.push_back(server);
      if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::shutdown(client, SHUT_RDWR);
        continue;
      }
      pumps_.emplace_back([client, server] { pump(client, server, {}); });
      pumps_.emplace_back([this, client, server] { pump(server, client, delay_); });
    }
  }
  // Copies until `from` ends or either side fails, each piece read sent
  // `delay` after it came, then ends `to` for writing as `from` ended.
  static void pump(int from, int to, std::chrono::milliseconds delay) {
    using Clock = std::chrono::steady_clock;
    std::deque<std::pair<Clock::time_point, std::string>> held;
    bool ended = false;
    while (!ended || !held.empty()) {
      int wait = -1;
      if (!held.empty()) {
        const auto left = held.front().first - Clock::now();
        // Rounded up, as 0.4 ms left cut to 0 would make poll spin until the piece is due. An
        // overdue piece gives 0, not a negative wait, which poll takes as no limit.
        wait = static_cast<int>(
            std::max<std::int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(left).count()));
      }
      // Once `from` ended, only what is held is waited for.
      pollfd p{ended ? -1 : from, POLLIN, 0};
      const int ready = ::poll(&p, 1, wait);
      if (ready < 0 && errno != EINTR) break;
      if (ready > 0) {
        char buf[65536];
        const ssize_t n = ::read(from, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          ended = true;
        } else {
          // The delay is the same for each piece, so due times never fall and the front is the
          // earliest. With 50 ms, pieces read at 0 and 10 ms are due at 50 and 60: the stream is
          // shifted, not slowed.
          held.emplace_back(Clock::now() + delay, std::string(buf, static_cast<std::size_t>(n)));
        }
      }
      bool failed = false;
      while (!held.empty() && held.front().first <= Clock::now() && !failed) {
        const std::string& piece = held.front().second;
        std::size_t at = 0;
        while (at < piece.size()) {
          const ssize_t w = ::send(to, piece.data() + at, piece.size() - at, MSG_NOSIGNAL);
          if (w < 0 && errno == EINTR) continue;
          if (w <= 0) break;
          at += static_cast<std::size_t>(w);
        }
        // Worked out before pop_front, which destroys the string `piece` refers to.
        failed = at < piece.size();
        held.pop_front();
      }
      if (failed) break;
    }
    ::shutdown(to, SHUT_WR);
  }

  std::uint16_t to_;
  std::chrono::milliseconds delay_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread accepting_;
  std::mutex mutex_;
  std::vector<int> sockets_;
  std::vector<std::thread> pumps_;
};

Sshd::Sshd(Options options) : options_(std::move(options)) {
  const passwd* pw = ::getpwnam(kUser);
  EXPECT_NE(pw, nullptr) << "the user " << kUser << " is made by scripts/setup.sh";
  // sshd wants every folder up to the chroot owned by root and closed to
  // others, which no folder below /tmp is.
  char pattern[] = "/run/kestrin-sftp-XXXXXX";
  const char* made = ::mkdtemp(pattern);
  EXPECT_NE(made, nullptr);
  if (made) chroot_ = made;
  // mkdtemp makes the folder 0700, which the test user could not enter.
  fs::permissions(chroot_, fs::perms(0755));
  fs::create_directories(chroot_ / "data");
  if (pw) {
    EXPECT_EQ(::chown((chroot_ / "data").c_str(), pw->pw_uid, pw->pw_gid), 0);
  }
  fs::create_directories("/run/sshd");
  EXPECT_TRUE(testing::sh("ssh-keygen -q -t ed25519 -N '' -f '" + dir_.str("host_ed25519") +
                          "' >/dev/null 2>&1"));
  // "256 SHA256:... comment (ED25519)"
  const std::string shown = dir_.str("fp.txt");
  EXPECT_TRUE(testing::sh("ssh-keygen -l -E sha256 -f '" + dir_.str("host_ed25519.pub") + "' > '" +
                          shown + "'"));
  const std::string line = read_file(shown);
  const auto start = line.find("SHA256:");
  // The text is 50 characters: 7 of "SHA256:" and 43 base64 digits for the 32 bytes of the hash,
  // unpadded. Without it fingerprint_ stays empty and profile() sets no pin.
  if (start != std::string::npos) fingerprint_ = line.substr(start, 50);
  child_ = testing::start_on_free_port(
      port_,
      [&](std::uint16_t) {
        // config() takes the port from port_, not from the argument, so port_ must hold the port
        // being tried when this runs.
        write_file(dir_ / "sshd_config", config());
        std::vector<std::string> argv{"/usr/sbin/sshd", "-D", "-e", "-f", dir_.str("sshd_config")};
        if (options_.file_size_limit != 0) {
          // A write past the limit fails instead of ending the process.
          std::string command = "trap '' XFSZ; ulimit -f " +
                                std::to_string(options_.file_size_limit / 512) + " && exec";
          // ulimit -f counts blocks of 512 bytes, so 1048576 becomes 2048. exec puts sshd in the
          // shell's place, with the limit and the ignored signal kept and child_->pid() still
          // naming the listener. The quoting holds only while no argument contains a single quote.
          for (const auto& a : argv) command += " '" + a + "'";
          argv = {"/bin/sh", "-c", command};
        }
        argv_ = argv;
        return argv;
      },
      dir_.str("sshd.log"));
  EXPECT_TRUE(child_) << read_file(dir_ / "sshd.log");
  client_port_ = port_;
  if (options_.reply_delay.count() > 0) {
    relay_ = std::make_unique<DelayRelay>(port_, options_.reply_delay);
    client_port_ = relay_->port();
    EXPECT_NE(client_port_, 0);
  }
}

Sshd::~Sshd() {
  relay_.reset();
  child_.reset();
  std::error_code ec;
  if (!chroot_.empty()) fs::remove_all(chroot_, ec);
}

store::StorePtr Sshd::store(const profile::Profile& p, const char* password) const {
  auto made = store::open(p, secrets(password));
  EXPECT_TRUE(made.has_value());
  return made ? std::move(*made) : nullptr;
}

std::set<int> Sshd::sessions() const { return testing::descendants(child_ ? child_->pid() : -1); }

int Sshd::drop_sessions() const { return testing::drop_sessions(child_ ? child_->pid() : -1); }

int Sshd::pause_sessions(bool paused) const {
  if (!child_) return 0;
  if (paused) return static_cast<int>(testing::stop_below(child_->pid()).size());
  const std::set<int> tree = sessions();
  for (int pid : tree) ::kill(pid, SIGCONT);
  return static_cast<int>(tree.size());
}

int Sshd::pause(bool paused) const {
  return testing::pause_tree(child_ ? child_->pid() : -1, paused);
}

void Sshd::stop_listening() {
  if (child_) ::kill(child_->pid(), SIGKILL);
  // Refused from now on: nothing accepts on the port any more.
  for (int i = 0; i < 250 && testing::listening(port_, std::chrono::milliseconds(1)); ++i) {
    // 250 rounds of 20 ms give the port at least five seconds to close; then the method returns
    // all the same.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void Sshd::crash() {
  if (!child_) return;
  // The listener forks no session once it has stopped, so the sessions
  // stopped then are all there are.
  testing::stop_each({child_->pid()});
  // Collected before the listener dies: its orphans get another parent and could no longer be
  // found below its pid.
  const std::set<int> tree = testing::stop_below(child_->pid());
  stop_listening();
  for (int pid : tree) ::kill(pid, SIGKILL);
}

bool Sshd::restart() {
  // The new child starts before the old object is dropped, so the old listener must be dead
  // already for the port to be free. The config file still names the same port and host key, so
  // earlier pins hold.
  child_ = std::make_unique<testing::Child>(argv_, dir_.str("sshd.log"));
  return testing::listening(port_, std::chrono::seconds(10));
}

int Sshd::log_count(std::string_view line) const {
  const std::string text = log();
  int n = 0;
  // Moves on by one character, so overlapping finds count too: "aa" is found twice in "aaa".
  for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
  return n;
}

std::string Sshd::config() const {
  std::string c =
      "ListenAddress 127.0.0.1\nUsePAM no\nPasswordAuthentication yes\n"
      "KbdInteractiveAuthentication no\nPubkeyAuthentication no\nPermitRootLogin no\n"
      "StrictModes no\nAuthorizedKeysFile none\nSubsystem sftp internal-sftp\n"
      "ForceCommand internal-sftp\nAllowTcpForwarding no\nX11Forwarding no\n"
      "LogLevel " +
      options_.log_level + "\n";
  c += "Port " + std::to_string(port_) + "\n";
  c += "HostKey " + dir_.str("host_ed25519") + "\n";
  c += "PidFile " + dir_.str("sshd.pid") + "\n";
  c += std::string("AllowUsers ") + kUser + "\n";
  c += "ChrootDirectory " + chroot_.string() + "\n";
  return c;
}

}  // namespace kestrin_remote::sftp
