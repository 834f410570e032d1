// A backup and verify round against each object-storage server the tests
// start: s3rver, Apache mod_dav and webdav-server.

#include <gtest/gtest.h>

#include <unistd.h>

#include "remote/backup/tests/end_to_end.h"
#include "remote/store/open.h"
#include "remote/targets/object/tests/servers.h"

namespace kestrin_remote::backup {
namespace {

// Runs one shared backup and verify round against an S3 server and two WebDAV servers. Each test
// starts its server first, because the URL needs the port, and then has opened() build the profile
// and secrets and open the store. The server is declared before the store and so is destroyed
// after it.
constexpr const char* kDavUser = "kestrin";
// A password cut at the colon or altered at the space or the non-ASCII letter would no longer
// match the server's.
constexpr const char* kDavPassword = "dav pass: é";
// webdav-server cuts a password at its first ":".
constexpr const char* kNpmDavPassword = "dav pass é";

// Returns null after a recorded failure, so callers must assert the pointer before using it.
// ASSERT_TRUE cannot be used here, since it returns without a value.
store::StorePtr opened(std::string kind, std::map<std::string, std::string> fields,
                       std::string_view secret_field, std::string_view secret) {
  profile::Profile p;
  p.id = "0123456789abcdef";
  // Copies kind before the next line moves it away.
  p.name = kind;
  p.kind = std::move(kind);
  p.fields = std::move(fields);
  // Set after the caller's fields are in place, so it replaces a timeout given there.
  p.fields["timeout"] = "60";
  secrets::JobSecrets s;
  s.emplace(std::string(secrets::kJobOnly), secrets::Secret());
  s.emplace(std::string(secret_field), secrets::Secret(secret));
  auto made = store::open(p, s);
  EXPECT_TRUE(made.has_value()) << (made ? "" : made.error().word());
  return made ? std::move(*made) : nullptr;
}

// The process id keeps test processes that run at the same time in separate folders.
std::string folder() { return "backup-" + std::to_string(::getpid()); }

TEST(RemoteBackupEndToEnd, S3rver) {
  object::testing::S3rver server;
  ASSERT_TRUE(server.running());
  auto store = opened("s3",
                      {{"url", "http://127.0.0.1:" + std::to_string(server.port())},
                       {"bucket", "kestrin"},
                       {"access_key", "S3RVER"},
                       {"folder", "/" + folder() + "/"}},
                      "secret_key", "S3RVER");
  ASSERT_TRUE(store);
  ASSERT_NO_FATAL_FAILURE(testing::backup_and_verify(*store));
}

TEST(RemoteBackupEndToEnd, ApacheWebdav) {
  object::testing::ApacheDav server(kDavUser, kDavPassword);
  ASSERT_TRUE(server.running());
  auto store = opened("webdav",
                      {{"url", "http://127.0.0.1:" + std::to_string(server.port()) + "/dav"},
                       {"user", kDavUser},
                       {"folder", "backups/" + folder()}},
                      "password", kDavPassword);
  ASSERT_TRUE(store);
  ASSERT_NO_FATAL_FAILURE(testing::backup_and_verify(*store));
}

TEST(RemoteBackupEndToEnd, NpmWebdavServer) {
  object::testing::NpmWebdav server(kDavUser, kNpmDavPassword);
  ASSERT_TRUE(server.running());
  auto store = opened("webdav",
                      {{"url", "http://127.0.0.1:" + std::to_string(server.port())},
                       {"user", kDavUser},
                       {"folder", folder()}},
                      "password", kNpmDavPassword);
  ASSERT_TRUE(store);
  ASSERT_NO_FATAL_FAILURE(testing::backup_and_verify(*store));
}

}  // namespace
}  // namespace kestrin_remote::backup
