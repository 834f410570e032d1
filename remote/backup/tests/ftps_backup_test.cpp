// A backup and verify round against a vsftpd with explicit TLS the test
// starts.

#include <gtest/gtest.h>

#include "remote/backup/tests/end_to_end.h"
#include "remote/targets/ftps/tests/vsftpd_server.h"

namespace kestrin_remote::backup {
namespace {

TEST(RemoteBackupEndToEnd, VsftpdWithTls) {
  ftps::Vsftpd server(true);
  auto store = server.store(server.profile("/data/backup"));
  ASSERT_TRUE(store);
  ASSERT_NO_FATAL_FAILURE(testing::backup_and_verify(*store)) << server.log();
}

}  // namespace
}  // namespace kestrin_remote::backup
