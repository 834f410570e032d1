/*
 * Checks where a target's secret comes from and when the store is asked for it. `for_job` reads a
 * target's secrets from a source into a map that carries a marker entry, and `resolve` later
 * answers from such a map or falls back to the source. The tests share FakeSource, whose `items`
 * are keyed by target id and field and whose `asked` records the lookups, so they can check the
 * answer and also whether the store was touched.
 */
#include <gtest/gtest.h>

#include "remote/store/secrets.h"
#include "remote/store/tests/fake_secrets.h"

namespace kestrin_remote::secrets {
namespace {

using testing::FakeSource;

constexpr const char* kId = "00000000000000aa";

profile::Profile target(std::string kind) {
  profile::Profile p;
  p.id = kId;
  p.name = "t";
  p.kind = std::move(kind);
  return p;
}

JobSecrets map_of(std::initializer_list<std::pair<const char*, const char*>> entries) {
  JobSecrets m;
  for (const auto& [k, v] : entries) m.emplace(k, Secret(v));
  return m;
}

TEST(SecretsResolve, Matrix) {
  struct Case {
    const char* name;
    JobSecrets map;
    bool store_has_item;
    std::optional<std::string> want;
    // Tells apart two cases that both want nothing: a marked map without a password ends the
    // search, while an empty map with no stored item gets there by asking.
    bool asks_store;
  };
  std::vector<Case> cases;
  cases.push_back({"marker and a password", map_of({{"__job_only", ""}, {"password", "from-map"}}),
                   true, "from-map", false});
  cases.push_back({"marker without a password", map_of({{"__job_only", ""}}), true, std::nullopt,
                   false});
  cases.push_back({"marker and an empty password",
                   map_of({{"__job_only", ""}, {"password", ""}}), true, std::nullopt, false});
  cases.push_back({"empty map", {}, true, "from-store", true});
  cases.push_back({"empty map, no item", {}, false, std::nullopt, true});
  // Without the marker an empty value counts as not given, so the lookup goes on to the store;
  // with the marker the same empty value is final.
  cases.push_back({"no marker, empty password", map_of({{"password", ""}}), true, "from-store",
                   true});
  cases.push_back({"no marker, a password", map_of({{"password", "from-map"}}), true, "from-map",
                   false});
  for (const auto& c : cases) {
    FakeSource source;
    if (c.store_has_item) source.items[std::string(kId) + "/password"] = "from-store";
    const auto got = resolve(target("sftp"), c.map, "password", source);
    // The outer value says the lookup worked, the inner one whether there is a secret.
    ASSERT_TRUE(got.has_value()) << c.name;
    if (c.want) {
      ASSERT_TRUE(got->has_value()) << c.name;
      EXPECT_EQ((*got)->view(), *c.want) << c.name;
    } else {
      EXPECT_FALSE(got->has_value()) << c.name;
    }
    if (c.asks_store) {
      EXPECT_EQ(source.asked, std::vector<std::string>{"00000000000000aa/password"}) << c.name;
    } else {
      EXPECT_TRUE(source.asked.empty()) << c.name;
    }
  }
}

TEST(SecretsResolve, AFailingSecretStoreIsAFailureUnlessTheMapAnswers) {
  FakeSource source;
  source.failing = true;
  // An empty map has to ask the store, so its failure comes through; the marked map below never
  // asks.
  EXPECT_FALSE(resolve(target("sftp"), {}, "password", source).has_value());
  EXPECT_TRUE(resolve(target("sftp"), map_of({{"__job_only", ""}}), "password", source));
}

TEST(SecretsForJob, ReadsTheKindsSecretFieldsIntoAMarkedMap) {
  FakeSource source;
  source.items["00000000000000aa/secret_key"] = "s3-secret";
  source.items["00000000000000aa/access_key"] = "not-a-secret-field";

  auto sftp = for_job(target("sftp"), source);
  ASSERT_TRUE(sftp.has_value());
  // The marker plus an empty password: a secret the store lacks is still entered, as empty.
  ASSERT_EQ(sftp->size(), 2u);
  EXPECT_TRUE(sftp->at("__job_only").empty());
  EXPECT_TRUE(sftp->at("password").empty());

  // Forgets the sftp lookup, so that the exact comparison below sees the s3 one alone.
  source.asked.clear();
  auto s3 = for_job(target("s3"), source);
  ASSERT_TRUE(s3.has_value());
  EXPECT_EQ(s3->at("secret_key").view(), "s3-secret");
  EXPECT_FALSE(s3->contains("access_key"));
  EXPECT_EQ(source.asked, std::vector<std::string>{"00000000000000aa/secret_key"});

  for (const char* kind : {"gdrive", "share", "nosuchkind"}) {
    source.asked.clear();
    auto only_marker = for_job(target(kind), source);
    ASSERT_TRUE(only_marker.has_value()) << kind;
    EXPECT_EQ(only_marker->size(), 1u) << kind;
    EXPECT_TRUE(only_marker->contains(kJobOnly)) << kind;
    EXPECT_TRUE(source.asked.empty()) << kind;
  }

  source.failing = true;
  // A failed read must not pass for a map with an empty password, which `resolve` would take as no
  // secret.
  EXPECT_FALSE(for_job(target("mysql"), source).has_value());
}

TEST(SecretsEntry, AccountsAreNamedByTargetIdsOnly) {
  auto e = entry(kId, "password");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->account, "00000000000000aa/password");
  FakeSource source;
  for (const char* bad : {"../00000000000000", "00000000000000AA", "", "0000000000000000/x"}) {
    EXPECT_FALSE(entry(bad, "password").has_value()) << bad;
    EXPECT_FALSE(get(bad, "password", source).has_value()) << bad;
  }
  // Bad ids are refused before the source is asked.
  EXPECT_TRUE(source.asked.empty());
}

}  // namespace
}  // namespace kestrin_remote::secrets
