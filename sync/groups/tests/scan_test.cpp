/*
 * Checks the scan of a member folder into the group database, and the hash reader that meters its
 * bytes, against real files in a temporary directory of each test's own. The scan tests build a
 * folder tree, open a database beside it, outside the scanned folder, and compare the returned
 * report with the rows left behind. Some scan more than once, because what a scan keeps, clears or
 * reuses shows only against the rows of an earlier one.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "sync/groups/db.h"
#include "sync/groups/scan.h"
#include "testing/temp_dir.h"

namespace {

using namespace kestrin_sync::groups;
using kestrin::testing::TempDir;
namespace fs = std::filesystem;

// The stream is a temporary that closes at the end of its statement, so the bytes are in the file
// before the next step scans or hashes it.
void write(const fs::path& p, std::string_view data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

Group group_with(const std::string& path) {
  Group g;
  g.id = "g";
  Member m;
  m.id = "m1";
  m.path = path;
  g.members = {m};
  return g;
}

// Takes a copy, so that lists compare equal whatever order the folders were listed in.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(MemberScan, RecordsFilesAndSetsAsideWhatItCannotTake) {
  TempDir dir("scan");
  const fs::path root = dir / "member";
  write(root / "a.txt", "hello");
  write(root / "docs/x.pdf", "12345678");
  write(root / "docs/.hidden", "h");
  write(root / "bad:name", "x");
  write(root / "docs/back\\slash", "x");
  // The length 11 covers the ten characters of nested/odd and the byte 0xFF, which occurs in no
  // UTF-8 text.
  write(root / std::string("nested/odd\xff", 11), "x");
  write(root / "node_modules/m.js", "x");
  write(root / ".git/config", "x");
  write(root / ".DS_Store", "x");
  write(root / "docs/.kssync-0123.part", "x");
  // At the root this folder is left out, while the same name inside docs is ordinary content:
  // kept.txt on the next line is one of the four files expected.
  write(root / ".sync_deleted/2024-01-01 000000/a.txt", "old");
  write(root / "docs/.sync_deleted/kept.txt", "k");
  write(root / "skip/me.log", "x");
  // A link adds nothing to the file count. It is counted in links and leaves a gap under its own
  // path, while a name that cannot be taken leaves the gap at its parent folder.
  fs::create_symlink(root / "a.txt", root / "link-to-file");
  fs::create_directories(root / "real");
  fs::create_directory_symlink(root / "real", root / "docs/link-to-folder");
  ASSERT_EQ(mkfifo((root / "pipe").c_str(), 0600), 0);

  Group g = group_with(root.string());
  g.excludes = {"skip/"};
  auto db = db::Db::open((dir / "g.db").string()).value();
  const auto report = scan::scan(db, g, g.members[0]);
  EXPECT_TRUE(report.reachable);
  EXPECT_EQ(report.error, std::nullopt);
  EXPECT_EQ(report.member, "m1");
  EXPECT_EQ(report.files, 4u);  // a.txt, docs/x.pdf, docs/.hidden, docs/.sync_deleted/kept.txt
  EXPECT_EQ(report.bytes, 5u + 8u + 1u + 1u);
  EXPECT_EQ(report.links, 2u);
  EXPECT_EQ(report.online_only, 0u);
  // The root is the empty path and appears once, although bad:name and the pipe both sit directly
  // in it.
  EXPECT_EQ(sorted(report.gaps),
            sorted({"", "docs", "nested", "link-to-file", "docs/link-to-folder"}));
  EXPECT_EQ(db.count("SELECT count(*) FROM scan WHERE member='m1'").value(), 4);
  auto x = db.seen("m1", "docs/x.pdf").value();
  ASSERT_TRUE(x);
  struct stat st {};
  ASSERT_EQ(stat((root / "docs/x.pdf").c_str(), &st), 0);
  EXPECT_EQ(x->s, 8);
  // The row holds nanoseconds since 1970; the seconds are widened to 64 bits before the
  // multiplication.
  EXPECT_EQ(x->m, std::int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec);
  EXPECT_EQ(x->fid, std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino));
  EXPECT_FALSE(x->cloud);
  EXPECT_EQ(x->h, std::nullopt);
  EXPECT_TRUE(db.seen("m1", "docs/.sync_deleted/kept.txt").value());

  const auto json = kestrin::json::to_string(report.to_json_value());
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. It
  // ends at the gaps, whose order is not fixed.
  EXPECT_EQ(
      json.rfind(
          R"({"member":"m1","reachable":true,"error":null,"files":4,"bytes":15,"online_only":0,"gaps":[)",
          0),
      0u)
      << json;
}

TEST(MemberScan, MissingFolderKeepsTheOldRows) {
  TempDir dir("scan");
  const fs::path root = dir / "member";
  write(root / "a.txt", "hello");
  Group g = group_with(root.string());
  auto db = db::Db::open((dir / "g.db").string()).value();
  ASSERT_TRUE(scan::scan(db, g, g.members[0]).reachable);
  fs::remove_all(root);
  // A folder that cannot be listed must not pass for an emptied one: the row of a.txt stays,
  // whereas the empty but listable folder below clears it.
  const auto report = scan::scan(db, g, g.members[0]);
  EXPECT_FALSE(report.reachable);
  ASSERT_TRUE(report.error);
  EXPECT_EQ(report.error->rfind("cannot list the folder: ", 0), 0u) << *report.error;
  EXPECT_EQ(report.files, 0u);
  EXPECT_EQ(db.count("SELECT count(*) FROM scan").value(), 1);
  // An empty folder is reachable and leaves no rows.
  fs::create_directories(root);
  const auto empty = scan::scan(db, g, g.members[0]);
  EXPECT_TRUE(empty.reachable);
  EXPECT_EQ(empty.files, 0u);
  EXPECT_EQ(db.count("SELECT count(*) FROM scan").value(), 0);
}

TEST(MemberScan, RefusedPatternScansNothing) {
  TempDir dir("scan");
  Group g = group_with((dir / "m").string());
  // Folder m is never created, yet the error names the pattern, so the refusal comes ahead of a
  // failed listing.
  g.members[0].excludes = {"a..b"};
  auto db = db::Db::open((dir / "g.db").string()).value();
  const auto report = scan::scan(db, g, g.members[0]);
  EXPECT_FALSE(report.reachable);
  EXPECT_EQ(report.error, std::optional<std::string>("pattern not allowed: a..b"));
}

TEST(MemberScan, KnownHashesComeBackAfterAnEarlierAnalysis) {
  TempDir dir("scan");
  const fs::path root = dir / "member";
  write(root / "a.txt", "hello");
  write(root / "b.txt", "world");
  Group g = group_with(root.string());
  auto db = db::Db::open((dir / "g.db").string()).value();
  ASSERT_TRUE(scan::scan(db, g, g.members[0]).reachable);
  auto a = db.seen("m1", "a.txt").value().value();
  // The hash is stored with the size and time just scanned. Since a.txt has not changed it counts
  // as known; b.txt has no hash, which gives 1.
  ASSERT_TRUE(db.put_hash("m1", "a.txt", a.s, a.m, "h"));
  EXPECT_EQ(scan::scan(db, g, g.members[0]).hashed_known, 1u);
}

TEST(HashCounted, CountsEveryByteRead) {
  TempDir dir("scan");
  const fs::path f = dir / "big";
  write(f, std::string(10u << 20, 'x'));
  Meter meter;
  auto h = hash_counted(dir.path().string(), "big", meter, false);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->size(), 64u);
  EXPECT_EQ(meter.read_bytes.load(), 10u << 20);
  EXPECT_EQ(meter.online_bytes.load(), 0u);
  write(dir / "small", "abc");
  EXPECT_EQ(hash_counted(dir.path().string(), "small", meter, true).value(),
            "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85");
  EXPECT_EQ(meter.online_bytes.load(), 3u);
  auto missing = hash_counted(dir.path().string(), "none", meter, false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, kestrin::base::IoKind::NotFound);
  // Nothing is read through a link.
  fs::create_directories(dir / "m");
  fs::create_directory_symlink(dir.path(), dir / "m" / "up");
  fs::create_symlink(dir / "small", dir / "m" / "file");
  // Both paths lead to the readable file small, one through a linked folder and one through a
  // linked file, so only the link can make them fail.
  for (const char* p : {"up/small", "file"}) {
    EXPECT_FALSE(hash_counted((dir / "m").string(), p, meter, false)) << p;
  }
}

}  // namespace
