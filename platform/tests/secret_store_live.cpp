/*
 * Runs SecretStore against a real Secret Service and, separately, without any session bus. The
 * session mode in the environment decides which tests run: the live ones skip unless it is
 * "private", the headless one skips unless it is empty or unset. The live tests remove the items
 * they store, so a run that passes leaves the keyring as it found it.
 */
#include "platform/secret_store.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/tests/secret_service_session.h"

namespace kestrin::platform {
namespace {

using base::Bytes;

// These run only inside the private session that with_secret_service.sh
// starts, never against the keyring of whoever runs the binary.
class SecretServiceLive : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = testing::live_skip_reason()) GTEST_SKIP() << *why;
  }
};

// Gives 32 repeatable bytes in steps of 7, wrapping at 256: seed 1 starts 1, 8, 15, and seed 100
// ends at 61, which is 317 - 256. The zero at index 3 would cut the secret short if it were
// handled as a C string.
Bytes key_bytes(std::uint8_t seed) {
  Bytes k(32);
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(seed + i * 7);
  k[3] = 0;  // secrets are bytes, not texts
  return k;
}

bool holds(const std::optional<base::SecretBytes>& got, const Bytes& want) {
  return got && Bytes(got->begin(), got->end()) == want;
}

TEST_F(SecretServiceLive, StoresFindsReplacesAndDeletes) {
  SecretStore store("Kestrin name key");
  const std::string account = "0123abcd-0000-4000-8000-00000000beef";

  auto none = store.get(account);
  // The outer result says whether the lookup worked, the inner optional whether there was an item;
  // a missing item is not an error.
  ASSERT_TRUE(none) << none.error().message() << " / " << none.error().detail();
  EXPECT_FALSE(*none);

  Bytes first = key_bytes(1);
  auto put = store.put(account, first);
  ASSERT_TRUE(put) << put.error().message();
  auto got = store.get(account);
  ASSERT_TRUE(got);
  EXPECT_TRUE(holds(*got, first));

  Bytes second = key_bytes(100);
  ASSERT_TRUE(store.put(account, second));
  got = store.get(account);
  ASSERT_TRUE(got);
  EXPECT_TRUE(holds(*got, second)) << "put replaces the item's secret";

  // Items are told apart by service and by account.
  auto other_account = store.get(account + ":content-device/1");
  ASSERT_TRUE(other_account);
  EXPECT_FALSE(*other_account);
  auto other_service = SecretStore("Kestrin remote").get(account);
  ASSERT_TRUE(other_service);
  EXPECT_FALSE(*other_service);

  auto removed = store.remove(account);
  ASSERT_TRUE(removed);
  EXPECT_TRUE(*removed);
  got = store.get(account);
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
  // Removing an item that is already gone succeeds and answers false.
  removed = store.remove(account);
  ASSERT_TRUE(removed);
  EXPECT_FALSE(*removed);
}

TEST_F(SecretServiceLive, FindsAnItemThatAnotherProgramStored) {
  if (std::system("command -v secret-tool >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "secret-tool is not installed (package libsecret-tools)";
  }
  // printf adds no line feed, so the stored secret is exactly the six bytes compared below. The
  // attributes are the two that SecretStore looks up by.
  ASSERT_EQ(
      0, std::system("printf %s s3cr3t | secret-tool store --label=other service 'Kestrin remote' "
                     "account nas-backup"));
  SecretStore store("Kestrin remote");
  auto got = store.get("nas-backup");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(holds(*got, base::to_bytes("s3cr3t")));
  auto removed = store.remove("nas-backup");
  ASSERT_TRUE(removed);
  EXPECT_TRUE(*removed);
}

// Without a session bus (a headless machine) every operation says the store
// is unavailable, promptly and without a secret in the text.
TEST(SecretServiceHeadless, ReportsUnavailable) {
  // Has to come before the first store call, because it changes the bus address for the whole
  // process.
  if (auto why = testing::enter_headless()) GTEST_SKIP() << *why;
  SecretStore store("Kestrin name key");
  auto got = store.get("0123abcd-0000-4000-8000-00000000beef");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), Error::Unavailable);
  EXPECT_EQ(got.error().message(), "OS secret store unavailable");
  Bytes secret = key_bytes(1);
  auto put = store.put("a", secret);
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().kind(), Error::Unavailable);
  auto removed = store.remove("a");
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().kind(), Error::Unavailable);
}

}  // namespace
}  // namespace kestrin::platform
