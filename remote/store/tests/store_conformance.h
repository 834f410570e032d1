#pragma once
// What every store promises through the store interface, as one typed test
// suite that each store's tests instantiate with a maker of their own:
//
//   struct MakeMine {
//     static kestrin_remote::store::StorePtr make();  // a fresh, empty store
//     static constexpr std::size_t kMaxObject = ...;  // largest object it takes
//     static constexpr bool kCheckAboveMax = true;    // whether one byte more fails
//     // optional, for stores that keep keys as file paths:
//     static constexpr std::size_t kMaxSegment = 200;  // longest key segment it takes
//     static constexpr bool kFilesOnly = true;  // a key cannot also be a folder of keys
//     static constexpr std::size_t kLongestKey = 4000;  // when paths are bounded below 4096
//   };
//   INSTANTIATE_TYPED_TEST_SUITE_P(Mine, StoreConformance, ::testing::Types<MakeMine>);

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "remote/store/store.h"
#include "remote/store/tests/await.h"

namespace kestrin_remote::store::testing {

// The longest key a store must take: 4096 bytes (less where the store's
// file system bounds its paths), cut into segments no longer than the
// store's longest segment when it has one.
template <class Maker>
constexpr std::size_t longest_length() {
  if constexpr (requires { Maker::kLongestKey; }) return Maker::kLongestKey;
  return kMaxKeyBytes;
}

template <class Maker>
std::string longest_key() {
  std::size_t segment = kMaxKeyBytes;
  if constexpr (requires { Maker::kMaxSegment; }) segment = Maker::kMaxSegment;
  const std::size_t length = longest_length<Maker>();
  std::string key;
  while (key.size() < length) {
    if (!key.empty()) key += '/';
    key.append(std::min(segment, length - key.size()), 'k');
  }
  if (key.back() == '/') key.back() = 'k';
  return key;
}

template <class Maker>
constexpr bool files_only() {
  if constexpr (requires { Maker::kFilesOnly; }) return Maker::kFilesOnly;
  return false;
}

template <class Maker>
class StoreConformance : public ::testing::Test {
 protected:
  StoreConformance() : store_(Maker::make()) {}

  Result<void> put(std::string key, Bytes b) { return await(store_->put(std::move(key), b)); }
  Result<std::optional<Bytes>> get(std::string key) { return await(store_->get(std::move(key))); }
  Result<std::vector<std::string>> list(std::string prefix) {
    return await(store_->list(std::move(prefix)));
  }
  Result<void> remove(std::string key) { return await(store_->remove(std::move(key))); }

