// The vault commands of the built kestrin-cli, end to end in a temporary
// folder.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>

#include "base/blake3.h"
#include "base/json.h"
#include "cli/lib.h"
#include "cli/tests/cli_process.h"
#include "cli/tests/fake_host.h"
#include "cli/tests/scoped_env.h"
#include "engine/crypto/namekey.h"
#include "engine/vault/vault.h"
#include "testing/text_match.h"

namespace kestrin_cli {
namespace {

namespace fs = std::filesystem;
namespace protocol = kestrin_worker::protocol;
using testing::Cli;
using testing::FakeHost;
using testing::Ran;
using testing::read_all;
using testing::TempDir;

const std::string kNoStoreKept =
    "kestrin-cli: warning: the system's secret store is not available; no copy of the vault's "
    "keys was kept there, only in the key backup folder\n";

// A temporary folder with a key backup folder and a program to run.
class VaultProgram : public ::testing::Test {
 protected:
  VaultProgram() : cli(dir / "scratch") {
    fs::create_directories(keys);
    cli.set_env("KESTRIN_KEY_BACKUP", keys.string());
  }

  // Creates a vault and answers its id.
  std::string create(const fs::path& vault, std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"create", vault.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    Ran r = cli(args);
    EXPECT_EQ(r.code, 0) << r.err;
    // These tests run without a session bus, so the system's secret store
    // keeps nothing, which create says unless asked to use no store.
    const bool no_store = std::find(extra.begin(), extra.end(), "none") != extra.end();
    EXPECT_EQ(r.err, no_store ? "" : kNoStoreKept);
    const auto m = kestrin::testing::match_whole(r.out, "created ([0-9a-f-]{36})\n");
    EXPECT_FALSE(m.empty()) << r.out;
    return m.size() > 1 ? m[1] : std::string();
  }

  std::string manifest_name(const fs::path& vault) {
    auto v = kestrin::json::parse(read_all(vault / "kestrin.json"), 64);
    if (!v || v->find("name") == nullptr || v->find("name")->as_string() == nullptr) return "?";
    return *v->find("name")->as_string();
  }

  // The vault opened as its writer by this process, as a running watcher
  // would hold it.
  kestrin::vault::Vault hold(const fs::path& vault) {
    kestrin::namekey::NoOsStore store;
    auto v = kestrin::vault::Vault::open(fs::canonical(vault), "/", {store, keys});
    EXPECT_TRUE(v.has_value()) << v.error().message();
    return std::move(*v);
  }

  TempDir dir;
  fs::path keys = dir / "keys";
  Cli cli;
};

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
  EXPECT_EQ(inside.err, "kestrin-cli: key backup could not be written and verified\n");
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

  Ran missing = cli({"protect", vault.string(), (dir / "nowhere").string()});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.err, "kestrin-cli: filesystem operation failed: " + (dir / "nowhere").string() +
                             ": No such file or directory (os error 2)\n");

  Ran no_vault = cli({"status", (dir / "nowhere").string()});
  EXPECT_EQ(no_vault.code, 1);
  EXPECT_TRUE(no_vault.err.starts_with("kestrin-cli: filesystem operation failed: "))
      << no_vault.err;
}

