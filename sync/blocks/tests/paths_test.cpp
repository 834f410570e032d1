/*
 * Tests path helpers in two ways. The first two tests pass strings to safe_rel and share_folder
 * and check the verdict alone. The last builds a real tree in a temporary directory, with links
 * that lead out of the share, and walks it through the open functions. Its steps run in order on
 * that one tree, so folders made by one step are there for the next.
 */
#include "sync/blocks/paths.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

#include "base/file.h"
#include "testing/temp_dir.h"

namespace kestrin_sync {
namespace {

namespace fs = std::filesystem;

TEST(SafeRel, AcceptsOnlyPlainRelativePaths) {
  // Lengths 1024 and 1025 sit on either side of the limit. The NUL case gives its length as 3,
  // since without it the string would end at the NUL and become the accepted "a". The bytes c2 85
  // are the control character U+0085, while c2 a0 is U+00A0, just past that control range, and is
  // accepted.
  const std::pair<std::string, bool> cases[] = {
      {"a", true},
      {"docs/report 1.txt", true},
      {"ünïcode/ok", true},
      {std::string(1024, 'a'), true},
      {std::string(1025, 'a'), false},
      {"", false},
      {"/etc/passwd", false},
      {"a//b", false},
      {"a/", false},
      {"./a", false},
      {"a/../b", false},
      {"..", false},
      {"c:x", false},
      {"a\\b", false},
      {std::string("a\0b", 3), false},
      {"a\x1f", false},
      {"a\x7f", false},
      {"a\xc2\x85", false},
      {"a\xc2\xa0", true},
  };
  for (const auto& [path, ok] : cases) EXPECT_EQ(folder::safe_rel(path), ok) << path;
}

TEST(ShareFolder, OnlySixteenLowerHexDigits) {
  EXPECT_EQ(*blocks::share_folder("/s", "0123456789abcdef"), fs::path("/s/0123456789abcdef"));
  // One digit short, one too many, and a text of the right length 16 whose last character is a
  // slash.
  for (const char* bad : {"", "0123456789ABCDEF", "0123456789abcde", "0123456789abcdef0",
                          "../../../../etc/x", "0123456789abcde/"}) {
    auto r = blocks::share_folder("/s", bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "bad share id");
  }
}

TEST(OpenUnder, NeverFollowsALinkOnTheWay) {
  kestrin::testing::TempDir dir("paths");
  const fs::path root = dir / "share";
  const fs::path outside = dir / "outside";
  fs::create_directories(root / "sub");
  fs::create_directories(outside);
  // The target has to exist, or opening it through a link would fail for a missing file and prove
  // nothing about links.
  ASSERT_TRUE(kestrin::base::replace_file(outside / "secret", kestrin::base::as_bytes("s")));
  ASSERT_TRUE(kestrin::base::replace_file(root / "sub" / "f", kestrin::base::as_bytes("f")));
  fs::create_directory_symlink(outside, root / "link");
  fs::create_symlink(outside / "secret", root / "sub" / "to-secret");

  EXPECT_TRUE(folder::open_regular(root, "sub/f"));
  EXPECT_TRUE(folder::is_regular(root, "sub/f"));
  // The share's own folder may be reached through a link of this device's.
  fs::create_directory_symlink(root, dir / "root-link");
  EXPECT_TRUE(folder::open_regular(dir / "root-link", "sub/f"));
  // In order: a link in the middle of the path, a link as its last part, a folder instead of a
  // file, a climb out of the root, and a name that does not exist.
  for (const char* rel : {"link/secret", "sub/to-secret", "sub", "../outside/secret", "none"}) {
    EXPECT_FALSE(folder::open_regular(root, rel)) << rel;
    EXPECT_FALSE(folder::is_regular(root, rel)) << rel;
  }
  // Creating parents does not go through a link either; a link is told
  // apart from a file standing where a folder should be.
  auto through = folder::open_parent(root, "link/new/file", true);
  ASSERT_FALSE(through);
  EXPECT_EQ(through.error().os_code, ELOOP);
  EXPECT_FALSE(fs::exists(outside / "new"));
  auto file = folder::open_parent(root, "sub/f/g", true);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().os_code, ENOTDIR);
  // A folder below an open one: the same walk, with only bad components refused.
  kestrin::base::UniqueFd top(::open(root.c_str(), O_RDONLY | O_DIRECTORY));
  // Unlike open_parent, open_below takes every component as a folder, so x itself is created.
  EXPECT_TRUE(folder::open_below(top.get(), ".hidden dir/x", true));
  EXPECT_TRUE(fs::is_directory(root / ".hidden dir" / "x"));
  for (const char* rel : {"..", "sub/../..", "sub//f", "/etc", "link"}) {
    EXPECT_FALSE(folder::open_below(top.get(), rel, true)) << rel;
  }
  // Makes a and a/b, and hands back the last component as a name in second.
  auto made = folder::open_parent(root, "a/b/c", true);
  ASSERT_TRUE(made);
  EXPECT_EQ(made->second, "c");
  EXPECT_TRUE(fs::is_directory(root / "a" / "b"));
}

}  // namespace
}  // namespace kestrin_sync