  StorePtr store_;
};

TYPED_TEST_SUITE_P(StoreConformance);

TYPED_TEST_P(StoreConformance, AbsentKeyIsNoneNotAFailure) {
  auto r = this->get("never/written");
  ASSERT_TRUE(r.has_value()) << r.error().word();
  EXPECT_FALSE(r->has_value());
}

TYPED_TEST_P(StoreConformance, EmptyValueIsStoredAndToldApartFromAbsent) {
  ASSERT_TRUE(this->put("empty", {}).has_value());
  auto r = this->get("empty");
  ASSERT_TRUE(r.has_value()) << r.error().word();
  ASSERT_TRUE(r->has_value());
  EXPECT_TRUE((*r)->empty());
  auto l = this->list("empty");
  ASSERT_TRUE(l.has_value());
  EXPECT_EQ(*l, std::vector<std::string>{"empty"});
}

TYPED_TEST_P(StoreConformance, PutReplacesTheWholeObject) {
  ASSERT_TRUE(this->put("a/obj", bytes_of("a longer first value")).has_value());
  ASSERT_TRUE(this->put("a/obj", bytes_of("short")).has_value());
  auto r = this->get("a/obj");
  ASSERT_TRUE(r.has_value() && r->has_value());
  EXPECT_EQ(**r, bytes_of("short"));
  auto l = this->list("a/");
  ASSERT_TRUE(l.has_value());
  EXPECT_EQ(l->size(), 1u);
}

TYPED_TEST_P(StoreConformance, ListGivesFullKeysUnderThePrefixAtAnyDepth) {
  // A store of files cannot hold "v/a" beside "v/a/deep/x"; it gets "v/ab".
  const std::string deep = files_only<TypeParam>() ? "v/ab/deep/x" : "v/a/deep/x";
  for (const std::string& key : {std::string("v/b"), deep, std::string("v/a"), std::string("va"),
                                 std::string("w/v/a"), std::string("v/c d é")}) {
    ASSERT_TRUE(this->put(key, bytes_of(key)).has_value()) << key;
  }
  auto l = this->list("v/");
  ASSERT_TRUE(l.has_value()) << l.error().word();
  // The order is not promised; callers sort.
  std::vector<std::string> got = *l;
  std::sort(got.begin(), got.end());
  std::vector<std::string> want{"v/a", deep, "v/b", "v/c d é"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  auto none = this->list("nothing/");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TYPED_TEST_P(StoreConformance, RemoveOfAMissingKeySucceedsAndRemoveRemoves) {
  EXPECT_TRUE(this->remove("missing/key").has_value());
  ASSERT_TRUE(this->put("gone", bytes_of("x")).has_value());
  ASSERT_TRUE(this->put("gone2", bytes_of("y")).has_value());
  ASSERT_TRUE(this->remove("gone").has_value());
  auto r = this->get("gone");
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->has_value());
  auto kept = this->get("gone2");
  ASSERT_TRUE(kept.has_value() && kept->has_value());
}

TYPED_TEST_P(StoreConformance, KeysAreCheckedBeforeTheTargetIsTouched) {
  const std::string longest = longest_key<TypeParam>();
  ASSERT_EQ(longest.size(), longest_length<TypeParam>());
  const auto stored = this->put(longest, bytes_of("x"));
  EXPECT_TRUE(stored.has_value()) << stored.error().word();
  const auto too_long = this->put(std::string(kMaxKeyBytes + 1, 'k'), bytes_of("x"));
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error(), StoreError::Kind::too_large);
  for (const char* bad : {"", "/lead", "trail/", "a//b", "a/../b", "a:b", "a#1"}) {
    const auto r = this->put(bad, bytes_of("x"));
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().word(), "invalid_key") << bad;
    const auto g = this->get(bad);
    ASSERT_FALSE(g.has_value()) << bad;
  }
}

TYPED_TEST_P(StoreConformance, ObjectsUpToTheLimitRoundTripAndLargerOnesFail) {
  Bytes big(TypeParam::kMaxObject);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 31 + 7);
  ASSERT_TRUE(this->put("big", big).has_value());
  auto r = this->get("big");
  ASSERT_TRUE(r.has_value() && r->has_value());
  EXPECT_TRUE(**r == big);
  if (TypeParam::kCheckAboveMax) {
    big.push_back(0);
    auto over = this->put("bigger", big);
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error(), StoreError::Kind::too_large);
    auto absent = this->get("bigger");
    ASSERT_TRUE(absent.has_value());
    EXPECT_FALSE(absent->has_value());
  }
}

TYPED_TEST_P(StoreConformance, BinaryBytesComeBackExactly) {
  Bytes all(256);
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>(255 - i);
  ASSERT_TRUE(this->put("bin/all", all).has_value());
  auto r = this->get("bin/all");
  ASSERT_TRUE(r.has_value() && r->has_value());
  EXPECT_TRUE(**r == all);
}

REGISTER_TYPED_TEST_SUITE_P(StoreConformance, AbsentKeyIsNoneNotAFailure,
                            EmptyValueIsStoredAndToldApartFromAbsent, PutReplacesTheWholeObject,
                            ListGivesFullKeysUnderThePrefixAtAnyDepth,
                            RemoveOfAMissingKeySucceedsAndRemoveRemoves,
                            KeysAreCheckedBeforeTheTargetIsTouched,
                            ObjectsUpToTheLimitRoundTripAndLargerOnesFail,
                            BinaryBytesComeBackExactly);

}  // namespace kestrin_remote::store::testing
