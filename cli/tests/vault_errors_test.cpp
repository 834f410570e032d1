// What kestrin-cli says when something is in the way, run as a person
// without root: what restore --replace may replace, folders create refuses
// and what a failed create leaves, key files that give no key, and errors
// that name the path they concern.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

#include "cli/tests/user_vault_fixture.h"
#include "engine/crypto/namekey.h"

namespace kestrin_cli {
namespace {

namespace fs = std::filesystem;
using testing::Ran;
using testing::read_all;
using testing::UserVault;

// Both paths lie under the base class's temporary folder, which is set up before them. Neither
// exists on disk until a test creates it, so a test can also begin with no vault at all.
class VaultErrors : public UserVault {
 protected:
  // A vault protecting docs with one captured file; answers the revision id.
  std::string vault_with_a_revision() {
    create(vault);
    // The folder has to exist before protect, which refuses a missing one, and has to belong to
    // the user the commands run as.
    folder(docs);
    EXPECT_EQ(cli({"protect", vault.string(), docs.string()}).code, 0);
    write(docs / "a.txt", "the saved words");
    EXPECT_EQ(cli({"scan", vault.string()}).code, 0);
    Ran h = cli({"history", vault.string(), (docs / "a.txt").string()});
    EXPECT_EQ(h.code, 0) << h.err;
    // A history line starts with the revision id and a space, so "7 seq=3 ..." gives "7". One file
    // scanned once leaves a single line, so the first id is the one wanted.
    return h.out.substr(0, h.out.find(' '));
  }

