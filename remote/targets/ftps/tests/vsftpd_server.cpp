/*
 * Runs a real vsftpd as a child process out of a private temporary folder and builds profiles and
 * stores that reach it. The constructor lays out the folders, makes the certificate, and writes
 * the configuration once a port is chosen. Sessions are found through the listener's process id,
 * so they have to be ended or noted down before the listener stops.
 */
#include "remote/targets/ftps/tests/vsftpd_server.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>

#include "remote/targets/ftps/listing.h"

namespace kestrin_remote::ftps {

namespace fs = std::filesystem;

// Changing the owner takes root rights. A failed assertion leaves just this function, so the
// caller goes on.
void give_to_ftp(const fs::path& p) {
  const passwd* pw = ::getpwnam("ftp");
  ASSERT_NE(pw, nullptr) << "the ftp user (made by the vsftpd package) is missing";
  ASSERT_EQ(::chown(p.c_str(), pw->pw_uid, pw->pw_gid), 0);
}

Vsftpd::Vsftpd(bool tls, std::string extra) : tls_(tls), extra_(std::move(extra)) {
  // The server works as another user, who must be able to enter this folder to reach the root
  // below it.
  fs::permissions(dir_.path(), fs::perms(0755));
  fs::create_directories(dir_ / "root/data");
  fs::create_directories(dir_ / "empty");
  // The root itself is not given away, because vsftpd refuses to serve anonymous users from a root
  // they can write to.
  give_to_ftp(dir_ / "root/data");
  if (tls) make_certificate();
  child_ = testing::start_on_free_port(
      port_,
      [&](std::uint16_t) {
        // config() reads port_, not the callback's argument, so port_ must hold the chosen port by
        // the time this runs.
        write_file(dir_ / "vsftpd.conf", config());
        return std::vector<std::string>{"/usr/sbin/vsftpd", dir_.str("vsftpd.conf")};
      },
      dir_.str("out.log"));
  EXPECT_TRUE(child_) << read_file(dir_ / "out.log");
}

// The fingerprint is the SHA-256 of the certificate's DER form, read back from the file the server
// will load, and kept as text for the tls_pin field.
void Vsftpd::make_certificate() {
  const bool made = testing::sh(
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
      "-subj /CN=localhost -keyout '" +
      dir_.str("key.pem") + "' -out '" + dir_.str("cert.pem") + "' >/dev/null 2>&1");
  EXPECT_TRUE(made);
  FILE* f = std::fopen(dir_.str("cert.pem").c_str(), "r");
  X509* cert = f ? PEM_read_X509(f, nullptr, nullptr, nullptr) : nullptr;
  if (f) std::fclose(f);
  std::array<std::uint8_t, 32> digest{};
  unsigned n = 0;
  if (cert) X509_digest(cert, EVP_sha256(), digest.data(), &n);
  X509_free(cert);
  fingerprint_ = fingerprint_text(digest);
}

void Vsftpd::replace_certificate() {
  ASSERT_TRUE(child_);
  // The sessions run apart from the listener, which reads its certificate
  // when it starts.
  const std::set<int> sessions = testing::descendants(child_->pid());
  // Noted before the stop: once their parent is gone, the sessions are no longer descendants of
  // any listener known here.
  earlier_.insert(sessions.begin(), sessions.end());
  child_->stop();
  make_certificate();
  // The configuration is used as it stands, since the port and the file paths are unchanged and
  // just the contents of the two PEM files are new.
  child_ = std::make_unique<testing::Child>(
      std::vector<std::string>{"/usr/sbin/vsftpd", dir_.str("vsftpd.conf")}, dir_.str("out.log"));
  ASSERT_TRUE(testing::listening(port_, std::chrono::seconds(10))) << read_file(dir_ / "out.log");
}

Vsftpd::~Vsftpd() {
  // Members are destroyed after this body, so child_ still gives the process id that the sessions
  // are found by.
  drop_sessions();
  // Only what still runs this server's configuration: an id may have been
  // given to another process since.
  for (int pid : earlier_) {
    // The path lies in this object's own temporary folder, which tells its processes from those of
    // another vsftpd.
    const std::string cmdline = read_file("/proc/" + std::to_string(pid) + "/cmdline");
    if (cmdline.find(dir_.str("vsftpd.conf")) != std::string::npos) ::kill(pid, SIGKILL);
  }
}

int Vsftpd::drop_sessions() const { return testing::drop_sessions(child_ ? child_->pid() : -1); }

int Vsftpd::pause(bool paused) const {
  return testing::pause_tree(child_ ? child_->pid() : -1, paused);
}

std::string Vsftpd::config() const {
  std::string c =
      "listen=YES\nlisten_ipv6=NO\nlisten_address=127.0.0.1\nbackground=NO\n"
      "anonymous_enable=YES\nno_anon_password=YES\nlocal_enable=NO\n"
      "write_enable=YES\nanon_upload_enable=YES\nanon_mkdir_write_enable=YES\n"
      "anon_other_write_enable=YES\nanon_umask=022\n"
      "pasv_enable=YES\nconnect_from_port_20=NO\nseccomp_sandbox=NO\n"
      "xferlog_enable=YES\nlog_ftp_protocol=YES\ndual_log_enable=YES\n";
  c += "listen_port=" + std::to_string(port_) + "\n";
  c += "anon_root=" + dir_.str("root") + "\n";
  c += "secure_chroot_dir=" + dir_.str("empty") + "\n";
  c += "vsftpd_log_file=" + dir_.str("vsftpd.log") + "\n";
  c += "xferlog_file=" + dir_.str("xfer.log") + "\n";
  // The force options make the server turn away anonymous logins and transfers in clear, so a
  // client that skipped TLS would fail the test.
  if (tls_) {
    c += "ssl_enable=YES\nallow_anon_ssl=YES\nforce_anon_logins_ssl=YES\n"
         "force_anon_data_ssl=YES\nrequire_ssl_reuse=YES\nssl_tlsv1=YES\n";
    c += "rsa_cert_file=" + dir_.str("cert.pem") + "\n";
    c += "rsa_private_key_file=" + dir_.str("key.pem") + "\n";
  } else {
    c += "ssl_enable=NO\n";
  }
  return c + extra_;
}

profile::Profile ftp_profile(std::uint16_t port, std::string folder, bool tls) {
  profile::Profile p;
  p.id = "00000000000000f1";
  p.name = "ftp";
  p.kind = "ftp";
  p.fields["host"] = "127.0.0.1";
  p.fields["port"] = std::to_string(port);
  p.fields["user"] = "anonymous";
  p.fields["folder"] = std::move(folder);
  p.fields["security"] = tls ? "ftps" : "ftp";
  return p;
}

std::unique_ptr<BackupStore> anonymous_store(const profile::Profile& p) {
  secrets::JobSecrets s;
  s.emplace(std::string(secrets::kJobOnly), secrets::Secret());
  auto made = BackupStore::make(p, s);
  // The message is evaluated only when the check fails, so error() is not called on a result that
  // holds a store.
  EXPECT_TRUE(made.has_value()) << made.error().word();
  return made ? std::move(*made) : nullptr;
}

std::unique_ptr<BackupStore> Vsftpd::store(const profile::Profile& p) const {
  return anonymous_store(p);
}

}  // namespace kestrin_remote::ftps
