// The access watch: its life over changing folders (through a scripted
// probe), its file, and putting a recorded owner and mode back.

#include "host/access_watch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>

#include "base/file.h"
#include "host/tests/scripted_probe.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace kestrin_host::access_watch {
namespace {

using kestrin::testing::read_all;
using kestrin::testing::TempDir;
using kestrin_ipc::folder_access::Access;
using testing::ScriptedProbe;

// Lets a test write folder names as literals where `check` takes a vector of strings.
std::vector<std::string> list(std::initializer_list<const char*> names) {
  return {names.begin(), names.end()};
}

// A failed ASSERT in a helper returns from the helper only: the test is marked failed but its next
// lines still run.
void put(const fs::path& p, std::string_view text) {
  ASSERT_TRUE(kestrin::testing::put_file(p, text));
}

// Follows one watch through its life: first sighting, change, further change, undo, accept and
// reopening. `check` returns the number of newly changed folders, while `alerts` lists all that
// still differ from their record, so the two are tested apart.
TEST(AccessWatch, AChangeIsReportedOnceUntilUndoneOrAccepted) {
  TempDir dir;
  const fs::path file = dir / "access.json";
  ScriptedProbe probe;
  probe.set("/a", "501", "755");
  probe.set("/b", "501", "700");
  AccessWatch watch = AccessWatch::open(file, probe);
  EXPECT_FALSE(fs::exists(file)) << "opening writes nothing";
  EXPECT_EQ(watch.me(), "501");

  // Folders seen for the first time are recorded, never reported.
  EXPECT_EQ(watch.check(list({"/a", "/b"})), 0u);
  EXPECT_EQ(watch.checks, 1u);
  EXPECT_TRUE(watch.last_checked.has_value());
  EXPECT_TRUE(watch.alerts().empty());
  // The whole text is compared, which fixes the order of the members and the `owner:mode` form of
  // `acl` and `fingerprint`, and shows that `since` is written even when empty.
  EXPECT_EQ(
      read_all(file),
      R"({"folders":{"/a":{"owner":"501","acl":"501:755","fingerprint":"501:755","can_read":true,)"
      R"("can_write":true},"/b":{"owner":"501","acl":"501:700","fingerprint":"501:700","can_read":true,)"
      R"("can_write":true}},"since":{}})");

  // Another owner: reported once, and the first sighting's time stays.
  probe.set("/a", "0", "755");
  EXPECT_EQ(watch.check(list({"/a", "/b"})), 1u);
  // Moves the probe's clock on by 600 seconds, so that an alert stamped anew by the next check
  // would read 1,700,000,600 and fail the test of `since` below.
  probe.seconds += 600;
  probe.set("/a", "0", "700");
  // The mode changes again, but /a already has a pending change, so nothing counts as new.
  EXPECT_EQ(watch.check(list({"/a", "/b"})), 0u);
  auto alerts = watch.alerts();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].folder, "/a");
  EXPECT_EQ(alerts[0].owner_before, "501");
  // The alert compares the accepted record with the latest state: 501:755 against 0:700. Both the
  // owner and the access therefore count as changed, although they changed in two steps.
  EXPECT_EQ(alerts[0].owner_now, "0");
  EXPECT_TRUE(alerts[0].before_is_me);
  EXPECT_FALSE(alerts[0].now_is_me);
  EXPECT_TRUE(alerts[0].owner_changed);
  EXPECT_TRUE(alerts[0].access_changed);
  EXPECT_FALSE(alerts[0].lost_read || alerts[0].lost_write || alerts[0].paused_saving ||
               alerts[0].paused_sync);
  EXPECT_EQ(alerts[0].since, 1'700'000'000u);
  EXPECT_NE(read_all(file).find(R"("since":{"/a":1700000000})"), std::string::npos);

  // Put back as it was: the alert goes and the file forgets it.
  probe.set("/a", "501", "755");
  // The comparison is with the accepted record, still 501:755, and not with the previous check's
  // 0:700. That is why going back clears the alert instead of raising another.
  EXPECT_EQ(watch.check(list({"/a", "/b"})), 0u);
  EXPECT_TRUE(watch.alerts().empty());
  EXPECT_NE(read_all(file).find(R"("since":{})"), std::string::npos);

  // Accepting takes the state of the last check as the new normal.
  EXPECT_FALSE(watch.accept("/b")) << "nothing pending";
  // A folder without any record is answered like one with nothing pending.
  EXPECT_FALSE(watch.accept("/nowhere"));
  probe.set("/b", "501", "755");
  EXPECT_EQ(watch.check(list({"/a", "/b"})), 1u);
  EXPECT_TRUE(watch.accept("/b"));
  EXPECT_TRUE(watch.alerts().empty());
  // The state is still 501:755, but that is now the record, so there is nothing to report.
  EXPECT_EQ(watch.check(list({"/a", "/b"})), 0u);
  EXPECT_EQ(watch.saved().folders.at("/b").fingerprint, "501:755");

  // A new watch over the same file starts from what was accepted.
  AccessWatch again = AccessWatch::open(file, probe);
  // Equal only because accepting also wrote the file; the number of checks belongs to the object
  // and starts again at 0.
  EXPECT_EQ(again.saved(), watch.saved());
  EXPECT_EQ(again.checks, 0u);
}