TEST_F(VaultProgram, AWriterHoldingTheVaultMeansExitSix) {
  const fs::path vault = dir / "v";
  create(vault);
  fs::create_directories(dir / "docs");
  {
    auto held = hold(vault);
    Ran busy = cli({"protect", vault.string(), (dir / "docs").string()});
    EXPECT_EQ(busy.code, 6);
    EXPECT_EQ(busy.err, "kestrin-cli: the vault is in use by another process\n");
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

void write_file(const fs::path& p, const std::string& bytes) {
  ASSERT_TRUE(testing::put_file(p, bytes));
}

// Turns one byte in the middle of every stored object and pack.
void damage_stored_content(const fs::path& vault) {
  for (const char* folder : {"objects", "packs", "bpacks"}) {
    if (!fs::exists(vault / folder)) continue;
    for (const auto& e : fs::recursive_directory_iterator(vault / folder)) {
      if (!e.is_regular_file()) continue;
      std::string bytes = read_all(e.path());
      if (bytes.empty()) continue;
      bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x5a);
      write_file(e.path(), bytes);
    }
  }
}

struct HistoryLine {
  std::string id;
  std::string size;
  std::string kind;
};

std::vector<HistoryLine> history_lines(const std::string& out) {
  const std::string line(
      R"((-?\d+) seq=\d+ captured_ns=-?\d+ size=(-?\d+) stored=-?\d+ kind=(full|delta) state=-?\d+\n)");
  std::vector<HistoryLine> lines;
  std::string rest;
  for (const auto& m : kestrin::testing::match_run(out, line, rest)) {
    lines.push_back({m[1], m[2], m[3]});
  }
  EXPECT_EQ(rest, "") << "unexpected history output";
  return lines;
}

TEST_F(VaultProgram, CaptureListAndRestore) {
  const fs::path vault = dir / "v";
  const fs::path docs = dir / "docs";
  create(vault);
  fs::create_directories(docs);
  ASSERT_EQ(cli({"protect", vault.string(), docs.string()}).code, 0);

  const std::string first = "the first words\n";
  std::string large;
  for (int i = 0; large.size() < 200'000; ++i) large += std::to_string(i * 7919 % 10007) + ",";
  write_file(docs / "a.txt", first);
  write_file(docs / "b.csv", large);

  Ran scan = cli({"scan", vault.string()});
  EXPECT_EQ(scan.code, 0) << scan.err;
  EXPECT_EQ(scan.out,
            "captured=2 unchanged=0 deferred=0 requeued=0 failed=0 evicted=0 pending=0 "
            "skipped_empty=0\n");
  EXPECT_EQ(scan.err, "");

  Ran status = cli({"status", vault.string()});
  EXPECT_TRUE(status.out.starts_with(
      "folders=1 files=2 revisions=2 raw_bytes=" + std::to_string(first.size() + large.size()) +
      " stored_bytes="))
      << status.out;
  EXPECT_TRUE(status.out.ends_with(" unhealthy=0\n" + docs.string() + "\n")) << status.out;

  Ran history = cli({"history", vault.string(), (docs / "a.txt").string()});
  EXPECT_EQ(history.code, 0) << history.err;
  auto lines = history_lines(history.out);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].size, std::to_string(first.size()));
  EXPECT_EQ(lines[0].kind, "full");
  const std::string first_id = lines[0].id;

  Ran never = cli({"history", vault.string(), (docs / "never.txt").string()});
  EXPECT_EQ(never.code, 1) << never.err;
  EXPECT_EQ(never.out, "");
  EXPECT_EQ(never.err, "kestrin-cli: no history for " + (docs / "never.txt").string() + "\n");

  // The same bytes come back, with their size and digest on the result line.
  const fs::path target = dir / "out" / "a.txt";
  fs::create_directories(target.parent_path());
  Ran restored = cli({"restore", vault.string(), first_id, target.string()});
  EXPECT_EQ(restored.code, 0) << restored.err;
  EXPECT_EQ(restored.out, "restored " + first_id + " size=" + std::to_string(first.size()) +
                              " blake3=" + kestrin::base::blake3(first).hex() + " deltas=0\n");
  EXPECT_EQ(read_all(target), first);

  // An existing target is never overwritten without --replace.
  write_file(target, "mine");
  Ran exists = cli({"restore", vault.string(), first_id, target.string()});
  EXPECT_EQ(exists.code, 3);
  EXPECT_EQ(exists.err, "kestrin-cli: restore target already exists\n");
  EXPECT_EQ(read_all(target), "mine");
  Ran replaced = cli({"restore", vault.string(), first_id, target.string(), "--replace"});
  EXPECT_EQ(replaced.code, 0) << replaced.err;
  EXPECT_EQ(read_all(target), first);

  // A second revision; the first still restores as it was.
  write_file(docs / "a.txt", first + "and more\n");
  EXPECT_EQ(cli({"scan", vault.string()}).code, 0);
  lines = history_lines(cli({"history", vault.string(), (docs / "a.txt").string()}).out);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].id, first_id);
  const fs::path older = dir / "out" / "older.txt";
  EXPECT_EQ(cli({"restore", vault.string(), first_id, older.string()}).code, 0);
  EXPECT_EQ(read_all(older), first);

  lines = history_lines(cli({"history", vault.string(), (docs / "b.csv").string()}).out);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(cli({"restore", vault.string(), lines[0].id, (dir / "out" / "b.csv").string()}).code,
            0);
  EXPECT_EQ(read_all(dir / "out" / "b.csv"), large);

  Ran unknown = cli({"restore", vault.string(), "999999", (dir / "out" / "x").string()});
  EXPECT_EQ(unknown.code, 5);
  EXPECT_TRUE(unknown.err.starts_with("kestrin-cli: revision cannot be restored: ")) << unknown.err;

  {
    // While another process writes to the vault, scan waits for nobody;
    // the readers carry on.
    auto held = hold(vault);
    Ran busy = cli({"scan", vault.string()});
    EXPECT_EQ(busy.code, 6);
    EXPECT_EQ(busy.out, "");
    EXPECT_EQ(busy.err, "kestrin-cli: the vault is in use by another process\n");
    EXPECT_EQ(cli({"restore", vault.string(), first_id, (dir / "out" / "held.txt").string()}).code,
              0);
  }

  // A damaged object is reported as such, and nothing is published.
  damage_stored_content(vault);
  const fs::path spoiled = dir / "out" / "spoiled.txt";
  Ran damaged = cli({"restore", vault.string(), first_id, spoiled.string()});
  EXPECT_EQ(damaged.code, 5) << damaged.err;
  EXPECT_TRUE(damaged.err.starts_with("kestrin-cli: ")) << damaged.err;
  EXPECT_FALSE(fs::exists(spoiled));
}

