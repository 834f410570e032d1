// Relocation, sync clean-up and serve's early failures through the built
// kestrin-cli, end to end in a temporary folder.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>

#include "base/file.h"
#include "cli/tests/vault_program_fixture.h"
#include "sync/service/profile.h"
#include "sync/service/store.h"
#include "testing/loopback.h"

namespace kestrin_cli::testing {
namespace {

// The output line of a move by rename that left `folder` at its new place:
// every regular file below it and their bytes, counted here.
std::string renamed_report(const fs::path& folder) {
  std::uint64_t files = 0, bytes = 0;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    if (!e.is_regular_file() || e.is_symlink()) continue;
    ++files;
    bytes += e.file_size();
  }
  return R"({"files":)" + std::to_string(files) + R"(,"bytes":)" + std::to_string(bytes) +
         R"(,"renamed":true,"path":")" + folder.string() + "\"}\n";
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Whether something holds the sync data folder's in-use lock: tried alone
// and let go at once.
bool sync_in_use(const fs::path& sync_dir) {
  const fs::path file = sync_dir / kestrin_sync::service::kInUseFile;
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
  ::close(fd);
  return held;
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

  // The folder it makes for the vault and its sync data is private whatever
  // the mask the program inherits.
  struct OpenUmask {
    mode_t old = ::umask(022);
    ~OpenUmask() { ::umask(old); }
  } open_umask;
  Ran away = cli({"relocate", "vault", home.string(), (dir / "big").string()});
  EXPECT_EQ(away.code, 0) << away.err;
  struct stat st {};
  ASSERT_EQ(::stat(big.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // The rename moved the whole vault, and the report counts what it moved.
  EXPECT_EQ(away.out, renamed_report(big));
  EXPECT_EQ(read_all(marker), R"({"sync":"/elsewhere","service_pending":false,"vault":")" +
                                  big.string() + R"(","moved_from":")" + home.string() + "\"}");
  // It says where the vault went: its owner's alone, as all else it makes.
  EXPECT_EQ(mode_of(marker), 0600u);
  EXPECT_TRUE(fs::is_regular_file(big / "kestrin.json"));
  EXPECT_TRUE(fs::is_regular_file(big.parent_path() / "sync" / "state.json"));
  EXPECT_FALSE(fs::exists(home));
  // The readers follow the marker from the path the user knows.
  Ran status = cli({"status", home.string()});
  EXPECT_EQ(status.code, 0) << status.err;

  // Back to the typed path: the marker points nowhere any more, its other keys stay.
  Ran back = cli({"relocate", "vault", home.string(), (dir / "data").string()});
  EXPECT_EQ(back.code, 0) << back.err;
  EXPECT_EQ(back.out, renamed_report(home));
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
      // A new parent the marker cannot name, found so once it is made.
      {"relocate", "vault", vault.string(), (dir / "\xff" / "deep").string()},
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
  // Nothing was made inside the vault nor elsewhere, and it still opens
  // where it was.
  for (const char* name : {"inner", "x", "y", "z"}) EXPECT_FALSE(fs::exists(vault / name)) << name;
  EXPECT_FALSE(fs::exists(dir / "\xff"));
  EXPECT_EQ(cli({"status", vault.string()}).code, 0);

  auto held = hold(vault);
  Ran busy = cli({"relocate", "vault", vault.string(), (dir / "elsewhere" / "deep").string()});
  EXPECT_EQ(busy.code, 6);
  EXPECT_EQ(busy.err, "kestrin-cli: the vault is in use by another process\n");
  EXPECT_TRUE(fs::is_regular_file(vault / "kestrin.json"));
  // A refused move leaves nothing where it would have gone.
  EXPECT_FALSE(fs::exists(dir / "elsewhere"));
}

// The share form moves the local folder of a folder another device owns and
// records the new place in the sync state; it refuses what would leave the
// state and the disk apart, with the folder where it was.
TEST_F(VaultProgram, RelocateShareMovesAJoinedFolder) {
  const fs::path vault = dir / "data" / "v";
  create(vault);
  const fs::path data = dir / "data" / "sync";
  const auto share = [](std::string id, const fs::path& folder, bool owner, bool on_demand) {
    kestrin_sync::service::Share s;
    s.id = std::move(id);
    s.name = "S";
    s.folder = folder.string();
    s.owner = owner;
    s.on_demand = on_demand;
    return s;
  };
  const fs::path joined = dir / "joined";
  const fs::path lazy = dir / "lazy";
  const fs::path other = dir / "other";
  kestrin_sync::service::Store store;
  store.shares = {share("00000000000000a1", joined, false, false),
                  share("00000000000000a2", dir / "mine", true, false),
                  share("00000000000000a3", lazy, false, true),
                  share("00000000000000a4", other, false, false),
                  share("00000000000000a5", dir / "wrap" / "inner", false, false)};
  ASSERT_TRUE(kestrin_sync::service::save_store(data, store));
  write_file(joined / "notes" / "a.txt", "first");
  write_file(lazy / "b.txt", "second");
  fs::create_directories(other);
  const std::string state = read_all(data / "sync.json");

  struct Refused {
    const char* what;
    std::string id;
    std::string folder;
    std::string err;
  };
  const std::vector<Refused> refused = {
      {"unknown share", "00000000000000ff", (dir / "new").string(),
       "filesystem operation failed: no such shared folder"},
      {"shared from here", "00000000000000a2", (dir / "new").string(),
       "filesystem operation failed: a folder shared from this computer cannot be moved here"},
      {"relative folder", "00000000000000a1", "new", "invalid path encoding or target"},
      {"inside the vault", "00000000000000a1", (vault / "x").string(),
       "invalid path encoding or target"},
      {"inside another share", "00000000000000a1", (other / "x").string(),
       "filesystem operation failed: another shared folder is there"},
      {"around another share", "00000000000000a1", (dir / "wrap").string() + "/",
       "filesystem operation failed: another shared folder is there"},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.what);
    Ran ran = cli({"relocate", "share", vault.string(), r.id, r.folder});
    EXPECT_EQ(ran.code, 1);
    EXPECT_EQ(ran.err, "kestrin-cli: " + r.err + "\n");
    EXPECT_EQ(ran.out, "");
    EXPECT_EQ(read_all(joined / "notes" / "a.txt"), "first");
    EXPECT_EQ(read_all(data / "sync.json"), state);
  }

  const fs::path moved = dir / "big" / "joined";
  fs::create_directories(moved.parent_path());
  Ran ran = cli({"relocate", "share", vault.string(), "00000000000000a1", moved.string()});
  ASSERT_EQ(ran.code, 0) << ran.err;
  EXPECT_EQ(ran.out, R"({"files":1,"bytes":5,"renamed":true,"path":")" + moved.string() + "\"}\n");
  EXPECT_EQ(read_all(moved / "notes" / "a.txt"), "first");
  EXPECT_FALSE(fs::exists(joined));
  auto now = kestrin_sync::service::share_folder(data, "00000000000000a1");
  ASSERT_TRUE(now);
  EXPECT_EQ(now->folder, moved.string());

