#pragma once
// An OpenSSH sshd for the SFTP tests, on 127.0.0.1 and a free port from a
// private temporary folder, serving SFTP only to one password user chrooted
// into a folder of its own; stopped by its process id when dropped.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "remote/store/open.h"
#include "remote/store/profile.h"
#include "remote/targets/testing/server.h"
#include "testing/temp_dir.h"

namespace kestrin_remote::sftp {

inline constexpr const char* kUser = "kestrin-sftp";
inline constexpr const char* kPassword = "kestrin-sftp-test";

// The file helpers the SFTP tests share.
using testing::read_file;
using testing::write_file;

// Hands the server's answers on late (Options::reply_delay).
class DelayRelay;

// A target of the test user's on a server at 127.0.0.1:`port`, pinned to
// `fingerprint` unless it is empty.
inline profile::Profile profile_at(std::uint16_t port, std::string path,
                                   const std::string& fingerprint) {
  profile::Profile p;
  p.id = "00000000000000f2";
  p.name = "sftp";
  p.kind = "sftp";
  p.fields["host"] = "127.0.0.1";
  p.fields["port"] = std::to_string(port);
  p.fields["user"] = kUser;
  p.fields["path"] = std::move(path);
  // Roomy: the tests run side by side on a busy machine.
  p.fields["timeout"] = "60";
  if (!fingerprint.empty()) p.fields["ssh_pin"] = fingerprint;
  return p;
}

// One sshd: the user kestrin-sftp (made by scripts/setup.sh) logs in with a
// password and gets SFTP only, chrooted into a folder of its own.
class Sshd {
 public:
  struct Options {
    // "VERBOSE"; "DEBUG1" also logs every key exchange.
    std::string log_level = "VERBOSE";
    // When not 0, the server writes no file past this many bytes (a write
    // beyond it fails, as on a full disk); a multiple of 512.
    std::uint64_t file_size_limit = 0;
    // When not 0, clients reach the server through a relay on a port of its
    // own that holds back everything the server sends by this long, as a
    // far or busy server would; what clients send goes through at once.
    std::chrono::milliseconds reply_delay{0};
  };

  Sshd() : Sshd(Options{}) {}
  explicit Sshd(Options options);
  ~Sshd();

  profile::Profile profile(std::string path, bool pinned = true) const {
    return profile_at(client_port_, std::move(path), pinned ? fingerprint_ : std::string());
  }

  static secrets::JobSecrets secrets(const char* password = kPassword) {
    secrets::JobSecrets s;
    s.emplace(std::string(secrets::kJobOnly), secrets::Secret());
    s.emplace("password", secrets::Secret(password));
    return s;
  }

  store::StorePtr store(const profile::Profile& p, const char* password = kPassword) const;

  std::filesystem::path data() const { return chroot_ / "data"; }
  const std::string& fingerprint() const { return fingerprint_; }
  std::string log() const { return read_file(dir_ / "sshd.log"); }

  // Ends every client session as a lost network would: the listener's
  // descendants are stopped, then killed, by their ids.
  int drop_sessions() const;
  // Stops every client session where it is (no reply comes), or lets them
  // go on; new connections are served.
  int pause_sessions(bool paused) const;
  // Stops the whole server where it stands (listener and sessions: new
  // connections wait unanswered too), or lets it go on.
  int pause(bool paused) const;
  // Stops taking connections (the listener is killed); the sessions open
  // go on.
  void stop_listening();
  // Dies as a crashed server does: the listener and every session are
  // killed at once, and nothing answers on the port.
  void crash();
  // Takes connections again on the same port, after `crash` or
  // `stop_listening`; false when it could not.
  bool restart();
  // How often the log holds the text so far.
  int log_count(std::string_view text) const;
  // The sessions that signed in so far.
  int sign_ins() const { return log_count("Accepted password"); }
  // The processes the server runs for its clients' connections now.
  int session_processes() const { return static_cast<int>(sessions().size()); }
  // The connections a client of this process holds open to the server.
  int client_connections() const { return testing::client_connections(port_); }

 private:
  std::string config() const;
  // The ids of the listener's descendants.
  std::set<int> sessions() const;

  Options options_;
  std::unique_ptr<DelayRelay> relay_;
  std::vector<std::string> argv_;
  kestrin::testing::TempDir dir_{"sshd"};
  std::filesystem::path chroot_;
  std::string fingerprint_;
  std::uint16_t port_ = 0;
  // Where clients connect: the server's port, or the relay's.
  std::uint16_t client_port_ = 0;
  std::unique_ptr<testing::Child> child_;
};

}  // namespace kestrin_remote::sftp