TEST_F(VaultProgram, ScanSaysWhichFilesLieTooDeepToBeRecorded) {
  const fs::path vault = dir / "v";
  const fs::path docs = dir / "docs";
  create(vault);
  fs::path deep = docs;
  for (int i = 0; i < 64; ++i) deep /= "d";
  write_file(deep / "far.txt", "far away\n");
  write_file(docs / "near.txt", "near\n");
  ASSERT_EQ(cli({"protect", vault.string(), docs.string()}).code, 0);
  Ran scan = cli({"scan", vault.string()});
  EXPECT_EQ(scan.code, 0) << scan.err;
  EXPECT_EQ(scan.out,
            "captured=1 unchanged=0 deferred=0 requeued=0 failed=0 evicted=0 pending=0 "
            "skipped_empty=0\n"
            "warning: 1 file(s) skipped: they lie deeper than 64 names below their protected "
            "folder, more than an encrypted vault can record\n");
}

TEST_F(VaultProgram, ReadersFollowAMovedVault) {
  const fs::path vault = dir / "data" / "v";
  const fs::path docs = dir / "docs";
  create(vault);
  fs::create_directories(docs);
  write_file(docs / "a.txt", "kept\n");
  ASSERT_EQ(cli({"protect", vault.string(), docs.string()}).code, 0);
  ASSERT_EQ(cli({"scan", vault.string()}).code, 0);
  ASSERT_EQ(cli({"relocate", "vault", vault.string(), (dir / "big").string()}).code, 0);

  // The old path leads to the vault for the readers...
  auto lines = history_lines(cli({"history", vault.string(), (docs / "a.txt").string()}).out);
  ASSERT_EQ(lines.size(), 1u);
  Ran restored = cli({"restore", vault.string(), lines[0].id, (dir / "a.txt").string()});
  EXPECT_EQ(restored.code, 0) << restored.err;
  EXPECT_EQ(read_all(dir / "a.txt"), "kept\n");
  EXPECT_EQ(cli({"status", vault.string()}).code, 0);
  // ...but the writer's scan opens only the folder it is given.
  Ran scan = cli({"scan", vault.string()});
  EXPECT_EQ(scan.code, 1);
  EXPECT_TRUE(scan.err.starts_with("kestrin-cli: filesystem operation failed: ")) << scan.err;
}