  // A folder held on demand moves the same way; sync-cleanup then finds it
  // at its new place.
  Ran on_demand =
      cli({"relocate", "share", vault.string(), "00000000000000a3", (dir / "lazy2").string()});
  ASSERT_EQ(on_demand.code, 0) << on_demand.err;
  EXPECT_EQ(read_all(dir / "lazy2" / "b.txt"), "second");
  EXPECT_EQ(cli({"sync-cleanup", vault.string()}).out, "cleared 1 on-demand folder(s)\n");
}

// A vault named through a symbolic link is found as the watcher finds it:
// each command works as by the vault's real path, on the sync data folder
// beside the folder the vault really is in, and makes nothing beside the
// link. Each case starts from a vault with one folder joined on demand and
// the access records of its watched folders.
TEST_F(VaultProgram, CommandsThroughALinkWorkAsByTheRealPath) {
  namespace sync = kestrin_sync::service;
  constexpr const char* kShare = "00000000000000a1";
  struct Case {
    const char* name;
    // The command's words, then the link, then what `rest` gives for the
    // case's folder.
    std::vector<std::string> words;
    std::function<std::vector<std::string>(const fs::path& root)> rest;
    std::function<void(const Ran& ran, const fs::path& root)> check;
  };
  const std::vector<Case> cases = {
      {"sync-cleanup",
       {"sync-cleanup"},
       [](const fs::path&) { return std::vector<std::string>{}; },
       [](const Ran& ran, const fs::path&) {
         EXPECT_EQ(ran.out, "cleared 1 on-demand folder(s)\n");
       }},
      {"relocate share",
       {"relocate", "share"},
       [&](const fs::path& root) {
         return std::vector<std::string>{kShare, (root / "moved").string()};
       },
       [&](const Ran&, const fs::path& root) {
         EXPECT_EQ(read_all(root / "moved" / "a.txt"), "joined");
         auto now = sync::share_folder(root / "data" / "sync", kShare);
         ASSERT_TRUE(now);
         EXPECT_EQ(now->folder, (root / "moved").string());
       }},
      {"prepare-protection",
       {"prepare-protection"},
       [](const fs::path& root) { return std::vector<std::string>{(root / "store").string()}; },
       [](const Ran&, const fs::path& root) {
         EXPECT_TRUE(fs::is_regular_file(root / "store" / "sync" / "sync.json"));
         EXPECT_FALSE(fs::exists(root / "data" / "sync"));
         EXPECT_EQ(read_all(root / "store" / "access.json"), R"({"folders":{}})");
         EXPECT_EQ(read_all(root / "store" / "location.json"),
                   R"({"vault":")" + (root / "data" / "v").string() + R"(","sync":")" +
                       (root / "store" / "sync").string() + "\"}");
       }},
      {"relocate vault",
       {"relocate", "vault"},
       [](const fs::path& root) { return std::vector<std::string>{(root / "big").string()}; },
       [&](const Ran& ran, const fs::path& root) {
         const fs::path moved = root / "big" / "Kestrin" / "vault";
         EXPECT_EQ(ran.out, renamed_report(moved));
         // The sync data and the access records went along.
         EXPECT_TRUE(fs::is_regular_file(moved.parent_path() / "sync" / "sync.json"));
         EXPECT_FALSE(fs::exists(root / "data" / "sync"));
         EXPECT_EQ(read_all(moved.parent_path() / "access.json"), R"({"folders":{}})");
         EXPECT_FALSE(fs::exists(root / "data" / "access.json"));
         // The marker lies where the vault really was, and names that folder.
         EXPECT_EQ(read_all(root / "data" / "location.json"),
                   R"({"vault":")" + moved.string() + R"(","moved_from":")" +
                       (root / "data" / "v").string() + "\"}");
         // The old real path and the link both lead to the moved vault.
         for (const fs::path& old : {root / "data" / "v", root / "links" / "v"}) {
           Ran status = cli({"status", old.string()});
           EXPECT_EQ(status.code, 0) << old << ": " << status.err;
         }
       }},
  };
  const fs::path top = fs::canonical(dir.path());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const fs::path root = top / ("case" + std::to_string(i));
    const fs::path vault = root / "data" / "v";
    create(vault);
    write_file(root / "joined" / "a.txt", "joined");
    sync::Store store;
    sync::Share share;
    share.id = kShare;
    share.name = "S";
    share.folder = (root / "joined").string();
    share.on_demand = true;
    store.shares = {share};
    ASSERT_TRUE(sync::save_store(root / "data" / "sync", store));
    write_file(root / "data" / "access.json", R"({"folders":{}})");
    fs::create_directories(root / "links");
    fs::create_directory_symlink(vault, root / "links" / "v");

    std::vector<std::string> args = c.words;
    args.push_back((root / "links" / "v").string());
    for (std::string& word : c.rest(root)) args.push_back(std::move(word));
    Ran ran = cli(args);
    EXPECT_EQ(ran.code, 0) << ran.err;
    EXPECT_EQ(ran.err, "");
    c.check(ran, root);
    for (const char* name : {"sync", "location.json", "access.json"}) {
      EXPECT_FALSE(fs::exists(root / "links" / name)) << name;
    }
  }
}

