/*
 * Exercises reading, parsing and restoring recorded access states, and the owner-only lock, on
 * real folders in a temporary directory. A state is the text "uid:mode" with a decimal user and an
 * octal mode; the tests change a folder's mode, call the function and compare what the file system
 * then says. Cases that depend on lacking a permission go through a helper that drops root in a
 * child process, so they hold for root and ordinary users alike.
 */
#include "ipc/folder_access.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "ipc/private_dir.h"
#include "ipc/tests/temp_dir.h"

namespace kestrin_ipc::folder_access {
namespace {

namespace fs = std::filesystem;
using kestrin::base::IoKind;
using testing::TempDir;

constexpr uid_t kNobody = 65534;

mode_t mode_of(const fs::path& p) {
  // lstat keeps a link from standing in for its target; the mask drops the file type but keeps the
  // setuid, setgid and sticky bits.
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

fs::path make_dir(const TempDir& t, const char* name, mode_t mode) {
  fs::path p = t.path() / name;
  // An existing folder is accepted, so loops can reuse one name. The mode is set in a separate
  // step because the creation mask would cut bits from one given at creation.
  fs::create_directories(p);
  ::chmod(p.c_str(), mode);
  return p;
}

// Runs `body` in a child process as an unprivileged user and returns its
// result (the child's exit code). As an ordinary user the test runs it in
// place.
int as_unprivileged(const std::function<int()>& body) {
  // Root passes permission checks whatever the mode bits say, so the body must not run as root.
  if (::geteuid() != 0) return body();
  pid_t pid = ::fork();
  // The child's memory is a copy, so the body can report only through its exit code; a failed
  // EXPECT in there would not reach the parent's test result.
  if (pid == 0) {
    // The group goes first: once the user is no longer root, the process may not change its group.
    // Code 100 marks a failed drop.
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(100);
    ::_exit(body());
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  // 101 stands for a child that did not exit by itself, for example one killed by a signal.
  return WIFEXITED(st) ? WEXITSTATUS(st) : 101;
}

TEST(FolderAccess, ReadGivesOwnerAndModeText) {
  TempDir t;
  const std::string me_text = std::to_string(::geteuid());
  EXPECT_EQ(me().value(), me_text);
  struct Case {
    mode_t mode;
    const char* bits;
  };
  // The mode text is octal without padding, so 0 reads "0", and the sticky and setgid bits show as
  // a fourth digit.
  for (const Case& c :
       {Case{0755, "755"}, Case{01777, "1777"}, Case{0, "0"}, Case{02750, "2750"}}) {
    fs::path d = make_dir(t, "d", c.mode);
    auto a = read(d);
    ASSERT_TRUE(a && *a);
    EXPECT_EQ((*a)->owner, me_text);
    EXPECT_EQ((*a)->acl, me_text + ":" + c.bits);
    EXPECT_EQ((*a)->fingerprint, (*a)->acl);
  }
  std::ofstream(t.path() / "file") << "x";
  ::chmod((t.path() / "file").c_str(), 0640);
  auto f = read(t.path() / "file");
  ASSERT_TRUE(f && *f);
  EXPECT_EQ((*f)->acl, me_text + ":640");

  auto missing = read(t.path() / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, IoKind::NotFound);
  // The length 3 keeps the NUL inside the path; without it the path would be just "a".
  auto nul = read(fs::path(std::string("a\0b", 3)));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().kind, IoKind::InvalidInput);
}

TEST(FolderAccess, ReadAndWriteAccessAreTheRunningUsers) {
  TempDir t;
  ::chmod(t.path().c_str(), 0755);
  // Owned by the test's user; seen from an unprivileged one when the test
  // runs as root, else changed so that the owner lacks the bits.
  bool root = ::geteuid() == 0;
  fs::path open = make_dir(t, "open", root ? 0755 : 0555);
  fs::path closed = make_dir(t, "closed", root ? 0700 : 0);
  int result = as_unprivileged([&] {
    auto o = read(open);
    auto c = read(closed);
    if (!o || !*o || !c || !*c) return 10;
    // One bit for each answer, so a single exit code carries all four; the expected 1 means that
    // only the open folder's can_read was true.
    int bits = 0;
    if ((*o)->can_read) bits |= 1;
    if ((*o)->can_write) bits |= 2;
    if ((*c)->can_read) bits |= 4;
    if ((*c)->can_write) bits |= 8;
    return bits;
  });
  ::chmod(closed.c_str(), 0700);
  EXPECT_EQ(result, 1) << "open: read only; closed: neither";
}

TEST(FolderAccess, RecordedStateTexts) {
  // Among these, 8 is no octal digit, 4294967296 is one more than 32 bits hold, and eleven octal
  // sevens need 33 bits.
  const char* refused[] = {"501",   ":755",    "501:",           "+:755",
                           "501:8", "501:7:5", "4294967296:700", "501:77777777777",
                           "",      "-1:755",  "501: 755",       "0x1f:755"};
  for (const char* text : refused) {
    auto s = parse_state(text);
    ASSERT_FALSE(s) << text;
    EXPECT_EQ(s.error().kind, IoKind::InvalidData);
    EXPECT_EQ(s.error().text, "not a recorded state");
  }
  struct Good {
    const char* text;
    std::uint32_t uid, mode;
  };
  // A leading plus and leading zeros are accepted, and 37777777777 in octal is exactly the largest
  // 32-bit value.
  for (const Good& g : {Good{"501:+755", 501, 0755}, Good{"+501:755", 501, 0755},
                        Good{"4294967295:37777777777", 4294967295u, 0xFFFFFFFFu}, Good{"0:0", 0, 0},
                        Good{"007:0700", 7, 0700}}) {
    auto s = parse_state(g.text);
    ASSERT_TRUE(s) << g.text;
    EXPECT_EQ(s->uid, g.uid);
    EXPECT_EQ(s->mode, g.mode);
  }
}

TEST(FolderAccess, RestorePutsBackWhatReadRecorded) {
  TempDir t;
  // The sticky bit is included to show that restoring brings back more than the nine permission
  // bits.
  fs::path d = make_dir(t, "d", 01750);
  auto before = read(d);
  ASSERT_TRUE(before && *before);
  ::chmod(d.c_str(), 0777);
  ASSERT_TRUE(restore(d, (*before)->acl));
  auto after = read(d);
  ASSERT_TRUE(after && *after);
  EXPECT_EQ((*after)->acl, (*before)->acl);
  EXPECT_EQ(mode_of(d), 01750u);

  // A folder its owner may not even read can still be put back.
  ::chmod(t.path().c_str(), 0755);
  if (::geteuid() == 0) {
    // The child's user must own the folder, since only the owner or root may change its mode.
    ASSERT_EQ(::chown(d.c_str(), kNobody, kNobody), 0);
  }
  ::chmod(d.c_str(), 0);
  int result = as_unprivileged([&] {
    // The user is asked for inside the body, so under root the state names the child's user and no
    // change of owner is requested.
    auto r = restore(d, std::to_string(::geteuid()) + ":700");
    return r ? 0 : 1;
  });
  EXPECT_EQ(result, 0);
  EXPECT_EQ(mode_of(d), 0700u);

  // 9 is not octal, so the text is refused and the folder keeps the 0700 set just before.
  auto bad = restore(d, "501:9");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text, "not a recorded state");
  EXPECT_EQ(mode_of(d), 0700u);
}

TEST(FolderAccess, RestoreRefusesLinksAndNonFolders) {
  TempDir t;
  fs::path target = make_dir(t, "target", 0755);
  fs::create_directory_symlink(target, t.path() / "link");
  std::ofstream(t.path() / "file") << "x";
  ::chmod((t.path() / "file").c_str(), 0644);
  // 777 differs from the modes of both the folder and the file, so a change made through either
  // path would show up in the mode checks.
  const std::string state = std::to_string(::geteuid()) + ":777";

  auto via_link = restore(t.path() / "link", state);
  ASSERT_FALSE(via_link);
  EXPECT_EQ(mode_of(target), 0755u);
  auto on_file = restore(t.path() / "file", state);
  ASSERT_FALSE(on_file);
  EXPECT_EQ(on_file.error().kind, IoKind::NotADirectory);
  EXPECT_EQ(mode_of(t.path() / "file"), 0644u);
  EXPECT_EQ(restore(t.path() / "missing", state).error().kind, IoKind::NotFound);
}

TEST(FolderAccess, UnprivilegedOwnerChangeFailsAndLeavesTheMode) {
  TempDir t;
  ::chmod(t.path().c_str(), 0755);
  fs::path d = make_dir(t, "d", 0750);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(d.c_str(), kNobody, kNobody), 0);
  }
  // Giving a folder to user 0 needs privilege. Result 1 means the restore wrongly succeeded, 2
  // that it failed with another kind of error; the mode check afterwards shows that 777 was not
  // left behind.
  int result = as_unprivileged([&] {
    auto r = restore(d, "0:777");
    if (r) return 1;
    return r.error().kind == IoKind::PermissionDenied ? 0 : 2;
  });
  EXPECT_EQ(result, 0);
  EXPECT_EQ(mode_of(d), 0750u);
}

