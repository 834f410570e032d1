// The vault commands of the built kestrin-cli, end to end in a temporary
// folder: create, and protect and unprotect directly or through a host.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cli/lib.h"
#include "cli/tests/fake_host.h"
#include "cli/tests/vault_program_fixture.h"
#include "engine/crypto/namekey.h"

namespace kestrin_cli::testing {
namespace {

namespace protocol = kestrin_worker::protocol;

TEST_F(VaultProgram, CreateMakesOneVaultPerFolder) {
  const fs::path vault = dir / "nested" / "Photos Vault";
  const std::string id = create(vault);
  EXPECT_TRUE(fs::is_regular_file(vault / "kestrin.json"));
  EXPECT_TRUE(fs::is_regular_file(kestrin::namekey::backup_path(keys, id)));
  EXPECT_EQ(manifest_name(vault), "Photos Vault");

  // A second create changes nothing in the folder.
  const std::string manifest = read_all(vault / "kestrin.json");
  Ran again = cli({"create", vault.string(), "--name", "other"});
  EXPECT_EQ(again.code, 1);
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(again.err, "kestrin-cli: invalid manifest field: vault already exists\n");
  EXPECT_EQ(read_all(vault / "kestrin.json"), manifest);

  // Two vaults made in the same second get different ids; an empty name is kept.
  const std::string other = create(dir / "second", {"--name", "", "--key-store", "none"});
  EXPECT_NE(other, id);
  EXPECT_EQ(manifest_name(dir / "second"), "");

  // The key backup may not lie inside the vault.
  Ran inside =
      cli({"create", (dir / "third").string(), "--key-backup", (dir / "third" / "keys").string()});
  EXPECT_EQ(inside.code, 1);
  EXPECT_EQ(inside.err, "kestrin-cli: key backup could not be written and verified: " +
                            (dir / "third" / "keys").string() + " does not exist\n");
}

// Where the central index folder cannot be made, create says so before it
// writes anything, and names the way out.
void expect_central_refused_for_nobody(const TempDir& dir) {
  constexpr uid_t kNobody = 65534;
  fs::permissions(dir.path(), fs::perms(0755), fs::perm_options::replace);
  const fs::path mine = dir / "mine";
  fs::create_directories(mine / "keys");
  ASSERT_EQ(::chown(mine.c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(::chown((mine / "keys").c_str(), kNobody, kNobody), 0);
  auto root = volume_root_for(mine);
  ASSERT_TRUE(root.has_value());
  if (*root != fs::path("/")) return;  // the test folder lies on a volume of its own

  Cli as_user(dir / "scratch-nobody");
  as_user.run_as(kNobody);
  Ran r = as_user({"create", (mine / "v").string(), "--index", "central", "--key-backup",
                   (mine / "keys").string(), "--key-store", "none"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err,
            "kestrin-cli: filesystem operation failed: the central index folder /.kestrin cannot "
            "be created (Permission denied (os error 13)); keep the index beside the vault with "
            "--index beside\n");
  EXPECT_TRUE(fs::is_empty(mine / "keys"));
  EXPECT_FALSE(fs::exists(mine / "v" / "kestrin.json"));
}

// A central index lives under the mount point of the vault's file system,
// not under the root folder of the machine. (One test, as its steps share
// the root folder's .kestrin.)
TEST_F(VaultProgram, ACentralIndexLivesOnTheVaultsOwnVolume) {
  const fs::path top("/.kestrin");
  if (::geteuid() != 0 || fs::exists(top)) {
    GTEST_SKIP() << "needs root, and a root folder without .kestrin";
  }
  expect_central_refused_for_nobody(dir);

  std::error_code ec;
  const fs::path shm("/dev/shm");
  struct stat a {
  }, b{};
  if (::stat(shm.c_str(), &a) != 0 || ::stat("/", &b) != 0 || a.st_dev == b.st_dev) return;
  const fs::path vault = shm / ("kestrin-cli-test-" + dir.path().filename().string());
  const std::string id = create(vault, {"--index", "central"});
  const fs::path index = shm / ".kestrin" / "indexes" / id / "index.sqlite";
  EXPECT_TRUE(fs::is_regular_file(index));
  EXPECT_FALSE(fs::exists(top));
  EXPECT_EQ(cli({"status", vault.string()}).code, 0);

  // An index an earlier build put under the root folder is still found there.
  fs::create_directories(top / "indexes");
  fs::copy(index.parent_path(), top / "indexes" / id, fs::copy_options::recursive);
  fs::remove_all(index.parent_path());
  Ran status = cli({"status", vault.string()});
  EXPECT_EQ(status.code, 0) << status.err;

  fs::remove_all(top, ec);
  fs::remove_all(vault, ec);
  // Only when no other vault keeps its index there.
  fs::remove(shm / ".kestrin" / "indexes", ec);
  fs::remove(shm / ".kestrin", ec);
}

TEST_F(VaultProgram, ProtectStatusAndUnprotectDirectly) {
  const fs::path vault = dir / "v";
  create(vault);
  fs::create_directories(dir / "docs");
  fs::create_directories(dir / "photos");
  fs::create_directory_symlink(dir / "docs", dir / "link");

  Ran empty = cli({"status", vault.string()});
  EXPECT_EQ(empty.code, 0) << empty.err;
  EXPECT_EQ(empty.out, "folders=0 files=0 revisions=0 raw_bytes=0 stored_bytes=0 unhealthy=0\n");

  // A folder given through a link is protected and shown as its real path.
  Ran p1 = cli({"protect", vault.string(), (dir / "link").string()});
  EXPECT_EQ(p1.code, 0) << p1.err;
  EXPECT_EQ(p1.out, "protected " + (dir / "docs").string() + "\n");
  Ran p2 = cli({"protect", vault.string(), (dir / "photos").string()});
  EXPECT_EQ(p2.code, 0) << p2.err;

  Ran two = cli({"status", vault.string()});
  EXPECT_EQ(two.out, "folders=2 files=0 revisions=0 raw_bytes=0 stored_bytes=0 unhealthy=0\n" +
                         (dir / "docs").string() + "\n" + (dir / "photos").string() + "\n");

  Ran u1 = cli({"unprotect", vault.string(), (dir / "photos").string()});
  EXPECT_EQ(u1.code, 0) << u1.err;
  EXPECT_EQ(u1.out, "unprotected " + (dir / "photos").string() + "\n");
  Ran u2 = cli({"unprotect", vault.string(), (dir / "photos").string()});
  EXPECT_EQ(u2.code, 0) << u2.err;
  EXPECT_EQ(u2.out, "not protected " + (dir / "photos").string() + "\n");

  // A protected folder that is gone (deleted, moved, unmounted) can still be
  // unprotected, named as it was protected: through a link above it, or with
  // a trailing slash.
  for (const std::string typed : {"link-above/gone", "above/gone/"}) {
    fs::create_directories(dir / "above" / "gone");
    fs::create_directory_symlink(dir / "above", dir / "link-above");
    Ran p = cli({"protect", vault.string(), (dir / "above" / "gone").string()});
    EXPECT_EQ(p.code, 0) << p.err;
    fs::remove_all(dir / "above");
    fs::remove(dir / "link-above");
    fs::create_directories(dir / "above");
    fs::create_directory_symlink(dir / "above", dir / "link-above");
    Ran gone = cli({"unprotect", vault.string(), (dir.path() / typed).string()});
    EXPECT_EQ(gone.code, 0) << typed << ": " << gone.err;
    EXPECT_EQ(gone.out, "unprotected " + (dir / "above" / "gone").string() + "\n") << typed;
    fs::remove(dir / "link-above");
    fs::remove_all(dir / "above");
  }

  Ran missing = cli({"protect", vault.string(), (dir / "nowhere").string()});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.err, "kestrin-cli: filesystem operation failed: " + (dir / "nowhere").string() +
                             ": No such file or directory (os error 2)\n");

  Ran no_vault = cli({"status", (dir / "nowhere").string()});
  EXPECT_EQ(no_vault.code, 1);
  EXPECT_TRUE(no_vault.err.starts_with("kestrin-cli: filesystem operation failed: "))
      << no_vault.err;
}

TEST_F(VaultProgram, ProtectSaysOnceThatTheVaultAndTheKeysAreLeftOut) {
  const fs::path vault = dir / "v";
  create(vault);
  const fs::path home = fs::canonical(dir.path());
  Ran p = cli({"protect", vault.string(), dir.path().string()});
  EXPECT_EQ(p.code, 0) << p.err;
  EXPECT_EQ(p.out, "protected " + home.string() + "\nleft out of " + home.string() + ": " +
                       (home / "v").string() + " (the vault), " + (home / "keys").string() +
                       " (the key backup folder)\n");
  // A folder beside them says nothing more.
  fs::create_directories(dir / "docs");
  Ran docs = cli({"protect", vault.string(), (dir / "docs").string()});
  EXPECT_EQ(docs.out, "protected " + (home / "docs").string() + "\n");
}

TEST_F(VaultProgram, AWriterHoldingTheVaultMeansExitSix) {
  const fs::path vault = dir / "v";
  create(vault);
  fs::create_directories(dir / "docs");
  // No host answers where this shell looks: the message says where that is.
  const std::string socket = (dir / "run" / "host.sock").string();
  cli.set_env("KESTRIN_HOST", socket);
  {
    auto held = hold(vault);
    Ran busy = cli({"protect", vault.string(), (dir / "docs").string()});
    EXPECT_EQ(busy.code, 6);
    EXPECT_EQ(busy.err,
              "kestrin-cli: the vault is in use by another process: no vault host of "
              "this vault answers at " +
                  socket +
                  " (a watcher started with another XDG_RUNTIME_DIR or KESTRIN_HOST "
                  "listens at its own socket)\n");
    // Readers do not need the lock.
    Ran status = cli({"status", vault.string()});
    EXPECT_EQ(status.code, 0) << status.err;
  }
  Ran free = cli({"protect", vault.string(), (dir / "docs").string()});
  EXPECT_EQ(free.code, 0) << free.err;
}

TEST_F(VaultProgram, ProtectGoesThroughAHostOfThisVault) {
  const fs::path vault = dir / "v";
  create(vault);
  fs::create_directories(dir / "docs");
  const std::string socket = (dir / "run" / "host.sock").string();
  cli.set_env("KESTRIN_HOST", socket);

  {
    // The host of this vault holds its lock: only the host road can succeed.
    auto held = hold(vault);
    FakeHost host(socket, [&](const protocol::HostRequest& r) {
      if (r.op() == "status") return FakeHost::status_of(vault.string() + "/");
      return FakeHost::ok(protocol::Reply{protocol::Reply::Protected{1}});
    });
    ASSERT_EQ(host.error(), "");
    Ran p = cli({"protect", vault.string(), (dir / "docs").string()});
    EXPECT_EQ(p.code, 0) << p.err;
    EXPECT_EQ(p.out, "protected " + (dir / "docs").string() + " (by the running vault host)\n");
    EXPECT_EQ(host.ops(), (std::vector<std::string>{"status", "protect"}));
  }
  {
    auto held = hold(vault);
    FakeHost host(socket, [&](const protocol::HostRequest& r) {
      if (r.op() == "status") return FakeHost::status_of(vault.string());
      return FakeHost::error("busy", "a backup job runs");
    });
    Ran refused = cli({"unprotect", vault.string(), (dir / "docs").string()});
    EXPECT_EQ(refused.code, 1);
    EXPECT_EQ(refused.err, "kestrin-cli: filesystem operation failed: busy: a backup job runs\n");
  }
  {
    // The host's answer says whether the folder was protected; the line says
    // the same as the direct road would.
    auto held = hold(vault);
    const std::string folder = (dir / "docs").string();
    for (const auto& [was, line] :
         {std::pair{true, "unprotected " + folder + " (by the running vault host)\n"},
          std::pair{false, "not protected " + folder + "\n"}}) {
      FakeHost host(socket, [&, was = was](const protocol::HostRequest& r) {
        if (r.op() == "status") return FakeHost::status_of(vault.string());
        return FakeHost::ok(protocol::Reply{protocol::Reply::Unprotected{was}});
      });
      Ran u = cli({"unprotect", vault.string(), folder});
      EXPECT_EQ(u.code, 0) << u.err;
      EXPECT_EQ(u.out, line);
      EXPECT_EQ(host.ops(), (std::vector<std::string>{"status", "unprotect"}));
    }
  }
  {
    // A host of another vault is not asked to change this one. (The fake host
    // above never changed the vault, so the vault itself says "not protected".)
    FakeHost host(socket, [&](const protocol::HostRequest& r) {
      if (r.op() == "status") return FakeHost::status_of(dir.path().string());
      return FakeHost::ok(protocol::Reply{protocol::Reply::Unprotected{true}});
    });
    Ran direct = cli({"unprotect", vault.string(), (dir / "docs").string()});
    EXPECT_EQ(direct.code, 0) << direct.err;
    EXPECT_EQ(direct.out, "not protected " + (dir / "docs").string() + "\n");
    EXPECT_EQ(host.ops(), (std::vector<std::string>{"status"}));
  }
  {
    // An answer that is not a status record sends the command the direct way.
    FakeHost host(socket,
                  [&](const protocol::HostRequest&) { return std::string("{\"status\":"); });
    Ran direct = cli({"protect", vault.string(), (dir / "docs").string()});
    EXPECT_EQ(direct.code, 0) << direct.err;
    EXPECT_EQ(direct.out, "protected " + (dir / "docs").string() + "\n");
  }
}

// A host that takes the connection and then hangs holds protect and status
// no longer than their budgets. A protect request the host took may still be
// carried out, so the command says that rather than that no host answers.
TEST_F(VaultProgram, AHostThatNeverAnswersHoldsNoCommandPastItsBudget) {
  const fs::path vault = dir / "v";
  create(vault);
  fs::create_directories(dir / "docs");
  const std::string socket = (dir / "run" / "host.sock").string();
  cli.set_env("KESTRIN_HOST", socket);
  const std::string held_by = "kestrin-cli: the vault is in use by another process: ";

  struct Case {
    const char* what;
    bool deaf;  // else it answers the status probe and nothing else
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  const Case cases[] = {
      {"protect, the request taken",
       false,
       {"protect", vault.string(), (dir / "docs").string()},
       6,
       held_by +
           "the vault host took the request but gave no answer within 10 s; it may still make "
           "the change (status shows the protected folders)\n"},
      {"protect, the probe unanswered",
       true,
       {"protect", vault.string(), (dir / "docs").string()},
       6,
       held_by + "no vault host of this vault answers at " + socket +
           " (a watcher started with another XDG_RUNTIME_DIR or KESTRIN_HOST listens at its own "
           "socket)\n"},
      {"status", true, {"status", vault.string()}, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto held = hold(vault);
    std::optional<FakeHost> host;
    if (c.deaf) {
      host.emplace(socket, FakeHost::Deaf{});
    } else {
      host.emplace(socket, [&](const protocol::HostRequest& r) -> std::optional<std::string> {
        if (r.op() == "status") return FakeHost::status_of(vault.string());
        return std::nullopt;
      });
    }
    ASSERT_EQ(host->error(), "");
    auto running = cli.start(c.args, c.args[0]);
    ASSERT_TRUE(running.started());
    const auto code = running.wait_within(std::chrono::seconds(60));
    ASSERT_TRUE(code.has_value()) << c.args[0] << " still waits after 60 s";
    EXPECT_EQ(*code, c.code);
    EXPECT_EQ(running.err(), c.err);
  }
}

}  // namespace
}  // namespace kestrin_cli::testing
