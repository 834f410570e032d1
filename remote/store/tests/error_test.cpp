/*
 * Checks the rules for keys and prefixes and the words, kinds and numbers of the store and backup
 * errors. Most tests walk a table of inputs and expected answers, and they share no state, so each
 * can run alone.
 */
#include <gtest/gtest.h>

#include <string>

#include "remote/store/error.h"

namespace kestrin_remote::store {
namespace {

using K = StoreError::Kind;

TEST(ValidKey, AcceptsAndRefusesByTheKeyRules) {
  struct Case {
    std::string key;
    std::string want;  // "" = accepted, else the word
  };
  const std::string max(kMaxKeyBytes, 'a');
  // The rows pair refusals with near misses that pass: "a/.." fails but "..a/b.." passes, as dots
  // are refused only as a whole segment, and U+009F fails while U+00A0 passes. The row with a NUL
  // gives its length, 5, or the string would end before the NUL.
  const std::vector<Case> cases{
      {"catalog/0001", ""},
      {"Fotos 2024/Überblick Ünïcödé", ""},
      {"a", ""},
      {max, ""},
      {max + "a", "too_large"},
      // Length is checked first, even with a forbidden character in it.
      {std::string(kMaxKeyBytes, ':') + ":", "too_large"},
      {"", "invalid_key"},
      {"/lead", "invalid_key"},
      {"trail/", "invalid_key"},
      {"a//b", "invalid_key"},
      {"./a", "invalid_key"},
      {"a/..", "invalid_key"},
      {"a/./b", "invalid_key"},
      {"c:d", "invalid_key"},
      {"n#1", "invalid_key"},
      {"back\\slash", "invalid_key"},
      {"tab\there", "invalid_key"},
      {std::string("nul\0x", 5), "invalid_key"},
      {"del\x7f", "invalid_key"},
      {"next\u0085line", "invalid_key"},
      {"c1\u009f", "invalid_key"},
      {"nbsp\u00a0ok", ""},
      {"..a/b..", ""},
  };
  for (const auto& c : cases) {
    const auto r = valid_key(c.key);
    if (c.want.empty()) {
      EXPECT_TRUE(r.has_value()) << c.key.substr(0, 40);
    } else {
      // Stops the test here when a key is wrongly accepted, because reading error() of a result
      // that holds a value is undefined.
      ASSERT_FALSE(r.has_value()) << c.key.substr(0, 40);
      EXPECT_EQ(r.error().word(), c.want) << c.key.substr(0, 40);
    }
  }
}

// "///" shrinks to the empty prefix and passes. "a//b/" loses only its last slash and "/root/"
// keeps its first, so both still fail.
TEST(ValidPrefix, TrailingSlashesAreDroppedBeforeTheCheck) {
  EXPECT_TRUE(valid_prefix("").has_value());
  EXPECT_TRUE(valid_prefix("///").has_value());
  EXPECT_TRUE(valid_prefix("catalog/").has_value());
  EXPECT_TRUE(valid_prefix("catalog/00").has_value());
  EXPECT_FALSE(valid_prefix("a//b/").has_value());
  EXPECT_FALSE(valid_prefix("/root/").has_value());
}

// Words match by exact case: "Timeout" stays an other error and does not become the timeout kind.
TEST(Reason, MapsWordsToKinds) {
  const std::vector<std::pair<std::string, StoreError>> cases{
      {"timeout", K::timeout},
      {"denied", K::denied},
      {"not_allowed", K::denied},
      {"sign_in_failed", K::denied},
      {"not_found", K::not_found},
      {"network", K::connect},
      {"unreachable", K::connect},
      {"connect_failed", K::connect},
      {"unsupported", K::unsupported},
      {"Timeout", StoreError::other("Timeout")},
      {"too_large", StoreError::other("too_large")},
      {"no_pin", StoreError::other("no_pin")},
      {"secret_store", StoreError::other("secret_store")},
  };
  for (const auto& [word, want] : cases) {
    const StoreError got = reason(word);
    EXPECT_EQ(got, want) << word;
    // Every error reports as the word it came from or its kind's word.
    EXPECT_EQ(got.word(), got.kind() == K::other ? word : kind_word(got.kind())) << word;
  }
  // A kind made directly and the same word through `other` read alike.
  EXPECT_EQ(reason("no_pin").word(), StoreError(K::no_pin).word());
  // Equal words do not make equal errors: one is of kind other carrying the text, the other is the
  // kind itself.
  EXPECT_NE(reason("no_pin"), StoreError(K::no_pin));
}

TEST(StoreErrorValue, OtherKeepsItsWordAfterTheSourceIsGone) {
  StoreError e(K::timeout);
  {
    std::string word = "config_invalid";
    e = StoreError::other(word);
    // An error that merely pointed at this string would now read the x's, so the check below
    // proves that it holds its own copy.
    word.assign("xxxxxxxxxxxxxx");
  }
  EXPECT_EQ(e.word(), "config_invalid");
  // An overlong word is cut to kMaxWord, not refused.
  EXPECT_EQ(StoreError::other(std::string(60, 'w')).word().size(), StoreError::kMaxWord);
}

TEST(BackupErrorValue, OneVocabularyOfThirteenWords) {
  using B = backup::BackupError;
  const std::vector<std::pair<B, std::string>> words{
      {B(K::timeout), "timeout"},
      {B(K::denied), "denied"},
      {B(K::not_found), "not_found"},
      {B(K::connect), "connect"},
      {B(K::unsupported), "unsupported"},
      {B(K::too_large), "too_large"},
      {B(K::host_key_changed), "host_key_changed"},
      {B(K::no_pin), "no_pin"},
      {B(StoreError::other("local_io")), "local_io"},
      {B(B::Kind::rollback), "rollback"},
      {B(B::Kind::tampered), "tampered"},
      {B(B::Kind::unexpected_plaintext), "unexpected_plaintext"},
      {B(B::Kind::cancelled), "cancelled"},
  };
  // The row's position is the expected number, timeout being 0 and cancelled 12, so reordering the
  // table breaks the test.
  for (unsigned i = 0; i < words.size(); ++i) {
    EXPECT_EQ(words[i].first.word(), words[i].second);
    EXPECT_EQ(words[i].first.number(), i) << words[i].second;
  }
  // A wrapped store error can be had back whole, while a kind of BackupError's own gives a null
  // pointer.
  const B wrapped(StoreError::other("invalid_key"));
  ASSERT_NE(wrapped.store_error(), nullptr);
  EXPECT_EQ(*wrapped.store_error(), StoreError::other("invalid_key"));
  EXPECT_EQ(B(B::Kind::tampered).store_error(), nullptr);
}

}  // namespace
}  // namespace kestrin_remote::store
