/*
 * Starts one MariaDB server for the test binary and builds the profiles, secrets and stores that
 * tests use with it. A googletest environment owns the server and publishes it through a plain
 * pointer, null until the start succeeds. Default profiles take their port and pin from that
 * pointer.
 */
#include "remote/targets/mysql/tests/mysql_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <memory>

namespace kestrin_remote::store::mysql_fixture {

db::testing::MariadbServer* server = nullptr;

namespace {

class ServerEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string why;
    owned_ = db::testing::MariadbServer::start(kPacket, why);
    server = owned_.get();
    if (!server) std::fprintf(stderr, "MariaDB server: %s\n", why.c_str());
  }
  void TearDown() override {
    server = nullptr;
    owned_.reset();
  }

 private:
  std::unique_ptr<db::testing::MariadbServer> owned_;
};

// Registers during static initialization, before the tests run; googletest then owns and deletes
// the environment.
const auto* const env = ::testing::AddGlobalTestEnvironment(new ServerEnvironment);

std::string fresh_table() {
  static std::atomic<int> n{0};
  return "t" + std::to_string(++n);
}

}  // namespace

profile::Profile mysql_profile(std::map<std::string, std::string> fields) {
  profile::Profile p;
  p.id = "00000000000000bb";
  p.name = "db";
  p.kind = "mysql";
  p.fields = {{"host", "127.0.0.1"},
              {"port", std::to_string(server ? server->port() : 1)},
              {"database", "kestrin"},
              {"user", "kestrin"},
              {"table", fresh_table()},
              {"timeout", "60"},
              {"tls_pin", server ? server->cert().pin_colon : ""}};
  // Applied last, so the caller wins: {"port", "1"} replaces the server's port and {"tls", "off"}
  // adds a field.
  for (auto& [k, v] : fields) p.fields[k] = v;
  return p;
}

secrets::JobSecrets job_secrets(std::string password) {
  secrets::JobSecrets s;
  s.emplace(std::string(secrets::kJobOnly), secrets::Secret());
  s.emplace("password", secrets::Secret(password));
  return s;
}

StorePtr make(const profile::Profile& p, const secrets::JobSecrets& s) {
  auto store = open(p, s);
  // The message, and with it error(), is evaluated only when the store did not open.
  EXPECT_TRUE(store.has_value()) << store.error().word();
  return store ? std::move(*store) : nullptr;
}

}  // namespace kestrin_remote::store::mysql_fixture