// A vault made beside one that was relocated shares the folder, and so the
// marker, of the moved one: every command on it still reads and moves it,
// not the moved vault.
TEST_F(VaultProgram, ASiblingOfAMovedVaultIsItself) {
  const fs::path v = dir / "data" / "v";
  const fs::path v2 = dir / "data" / "v2";
  const fs::path docs = dir / "docs";
  const fs::path docs2 = dir / "docs2";
  const std::string id = create(v);
  write_file(docs / "a.txt", "of the first vault\n");
  write_file(docs / "b.txt", "also of the first vault\n");
  ASSERT_EQ(cli({"protect", v.string(), docs.string()}).code, 0);
  ASSERT_EQ(cli({"scan", v.string()}).code, 0);
  ASSERT_EQ(cli({"relocate", "vault", v.string(), (dir / "big").string()}).code, 0);
  const fs::path big = dir / "big" / "Kestrin" / "vault";

  const std::string id2 = create(v2);
  write_file(docs2 / "c.txt", "of the second vault\n");
  ASSERT_EQ(cli({"protect", v2.string(), docs2.string()}).code, 0);
  ASSERT_EQ(cli({"scan", v2.string()}).code, 0);

  Ran status = cli({"status", v2.string()});
  EXPECT_EQ(status.code, 0) << status.err;
  EXPECT_TRUE(status.out.starts_with("folders=1 files=1 revisions=1 ")) << status.out;
  EXPECT_TRUE(status.out.ends_with("\n" + docs2.string() + "\n")) << status.out;
  auto lines = history_lines(cli({"history", v2.string(), (docs2 / "c.txt").string()}).out);
  ASSERT_EQ(lines.size(), 1u);
  Ran restored = cli({"restore", v2.string(), lines[0].id, (dir / "c.txt").string()});
  EXPECT_EQ(restored.code, 0) << restored.err;
  EXPECT_EQ(read_all(dir / "c.txt"), "of the second vault\n");
  // The moved vault is still found from its old path.
  Ran old = cli({"status", v.string()});
  EXPECT_TRUE(old.out.starts_with("folders=1 files=2 revisions=2 ")) << old.out;

  // relocate moves the vault it is given; the marker now records that move,
  // and the user is told that the first one's old path leads nowhere.
  Ran moved = cli({"relocate", "vault", v2.string(), (dir / "other").string()});
  EXPECT_EQ(moved.code, 0) << moved.err;
  EXPECT_EQ(moved.err, "kestrin-cli: note: " + (dir / "data" / "location.json").string() +
                           " now records this move; " + v.string() + " no longer leads to " +
                           big.string() + "\n");
  EXPECT_FALSE(fs::exists(v2));
  EXPECT_NE(read_all(dir / "other" / "Kestrin" / "vault" / "kestrin.json").find(id2),
            std::string::npos);
  EXPECT_NE(read_all(big / "kestrin.json").find(id), std::string::npos);
  Ran second = cli({"status", v2.string()});
  EXPECT_TRUE(second.out.starts_with("folders=1 files=1 revisions=1 ")) << second.out;
  // The first vault's old path no longer leads to the second vault.
  EXPECT_NE(cli({"status", v.string()}).code, 0);
  EXPECT_EQ(cli({"status", big.string()}).code, 0);
}