// Each case gets a fresh watch and file, has the accepted state recorded by a first check, then
// swaps the probe's state and checks again. A new owner, a new fingerprint or a lost right is a
// change; a different `acl` text or a gained right is not.
TEST(AccessWatch, WhatCountsAsAChange) {
  struct Case {
    const char* what;
    Access now;
    bool changed;
  };
  // In order: owner, acl, fingerprint, can read, can write. Writing starts as false so that a case
  // can gain it.
  const Access accepted{"501", "501:755", "501:755", true, false};
  const Case cases[] = {
      {"same", {"501", "501:755", "501:755", true, false}, false},
      {"owner", {"0", "501:755", "501:755", true, false}, true},
      {"mode", {"501", "501:755", "501:750", true, false}, true},
      {"acl text only", {"501", "501:700", "501:755", true, false}, false},
      {"lost read", {"501", "501:755", "501:755", false, false}, true},
      {"gained write", {"501", "501:755", "501:755", true, true}, false},
  };
  for (const Case& c : cases) {
    ScriptedProbe probe;
    probe.folders["/f"] = accepted;
    TempDir dir;
    AccessWatch watch = AccessWatch::open(dir / "access.json", probe);
    // Must come before the swap: a first sighting is only recorded, so without it no case could
    // report a change.
    ASSERT_EQ(watch.check(list({"/f"})), 0u);
    probe.folders["/f"] = c.now;
    EXPECT_EQ(watch.check(list({"/f"})), c.changed ? 1u : 0u) << c.what;
    EXPECT_EQ(watch.alerts().size(), c.changed ? 1u : 0u) << c.what;
  }
}

// The probe's last two arguments are the rights to read and to write. /none lacks both and is
// expected as `no_read`, so a missing read right wins over a missing write right.
TEST(AccessWatch, BlockedFoldersFromTheLastCheck) {
  TempDir dir;
  ScriptedProbe probe;
  probe.set("/none", "501", "0", false, false);
  probe.set("/ro", "501", "555", true, false);
  probe.set("/wo", "501", "333", false, true);
  probe.set("/ok", "501", "755");
  AccessWatch watch = AccessWatch::open(dir / "access.json", probe);
  EXPECT_TRUE(watch.blocked().empty()) << "nothing before a check";
  // /gone was never given to the probe. A folder that cannot be looked at gets no entry, as it is
  // not known to be blocked.
  watch.check(list({"/none", "/ro", "/wo", "/ok", "/gone"}));
  const std::map<std::string, std::string> expected{
      {"/none", "no_read"}, {"/ro", "no_write"}, {"/wo", "no_read"}};
  EXPECT_EQ(watch.blocked(), expected);
}