TEST(PrivateDir, OnlyGroupOrOtherBitsAreTakenAway) {
  TempDir t;
  struct Case {
    mode_t before;
    private_dir::Outcome outcome;
    mode_t after;
  };
  // A lone execute bit for others is enough to trigger the change, which then also drops setgid
  // from 02755. Without group or other bits nothing is touched: 0500 gains no write bit and 01700
  // keeps its sticky bit.
  const Case cases[] = {
      {0701, private_dir::Outcome::MadePrivate, 0700},
      {0770, private_dir::Outcome::MadePrivate, 0700},
      {02755, private_dir::Outcome::MadePrivate, 0700},
      {0700, private_dir::Outcome::AlreadyPrivate, 0700},
      {0500, private_dir::Outcome::AlreadyPrivate, 0500},
      {01700, private_dir::Outcome::AlreadyPrivate, 01700},
  };
  for (const auto& c : cases) {
    fs::path d = make_dir(t, "d", c.before);
    auto r = private_dir::lock(d);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.outcome) << std::oct << c.before;
    EXPECT_EQ(mode_of(d), c.after) << std::oct << c.before;
    ::chmod(d.c_str(), 0700);
  }
  auto missing = private_dir::lock(t.path() / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, IoKind::NotFound);
}

}  // namespace
}  // namespace kestrin_ipc::folder_access