// sync-cleanup counts the shared folders this device joined on demand; a
// vault without shared folders has none.
TEST_F(VaultProgram, SyncCleanupClearsTheOnDemandFolders) {
  const fs::path vault = dir / "data" / "v";
  create(vault);
  fs::create_directories(dir / "joined");
  fs::create_directories(dir / "mine");
  const auto share = [&](const std::string& id, const fs::path& folder, bool owner,
                         bool on_demand) {
    return R"({"id":")" + id + R"(","name":")" + id + R"(","folder":")" + folder.string() +
           R"(","owner":)" + (owner ? "true" : "false") +
           R"(,"peers":[],"owner_addrs":[],"on_demand":)" + (on_demand ? "true" : "false") + "}";
  };
  const std::string shares = share("0000000000000001", dir / "joined", false, true) + "," +
                             share("0000000000000002", dir / "mine", true, true) + "," +
                             share("0000000000000003", dir / "gone", false, true) + "," +
                             share("0000000000000004", dir / "joined", false, false);
  struct Case {
    const char* name;
    std::optional<std::string> sync_json;
    const char* out;
  };
  const std::vector<Case> cases = {
      {"no shared folders", std::nullopt, "cleared 0 on-demand folder(s)\n"},
      {"one joined on demand", R"({"peers":[],"shares":[)" + shares + "]}",
       "cleared 1 on-demand folder(s)\n"},
      {"a damaged state file", R"({"peers":[],"shares":[)" + shares,
       "cleared 0 on-demand folder(s)\n"},
      {"a share without its owner flag",
       R"({"peers":[],"shares":[{"id":"1","name":"n","folder":")" + (dir / "joined").string() +
           R"(","on_demand":true}]})",
       "cleared 0 on-demand folder(s)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir / "data" / "sync");
    if (c.sync_json) write_file(dir / "data" / "sync" / "sync.json", *c.sync_json);
    Ran r = cli({"sync-cleanup", vault.string()});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(VaultProgram, RelocateVaultKeepsTheMarkersOtherKeys) {
  const fs::path home = dir / "data" / "Kestrin" / "vault";  // the path the user types
  const fs::path big = dir / "big" / "Kestrin" / "vault";
  const fs::path marker = dir / "data" / "Kestrin" / "location.json";
  create(home);
  write_file(home.parent_path() / "sync" / "state.json", "{}");
  write_file(marker, R"({"sync":"/elsewhere","service_pending":false})");

  Ran away = cli({"relocate", "vault", home.string(), (dir / "big").string()});
  EXPECT_EQ(away.code, 0) << away.err;
  EXPECT_EQ(away.out, R"({"files":0,"bytes":0,"renamed":true,"path":")" + big.string() + "\"}\n");
  EXPECT_EQ(read_all(marker), R"({"sync":"/elsewhere","service_pending":false,"vault":")" +
                                  big.string() + R"(","moved_from":")" + home.string() + "\"}");
  EXPECT_TRUE(fs::is_regular_file(big / "kestrin.json"));
  EXPECT_TRUE(fs::is_regular_file(big.parent_path() / "sync" / "state.json"));
  EXPECT_FALSE(fs::exists(home));
  // The readers follow the marker from the path the user knows.
  Ran status = cli({"status", home.string()});
  EXPECT_EQ(status.code, 0) << status.err;

  // Back to the typed path: the marker points nowhere any more, its other keys stay.
  Ran back = cli({"relocate", "vault", home.string(), (dir / "data").string()});
  EXPECT_EQ(back.code, 0) << back.err;
  EXPECT_EQ(back.out, R"({"files":0,"bytes":0,"renamed":true,"path":")" + home.string() + "\"}\n");
  EXPECT_EQ(read_all(marker), R"({"sync":"/elsewhere","service_pending":false})");
  EXPECT_TRUE(fs::is_regular_file(home / "kestrin.json"));
  EXPECT_TRUE(fs::is_regular_file(home.parent_path() / "sync" / "state.json"));
}