// The commands that move or change a vault's sync data folder leave it
// alone while a watcher holds it: the watcher of the vault itself holds the
// vault, and that of the vault beside it, which shares the folder, holds
// the folder while its sync runs. Each changes nothing and exits with 6,
// saying which; the identity, the pairings, the joined folder and the
// access records stay where the watcher uses them, and nothing is made
// where they would have gone. Once the watcher stopped, a move goes through.
TEST_F(VaultProgram, CommandsThatMoveSyncDataWaitUntilNoWatcherHoldsIt) {
  namespace sync = kestrin_sync::service;
  constexpr const char* kShare = "00000000000000a1";
  const fs::path top = fs::canonical(dir.path());
  const fs::path desk = top / "desk";
  const fs::path watched = desk / "vault";
  const fs::path beside = desk / "second";
  const fs::path data = desk / "sync";
  const fs::path joined = top / "joined";
  create(watched);
  create(beside);
  write_file(joined / "a.txt", "joined");
  // Sharing was set up: the watcher starts its sync service at once.
  write_file(data / "device.key", std::string(32, 'k') + std::string(32, 'h'));
  sync::Share share;
  share.id = kShare;
  share.name = "S";
  share.folder = joined.string();
  share.on_demand = true;
  sync::Store store;
  store.shares = {share};
  ASSERT_TRUE(sync::save_store(data, store));
  write_file(desk / "access.json", R"({"folders":{}})");

  fs::create_directories(top / "home");
  cli.set_env("HOME", (top / "home").string());
  cli.set_env("KESTRIN_SYNC_PORT", "0");
  cli.set_env("KESTRIN_SETUP_PORT", std::to_string(kestrin::testing::free_port()));
  cli.set_env("KESTRIN_NAS", std::nullopt);
  auto watcher = cli.start({"watch", watched.string()}, "watch");
  ASSERT_TRUE(watcher.started());
  ASSERT_TRUE(wait_until([&] { return sync_in_use(data); }, std::chrono::seconds(60)))
      << watcher.out() << watcher.err();
  const std::string key = read_all(data / "device.key");
  const std::string pairings = read_all(data / "sync.json");
  // The watcher notes itself in the folder's lock file: "<pid> sync".
  const std::string note = read_all(data / sync::kInUseFile);
  const std::string pid = note.substr(0, note.find(' '));

  struct Case {
    const char* name;
    std::vector<std::string> words;  // the vault's path goes after them
    std::vector<std::string> rest;
  };
  const std::vector<Case> cases = {
      {"prepare-protection", {"prepare-protection"}, {(top / "store").string()}},
      {"relocate vault", {"relocate", "vault"}, {(top / "big").string()}},
      {"relocate share", {"relocate", "share"}, {kShare, (top / "moved").string()}},
      {"sync-cleanup", {"sync-cleanup"}, {}},
  };
  const std::string busy = "kestrin-cli: the vault is in use by another process";
  const struct {
    fs::path vault;
    std::string err;
  } vaults[] = {
      {watched, busy + "\n"},
      {beside, busy + ": the sync data folder " + data.string() +
                   " is in use by another Kestrin process (pid " + pid + ")\n"},
  };
  for (const auto& v : vaults) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + (" " + v.vault.string()));
      std::vector<std::string> args = c.words;
      args.push_back(v.vault.string());
      args.insert(args.end(), c.rest.begin(), c.rest.end());
      Ran ran = cli(args);
      EXPECT_EQ(ran.code, 6) << ran.out;
      EXPECT_EQ(ran.err, v.err);
      EXPECT_EQ(ran.out, "");
      EXPECT_EQ(read_all(data / "device.key"), key);
      EXPECT_EQ(read_all(data / "sync.json"), pairings);
      // The watcher keeps the access records up to date itself: they stay
      // where it uses them.
      EXPECT_TRUE(fs::is_regular_file(desk / "access.json"));
      EXPECT_EQ(read_all(joined / "a.txt"), "joined");
      EXPECT_TRUE(fs::is_regular_file(v.vault / "kestrin.json"));
      for (const fs::path& made : {top / "store", top / "big", top / "moved",
                                   desk / "location.json", top / "location.json"}) {
        EXPECT_FALSE(fs::exists(made)) << made;
      }
    }
  }
  EXPECT_TRUE(sync_in_use(data));

  watcher.signal(SIGTERM);
  EXPECT_EQ(watcher.wait(), 0) << watcher.out() << watcher.err();
  Ran moved = cli({"relocate", "share", beside.string(), kShare, (top / "moved").string()});
  EXPECT_EQ(moved.code, 0) << moved.err;
  EXPECT_EQ(read_all(top / "moved" / "a.txt"), "joined");
}