TEST(AccessWatch, AFolderAwayForAWhileIsComparedWhenItComesBack) {
  TempDir dir;
  const fs::path file = dir / "access.json";
  ScriptedProbe probe;
  probe.set("/a", "501", "755");
  probe.set("/b", "501", "755");
  AccessWatch watch = AccessWatch::open(file, probe);
  watch.check(list({"/a", "/b"}));

  // /b leaves the list (its drive is away, say) and is changed meanwhile.
  EXPECT_EQ(watch.check(list({"/a"})), 0u);
  // Even an empty list removes no record: being left out of a check does not mean being dropped,
  // so both folders are still saved.
  EXPECT_EQ(watch.check({}), 0u);
  EXPECT_EQ(watch.saved().folders.size(), 2u);
  probe.set("/b", "0", "777");
  // /b is compared with its record from before it went away, 501:755 against 0:777, so a change
  // made in its absence is still found.
  EXPECT_EQ(watch.check(list({"/a", "/b"})), 1u);
  ASSERT_EQ(watch.alerts().size(), 1u);
  EXPECT_EQ(watch.alerts()[0].folder, "/b");

  // While a folder cannot be read it keeps its record and change, but shows
  // no alert and is not blocked.
  probe.folders.erase("/b");
  EXPECT_EQ(watch.check(list({"/a", "/b"})), 0u);
  EXPECT_TRUE(watch.alerts().empty());
  EXPECT_TRUE(watch.blocked().empty());
  // The kept time marks the change as already reported, which is why the check after /b comes back
  // returns 0 while its alert shows again.
  EXPECT_TRUE(watch.saved().since.contains("/b"));
  probe.set("/b", "0", "777");
  EXPECT_EQ(watch.check(list({"/a", "/b"})), 0u) << "the same change is not new";
  EXPECT_EQ(watch.alerts().size(), 1u);

  // Only a folder dropped on purpose loses its record.
  watch.forget("/b");
  EXPECT_FALSE(watch.saved().folders.contains("/b"));
  EXPECT_TRUE(watch.alerts().empty());
  // No check runs after `forget`, so it must have written the file itself.
  EXPECT_EQ(read_all(file).find("/b"), std::string::npos);
}

