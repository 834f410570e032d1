/*
 * Checks that secrets are read from the secret service by target id and field, singly with get or
 * together with for_job, and that a missing item is kept apart from a failure. The live tests put
 * an item through store_, read it back through those functions and remove it again.
 */
#include <gtest/gtest.h>

#include "base/bytes.h"
#include "platform/secret_store.h"
#include "platform/tests/secret_service_session.h"
#include "remote/store/secrets.h"

namespace kestrin_remote::secrets {
namespace {

namespace platform = kestrin::platform;

constexpr const char* kId = "00000000000000aa";

// These run only inside the private session that with_secret_service.sh
// starts, never against the keyring of whoever runs the binary.
class SecretsLive : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = platform::testing::live_skip_reason()) GTEST_SKIP() << *why;
  }
  platform::SecretStore store_{std::string(kService)};
};

TEST_F(SecretsLive, ReadsTheItemOfATargetFieldFromTheSecretService) {
  // The item is named by the target id, a slash and the field.
  ASSERT_TRUE(store_.put("00000000000000aa/password", kestrin::base::as_bytes("pässword")));
  auto got = get(kId, "password");
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->view(), "pässword");

  auto missing = get(kId, "secret_key");
  // A missing item is a success that holds an empty optional.
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());

  profile::Profile p;
  p.id = kId;
  p.name = "t";
  p.kind = "ftp";
  auto map = for_job(p);
  ASSERT_TRUE(map.has_value());
  EXPECT_EQ(map->at("password").view(), "pässword");
  ASSERT_TRUE(store_.remove("00000000000000aa/password"));
}

TEST_F(SecretsLive, ASecretThatIsNotUtf8IsAFailure) {
  // 0xff and 0xfe never occur in UTF-8.
  const std::uint8_t bad[] = {0x70, 0xff, 0xfe};
  ASSERT_TRUE(store_.put("00000000000000aa/password", bad));
  EXPECT_FALSE(get(kId, "password").has_value());
  ASSERT_TRUE(store_.remove("00000000000000aa/password"));
}

TEST(SecretsHeadless, NoSecretServiceIsAFailureNotAMissingItem) {
  if (auto why = platform::testing::enter_headless()) GTEST_SKIP() << *why;
  EXPECT_FALSE(get(kId, "password").has_value());
  profile::Profile p;
  p.id = kId;
  p.name = "t";
  p.kind = "sftp";
  EXPECT_FALSE(for_job(p).has_value());
  // A complete map never asks.
  JobSecrets marked;
  marked.emplace(std::string(kJobOnly), Secret());
  // The map has no password entry, yet resolve succeeds without a service because the kJobOnly key
  // marks the map as complete.
  EXPECT_TRUE(resolve(p, marked, "password").has_value());
}

}  // namespace
}  // namespace kestrin_remote::secrets
