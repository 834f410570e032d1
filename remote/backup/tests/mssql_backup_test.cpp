// A backup round against the scripted MS SQL Server of the store's tests.

#include <gtest/gtest.h>

#include "remote/backup/tests/end_to_end.h"
#include "remote/targets/mssql/tests/peer_profile.h"
#include "remote/targets/mssql/tests/tds_peer.h"

namespace kestrin_remote::backup {
namespace {

// A damaged pack is found and stored again under the name of a second
// copy, longer than 200 characters; the peer refuses names its
// NVARCHAR(255) key column cannot hold, as the server does.
TEST(MssqlBackupTest, TheNextRunStoresADamagedPackAgain) {
  mssql::testing::TdsPeer peer(mssql::testing::Script{});
  auto store = mssql::testing::store_of(mssql::testing::profile_for(peer));
  ASSERT_NO_FATAL_FAILURE(testing::damage_and_heal(*store));
}

}  // namespace
}  // namespace kestrin_remote::backup
