#pragma once
// A MariaDB server for the tests: its own data folder in a private temporary
// folder, TLS with a self-signed certificate, a small packet limit, on
// 127.0.0.1 and a free port; stopped by its process id when dropped.
//
// Users: "kestrin" (all rights on the databases "kestrin" and "kestrin2"),
// "reader" (SELECT only on "kestrin"), "admin" (everything), all with the
// password "pw".

#include <mysql.h>

#include <cstdint>
#include <memory>
#include <string>

#include "remote/targets/tests/self_signed.h"
#include "testing/temp_dir.h"

namespace kestrin_remote::db::testing {

class MariadbServer {
 public:
  // Starts the server; null, with the reason in `why`, when it cannot.
  static std::unique_ptr<MariadbServer> start(std::uint64_t max_allowed_packet, std::string& why);
  ~MariadbServer();

  std::uint16_t port() const { return port_; }
  const targets::testing::SelfSigned& cert() const { return cert_; }

  // A plain connection as "admin" for the tests' own statements; null on
  // failure.
  std::unique_ptr<MYSQL, void (*)(MYSQL*)> admin(const char* database = "kestrin") const;
  // Runs a statement as "admin"; its error text, empty on success.
  std::string exec(const std::string& sql) const;
  // Kills the server at once (SIGKILL), as a crash would, and reaps it.
  void kill();
  // Stops the server where it stands (nothing answers, connections stay
  // open), or lets it go on.
  void pause(bool paused) const;

 private:
  MariadbServer() : dir_("mariadb") {}
  // Whether the server that answers on port() is this one: one that took
  // the port first would answer the same accounts.
  bool ours() const;
  kestrin::testing::TempDir dir_;
  targets::testing::SelfSigned cert_;
  std::uint16_t port_ = 0;
  int pid_ = -1;
};

}  // namespace kestrin_remote::db::testing
