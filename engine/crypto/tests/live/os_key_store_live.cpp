// The name-key stores over the operating system's secret store. The live
// tests run only inside the private Secret Service session that
// platform/tests/with_secret_service.sh starts; the headless ones only
// without a session bus.

#include <gtest/gtest.h>

#include "engine/crypto/namekey.h"
#include "engine/crypto/tests/namekey_support.h"
#include "platform/secret_store.h"
#include "platform/tests/secret_service_session.h"

namespace kestrin::namekey {
namespace {

using error::Error;
using testing::TempDir;

constexpr std::string_view kVault = "0123abcd-0000-4000-8000-00000000beef";

// googletest runs TearDown after a failed assertion too, so an item stored by one test is not
// found by the next. Removal results are ignored because a test may have stored nothing.
class OsKeyStoreLive : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = platform::testing::live_skip_reason()) GTEST_SKIP() << *why;
  }
  void TearDown() override {
    platform::SecretStore raw{std::string(kService)};
    (void)raw.remove(kVault);
    (void)raw.remove(std::string(kVault) + ":content-device/1");
  }
};

TEST_F(OsKeyStoreLive, KeepsThirtyTwoByteKeysUnderTheNameKeyService) {
  BackupFirstOsStore store;
  EXPECT_TRUE(store.prefer_backup());
  // A missing item is a successful result holding no key; an error is kept for a store that cannot
  // be reached.
  auto none = store.get(kVault);
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_FALSE(*none);

  ASSERT_TRUE(store.put(kVault, testing::name_key_of(1).bytes()));
  // The second put must replace the first, so the get below has to return key 2.
  ASSERT_TRUE(store.put(kVault, testing::name_key_of(2).bytes()));
  auto got = store.get(kVault);
  ASSERT_TRUE(got && *got);
  EXPECT_TRUE(base::constant_time_equal((*got)->bytes(), testing::name_key_of(2).bytes()));

  // The item is the service's own, visible to any program by its attributes.
  auto raw = platform::SecretStore(std::string(kService)).get(kVault);
  ASSERT_TRUE(raw && *raw);
  EXPECT_EQ((*raw)->size(), 32u);
}

// Writes 16 bytes straight to the service, past the key store. The get treats them like a missing
// item, neither failing nor returning a short key.
TEST_F(OsKeyStoreLive, AnItemOfAnotherLengthIsNoKey) {
  platform::SecretStore raw{std::string(kService)};
  base::Bytes sixteen(16, 0x5a);
  ASSERT_TRUE(raw.put(kVault, sixteen));
  auto got = BackupFirstOsStore().get(kVault);
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
}

TEST_F(OsKeyStoreLive, CreateStoresTheKeyAndADamagedBackupDoesNotStopResolve) {
  TempDir vault, backup;
  BackupFirstOsStore store;
  auto made = create(kVault, vault.path(), backup.path(), store);
  ASSERT_TRUE(made) << made.error().message();
  // With the backup file resized to 50 bytes, the OS store holds the remaining good copy, and
  // resolve must return the key that create made.
  fs::resize_file(backup_path(backup.path(), kVault), 50);
  auto key = resolve(kVault, made->second, backup.path(), store);
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_TRUE(base::constant_time_equal(key->bytes(), made->first.bytes()));
}

class OsKeyStoreHeadless : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = platform::testing::enter_headless()) GTEST_SKIP() << *why;
  }
};

// Both calls must return an error. An empty success from get would look the same as a key that was
// never stored.
TEST_F(OsKeyStoreHeadless, StoreReportsItselfUnavailable) {
  BackupFirstOsStore store;
  auto got = store.get(kVault);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "filesystem operation failed: OS secret store unavailable");
  auto put = store.put(kVault, testing::name_key_of(1).bytes());
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().message(), "filesystem operation failed: OS secret store unavailable");
}

// A failing OS store must not make create fail, as the backup file also holds the key. Resolving
// again with NoOsStore shows that this file is enough by itself.
TEST_F(OsKeyStoreHeadless, VaultKeysStillWorkThroughTheBackupFile) {
  TempDir vault, backup;
  BackupFirstOsStore os;
  auto made = create(kVault, vault.path(), backup.path(), os);
  ASSERT_TRUE(made) << made.error().message();
  auto key = resolve(kVault, made->second, backup.path(), os);
  ASSERT_TRUE(key) << key.error().message();
  NoOsStore none;
  key = resolve(kVault, made->second, backup.path(), none);
  ASSERT_TRUE(key) << key.error().message();
}

}  // namespace
}  // namespace kestrin::namekey
