/*
 * Checks how scans of a real temporary folder become index entries, which names and paths are
 * refused, and how the index, the bases and the record of the root folder are read from the state
 * folder. Scans are given their start time and files their modification times, so waiting is
 * tested without sleeping. Within a scan test the index lives on from one scan to the next, since
 * much of what is checked depends on the entries an earlier scan left.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "base/json_record.h"
#include "sync/folder/folder.h"
#include "testing/temp_dir.h"

namespace {

using namespace kestrin_sync::folder;
using kestrin::testing::TempDir;
namespace fs = std::filesystem;

constexpr std::int64_t kSec = 1'000'000'000;

// Writes a file and sets its modification time to `mtime_ns`.
void put(const fs::path& p, std::string_view text, std::int64_t mtime_ns) {
  fs::create_directories(p.parent_path());
  {
    // The inner block closes the stream before the time is set; a later flush would write the file
    // again and replace `mtime_ns` with the current time.
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
  }
  timespec t[2];
  t[0].tv_sec = 0;
  // Leaves the access time as it is; only the second element, the modification time, is set.
  t[0].tv_nsec = UTIME_OMIT;
  t[1].tv_sec = mtime_ns / kSec;
  t[1].tv_nsec = mtime_ns % kSec;
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), t, 0), 0);
}

TEST(Junk, NamesNeverSynced) {
  struct Case {
    const char* name;
    bool folder;
    bool junk;
  };
  // Case is ignored, and the kind matters both ways: "node_modules" is junk only as a folder,
  // while "x.tmp" and "thumbs.db" are junk only as files.
  const Case cases[] = {
      {"Thumbs.DB", false, true},
      {"DESKTOP.INI", false, true},
      {"~$report.docx", false, true},
      {".~lock.x#", false, true},
      {"a.TMP", false, true},
      {".tmp", false, true},
      {"x.part", false, true},
      {"y.crdownload", false, true},
      {".kssync-0a0b0c0d0e0f.part", false, true},
      {".DS_Store", false, true},
      {"t", false, false},
      {"", false, false},
      {"node_modules", false, false},
      {"node_modules", true, true},
      {"Node_Modules", true, true},
      {".git", true, true},
      {"#recycle", true, true},
      {"System Volume Information", true, true},
      {"x.tmp", true, false},
      {"thumbs.db", true, false},
      {"report.docx", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_junk(c.name, c.folder), c.junk) << c.name << " folder=" << c.folder;
  }
}

TEST(SafeRel, Table) {
  const std::string long_path(1025, 'a');
  const std::string longest(1024, 'a');
  // The length limit is checked on both sides, 1024 bytes accepted and 1025 refused. "\xc2\x85" is
  // a control character written as two UTF-8 bytes, so a check of single ASCII bytes would let it
  // through. "..." is an ordinary name, unlike "." and "..".
  const std::pair<std::string, bool> cases[] = {
      {"", false},        {"/a", false},       {"a//b", false},  {"a/", false},
      {"./a", false},     {"a/../b", false},   {"..", false},    {"a:b", false},
      {"a\\b", false},    {"a\nb", false},     {"a\x7f", false}, {"a\xc2\x85", false},
      {long_path, false}, {longest, true},     {"a/b.c", true},  {"with space/x y", true},
      {"ünï/cödé", true}, {"a/.hidden", true}, {"...", true},
  };
  for (const auto& [p, ok] : cases) EXPECT_EQ(safe_rel(p), ok) << p;
}

class Scan : public ::testing::Test {
 protected:
  TempDir root{"scan"};
  LocalIndex index;
  const std::int64_t start = 1'800'000'000 * kSec;  // the scan's start, in the future
  const std::int64_t old = start - 100 * kSec;

  ScanGaps scan(std::int64_t at) {
    auto r = index.scan(root.path(), at);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    // A failed scan has already failed the expectation, so the empty gaps only let the test run
    // on.
    return r ? *r : ScanGaps{};
  }
};

TEST_F(Scan, RecentFilesWaitForALaterScan) {
  // One second old at the first scan, so it is left out; the scan two seconds later sees it three
  // seconds old and takes it.
  put(root / "new.txt", "new", start - 1 * kSec);
  scan(start);
  EXPECT_EQ(index.files.count("new.txt"), 0u);
  scan(start + 2 * kSec);
  ASSERT_EQ(index.files.count("new.txt"), 1u);
  EXPECT_EQ(index.files["new.txt"].s, 3u);

  // A changed file modified just before the scan keeps its old entry.
  const Entry before = index.files["new.txt"];
  // Modified at start + 5 s: one second old at the first scan below, three seconds old at the
  // second.
  put(root / "new.txt", "changed", start + 5 * kSec);
  scan(start + 6 * kSec);
  EXPECT_EQ(index.files["new.txt"], before);
  scan(start + 8 * kSec);
  EXPECT_NE(index.files["new.txt"].h, before.h);

  // A time later than the scan's start is no reason to wait.
  put(root / "future.txt", "f", start + 3600 * kSec);
  scan(start);
  EXPECT_EQ(index.files.count("future.txt"), 1u);
}

TEST_F(Scan, SameSizeAndTimeKeepTheHash) {
  put(root / "a.txt", "aaaa", old);
  scan(start);
  const std::string h = index.files["a.txt"].h;
  // Same length and same time as before, so the scan keeps the stored hash without noticing the
  // new bytes. An edit that must be seen has to change the size or the time.
  put(root / "a.txt", "bbbb", old);
  scan(start);
  EXPECT_EQ(index.files["a.txt"].h, h);
}

TEST_F(Scan, VanishedFilesBecomeDeletedAndComeBack) {
  put(root / "d/a.txt", "a", old);
  scan(start);
  fs::remove(root / "d/a.txt");
  scan(start);
  // The entry stays with an empty hash, size and time instead of being erased, which is how the
  // deletion can be told to other devices. The scan after it must leave that entry unchanged.
  EXPECT_EQ(index.files["d/a.txt"], (Entry{"d/a.txt", "", 0, 0}));
  scan(start);
  EXPECT_EQ(index.files["d/a.txt"], (Entry{"d/a.txt", "", 0, 0}));
  put(root / "d/a.txt", "a", old);
  scan(start);
  EXPECT_FALSE(index.files["d/a.txt"].h.empty());

  // A file replaced by a link is deleted; the link is never indexed.
  fs::remove(root / "d/a.txt");
  // The link's target normally exists, so a scan that followed links would index it as a file and
  // the entry would not turn deleted.
  fs::create_symlink("/etc/hostname", root / "d/a.txt");
  fs::create_directory_symlink("/etc", root / "etc-link");
  scan(start);
  EXPECT_TRUE(index.files["d/a.txt"].h.empty());
  for (const auto& [p, e] : index.files) EXPECT_EQ(p.rfind("etc-link", 0), std::string::npos) << p;
}

TEST_F(Scan, SkipsJunkAndUnsafeNames) {
  put(root / "node_modules/x.js", "x", old);
  // A plain file with a junk folder's name is indexed, and so is a file inside a folder named like
  // a junk file.
  put(root / "src/node_modules", "a file", old);
  put(root / "x.tmp/inside.txt", "walked", old);
  put(root / "Thumbs.DB", "j", old);
  put(root / "bad:name/x.txt", "x", old);
  put(root / "back\\slash.txt", "x", old);
  put(root / "ok.txt", "x", old);
  scan(start);
  std::vector<std::string> paths;
  for (const auto& [p, e] : index.files) paths.push_back(p);
  EXPECT_EQ(paths, (std::vector<std::string>{"ok.txt", "src/node_modules", "x.tmp/inside.txt"}));
}

TEST_F(Scan, MissingRootFailsAndLeavesTheIndex) {
  put(root / "a.txt", "a", old);
  scan(start);
  const LocalIndex before = index;
  // A root that can't be found must fail before any entry is touched; read as an empty folder, it
  // would turn every file into a deletion.
  auto r = index.scan(root / "gone", start);
  EXPECT_FALSE(r);
  EXPECT_EQ(index, before);
}

// An unreadable folder is skipped and reported; nothing below it becomes
// deleted. Run as an ordinary user in a child (root reads every folder).
TEST_F(Scan, UnreadableFolderKeepsItsEntries) {
  put(root / "locked/a.txt", "a", old);
  put(root / "open/b.txt", "b", old);
  scan(start);
  ASSERT_EQ(index.files.size(), 2u);
  const uid_t nobody = 65534;
  for (const auto& p : fs::recursive_directory_iterator(root.path())) {
    // Giving files away needs root, so the test has to start as root. The child then owns the tree
    // and can change modes and remove files in it.
    ASSERT_EQ(::lchown(p.path().c_str(), nobody, nobody), 0);
  }
  ASSERT_EQ(::chown(root.path().c_str(), nobody, nobody), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The group goes first: once the user id is dropped, the process may no longer change its
    // group.
    if (::setgid(nobody) != 0 || ::setuid(nobody) != 0) ::_exit(10);
    if (::chmod((root / "locked").c_str(), 0) != 0) ::_exit(11);
    fs::remove(root / "open/b.txt");
    auto r = index.scan(root.path(), start);
    // The child leaves through _exit with a number of its own for each check, so it never runs the
    // rest of the test program and the parent's status shows which check failed.
    if (!r) ::_exit(12);
    if (r->folders != std::vector<std::string>{"locked"}) ::_exit(13);
    if (r->text().find("locked") == std::string::npos) ::_exit(14);
    // The file in the locked folder keeps its hash, while the one removed from the readable folder
    // turns deleted in the same scan: one gap doesn't stop deletions elsewhere.
    if (index.files["locked/a.txt"].h.empty()) ::_exit(15);
    if (!index.files["open/b.txt"].h.empty()) ::_exit(16);
    ::chmod((root / "locked").c_str(), 0755);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ::chmod((root / "locked").c_str(), 0755);
  // A child killed by a signal has no exit code to read, so this comes before the code is
  // compared.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(EntryJson, AllFourKeysRequired) {
  // The text lacks "m", so it is refused and not filled in with a default. An unknown key is
  // skipped on reading and is not written back.
  EXPECT_FALSE(kestrin::json::read<Entry>(R"({"p":"a","h":"","s":0})", 8));
  auto e = kestrin::json::read<Entry>(R"({"p":"a","h":"x","s":1,"m":-2,"extra":[1]})", 8);
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, (Entry{"a", "x", 1, -2}));
  EXPECT_EQ(kestrin::json::to_json(*e), R"({"p":"a","h":"x","s":1,"m":-2})");
}

TEST(StateFiles, RoundTripAndDamage) {
  TempDir state("state");
  LocalIndex index;
  index.files["a/b.txt"] = Entry{"a/b.txt", "h1", 5, 7};
  index.files["gone"] = Entry{"gone", "", 0, 0};
  ASSERT_TRUE(save_index(state.path(), index));
  EXPECT_EQ(load_index(state.path()), index);
  BaseMap base{{"a/b.txt", "h1"}, {"gone", ""}};
  ASSERT_TRUE(save_base(state.path(), "0011223344556677", base));
  EXPECT_EQ(load_base(state.path(), "0011223344556677"), base);
  // A device with no saved base reads as an empty one, not as an error.
  EXPECT_TRUE(load_base(state.path(), "8899aabbccddeeff").empty());
  {
    std::ofstream out(state / "local.json");
    // JSON cut off in the middle, as a broken write could leave it, loads as an empty index.
    out << "{\"files\": {";
  }
  EXPECT_TRUE(load_index(state.path()).files.empty());
}

TEST(CheckRoot, HoldsAMissingOrMovedFolder) {
  TempDir root("root"), state("state");
  ASSERT_TRUE(check_root(root.path(), state.path()));
  // The second call runs with whatever state the first one left and must accept the same folder
  // again.
  ASSERT_TRUE(check_root(root.path(), state.path()));
  EXPECT_FALSE(check_root(root / "absent", state.path()));
  // The folder as seen when the share was made lived on another device.
  struct stat st {};
  ASSERT_EQ(::stat(root.path().c_str(), &st), 0);
  {
    std::ofstream out(state / "root.json");
    // One more than the real device number, so the recorded folder can't match the one found now;
    // the error must then speak of mounting.
    out << "{\"dev\": " << (st.st_dev + 1) << ", \"mount\": true}";
  }
  auto r = check_root(root.path(), state.path());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("mounted"), std::string::npos);
}

}  // namespace
