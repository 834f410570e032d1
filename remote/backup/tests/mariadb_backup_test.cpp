// Backup and verify rounds against a MariaDB server the test starts.

#include <gtest/gtest.h>

#include "remote/backup/tests/end_to_end.h"
#include "remote/store/open.h"
#include "remote/targets/mysql/tests/mariadb_server.h"

namespace kestrin_remote::backup {
namespace {

// Starts one MariaDB server and runs two shared end-to-end rounds on it through one profile and
// one set of secrets. The first store, on table "backup", takes the backup and verify round; only
// the table name changes before the second store is opened for the damage and heal round, so
// neither round meets the other's objects.
TEST(MariadbBackupTest, BackupThenVerifyFindsAFlippedByteAndTheNextRunMendsADamagedPack) {
  std::string why;
  auto server = db::testing::MariadbServer::start(65'536 + 8'192, why);
  ASSERT_TRUE(server) << why;
  profile::Profile p;
  p.id = "00000000000000bb";
  p.name = "db";
  p.kind = "mysql";
  p.fields = {{"host", "127.0.0.1"},
              {"port", std::to_string(server->port())},
              {"database", "kestrin"},
              {"user", "kestrin"},
              {"table", "backup"},
              {"timeout", "60"},
              {"tls_pin", server->cert().pin_colon}};
  secrets::JobSecrets s;
  s.emplace(std::string(secrets::kJobOnly), secrets::Secret());
  s.emplace("password", secrets::Secret("pw"));
  auto store = store::open(p, s);
  ASSERT_TRUE(store.has_value()) << store.error().word();
  // A fatal assertion inside the helper returns only from the helper. Without this wrapper the
  // second round would still run.
  ASSERT_NO_FATAL_FAILURE(testing::backup_and_verify(**store));
  // Another table: a vault of its own.
  p.fields["table"] = "healed";
  store = store::open(p, s);
  ASSERT_TRUE(store.has_value()) << store.error().word();
  ASSERT_NO_FATAL_FAILURE(testing::damage_and_heal(**store));
}

}  // namespace
}  // namespace kestrin_remote::backup
