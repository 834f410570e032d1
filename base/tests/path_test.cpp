#include "base/path.h"

#include <algorithm>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace kestrin::base {
namespace {

TEST(Path, ComparesComponentByComponent) {
  struct Case {
    const char* path;
    const char* folder;
    bool same;
    std::optional<const char*> rest;  // what `below` answers
  };
  const Case cases[] = {
      {"/a/b", "/a/b", true, std::nullopt},
      {"/a/b/", "/a/b", true, std::nullopt},
      {"/a/b", "/a/b/", true, std::nullopt},
      {"/a/b/c/d", "/a/b", false, "c/d"},
      {"/a/b/c", "/a/b/", false, "c"},
      {"/a/b/c/", "/a/b", false, "c"},
      // Repeated separators make no member.
      {"/a//b/c", "/a/b", false, "c"},
      {"/a/b//", "/a//b", true, std::nullopt},
      {"/a/b//c//d", "/a", false, "b/c/d"},
      // A shared prefix of characters is not a shared component.
      {"/a/bc", "/a/b", false, std::nullopt},
      {"/a/b", "/a/bc", false, std::nullopt},
      // Spelled components are kept as they are, not resolved.
      {"/a/./b", "/a/b", false, std::nullopt},
      {"/a/x/../b/c", "/a/b", false, std::nullopt},
      // A relative path is never below an absolute one.
      {"a/b/c", "/a/b", false, std::nullopt},
      {"/a", "/a/b", false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " in " + c.folder);
    EXPECT_EQ(same_path(c.path, c.folder), c.same);
    const auto rest = below(c.path, c.folder);
    ASSERT_EQ(rest.has_value(), c.rest.has_value());
    if (rest) {
      EXPECT_EQ(*rest, std::filesystem::path(*c.rest));
    }
    EXPECT_EQ(within(c.path, c.folder), c.same || c.rest.has_value());
  }
}

TEST(Path, OrdersComponentByComponent) {
  // Names holding bytes below and above the separator's, names that are
  // prefixes of others, repeated and trailing separators, relative paths.
  const char* const paths[] = {
      "/",      "/a",     "/a/b",   "/a/b/",  "/a//b", "/a/b/c",      "/a-b", "/a!",
      "/a.b/c", "/a/b.c", "/a/b!c", "/ab",    "/ab/c", "/a/\xc3\xa9", "/a/z", "/a/./b",
      "a",      "a/b",    "a-b",    "!",      "",      "/\x01",       "//a",  "/a/b//c",
      "/b",     "/b/a",   "/a/bb",  "/a/b/a", ".",     "./a",         "/A",
  };
  const auto reference = [](const std::filesystem::path& a, const std::filesystem::path& b) {
    return std::lexicographical_compare(
        a.begin(), a.end(), b.begin(), b.end(),
        [](const std::filesystem::path& x, const std::filesystem::path& y) {
          return x.native() < y.native();
        });
  };
  for (const char* a : paths) {
    for (const char* b : paths) {
      SCOPED_TRACE(std::string("\"") + a + "\" against \"" + b + "\"");
      EXPECT_EQ(path_less(a, b), reference(a, b));
    }
  }
}

TEST(Path, SkippedDotsLeaveOutInteriorDotComponents) {
  struct Case {
    const char* path;
    const char* folder;
    bool kept_within;     // "." compared as a name
    bool skipped_within;  // "." left out
  };
  const Case cases[] = {
      {"/a/./b", "/a/b", false, true},
      {"/a/b/./c", "/a/b", true, true},
      {"/a/b/.", "/a/b", true, true},
      {"/a/./b/c", "/a/b/", false, true},
      // A leading "." stays: it does not make a relative path absolute.
      {"./a", "a", false, false},
      // ".." is a name here too, never resolved.
      {"/a/x/../b", "/a/b", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " in " + c.folder);
    EXPECT_EQ(within(c.path, c.folder, Dots::Kept), c.kept_within);
    EXPECT_EQ(within(c.path, c.folder, Dots::Skipped), c.skipped_within);
  }
  EXPECT_TRUE(same_path("/a/./b/", "/a/b", Dots::Skipped));
  EXPECT_FALSE(same_path("/a/./b/", "/a/b", Dots::Kept));
  EXPECT_EQ(below("/a/./b/./c", "/a/b", Dots::Skipped), std::filesystem::path("c"));
}

TEST(PlainPath, VerbatimPrefixesAreDropped) {
  EXPECT_EQ(plain_path(std::string_view("/home/a/vault")), "/home/a/vault");
  EXPECT_EQ(plain_path(std::string_view("\\\\?\\C:\\data")), "C:\\data");
  EXPECT_EQ(plain_path(std::string_view("\\\\?\\UNC\\server\\share")), "\\\\server\\share");
  EXPECT_EQ(plain_path(std::string_view("/a/\xff")), "/a/\uFFFD");
}

}  // namespace
}  // namespace kestrin::base
