/*
 * Checks how a file name becomes the key it is looked up by, under the rules of its folder. Bytes
 * that don't decode turn into tagged escapes, composition and upper-casing follow where the rules
 * ask for them, and names that grow too long are refused. The tests go through key(), which feeds
 * raw bytes to lookup_key, and compare exact bytes. The last test covers the choice of platform
 * kind from a root's code.
 */
#include "engine/index/pathid.h"

#include <gtest/gtest.h>

#include "engine/index/index.h"

namespace kestrin::pathid {
namespace {

using error::Error;

// The flags are, in order, case-insensitive and normalisation-insensitive.
constexpr NameRules kPlain{false, false, PlatformKind::ByteNames};
constexpr NameRules kCase{true, false, PlatformKind::ByteNames};
constexpr NameRules kNorm{false, true, PlatformKind::ByteNames};
constexpr NameRules kBoth{true, true, PlatformKind::ByteNames};
constexpr NameRules kWide{false, false, PlatformKind::WideNames};

// Takes raw bytes so that the cases can pass names that aren't valid UTF-8.
error::Result<std::string> key(std::string_view name, const NameRules& rules) {
  return lookup_key(OsName::from_unix_bytes(base::as_bytes(name)), rules);
}

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// A macro rather than a constant, because the cases join it to neighbouring string literals at
// compile time.
#define FFFD "\xEF\xBF\xBD"

// An escape is U+FFFD plus a tag: {be9} for byte E9, {ud800} for a surrogate on a wide-name
// folder. A real U+FFFD gets {lit}, so a name that spells out an escape can't share a key with the
// byte it imitates.
TEST(LookupKey, KeysOfNames) {
  struct Case {
    const char* what;
    std::string name;
    NameRules rules;
    std::string key;
  };
  const Case cases[] = {
      {"valid UTF-8 comes through unchanged", "Café report (v2).txt", kPlain,
       "Café report (v2).txt"},
      {"the empty name", "", kBoth, ""},
      {"precomposed on a fully insensitive folder", "Caf\xC3\xA9", kBoth, "CAF\xC3\x89"},
      {"decomposed on a fully insensitive folder", "CAFE\xCC\x81", kBoth, "CAF\xC3\x89"},
      {"decomposed stays decomposed without normalisation", "cafe\xCC\x81", kCase, "CAFE\xCC\x81"},
      {"composed without case folding", "cafe\xCC\x81", kNorm, "caf\xC3\xA9"},
      {"Latin-1 byte", "\xE9", kPlain, FFFD "{be9}"},
      {"escape tags are upper-cased too", "\xE9", kCase, FFFD "{BE9}"},
      {"a literal replacement character", "a" FFFD "b", kPlain, "a" FFFD "{lit}b"},
      {"a literal replacement character followed by a tag", FFFD "{bff}", kPlain,
       FFFD "{lit}{bff}"},
      {"surrogate bytes on a byte-name folder", "\xED\xA0\x80", kPlain,
       FFFD "{bed}" FFFD "{ba0}" FFFD "{b80}"},
      {"surrogate on a wide-name folder", "\xED\xA0\x80", kWide, FFFD "{ud800}"},
      {"high surrogate on a wide-name folder", "x\xED\xA0\xBD", kWide, "x" FFFD "{ud83d}"},
      {"sequence cut short by the end", "a\xE2\x82", kPlain, "a" FFFD "{be2}" FFFD "{b82}"},
      {"sequence broken by ASCII", "\xE2z", kPlain, FFFD "{be2}z"},
      {"over-long form", "\xC0\xAF", kPlain, FFFD "{bc0}" FFFD "{baf}"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", kPlain,
       FFFD "{bf4}" FFFD "{b90}" FFFD "{b80}" FFFD "{b80}"},
      {"four-byte character kept", "\xF0\x9F\x93\x84", kBoth, "\xF0\x9F\x93\x84"},
      {"sharp s has a two-letter upper case, so it stays",
       "stra\xC3\x9F"
       "e",
       kCase,
       "STRA\xC3\x9F"
       "E"},
      {"final sigma becomes capital sigma", "\xCF\x82", kCase, "\xCE\xA3"},
      // Simple case mapping would give U+1F88; the full mapping has two
      // characters, so the letter stays.
      {"alpha with psili and ypogegrammeni stays", "\xE1\xBE\x80", kCase, "\xE1\xBE\x80"},
      {"a letter outside the BMP is upper-cased", "\xF0\x90\x90\xA8", kCase, "\xF0\x90\x90\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto k = key(c.name, c.rules);
    ASSERT_TRUE(k.has_value()) << k.error().message();
    EXPECT_EQ(*k, c.key);
  }
}

// The byte limit applies to the escaped text: a bad byte takes 3 bytes for U+FFFD and 5 for its
// tag, so 2000 of them make 16,000, over the 8192 allowed. The 1025 marks are only 2051 bytes with
// their base letter, so there the limit on combining marks decides, and it counts only under
// normalisation.
TEST(LookupKey, LimitsOnEveryFolder) {
  const std::string acute = "\xCC\x81";
  struct Case {
    const char* what;
    std::string name;
    bool accepted_plain;  // on folders without normalisation
    bool accepted_norm;   // on normalisation-insensitive folders
  };
  const Case cases[] = {
      {"8192 ASCII bytes", std::string(8192, 'a'), true, true},
      {"8193 ASCII bytes", std::string(8193, 'a'), false, false},
      // Escaped, 2000 bad bytes take 16,000 bytes of text.
      {"2000 undecodable bytes", std::string(2000, '\xFF'), false, false},
      {"1024 combining marks", "e" + repeat(acute, 1024), true, true},
      {"1025 combining marks", "e" + repeat(acute, 1025), true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const NameRules& rules : {kPlain, kCase, kNorm, kBoth}) {
      auto k = key(c.name, rules);
      // Case folding has no say in the limits, so kCase must agree with kPlain and kBoth with
      // kNorm.
      const bool accepted = rules.normalization_insensitive ? c.accepted_norm : c.accepted_plain;
      EXPECT_EQ(k.has_value(), accepted);
      if (!k) {
        EXPECT_EQ(k.error().message(), "name exceeds normalization limits");
      }
    }
  }
}

// Codes other than the wide one, including unknown ones such as 0 and 77, fall back to byte names.
TEST(LookupKey, PlatformKindFollowsTheRootsPlatformCode) {
  EXPECT_EQ(platform_kind(index::kPlatformWide), PlatformKind::WideNames);
  EXPECT_EQ(platform_kind(index::kPlatformBytes), PlatformKind::ByteNames);
  EXPECT_EQ(platform_kind(0), PlatformKind::ByteNames);
  EXPECT_EQ(platform_kind(77), PlatformKind::ByteNames);
}

}  // namespace
}  // namespace kestrin::pathid