// Vaults side by side share one sync data folder, and with it this
// computer's sharing identity: a move that would take it away from the
// other vault, whose next watcher would start a new identity with no
// paired devices and no shared folders, moves nothing and names that vault.
// Once that vault is gone from beside it, the same move takes the sync data
// along.
TEST_F(VaultProgram, AMoveNeverTakesTheSyncDataOfAnotherVault) {
  const fs::path top = fs::canonical(dir.path());
  const fs::path desk = top / "desk";
  const fs::path moving = desk / "vault";
  const fs::path other = desk / "vault2";
  const fs::path data = desk / "sync";
  create(moving);
  create(other);
  write_file(desk / "access.json", R"({"folders":{}})");
  // Another vault's link beside them leads elsewhere, to a vault with a
  // sync data folder of its own.
  create(top / "far" / "v");
  fs::create_directory_symlink(top / "far" / "v", desk / "link");

  const std::string refusal = "kestrin-cli: filesystem operation failed: the vault " +
                              other.string() + " beside this one uses the same sync data folder " +
                              data.string() +
                              ": moving it would leave that vault without this computer's "
                              "sharing identity, so nothing was moved\n";
  struct Case {
    const char* name;
    bool identity;  // the sync data folder is there, else the access records alone
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {"relocate vault", true, {"relocate", "vault", moving.string(), (top / "big").string()}},
      {"relocate vault, access records alone",
       false,
       {"relocate", "vault", moving.string(), (top / "big").string()}},
      {"prepare-protection",
       true,
       {"prepare-protection", moving.string(), (top / "store").string()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data);
    if (c.identity) write_file(data / "device.key", std::string(64, 'k'));
    Ran ran = cli(c.args);
    EXPECT_EQ(ran.code, 1) << ran.out;
    EXPECT_EQ(ran.err, refusal);
    EXPECT_EQ(ran.out, "");
    EXPECT_TRUE(fs::is_regular_file(moving / "kestrin.json"));
    EXPECT_EQ(fs::exists(data / "device.key"), c.identity);
    EXPECT_EQ(read_all(desk / "access.json"), R"({"folders":{}})");
    for (const fs::path& made : {top / "big", top / "store", desk / "location.json"}) {
      EXPECT_FALSE(fs::exists(made)) << made;
    }
  }

  fs::remove_all(other);
  Ran ran = cli({"relocate", "vault", moving.string(), (top / "big").string()});
  EXPECT_EQ(ran.code, 0) << ran.err;
  EXPECT_EQ(read_all(top / "big" / "Kestrin" / "sync" / "device.key"), std::string(64, 'k'));
  EXPECT_EQ(read_all(top / "big" / "Kestrin" / "access.json"), R"({"folders":{}})");
  EXPECT_FALSE(fs::exists(data));
}

// Only a vault has a sync data folder: given any other folder, or one that
// is not there, the commands that move or change sync data say so and read,
// move or make nothing, neither beside that folder nor where they were to
// put it.
TEST_F(VaultProgram, AFolderThatHoldsNoVaultIsRefused) {
  const fs::path top = fs::canonical(dir.path());
  const fs::path docs = top / "desk" / "Documents";
  fs::create_directories(docs);
  write_file(top / "desk" / "sync" / "sync.json", R"({"peers":[],"shares":[]})");
  const fs::path gone = top / "desk" / "gone";
  for (const fs::path& folder : {docs, gone}) {
    const std::vector<std::vector<std::string>> commands = {
        {"prepare-protection", folder.string(), (top / "store").string()},
        {"sync-cleanup", folder.string()},
        {"relocate", "vault", folder.string(), (top / "big").string()},
        {"relocate", "share", folder.string(), "00000000000000a1", (top / "moved").string()},
        {"relocate", "index", folder.string(), "beside"},
    };
    for (const auto& args : commands) {
      SCOPED_TRACE(args[0] + " " + args[1] + " " + folder.string());
      Ran ran = cli(args);
      EXPECT_EQ(ran.code, 1);
      EXPECT_EQ(ran.err,
                "kestrin-cli: filesystem operation failed: no vault at " + folder.string() + "\n");
      EXPECT_EQ(ran.out, "");
      for (const fs::path& made : {top / "store", top / "big", top / "moved", gone}) {
        EXPECT_FALSE(fs::exists(made)) << made;
      }
      EXPECT_EQ(std::distance(fs::directory_iterator(docs), fs::directory_iterator()), 0);
      EXPECT_EQ(
          std::distance(fs::directory_iterator(top / "desk" / "sync"), fs::directory_iterator()),
          1);
    }
  }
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

// Wherever relocate puts a vault's index, the folder that holds it is the
// vault's own and 0700 from the moment it is made, whatever the umask: under
// the volume's central folder (which other accounts' vaults may share and
// which is not the vault's to close), and beside the vault again. The vault
// lies in /dev/shm, so that its central index stays off this machine's root
// folder.
TEST_F(VaultProgram, RelocatedIndexFoldersArePrivate) {
  const fs::path shm("/dev/shm");
  struct stat a {
  }, b{};
  if (::stat(shm.c_str(), &a) != 0 || ::stat("/", &b) != 0 || a.st_dev == b.st_dev) {
    GTEST_SKIP() << "needs /dev/shm on a volume of its own";
  }
  const fs::path vault = shm / ("kestrin-cli-test-" + dir.path().filename().string());
  const fs::path indexes = shm / ".kestrin" / "indexes";
  struct CleanUp {
    fs::path vault, central;
    ~CleanUp() {
      std::error_code ec;
      fs::remove_all(vault, ec);
      if (!central.empty()) fs::remove_all(central, ec);
      // Only when no other vault keeps its index there.
      fs::remove(central.parent_path(), ec);
      fs::remove(central.parent_path().parent_path(), ec);
    }
  } clean{vault, {}};
  const auto mode_of = [](const fs::path& p) -> mode_t {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  };
  // The children inherit the mask.
  struct OpenUmask {
    mode_t old = ::umask(022);
    ~OpenUmask() { ::umask(old); }
  } open_umask;
  const std::string id = create(vault);
  clean.central = indexes / id;

  Ran away = cli({"relocate", "index", vault.string(), "central"});
  ASSERT_EQ(away.code, 0) << away.err;
  ASSERT_TRUE(fs::is_regular_file(clean.central / "index.sqlite"));
  EXPECT_EQ(mode_of(clean.central), 0700u);

  Ran back = cli({"relocate", "index", vault.string(), "beside"});
  ASSERT_EQ(back.code, 0) << back.err;
  EXPECT_FALSE(fs::exists(clean.central));
  EXPECT_EQ(mode_of(vault / "index"), 0700u);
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
}  // namespace kestrin_cli::testing
