// The built kestrin-cli, driven as a user drives it from a shell.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "cli/lib.h"
#include "cli/tests/cli_process.h"
#include "engine/crypto/namekey.h"

namespace kestrin_cli {
namespace {

using testing::Cli;
using testing::Ran;
using testing::TempDir;
namespace fs = std::filesystem;
namespace namekey = kestrin::namekey;

// A vault's name key exported under the password "correct horse" to
// vault.kskey in a folder of its own, as `export-key` writes it, and the
// key backup folder beside it that an import is to fill.
struct ExportedKey {
  TempDir dir;
  const std::string id = "0f8e2b7c-3a41-4d5e-9b6a-7c8d9e0f1a2b";
  const namekey::NameKey key = namekey::NameKey::generate();
  const fs::path file = dir / "vault.kskey";
  const fs::path backup = dir / "keys";

  ExportedKey() {
    auto sealed = namekey::detail::seal_export(id, key, std::nullopt, "correct horse",
                                               namekey::detail::ExportParams{8, 1, 1});
    EXPECT_TRUE(sealed.has_value()) << sealed.error().message();
    if (sealed) {
      EXPECT_TRUE(kestrin::base::replace_file(file, *sealed));
    }
  }

  // Whether the key backup folder holds this name key of the vault.
  ::testing::AssertionResult backed_up() const {
    auto restored = namekey::read_backup(backup, id);
    if (!restored.has_value() || !restored->has_value()) {
      return ::testing::AssertionFailure() << "no name key in " << backup;
    }
    if (!std::ranges::equal((*restored)->bytes(), key.bytes())) {
      return ::testing::AssertionFailure() << "another name key in " << backup;
    }
    return ::testing::AssertionSuccess();
  }
};

// The file-creation mask of this process, and so of the programs it starts,
// for one scope.
class Umask {
 public:
  explicit Umask(mode_t mask) : old_(::umask(mask)) {}
  ~Umask() { ::umask(old_); }
  Umask(const Umask&) = delete;
  Umask& operator=(const Umask&) = delete;

