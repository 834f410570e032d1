#include "remote/targets/sftp/tests/sftp_server.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <thread>

namespace kestrin_remote::sftp {

namespace fs = std::filesystem;

Sshd::Sshd(Options options) : options_(std::move(options)) {
  const passwd* pw = ::getpwnam(kUser);
  EXPECT_NE(pw, nullptr) << "the user " << kUser << " is made by scripts/setup.sh";
  // sshd wants every folder up to the chroot owned by root and closed to
  // others, which no folder below /tmp is.
  char pattern[] = "/run/kestrin-sftp-XXXXXX";
  const char* made = ::mkdtemp(pattern);
  EXPECT_NE(made, nullptr);
  if (made) chroot_ = made;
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
  if (start != std::string::npos) fingerprint_ = line.substr(start, 50);
  child_ = testing::start_on_free_port(
      port_,
      [&](std::uint16_t) {
        write_file(dir_ / "sshd_config", config());
        std::vector<std::string> argv{"/usr/sbin/sshd", "-D", "-e", "-f", dir_.str("sshd_config")};
        if (options_.file_size_limit != 0) {
          // A write past the limit fails instead of ending the process.
          std::string command = "trap '' XFSZ; ulimit -f " +
                                std::to_string(options_.file_size_limit / 512) + " && exec";
          for (const auto& a : argv) command += " '" + a + "'";
          argv = {"/bin/sh", "-c", command};
        }
        argv_ = argv;
        return argv;
      },
      dir_.str("sshd.log"));
  EXPECT_TRUE(child_) << read_file(dir_ / "sshd.log");
  if (options_.reply_delay.count() > 0) {
    relay_ = std::make_unique<testing::DelayRelay>(port_, options_.reply_delay);
    EXPECT_NE(relay_->port(), 0);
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
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void Sshd::crash() {
  if (!child_) return;
  // The listener forks no session once it has stopped, so the sessions
  // stopped then are all there are.
  testing::stop_each({child_->pid()});
  const std::set<int> tree = testing::stop_below(child_->pid());
  stop_listening();
  for (int pid : tree) ::kill(pid, SIGKILL);
}

bool Sshd::restart() {
  child_ = std::make_unique<testing::Child>(argv_, dir_.str("sshd.log"));
  return testing::listening(port_, std::chrono::seconds(10));
}

int Sshd::log_count(std::string_view line) const {
  const std::string text = log();
  int n = 0;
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