TEST_F(VaultProgram, RelocateRefusesATargetInsideTheVault) {
  const fs::path vault = dir / "v";
  create(vault);
  fs::create_directory_symlink(vault, dir / "link");
  const std::vector<std::vector<std::string>> refused = {
      {"relocate", "vault", vault.string(), (vault / "inner").string()},
      {"relocate", "vault", (dir / "link").string(), (dir / "link" / "x").string()},
      {"relocate", "vault", vault.string(), (dir / "link" / "y").string()},
      {"relocate", "vault", vault.string(), (vault / ".." / "v" / "z").string()},
      {"relocate", "archive", vault.string(), "x"},
      {"relocate", "index", vault.string(), "beside", "extra"},
  };
  for (const auto& args : refused) {
    SCOPED_TRACE(args[3]);
    Ran r = cli(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "kestrin-cli: invalid path encoding or target\n");
    EXPECT_EQ(r.out, "");
  }
  // Nothing was made inside the vault, and it still opens where it was.
  for (const char* name : {"inner", "x", "y", "z"}) EXPECT_FALSE(fs::exists(vault / name)) << name;
  EXPECT_EQ(cli({"status", vault.string()}).code, 0);

  Ran share = cli({"relocate", "share", vault.string(), "0123", (dir / "new").string()});
  EXPECT_EQ(share.code, 1);
  EXPECT_EQ(share.err, "kestrin-cli: relocate share is not available in this build yet\n");

  auto held = hold(vault);
  Ran busy = cli({"relocate", "vault", vault.string(), (dir / "elsewhere").string()});
  EXPECT_EQ(busy.code, 6);
  EXPECT_EQ(busy.err, "kestrin-cli: the vault is in use by another process\n");
  EXPECT_TRUE(fs::is_regular_file(vault / "kestrin.json"));
}

TEST_F(VaultProgram, RelocateIndexToAFolderAndBack) {
  const fs::path vault = dir / "v";
  const std::string id = create(vault);
  const fs::path folder = dir / "indexes" / "new";
  Ran away = cli({"relocate", "index", vault.string(), folder.string()});
  EXPECT_EQ(away.code, 0) << away.err;
  EXPECT_TRUE(away.out.starts_with(R"({"files":)")) << away.out;
  EXPECT_TRUE(away.out.ends_with(R"("path":")" + vault.string() + "\"}\n")) << away.out;
  EXPECT_FALSE(fs::is_empty(folder));
  EXPECT_EQ(cli({"status", vault.string()}).code, 0);

  Ran back = cli({"relocate", "index", vault.string(), "beside"});
  EXPECT_EQ(back.code, 0) << back.err;
  EXPECT_EQ(cli({"status", vault.string()}).code, 0);
}

// serve proves that the vault opens before it listens, and a port it cannot
// have ends it with its own prefix; neither prints the start line.
TEST_F(VaultProgram, ServeFailsBeforeServing) {
  Ran missing = cli({"serve", (dir / "no-vault").string(), "--port", "0"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_TRUE(missing.err.starts_with("kestrin-cli: filesystem operation failed: ")) << missing.err;

  const fs::path vault = dir / "v";
  create(vault);
  kestrin::base::UniqueFd taken(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof at;
  ASSERT_EQ(::bind(taken.get(), reinterpret_cast<const sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(taken.get(), 1), 0);
  ASSERT_EQ(::getsockname(taken.get(), reinterpret_cast<sockaddr*>(&at), &size), 0);
  const std::string port = std::to_string(ntohs(at.sin_port));
  Ran busy = cli({"serve", vault.string(), "--port", port});
  EXPECT_EQ(busy.code, 1);
  EXPECT_EQ(busy.out, "");
  EXPECT_TRUE(busy.err.starts_with("kestrin-cli: serve: port " + port + ": ")) << busy.err;
  EXPECT_TRUE(busy.err.ends_with("\n")) << busy.err;
}

}  // namespace
}  // namespace kestrin_cli
