/*
 * Covers the folder that keeps removed files, from naming to clearing out. stamp turns seconds
 * into a folder name and parse turns it back; move_aside puts a file below .sync_deleted and such
 * a stamp; sweep later reads the age of each folder from its name and removes the old ones. The
 * time is always passed in, so results do not depend on the real clock, while the file operations
 * run on real temporary folders.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "sync/groups/deleted.h"
#include "testing/temp_dir.h"

namespace {

using namespace kestrin_sync::groups;
using kestrin::testing::TempDir;
namespace fs = std::filesystem;

void write(const fs::path& p, std::string_view data) {
  fs::create_directories(p.parent_path());
  // The temporary stream closes at the end of the statement, so the data is in the file before the
  // next call looks at it.
  std::ofstream(p, std::ios::binary) << data;
}

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(DeletedStamp, WritesAndReadsBack) {
  EXPECT_EQ(deleted::stamp(0), "1970-01-01 000000");
  // Times before 1970 are written as the epoch, since parse would refuse a name from an earlier
  // year.
  EXPECT_EQ(deleted::stamp(-5), "1970-01-01 000000");
  EXPECT_EQ(deleted::stamp(1709622902), "2024-03-05 071502");
  EXPECT_EQ(deleted::stamp(253402300799), "9999-12-31 235959");
  EXPECT_EQ(deleted::stamp(253402300800), "10000-01-01 000000");
  // The values sit on edges: the last second of a day, 29 February 2000 (951782400), the start of
  // 2100, which is no leap year, and the first five-digit year.
  for (std::int64_t t :
       {0LL, 59LL, 86399LL, 951782400LL, 1709622902LL, 4102444800LL, 253402300800LL}) {
    EXPECT_EQ(deleted::parse(deleted::stamp(t)), std::optional<std::int64_t>(t)) << t;
  }
}

TEST(DeletedStamp, ParseTable) {
  // Days are checked against 1 to 31 only, so 31 February runs on into March. The time must be six
  // characters long, which "+71502" is, read as +7, 15 and 02. The largest 64-bit second falls on
  // 292277026596-12-04 at 15:30:07, so 15:58:07 on that day overflows only when the time is added
  // to the days.
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
      {"2024-02-31 120000", 1709380800},  // = 2024-03-02 12:00:00
      {"+2024-+03-+05 +71502", 1709622902},
      {"+2024-+03-+05 071502", 1709622902},
      {"2024-13-01 000000", std::nullopt},
      {"2024-00-01 000000", std::nullopt},
      {"2024-01-32 000000", std::nullopt},
      {"2024-01-01 240000", std::nullopt},
      {"2024-01-01 236000", std::nullopt},
      {"2024-01-01 235960", std::nullopt},
      {"2024-01-01 12000", std::nullopt},
      {"2024-01-01 1200000", std::nullopt},
      {"1969-12-31 235959", std::nullopt},
      {"-5-01-01 000000", std::nullopt},
      {"2024-01-01", std::nullopt},
      {"old", std::nullopt},
      {"2024-01 000000", std::nullopt},
      {"2024-01-01-01 000000", std::nullopt},
      {"x-01-01 000000", std::nullopt},
      // Years at the ends of the 64-bit range: no overflow, simply no stamp.
      {"9223372036854775807-12-31 235959", std::nullopt},
      {"9223372036854775807-01-01 000000", std::nullopt},
      {"-9223372036854775808-01-01 000000", std::nullopt},
      {"292277026596-12-04 155807", std::nullopt},
      {"99999999999-01-01 000000", 3155695137801244800},
      {"9223372036854775808-01-01 000000", std::nullopt},
  };
  for (const auto& [name, secs] : cases) {
    EXPECT_EQ(deleted::parse(name), secs) << name;
  }
  EXPECT_EQ(deleted::days_from_civil(1970, 1, 1), std::optional<std::int64_t>(0));
  // Days before 1970 are valid here and come out negative; it is parse that refuses them.
  EXPECT_EQ(deleted::days_from_civil(1969, 12, 31), std::optional<std::int64_t>(-1));
  EXPECT_EQ(deleted::days_from_civil(INT64_MAX, 12, 31), std::nullopt);
  EXPECT_EQ(deleted::days_from_civil(INT64_MIN, 1, 1), std::nullopt);
}

TEST(DeletedMoveAside, FreeNamesAndFolders) {
  TempDir dir("del");
  const fs::path root = dir / "m";
  const std::string stamp = "2024-03-05 071502";
  // The same name goes into the same stamp folder three times. The counter starts at 2 and follows
  // the whole name, extension included, so no earlier copy is overwritten.
  for (int i = 1; i <= 3; ++i) {
    write(root / "a.txt", "v" + std::to_string(i));
    auto to = deleted::move_aside(root.string(), "a.txt", stamp);
    ASSERT_TRUE(to) << to.error().text;
  }
  const fs::path s = root / ".sync_deleted" / stamp;
  EXPECT_EQ(read(s / "a.txt"), "v1");
  EXPECT_EQ(read(s / "a.txt (2)"), "v2");
  EXPECT_EQ(read(s / "a.txt (3)"), "v3");
  EXPECT_FALSE(fs::exists(root / "a.txt"));
  write(root / "docs/x.pdf", "pdf");
  auto to = deleted::move_aside(root.string(), "docs/x.pdf", stamp);
  ASSERT_TRUE(to);
  // The path below the member is kept below the stamp, and the result tells where the file went.
  EXPECT_EQ(to->path, (s / "docs/x.pdf").string());
  EXPECT_EQ(read(s / "docs/x.pdf"), "pdf");
  auto missing = deleted::move_aside(root.string(), "none.txt", stamp);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, kestrin::base::IoKind::NotFound);
}

TEST(DeletedSweep, KeepTimeWithAnInjectedClock) {
  TempDir dir("del");
  const fs::path root = dir / "m";
  const std::int64_t t0 = 1709622902;
  fs::create_directories(root / ".sync_deleted" / deleted::stamp(t0) / "docs");
  write(root / ".sync_deleted" / deleted::stamp(t0) / "docs/a", "x");
  fs::create_directories(root / ".sync_deleted" / deleted::stamp(t0 + 86400 * 10));
  // This folder and the two entries after it must outlive every sweep: two names that are no full
  // stamp, and a plain file whose name is one.
  fs::create_directories(root / ".sync_deleted/old");
  fs::create_directories(root / ".sync_deleted/2024-01-01");
  write(root / ".sync_deleted/2020-01-01 000000", "a file, not a folder");

  // keep none: never.
  EXPECT_EQ(deleted::sweep(root.string(), std::nullopt, t0 + 86400 * 1000), 0u);
  // Exactly seven days old stays; one second more goes.
  EXPECT_EQ(deleted::sweep(root.string(), 7u, t0 + 7 * 86400), 0u);
  // The age is now 604801 seconds against a limit of 7 * 86400 = 604800, and only a greater age is
  // removed.
  EXPECT_EQ(deleted::sweep(root.string(), 7u, t0 + 7 * 86400 + 1), 1u);
  EXPECT_FALSE(fs::exists(root / ".sync_deleted" / deleted::stamp(t0)));
  // A stamp in the future stays; keep 0 removes anything at least a second old.
  EXPECT_EQ(deleted::sweep(root.string(), 0u, t0), 0u);
  // The second folder is stamped ten days after t0, so here it is one second old.
  EXPECT_EQ(deleted::sweep(root.string(), 0u, t0 + 86400 * 10 + 1), 1u);
  // A clock before 1970 removes nothing.
  fs::create_directories(root / ".sync_deleted" / deleted::stamp(0));
  EXPECT_EQ(deleted::sweep(root.string(), 0u, -10), 0u);
  EXPECT_TRUE(fs::exists(root / ".sync_deleted/old"));
  EXPECT_TRUE(fs::exists(root / ".sync_deleted/2024-01-01"));
  EXPECT_TRUE(fs::exists(root / ".sync_deleted/2020-01-01 000000"));
  // No deleted-files folder at all.
  EXPECT_EQ(deleted::sweep((dir / "other").string(), 0u, t0), 0u);
}

TEST(DeletedSweep, NeverFollowsALink) {
  TempDir dir("del");
  const std::int64_t t0 = 1709622902;
  const fs::path outside = dir / "outside";
  const fs::path old = outside / deleted::stamp(t0);
  // The folder behind the links bears a valid stamp and is ten seconds old at the sweeps below, so
  // a sweep that followed a link would remove it.
  write(old / "a", "kept");
  // The deleted-files folder is a link, and a stamp folder holds one.
  const fs::path m1 = dir / "m1";
  fs::create_directories(m1);
  fs::create_directory_symlink(outside, m1 / ".sync_deleted");
  EXPECT_EQ(deleted::sweep(m1.string(), 0u, t0 + 10), 0u);
  const fs::path m2 = dir / "m2";
  const fs::path stamp = m2 / ".sync_deleted" / deleted::stamp(t0);
  write(stamp / "own", "x");
  fs::create_directory_symlink(outside, stamp / "link");
  fs::create_symlink(old / "a", stamp / "file-link");
  // The stamp folder goes with the links in it, but what they point to stays.
  EXPECT_EQ(deleted::sweep(m2.string(), 0u, t0 + 10), 1u);
  EXPECT_FALSE(fs::exists(stamp));
  EXPECT_EQ(read(old / "a"), "kept");
}

}  // namespace
