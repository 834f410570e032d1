#pragma once
// A vsftpd for the FTP tests, on 127.0.0.1 and a free port from a private
// temporary folder, with explicit TLS (a self-signed certificate, TLS
// session reuse required on data connections) or plain; stopped by its
// process id when dropped.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "remote/store/profile.h"
#include "remote/targets/ftps/store.h"
#include "remote/targets/testing/server.h"
#include "testing/temp_dir.h"

namespace kestrin_remote::ftps {

// The file helpers the FTP tests share.
using testing::read_file;
using testing::write_file;
// Gives a file or folder to the "ftp" user, as the server writes as it.
void give_to_ftp(const std::filesystem::path& p);

// The profile of an FTP target on 127.0.0.1:`port` that the anonymous user
// signs in to, with TLS or without; no certificate is pinned.
profile::Profile ftp_profile(std::uint16_t port, std::string folder, bool tls);
// The store of a profile, with the secrets of the anonymous user; null (a
// test failure) when it cannot be made.
std::unique_ptr<BackupStore> anonymous_store(const profile::Profile& p);

// One vsftpd: anonymous users may write below /data of its root. `extra`
// holds further lines of its configuration.
class Vsftpd {
 public:
  explicit Vsftpd(bool tls, std::string extra = "");
  // Ends the sessions with the server: vsftpd gives each a session of its
  // own, so they outlive the listener when a client left one waiting.
  ~Vsftpd();

  profile::Profile profile(std::string folder, bool pinned = true) const {
    profile::Profile p = ftp_profile(port_, std::move(folder), tls_);
    if (tls_ && pinned) p.fields["tls_pin"] = fingerprint_;
    return p;
  }

  // The store of a profile; null (a test failure) when it cannot be made.
  std::unique_ptr<BackupStore> store(const profile::Profile& p) const;

  std::filesystem::path data() const { return dir_ / "root/data"; }

  // Ends every client session the way a lost network would: the server's
  // session processes (every descendant of the listener) are killed by
  // their ids.
  int drop_sessions() const;
  // Stops the whole server where it stands (listener and sessions), or
  // lets it go on.
  int pause(bool paused) const;
  // Starts the listener again, on the same port, with a certificate of its
  // own; the sessions open until then go on with the one they have.
  void replace_certificate();
  const std::string& fingerprint() const { return fingerprint_; }
  // The server's log of commands and replies, for failure messages.
  std::string log() const { return read_file(dir_ / "vsftpd.log"); }

 private:
  std::string config() const;
  void make_certificate();
  void start_listener();

  bool tls_;
  std::string extra_;
  kestrin::testing::TempDir dir_{"ftp"};
  std::string fingerprint_;
  std::uint16_t port_ = 0;
  std::unique_ptr<testing::Child> child_;
  // Sessions of an earlier listener, ended by their ids.
  std::set<int> earlier_;
};

}  // namespace kestrin_remote::ftps
