/*
 * Checks which paths a group leaves out of its sync. Excludes::make turns the patterns of the
 * group and of a member into one set of rules next to the fixed ones, or returns a message for a
 * pattern it refuses; excluded then answers for one path at a time. Below that, glob matches a
 * single path segment and segs a whole list of them, and both are tested directly at the end.
 */
#include <gtest/gtest.h>

#include "sync/groups/exclude.h"

namespace {

using namespace kestrin_sync::groups::exclude;

struct Case {
  std::vector<std::string> patterns;
  std::string path;
  // Says what the last part of the path is; the parts before it are folders in any case. So
  // "build/" excludes "src/build/out.o" but not a file "src/build".
  bool folder;
  bool excluded;
};

TEST(Excludes, RuleTable) {
  // A slash inside a pattern ties it to the top of the member; without one it may match a segment
  // at any depth. For "a*" on "a*b" the star is used up by the literal star, leaving "b"
  // unmatched; on "ab*" it meets "b" first, acts as a wildcard and takes the rest.
  const std::vector<Case> cases = {
      // Fixed rules alone.
      {{}, ".sync_deleted", true, true},
      {{}, ".sync_deleted/2024-01-01 000000/a.txt", false, true},
      {{}, "docs/.sync_deleted/a.txt", false, false},
      {{}, "a/node_modules/x.js", false, true},
      {{}, "a/.git", false, false},
      {{}, "a/.git", true, true},
      {{}, "x.tmp", true, false},
      {{}, "x.tmp", false, true},
      {{}, "docs/report.txt", false, false},
      // A name at any depth, and everything below a folder of that name.
      {{"*.log"}, "x.log", false, true},
      {{"*.log"}, "a/b/x.log", false, true},
      {{"*.log"}, "logs.log/inner.txt", false, true},
      {{"*.log"}, "logs.log", true, true},
      {{"*.log"}, "x.log.txt", false, false},
      // Folder-only.
      {{"build/"}, "build", true, true},
      {{"build/"}, "src/build/out.o", false, true},
      {{"build/"}, "build", false, false},
      {{"build/"}, "src/build", false, false},
      // Leading slashes do not anchor.
      {{"/build"}, "a/build", false, true},
      // Anchored.
      {{"docs/old"}, "docs/old", false, true},
      {{"docs/old"}, "docs/old", true, true},
      {{"docs/old"}, "docs/old/x.txt", false, true},
      {{"docs/old"}, "a/docs/old", false, false},
      {{"docs/old/"}, "docs/old", false, false},
      {{"docs/old/"}, "docs/old/x", false, true},
      {{"**/cache"}, "cache", true, true},
      {{"**/cache"}, "a/b/cache/x", false, true},
      {{"a/**/b"}, "a/b", false, true},
      {{"a/**/b"}, "a/x/b", false, true},
      {{"a/**/b"}, "a/x/y/b/z", false, true},
      {{"a/**/b"}, "x/a/b", false, false},
      // "**" is two stars outside an anchored pattern.
      {{"**"}, "anything", false, true},
      // Case is ignored for every script.
      {{"Photos"}, "photos", false, true},
      {{"PHOTOS"}, "photos", false, true},
      {{"photos"}, "Photos/x", false, true},
      {{"ärger"}, "ÄRGER", false, true},
      // Back slashes are separators.
      {{"a\\b"}, "a/b", false, true},
      {{"a\\b"}, "x/a/b", false, false},
      // The glob meets a literal "*" first.
      {{"a*"}, "a*b", false, false},
      {{"a*"}, "ab*", false, true},
      {{"a?c"}, "abc", false, true},
      {{"a?c"}, "ac", false, false},
      // Blank patterns and comments.
      {{"  ", "# *.txt", ""}, "x.txt", false, false},
      {{" \t*.txt \u00a0"}, "x.txt", false, true},
  };
  for (const auto& c : cases) {
    auto rules = Excludes::make(c.patterns, {});
    ASSERT_TRUE(rules) << rules.error();
    EXPECT_EQ(rules->excluded(c.path, c.folder), c.excluded)
        << (c.patterns.empty() ? std::string("(none)") : c.patterns[0]) << " on " << c.path
        << (c.folder ? " as folder" : " as file");
  }
}

TEST(Excludes, MemberPatternsFollowTheGroups) {
  auto rules = Excludes::make({"*.log"}, {"tmp/"});
  ASSERT_TRUE(rules);
  EXPECT_TRUE(rules->excluded("a.log", false));
  EXPECT_TRUE(rules->excluded("tmp/x", false));
  // Only the patterns passed in are counted, not the fixed rules.
  EXPECT_EQ(rules->patterns().size(), 2u);
}

TEST(Excludes, RefusedPatterns) {
  // Two dots are refused anywhere, even inside a name such as "a..b". A pattern of nothing but
  // separators is an error, unlike a blank one, which is skipped. The message quotes the pattern
  // untrimmed.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"../x", "pattern not allowed: ../x"},
      {"a..b", "pattern not allowed: a..b"},
      {"/", "empty pattern: /"},
      {" \\\\ ", "empty pattern:  \\\\ "},
  };
  for (const auto& [pattern, message] : cases) {
    // One refused member pattern fails the whole set, although the group's own pattern is good.
    auto rules = Excludes::make({"fine"}, {pattern});
    ASSERT_FALSE(rules) << pattern;
    EXPECT_EQ(rules.error(), message);
  }
}

TEST(Glob, Segments) {
  EXPECT_TRUE(glob("*", ""));
  EXPECT_TRUE(glob("", ""));
  EXPECT_FALSE(glob("", "a"));
  EXPECT_TRUE(glob("*x*", "abxcd"));
  EXPECT_TRUE(glob("é?", "éa"));
  // A question mark stands for one character, not one byte: é takes two bytes in UTF-8.
  EXPECT_TRUE(glob("?", "é"));
  // "**" may stand for no segment at all, while an ordinary segment needs one to match.
  EXPECT_TRUE(segs({"**"}, {}));
  EXPECT_FALSE(segs({"a"}, {}));
  EXPECT_TRUE(segs({"**", "b"}, {"a", "x", "b"}));
}

}  // namespace
