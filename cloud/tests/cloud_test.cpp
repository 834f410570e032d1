/*
 * Pins down what callers can count on where no placeholder provider exists: the error kind and
 * exact text of each operation, and the plain-file answer of `state_of`. The operations that take
 * a path run against real files in a temporary folder, so a side effect on the held file would
 * show.
 */
#include "cloud/cloud.h"

#include <gtest/gtest.h>

#include "base/bytes.h"
#include "base/file.h"
#include "testing/temp_dir.h"

namespace kestrin_cloud {
namespace {

PlaceholderItem item(std::string name, std::string path) {
  // Size and time are arbitrary here, since `create` checks only name and path.
  return PlaceholderItem{std::move(name), std::move(path), 10, 1'700'000'000'000'000'000};
}

TEST(Create, ChecksEveryItemBeforeAskingThePlatform) {
  const std::string long_path(kMaxPlaceholderPath, 'a');
  struct Case {
    const char* what;
    std::vector<PlaceholderItem> items;
    IoKind kind;
    std::string_view text;
  };
  // The kind shows how far `create` got: Unsupported means the whole list passed, InvalidInput
  // that an item was refused. The length limit is inclusive, so 4096 bytes pass and 4097 fail.
  const Case cases[] = {
      {"empty list", {}, IoKind::Unsupported, kNeedsWindows},
      {"good items",
       {item("a.txt", "d/a.txt"), item("b", "b")},
       IoKind::Unsupported,
       kNeedsWindows},
      {"path of 4096 bytes", {item("a", long_path)}, IoKind::Unsupported, kNeedsWindows},
      {"path of 4097 bytes", {item("a", long_path + "a")}, IoKind::InvalidInput, kBadPlaceholder},
      {"empty name", {item("", "x")}, IoKind::InvalidInput, kBadPlaceholder},
      {"slash after good items",
       {item("a", "a"), item("b", "b"), item("c/d", "c/d")},
       IoKind::InvalidInput,
       kBadPlaceholder},
      {"backslash", {item("c\\d", "c")}, IoKind::InvalidInput, kBadPlaceholder},
      {"non-ASCII name", {item("ünï", "d/ünï")}, IoKind::Unsupported, kNeedsWindows},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = create("/nowhere", c.items);
    // Must stop here on a value, because reading `error()` would then be undefined.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(r.error().message(), c.text);
  }
}

TEST(ChangingOperations, AreUnsupportedAndTouchNothing) {
  kestrin::testing::TempDir dir;
  const auto file = dir.path() / "held.txt";
  ASSERT_TRUE(kestrin::base::replace_file(file, kestrin::base::as_bytes("content")).has_value());

  const std::expected<void, IoError> results[] = {
      hydrate(file), dehydrate(file), unregister(dir.path()), mark_synced(file, "held.txt")};
  for (const auto& r : results) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, IoKind::Unsupported);
    EXPECT_EQ(r.error().message(), kNeedsWindows);
  }
  // Kept out of the array above because its value type is a byte vector, not void.
  auto id = identity(file);
  ASSERT_FALSE(id.has_value());
  EXPECT_EQ(id.error().message(), kNeedsWindows);

  for (bool on : {false, true}) {
    auto q = quick_access(dir.path(), on);
    ASSERT_FALSE(q.has_value());
    EXPECT_EQ(q.error().kind, IoKind::Unsupported);
    EXPECT_EQ(q.error().message(), kQuickAccessWindowsOnly);
  }
  // Read back last, after every call has had its chance to alter the file.
  auto content = kestrin::base::read_file(file);
  ASSERT_TRUE(content.has_value());
  EXPECT_EQ(std::string(content->begin(), content->end()), "content");
}

TEST(StateOf, EveryPathIsAPlainFile) {
  kestrin::testing::TempDir dir;
  const auto file = dir.path() / "f";
  ASSERT_TRUE(kestrin::base::replace_file(file, kestrin::base::as_bytes("x")).has_value());
  // For the missing path `lstat` fails, which must not change the answer.
  for (const auto& p : {file, dir.path() / "missing", dir.path()}) {
    const auto s = state_of(p);
    EXPECT_FALSE(s.online_only);
    EXPECT_FALSE(s.any());
  }
}

}  // namespace
}  // namespace kestrin_cloud