  fs::path vault = dir / "v";
  fs::path docs = dir / "docs";
};

TEST_F(VaultErrors, ReplaceTakesOnlyAFileOrALinkItself) {
  const std::string id = vault_with_a_revision();
  const fs::path out = folder(dir / "out");

  // A link is replaced, never what it points to.
  const fs::path pointed = write(out / "pointed.txt", "stays as it was");
  // Under root this link stays root's, because nothing is handed over after it is made. The folder
  // around it already belongs to the commands' user, and that is what replacing a name in it
  // needs.
  fs::create_symlink(pointed, out / "link");
  Ran link = cli({"restore", vault.string(), id, (out / "link").string(), "--replace"});
  EXPECT_EQ(link.code, 0) << link.err;
  // Reading through a link that was kept would show the restored words too, so the type of the
  // entry and the content of the old target are checked as well.
  EXPECT_FALSE(fs::is_symlink(out / "link"));
  EXPECT_EQ(read_all(out / "link"), "the saved words");
  EXPECT_EQ(read_all(pointed), "stays as it was");

  // Anything else stays where it is.
  ASSERT_EQ(::mkfifo((out / "pipe").c_str(), 0644), 0);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = (out / "sock").string();
  // Strictly less leaves room for the closing zero byte, which the zeroed address already holds.
  // With a 108-byte sun_path the longest path accepted is 107 characters; a longer one stops the
  // test here instead of overrunning the array.
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::copy(sock_path.begin(), sock_path.end(), addr.sun_path);
  // Binding is what creates the entry in the folder. It outlives the closed descriptor, so restore
  // meets a socket nobody serves.
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(sock);
  // The entry's name in the out folder, and the words the error must use for its type.
  struct Case {
    std::string name;
    std::string is;
  };
  std::vector<Case> cases = {{"pipe", "a named pipe"}, {"sock", "a socket"}};
  // A device of its own, like /dev/null, where only root can make one.
  if (as_root() && ::mknod((out / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) {
    cases.push_back({"null", "a character device"});
  }
  // The test process made these entries, so under root they are root's. Handing them over keeps
  // ownership from being the reason for a refusal.
  give_away(out);
  for (const Case& c : cases) {
    const fs::path target = out / c.name;
    // Looks at the entry without following or opening it; opening a pipe that has no writer would
    // block the test.
    const auto type = fs::symlink_status(target).type();
    Ran r = cli({"restore", vault.string(), id, target.string(), "--replace"});
    // The same exit code as for an existing target without --replace.
    EXPECT_EQ(r.code, 3) << c.name << ": " << r.err;
    EXPECT_EQ(r.err, "kestrin-cli: restore target already exists: " + target.string() + " is " +
                         c.is + "; only a file or a symbolic link is replaced\n");
    EXPECT_EQ(fs::symlink_status(target).type(), type) << c.name;
  }
  // Checked after one successful replacement and the refusals, so neither path may leave its
  // temporary file behind.
  for (const auto& entry : fs::directory_iterator(out)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".kestrin-restore-"))
        << "no staging file is left";
  }

  // A folder is no file to restore into, with or without --replace.
  for (const char* replace : {"", "--replace"}) {
    std::vector<std::string> args{"restore", vault.string(), id, out.string()};
    if (*replace) args.push_back(replace);
    Ran r = cli(args);
    // A folder counts as an invalid target, code 1, not as an existing one, code 3.
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "kestrin-cli: invalid path encoding or target: " + out.string() +
                         " is a folder; restore writes a file\n");
  }
}

TEST_F(VaultErrors, CreateWantsAFolderOfItsOwnAndLeavesNothingWhenItFails) {
  // Another person's files are not mixed with a vault.
  const fs::path busy = folder(dir / "busy");
  write(busy / "letter.txt", "mine");
  Ran full = cli({"create", busy.string(), "--key-store", "none"});
  EXPECT_EQ(full.code, 1);
  EXPECT_EQ(full.err,
            "kestrin-cli: filesystem operation failed: " + busy.string() + " is not empty\n");
  // Counts the folder's entries: 1 means letter.txt alone, so the refused create added nothing
  // beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(busy), fs::directory_iterator()), 1);

  // The key backup cannot be written: neither a new folder nor an existing
  // empty one keeps anything.
  const fs::path nowhere = dir / "no-keys";
  const fs::path empty = folder(dir / "empty");
  // The first target lacks its parent folder too, the second is an empty folder that was there
  // before.
  for (const fs::path& target : {dir / "new" / "vault", empty}) {
    Ran r =
        cli({"create", target.string(), "--key-store", "none", "--key-backup", nowhere.string()});
    EXPECT_EQ(r.code, 1) << target;
    EXPECT_EQ(r.err, "kestrin-cli: key backup could not be written and verified: " +
                         nowhere.string() + " does not exist\n");
  }
  // Looks at the parent, not at new/vault: folders made on the way to the target must go as well.
  // The existing folder must survive, since is_empty throws for a missing path.
  EXPECT_FALSE(fs::exists(dir / "new"));
  EXPECT_TRUE(fs::is_empty(empty));

  // A new vault's manifest is private from the start, whatever the umask.
  const std::string id = create(dir / "fresh");
  // Compares the whole mode with 0600, so a single extra bit for group or others fails.
  EXPECT_EQ(fs::status(dir / "fresh" / "kestrin.json").permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(id.empty());
}

TEST_F(VaultErrors, AKeyFileThatGivesNoKeySaysWhichAndWhy) {
  const std::string id = create(vault);
  const std::string other = create(dir / "other");
  // The backup file is found by vault id inside the folder that the fixture names to the commands
  // in KESTRIN_KEY_BACKUP.
  const fs::path key = kestrin::namekey::backup_path(keys, id);
  // Kept in memory because the cases below delete or overwrite the file and some build on its
  // original bytes.
  const std::string good = read_all(key);
  const std::string tail = "; the system's secret store is not available\n";  // no session bus here
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string says;
  };
  // The arrange steps run when the loop calls them, while the expected texts are built here at
  // once. Each step captures by reference, so key, good and other must outlive the table.
  const std::vector<Case> cases = {
      {"missing", [&] { fs::remove(key); }, key.string() + " does not exist"},
      {"another vault's",
       [&] {
         fs::remove(key);
         // An intact key file under the wrong vault's name: a matching file name must not be
         // enough.
         fs::copy_file(kestrin::namekey::backup_path(keys, other), key);
       },
       key.string() + " belongs to another vault"},
      {"damaged",
       [&] {
         std::string bytes = good;
         // Flips one bit and keeps the length, so the damage has to be noticed from the content.
         // The file must be longer than 60 bytes.
         bytes[60] ^= 1;
         write(key, bytes, 0600);
       },
       key.string() + " is damaged"},
      {"empty", [&] { write(key, "", 0600); }, key.string() + " is empty"},
      {"a folder",
       [&] {
         fs::remove(key);
         folder(key);
       },
       key.string() + " is a folder, not a key file"},
      {"unreadable", [&] { write(key, good, 0); },
       key.string() + " cannot be read: Permission denied (os error 13)"},
  };
  for (const Case& c : cases) {
    // Clears what the previous case left, be it a file or a folder, so the cases do not depend on
    // their order. A missing path is no error here, nor for the remove calls in the steps.
    fs::remove_all(key);
    c.arrange();
    // A copy made by root could be unreadable to the commands' user, and a permission error would
    // then hide the reason under test.
    give_away(keys);
    Ran r = cli({"status", vault.string()});
    EXPECT_EQ(r.code, 1) << c.name;
    EXPECT_EQ(r.err, "kestrin-cli: name key not found: " + c.says + tail) << c.name;
  }
}

TEST_F(VaultErrors, ErrorsNameThePathTheyConcern) {
  create(vault);
  const fs::path plain = folder(dir / "plain");
  const fs::path gone = dir / "gone";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::string fs_failed = "kestrin-cli: filesystem operation failed: ";
  // An existing folder without a vault and a missing one get the same "no vault at" answer. The
  // order of the checks shows in kestrin.json: it lies inside the vault, yet the error says that
  // it is a file.
  const Case cases[] = {
      {{"status", plain.string()}, fs_failed + "no vault at " + plain.string() + "\n"},
      {{"scan", gone.string()}, fs_failed + "no vault at " + gone.string() + "\n"},
      {{"history", plain.string(), (plain / "x").string()},
       fs_failed + "no vault at " + plain.string() + "\n"},
      {{"protect", plain.string(), plain.string()},
       fs_failed + "no vault at " + plain.string() + "\n"},
      {{"protect", vault.string(), gone.string()},
       fs_failed + gone.string() + ": No such file or directory (os error 2)\n"},
      {{"import-key", (gone / "k.kskey").string()},
       fs_failed + "read " + (gone / "k.kskey").string() +
           ": No such file or directory (os error 2)\n"},
      {{"protect", vault.string(), (vault / "kestrin.json").string()},
       "kestrin-cli: invalid path encoding or target: " + (vault / "kestrin.json").string() +
           " is a file, not a folder\n"},
      {{"protect", vault.string(), vault.string()},
       "kestrin-cli: invalid path encoding or target: " + vault.string() +
           " is the vault itself\n"},
      {{"protect", vault.string(), (vault / "spool").string()},
       "kestrin-cli: invalid path encoding or target: " + (vault / "spool").string() +
           " lies inside the vault\n"},
  };
  for (const Case& c : cases) {
    Ran r = cli(c.args);
    EXPECT_EQ(r.code, 1) << c.args[0];
    EXPECT_EQ(r.err, c.err) << c.args[0];
  }
}

TEST_F(VaultErrors, HistoryFindsAPathAsProtectWouldAndSaysWhenThereIsNone) {
  vault_with_a_revision();
  const fs::path file = docs / "a.txt";
  fs::remove(file);
  // The file is gone from disk, so the answers below must come from what the vault recorded.
  ASSERT_EQ(cli({"scan", vault.string()}).code, 0);  // the deletion is recorded
  const fs::path link = dir / "link";
  fs::create_directory_symlink(docs, link);
  give_away(dir.path());

  // Relative to the working folder, and through a linked parent folder, of
  // a file that is gone.
  Ran through_link = cli({"history", vault.string(), (link / "a.txt").string()});
  EXPECT_EQ(through_link.code, 0) << through_link.err;
  // One capture and one deletion still give one line: the deletion adds none of its own.
  EXPECT_EQ(UserVault::lines(through_link.out).size(), 1u) << through_link.out;
  const fs::path cwd = fs::current_path();
  // The working folder belongs to the whole process and is inherited by the programs it starts, so
  // it is set back right after the command.
  fs::current_path(docs);
  Ran relative = cli({"history", vault.string(), "a.txt"});
  fs::current_path(cwd);
  EXPECT_EQ(relative.code, 0) << relative.err;
  EXPECT_EQ(relative.out, through_link.out);

  Ran never = cli({"history", vault.string(), (link / "never.txt").string()});
  EXPECT_EQ(never.code, 1);
  EXPECT_EQ(never.out, "");
  // Asked for as link/never.txt but named as docs/never.txt: the linked parent is resolved even
  // though the file never existed.
  EXPECT_EQ(never.err, "kestrin-cli: no history for " + (docs / "never.txt").string() + "\n");
}

}  // namespace
}  // namespace kestrin_cli