// Reads each text through the file and compares the whole result, where `nullopt` means that the
// file is refused as a whole and not read in part.
TEST(AccessFile, ReadingTable) {
  TempDir dir;
  const fs::path file = dir / "access.json";
  const std::string rec =
      R"({"owner":"1","acl":"1:700","fingerprint":"1:700","can_read":true,"can_write":false})";
  // The same record as `rec`, as it should look once read.
  const Recorded one{"1", "1:700", "1:700", true, false};
  struct Case {
    std::string text;
    std::optional<Saved> saved;
  };
  // Accepted: a missing `since`, unknown members, members in any order, and arrays that give the
  // values by position. A folder named twice keeps its last record. Refused: `folders` given twice
  // or missing, a record lacking members, a negative time, text after the end, an empty array and
  // an empty file.
  const Case cases[] = {
      {R"({"folders":{"/x":)" + rec + R"(},"since":{"/x":5}})", Saved{{{"/x", one}}, {{"/x", 5}}}},
      {R"({"folders":{"/x":)" + rec + "}}", Saved{{{"/x", one}}, {}}},
      {R"({"extra":[1],"folders":{"/x":{"can_write":false,"x":0,"owner":"1","fingerprint":"1:700","acl":"1:700",)"
       R"("can_read":true}}})",
       Saved{{{"/x", one}}, {}}},
      {R"([{"/x":["1","1:700","1:700",true,false]}])", Saved{{{"/x", one}}, {}}},
      {R"([{},{"/x":7}])", Saved{{}, {{"/x", 7}}}},
      {R"({"folders":{"/x":{"owner":"9","acl":"","fingerprint":"","can_read":true,"can_write":true},"/x":)" +
           rec + "}}",
       Saved{{{"/x", one}}, {}}},
      {R"({"folders":{},"folders":{}})", std::nullopt},
      {R"({"since":{}})", std::nullopt},
      {R"({"folders":{"/x":{"owner":"1"}}})", std::nullopt},
      {R"({"folders":{},"since":{"/x":-1}})", std::nullopt},
      {R"({"folders":{}} x)", std::nullopt},
      {"[]", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    put(file, c.text);
    EXPECT_EQ(read_saved(file), c.saved) << c.text;
  }

  // The size limit: 4 MiB is read, one byte more is not.
  std::string big = R"({"folders":{}})";
  // Blanks after the closing brace are valid JSON, so the padding changes the size and nothing
  // else.
  big.resize(kMaxFile, ' ');
  put(file, big);
  EXPECT_EQ(read_saved(file), Saved{});
  put(file, big + " ");
  EXPECT_EQ(read_saved(file), std::nullopt);
  fs::remove(file);
  // A missing file reads the same as a damaged one.
  EXPECT_EQ(read_saved(file), std::nullopt);
}

TEST(AccessFile, ADamagedFileGivesAnEmptyWatchThatRewritesIt) {
  TempDir dir;
  const fs::path file = dir / "access.json";
  // The text breaks off inside a record, so it cannot be read.
  put(file, R"({"folders":{"/x":)");
  ScriptedProbe probe;
  probe.set("/y", "501", "700");
  AccessWatch watch = AccessWatch::open(file, probe);
  EXPECT_TRUE(watch.saved().folders.empty());
  // /y is a first sighting, and recording it replaces the damaged text with a complete file.
  watch.check(list({"/y"}));
  EXPECT_EQ(read_saved(file)->folders.size(), 1u);
  // It names the protected folders, so only its owner reads it, even where
  // the damaged one was open to all.
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask leaves the nine permission bits: read and write for the owner, nothing for group and
  // others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Nothing is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

// ---- access-restore over real folders ---------------------------------------------------

std::uint32_t mode_of(const fs::path& p) {
  // `lstat` does not follow a symbolic link, and the mask 07777 keeps the set-id and sticky bits
  // beside the permissions.
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

// An access file recording the folder as it is now.
void record(const fs::path& file, const fs::path& folder) {
  // Opened without a scripted probe, so the real folder is looked at; its first check records the
  // state and writes the file.
  AccessWatch watch = AccessWatch::open(file);
  watch.check(std::vector<std::string>{folder.string()});
}

TEST(AccessRestore, PutsTheRecordedModeBack) {
  TempDir dir;
  const fs::path folder = dir / "docs";
  // The mode of a new directory depends on the umask, so it is set explicitly afterwards.
  fs::create_directories(folder);
  ::chmod(folder.c_str(), 0750);
  const fs::path file = dir / "access.json";
  record(file, folder);
  ::chmod(folder.c_str(), 0777);

  // The folder stands at 0777 while the file still says 0750. Restoring works from the file alone,
  // without an open watch.
  EXPECT_EQ(restore_from(file, folder.string()), RestoreOutcome::Restored);
  EXPECT_EQ(mode_of(folder), 0750u);
  EXPECT_EQ(word(RestoreOutcome::ReadBackDifferent), "read back different");
  EXPECT_EQ(exit_code(RestoreOutcome::ReadBackDifferent), 3);
}

// Tells the outcomes apart. Refused: no access file, no record for the folder, or a link or plain
// file in its place. Failed: a record whose `acl` cannot be read, or a recorded folder that no
// longer exists.
TEST(AccessRestore, Outcomes) {
  TempDir dir;
  const fs::path folder = dir / "docs";
  const fs::path target = dir / "target";
  fs::create_directories(folder);
  fs::create_directories(target);
  ::chmod(target.c_str(), 0700);
  // The target has mode 0700 and the link's record says 755, so following the link would show in
  // the target's mode.
  fs::create_directory_symlink(target, dir / "link");
  put(dir / "plain", "x");
  const std::string me = std::to_string(::geteuid());
  // Writes one member of `folders` with the running user as owner. `acl` and `fingerprint` are
  // given separately so that a record can contradict itself.
  const auto entry = [&](const fs::path& f, const std::string& acl,
                         const std::string& fingerprint) {
    return "\"" + f.string() + R"(":{"owner":")" + me + R"(","acl":")" + acl +
           R"(","fingerprint":")" + fingerprint + R"(","can_read":true,"can_write":true})";
  };
  const fs::path file = dir / "access.json";
  put(file, R"({"folders":{)" + entry(dir / "link", me + ":755", me + ":755") + "," +
                entry(dir / "plain", me + ":755", me + ":755") + "," +
                entry(folder, "x", me + ":755") + "," +
                entry(dir / "gone", me + ":755", me + ":755") + "}}");

  struct Case {
    fs::path file;
    fs::path folder;
    RestoreOutcome outcome;
  };
  const Case cases[] = {
      {dir / "missing.json", folder, RestoreOutcome::Refused},
      {file, dir / "unrecorded", RestoreOutcome::Refused},
      {file, dir / "link", RestoreOutcome::Refused},
      {file, dir / "plain", RestoreOutcome::Refused},
      {file, folder, RestoreOutcome::Failed},  // the recorded state cannot be read
      {file, dir / "gone", RestoreOutcome::Failed},
  };
  for (const Case& c : cases)
    EXPECT_EQ(restore_from(c.file, c.folder.string()), c.outcome) << c.folder;
  // Nothing reached what the link points at.
  EXPECT_EQ(mode_of(target), 0700u);

  // A record whose fingerprint does not match its own state is set, but does
  // not read back the same.
  put(file, R"({"folders":{)" + entry(folder, me + ":711", me + ":700") + "}}");
  // `acl` is what gets set and `fingerprint` is what the result is compared with: 711 is applied,
  // 700 was expected. The new mode stays in place and is not rolled back.
  EXPECT_EQ(restore_from(file, folder.string()), RestoreOutcome::ReadBackDifferent);
  EXPECT_EQ(mode_of(folder), 0711u);
}

// The temporary directory is opened to 0755 and the access file to 0644 because, when the test
// runs as root, a child under another user has to reach and read them.
TEST(AccessRestore, AnOwnerThatCannotBeSetFails) {
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  const fs::path folder = dir / "docs";
  fs::create_directories(folder);
  ::chmod(folder.c_str(), 0750);
  const fs::path file = dir / "access.json";
  // Another user's folder, recorded as this user's.
  const uid_t other = ::geteuid() == 0 ? 65534 : 0;
  // The owner to set stands in `acl`: run as user 1000, it reads 0:777, and giving a folder away
  // to root needs rights that an ordinary user lacks.
  put(file, R"({"folders":{")" + folder.string() + R"(":{"owner":"0","acl":")" +
                std::to_string(other) +
                R"(:777","fingerprint":"","can_read":true,"can_write":true}}})");
  ::chmod(file.c_str(), 0644);
  // Kept as an exit code because that is all a child process can hand back, so both branches end
  // in the same comparison.
  int result = 0;
  if (::geteuid() == 0) {
    // As root every owner can be set: ask as an unprivileged user instead.
    pid_t pid = ::fork();
    if (pid == 0) {
      // The group goes first, since after `setuid` the process may no longer change it. Exit code
      // 100 marks a child that could not change user, and 101 below one that did not exit
      // normally.
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(100);
      ::_exit(exit_code(restore_from(file, folder.string())));
    }
    int st = 0;
    ::waitpid(pid, &st, 0);
    result = WIFEXITED(st) ? WEXITSTATUS(st) : 101;
  } else {
    result = exit_code(restore_from(file, folder.string()));
  }
  EXPECT_EQ(result, exit_code(RestoreOutcome::Failed));
  // Still 0750 and not the recorded 0777. An ordinary user owns this folder and could have changed
  // its mode, so this shows that a failed owner change leaves the mode alone.
  EXPECT_EQ(mode_of(folder), 0750u);
}

}  // namespace
}  // namespace kestrin_host::access_watch