 private:
  mode_t old_;
};

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(Program, VersionAndUsage) {
  TempDir dir;
  Cli cli(dir / "scratch");
  Ran v = cli({"--version"});
  EXPECT_EQ(v.code, 0);
  EXPECT_EQ(v.out, "kestrin-cli 0.11.4\n");
  EXPECT_EQ(v.err, "");

  Ran none = cli({});
  EXPECT_EQ(none.code, 2);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, kUsage);
}

TEST(Program, ImportKeyTakesThePasswordFromTheFirstLine) {
  ExportedKey k;
  ASSERT_TRUE(fs::exists(k.file));
  Cli cli(k.dir / "scratch");

  Ran wrong =
      cli({"import-key", k.file.string(), "--key-backup", k.backup.string()}, "correct horse \r\n");
  EXPECT_EQ(wrong.code, 1);
  EXPECT_EQ(wrong.err, "kestrin-cli: name key does not match this vault\n");
  EXPECT_FALSE(fs::exists(namekey::backup_path(k.backup, k.id)));

  // The carriage return and line feed end the line; the second line is not read.
  Ran ok = cli({"--key-backup", k.backup.string(), "import-key", k.file.string()},
               "correct horse\r\nmore\n");
  EXPECT_EQ(ok.code, 0) << ok.err;
  EXPECT_EQ(ok.out, "imported vault=" + k.id + "\n");
  EXPECT_EQ(ok.err, "");
  EXPECT_TRUE(k.backed_up());
  // Nothing of the password is echoed anywhere.
  EXPECT_EQ(ok.out.find("horse"), std::string::npos);

  Ran missing =
      cli({"import-key", (k.dir / "nope.kskey").string(), "--key-backup", k.backup.string()});
  EXPECT_EQ(missing.code, 1);
  EXPECT_TRUE(missing.err.starts_with("kestrin-cli: filesystem operation failed: ")) << missing.err;
}

// A damaged key file of the vault in the key backup folder is named, with
// what to do; done as told, the same import goes through.
TEST(Program, ImportKeyOntoADamagedKeyFileSaysWhichFileToRemove) {
  ExportedKey k;
  ASSERT_TRUE(fs::exists(k.file));
  Cli cli(k.dir / "scratch");
  fs::create_directory(k.backup);
  ASSERT_TRUE(namekey::write_backup(k.backup, k.id, k.key));
  const fs::path held = namekey::backup_path(k.backup, k.id);
  kestrin::base::Bytes bytes = kestrin::base::read_file(held).value();
  bytes[60] ^= 0x01;  // inside the name key
  ASSERT_TRUE(kestrin::base::replace_file(held, bytes));

  Ran damaged =
      cli({"import-key", k.file.string(), "--key-backup", k.backup.string()}, "correct horse\n");
  EXPECT_EQ(damaged.code, 1);
  EXPECT_EQ(damaged.out, "");
  EXPECT_EQ(damaged.err,
            "kestrin-cli: key backup could not be written and verified: " + held.string() +
                " is damaged (it does not verify); remove that file and import the "
                "keys again\n");
  EXPECT_EQ(kestrin::base::read_file(held).value(), bytes) << "left as it was";

  fs::remove(held);
  Ran again =
      cli({"import-key", k.file.string(), "--key-backup", k.backup.string()}, "correct horse\n");
  EXPECT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(again.out, "imported vault=" + k.id + "\n");
  EXPECT_TRUE(k.backed_up());
}

// The key backup folder import-key makes, and every folder it makes on the
// way there, is its owner's alone from the start whatever the umask; a
// folder that was already there keeps the mode it has.
TEST(Program, ImportKeyMakesTheKeyBackupFolderPrivate) {
  ExportedKey k;
  ASSERT_TRUE(fs::exists(k.file));
  Cli cli(k.dir / "scratch");
  const Umask open_umask(022);
  const fs::path existing = k.dir / "existing";
  ASSERT_TRUE(fs::create_directory(existing));
  ASSERT_EQ(::chmod(existing.c_str(), 0755), 0);
  struct Case {
    const char* name;
    fs::path folder;
    std::vector<std::pair<fs::path, mode_t>> modes;
  };
  const std::vector<Case> cases{
      {"made with its parent",
       k.dir / "made" / "keys",
       {{k.dir / "made", 0700}, {k.dir / "made" / "keys", 0700}}},
      {"already there", existing, {{existing, 0755}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ran r =
        cli({"import-key", k.file.string(), "--key-backup", c.folder.string()}, "correct horse\n");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "imported vault=" + k.id + "\n");
    for (const auto& [folder, mode] : c.modes) EXPECT_EQ(mode_of(folder), mode) << folder;
    auto held = namekey::read_backup(c.folder, k.id);
    EXPECT_TRUE(held.has_value() && held->has_value());
  }
}

// KESTRIN_KEY_BACKUP set to nothing, or --key-backup given an empty
// argument, names no folder: create and import-key say which of the two it
// was, before they make anything.
TEST(Program, AnEmptyKeyBackupFolderIsNamedByWhereItCameFrom) {
  ExportedKey k;
  ASSERT_TRUE(fs::exists(k.file));
  Cli cli(k.dir / "scratch");
  const fs::path vault = k.dir / "v";
  const std::string prefix = "kestrin-cli: key backup could not be written and verified: ";
  const std::string variable = prefix + "KESTRIN_KEY_BACKUP is set but empty\n";
  const std::string option = prefix + "--key-backup was given an empty path\n";
  struct Case {
    const char* name;
    std::optional<std::string> env;
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases{
      {"create, the variable empty", "", {"create", vault.string()}, variable},
      {"create, the option empty",
       std::nullopt,
       {"create", vault.string(), "--key-backup", ""},
       option},
      {"create, the option empty over a variable that names a folder",
       k.backup.string(),
       {"--key-backup", "", "create", vault.string()},
       option},
      {"import-key, the variable empty", "", {"import-key", k.file.string()}, variable},
      {"import-key, the option empty",
       std::nullopt,
       {"import-key", k.file.string(), "--key-backup", ""},
       option},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cli.set_env("KESTRIN_KEY_BACKUP", c.env);
    Ran r = cli(c.args, "correct horse\n");
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(fs::exists(vault));
    EXPECT_FALSE(fs::exists(k.backup));
  }
  // A folder given with --key-backup stands in for the empty variable.
  ASSERT_TRUE(fs::create_directory(k.backup));
  cli.set_env("KESTRIN_KEY_BACKUP", "");
  Ran made =
      cli({"create", vault.string(), "--key-backup", k.backup.string(), "--key-store", "none"});
  EXPECT_EQ(made.code, 0) << made.err;
  EXPECT_TRUE(made.out.starts_with("created ")) << made.out;
}

}  // namespace
}  // namespace kestrin_cli
