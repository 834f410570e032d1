// The built kestrin-cli watching a protected folder with the real worker and
// the kernel's file events: every final content is captured and restores
// byte for byte, and the run ends cleanly on SIGTERM.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/blake3.h"
#include "base/file.h"
#include "cli/tests/cli_process.h"
#include "engine/crypto/namekey.h"
#include "engine/vault/vault.h"
#include "ipc/ipc.h"
#include "testing/text_match.h"

namespace kestrin_cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Cli;
using testing::overwrite_file;
using testing::Ran;
using testing::read_all;
using testing::TempDir;
using testing::wait_until;
using Clock = std::chrono::steady_clock;

class WatchProgram : public ::testing::Test {
 protected:
  WatchProgram() : cli(tmp / "scratch") {
    fs::create_directories(keys);
    fs::create_directories(docs);
    EXPECT_EQ(run({"create", vault.string()}).code, 0);
  }

  Ran run(std::vector<std::string> args) {
    args.insert(args.begin(), {"--key-store", "none", "--key-backup", keys.string()});
    return cli(args);
  }
  Cli::Running start(const std::string& name) { return start(name, vault); }
  Cli::Running start(const std::string& name, const fs::path& which) {
    return cli.start(
        {"--key-store", "none", "--key-backup", keys.string(), "watch", which.string()}, name);
  }

  // The path → newest captured BLAKE3 of every file the vault tracks.
  std::map<fs::path, kestrin::base::Bytes> captured() {
    kestrin::namekey::NoOsStore store;
    auto v = kestrin::vault::Vault::open_read_only(fs::canonical(vault), "/", {store, keys});
    if (!v) return {};
    auto files = v->files();
    if (!files) return {};
    std::map<fs::path, kestrin::base::Bytes> out;
    for (const auto& f : *files) out[f.path] = f.revisions.back().blake3;
    return out;
  }

  // Files under docs whose content the vault does not hold yet.
  std::vector<fs::path> missing() {
    const auto held = captured();
    std::vector<fs::path> out;
    for (const auto& e : fs::recursive_directory_iterator(docs)) {
      if (!e.is_regular_file()) continue;
      auto digest = kestrin::base::hash_file(e.path());
      auto it = held.find(e.path());
      if (!digest || it == held.end() ||
          kestrin::base::Bytes(digest->hash.bytes.begin(), digest->hash.bytes.end()) !=
              it->second) {
        out.push_back(e.path());
      }
    }
    return out;
  }

  // The newest revision of a file restored next to the test, as text.
  std::string restored(const fs::path& file) {
    Ran h = run({"history", vault.string(), file.string()});
    EXPECT_EQ(h.code, 0) << h.err;
    // The newest revision is the last line: "{id} seq=…".
    std::string last = h.out.substr(0, h.out.size() - 1);
    last = last.substr(last.rfind('\n') + 1);
    const std::string id = last.substr(0, last.find(' '));
    const fs::path target = tmp / ("restored-" + std::to_string(++restores));
    Ran r = run({"restore", vault.string(), id, target.string()});
    EXPECT_EQ(r.code, 0) << r.err;
    return read_all(target);
  }

  TempDir tmp;
  Cli cli;
  fs::path keys = tmp / "keys";
  fs::path vault = tmp / "vault";
  fs::path docs = tmp / "docs";
  int restores = 0;
};

TEST_F(WatchProgram, CapturesEveryChangeAndStopsCleanly) {
  overwrite_file(docs / "old.txt", "there before");
  overwrite_file(docs / "doomed.txt", "to be deleted");
  ASSERT_EQ(run({"protect", vault.string(), docs.string()}).code, 0);

  auto watcher = start("watch");
  ASSERT_TRUE(watcher.started());
  ASSERT_TRUE(
      wait_until([&] { return watcher.out().find("online_only=") != std::string::npos; }, 30s))
      << watcher.out() << watcher.err();
  EXPECT_NE(watcher.out().find("control channel ready"), std::string::npos);

  // Files written, rewritten, renamed and deleted; folders made, renamed,
  // and moved in with files already inside.
  overwrite_file(docs / "a.txt", "alpha one");
  overwrite_file(docs / "b.txt", "bravo");
  overwrite_file(docs / "a.txt", "alpha two, the final one");
  fs::rename(docs / "b.txt", docs / "b-renamed.txt");
  fs::remove(docs / "doomed.txt");
  fs::create_directories(docs / "made" / "deeper");
  overwrite_file(docs / "made" / "deeper" / "c.txt", "charlie");
  fs::create_directories(tmp / "outside" / "x" / "y");
  overwrite_file(tmp / "outside" / "x" / "y" / "d.txt", "delta, moved in with its folder");
  overwrite_file(tmp / "outside" / "e.txt", "echo");
  fs::rename(tmp / "outside", docs / "moved-in");
  fs::create_directories(docs / "to-rename");
  overwrite_file(docs / "to-rename" / "f.txt", "foxtrot");
  fs::rename(docs / "to-rename", docs / "renamed");
  // A burst: 5,000 files written at once into a new folder.
  fs::create_directories(docs / "many");
  for (int i = 0; i < 5000; ++i) {
    overwrite_file(docs / "many" / ("f" + std::to_string(i) + ".txt"),
                   "file number " + std::to_string(i));
  }

  std::vector<fs::path> left;
  EXPECT_TRUE(wait_until([&] { return (left = missing()).empty(); }, 120s))
      << left.size() << " not captured, the first " << (left.empty() ? "" : left[0].string())
      << "\n"
      << watcher.out();

  // Restored byte for byte from their history.
  const std::pair<fs::path, std::string> samples[] = {
      {docs / "a.txt", "alpha two, the final one"},
      {docs / "b-renamed.txt", "bravo"},
      {docs / "made" / "deeper" / "c.txt", "charlie"},
      {docs / "moved-in" / "x" / "y" / "d.txt", "delta, moved in with its folder"},
      {docs / "renamed" / "f.txt", "foxtrot"},
      {docs / "many" / "f4999.txt", "file number 4999"},
  };
  for (const auto& [file, text] : samples) EXPECT_EQ(restored(file), text) << file;

  // A one-shot command that writes the vault itself is refused: the vault
  // stays with the watcher.
  Ran scan = run({"scan", vault.string()});
  EXPECT_EQ(scan.code, 6) << scan.out << scan.err;

  watcher.signal(SIGTERM);
  EXPECT_EQ(watcher.wait(), 0) << watcher.err();
  const std::string out = watcher.out();
  EXPECT_NE(out.find(" stopped captured="), std::string::npos) << out;
  EXPECT_EQ(watcher.err(), "");
  EXPECT_FALSE(fs::exists(tmp / "scratch" / "run" / "kestrin" / "host.sock"));
}

TEST_F(WatchProgram, TheCommandLineWorksThroughTheRunningHost) {
  ASSERT_EQ(run({"protect", vault.string(), docs.string()}).code, 0);
  auto watcher = start("watch");
  ASSERT_TRUE(
      wait_until([&] { return watcher.out().find("online_only=") != std::string::npos; }, 30s))
      << watcher.out() << watcher.err();

  // A new folder is protected by the host, which watches it at once.
  const fs::path added = tmp / "added";
  fs::create_directories(added);
  Ran protect = run({"protect", vault.string(), added.string()});
  EXPECT_EQ(protect.code, 0) << protect.err;
  EXPECT_EQ(protect.out, "protected " + added.string() + " (by the running vault host)\n");
  overwrite_file(added / "note.txt", "written after protect");
  ASSERT_TRUE(wait_until([&] { return captured().contains(added / "note.txt"); }, 30s))
      << watcher.out();
  EXPECT_EQ(restored(added / "note.txt"), "written after protect");
  Ran status = run({"status", vault.string()});
  EXPECT_EQ(status.code, 0) << status.err;
  EXPECT_TRUE(status.out.starts_with("folders=2 files=1 ")) << status.out;
  EXPECT_NE(status.out.find("\n" + added.string() + "\n"), std::string::npos) << status.out;

  // While a burst is being captured, status tells how far it has got. A
  // loaded machine can be slow enough to answer status only after a burst is
  // all saved: then another burst is written, three at most.
  std::string progress;
  auto seen = [&] { return progress.find("\ncapture phase=") != std::string::npos; };
  auto files_counted = [&]() -> std::uint64_t {
    const auto at = progress.find(" files=");
    return at == std::string::npos ? 0 : std::strtoull(progress.c_str() + at + 7, nullptr, 10);
  };
  int written = 0;
  for (int burst = 0; burst < 3 && !seen(); ++burst) {
    for (const int end = written + 2000; written < end; ++written) {
      overwrite_file(docs / ("f" + std::to_string(written) + ".txt"), "x");
    }
    wait_until(
        [&] {
          progress = run({"status", vault.string()}).out;
          return seen() || files_counted() > static_cast<std::uint64_t>(written);
        },
        20s);
  }
  EXPECT_TRUE(kestrin::testing::contains_match(
      progress,
      "\ncapture phase=(counting|saving) saved=[0-9]+ total=[0-9]+ "
      "per_minute=[0-9]+"))
      << progress;

  // No backup targets: the host says so.
  Ran backup = cli({"backup-start", "0123456789abcdef"});
  EXPECT_EQ(backup.code, 3);
  EXPECT_EQ(backup.out, "backup not started: bad_request: no such backup target\n");

  // A program of this user stops the host through the socket.
  const std::string socket = (tmp / "scratch" / "run" / "kestrin" / "host.sock").string();
  auto answer = kestrin_ipc::call(socket, kestrin::base::as_bytes(R"({"op":"shutdown"})"), 5s);
  ASSERT_TRUE(answer.has_value()) << answer.error().text;
  EXPECT_EQ(kestrin::base::as_text(*answer), R"({"status":"ok","result":{"kind":"done"}})");
  EXPECT_EQ(watcher.wait(), 0) << watcher.err();
  EXPECT_NE(watcher.out().find(" stopped captured="), std::string::npos);
  EXPECT_FALSE(fs::exists(socket));
}

TEST_F(WatchProgram, AFolderDeletedAndMadeAgainLeavesNothingPending) {
  overwrite_file(docs / "old.txt", "there before");
  ASSERT_EQ(run({"protect", vault.string(), docs.string()}).code, 0);
  auto watcher = start("watch");
  ASSERT_TRUE(
      wait_until([&] { return watcher.out().find("online_only=") != std::string::npos; }, 30s))
      << watcher.out() << watcher.err();
  ASSERT_TRUE(wait_until([&] { return captured().contains(docs / "old.txt"); }, 30s))
      << watcher.out();

  // A burst still being taken when the whole folder goes, and the folder
  // made again with one new file.
  fs::create_directories(docs / "burst");
  for (int i = 0; i < 300; ++i)
    overwrite_file(docs / "burst" / ("f" + std::to_string(i) + ".txt"), "x");
  fs::remove_all(docs);
  fs::create_directories(docs);
  overwrite_file(docs / "fresh.txt", "made with the new folder");
  ASSERT_TRUE(wait_until([&] { return captured().contains(docs / "fresh.txt"); }, 60s))
      << watcher.out();

  // Nothing is left waiting: status shows no capture going on.
  std::string status;
  EXPECT_TRUE(wait_until(
      [&] {
        status = run({"status", vault.string()}).out;
        return status.find("\ncapture phase=") == std::string::npos;
      },
      30s))
      << status << watcher.out();

  watcher.signal(SIGTERM);
  EXPECT_EQ(watcher.wait(), 0) << watcher.err();
}

TEST_F(WatchProgram, ASecondWatcherOfTheVaultEndsWithInUse) {
  ASSERT_EQ(run({"protect", vault.string(), docs.string()}).code, 0);
  auto first = start("first");
  ASSERT_TRUE(
      wait_until([&] { return first.out().find("online_only=") != std::string::npos; }, 30s))
      << first.out() << first.err();

  auto second = start("second");
  ASSERT_TRUE(wait_until(
      [&] { return second.out().find("cannot open the vault") != std::string::npos; }, 30s))
      << second.out() << second.err();
  // It would wait a minute for the vault; a stop asked for ends it without
  // that wait (the bound leaves a busy machine room, well short of it).
  const auto asked = Clock::now();
  second.signal(SIGTERM);
  EXPECT_EQ(second.wait(), 6);
  EXPECT_LT(Clock::now() - asked, 40s);
  EXPECT_NE(second.err().find("kestrin-cli: watch: "), std::string::npos);
  EXPECT_NE(second.err().find("in use"), std::string::npos) << second.err();

  // The first one is undisturbed.
  overwrite_file(docs / "still.txt", "still captured");
  EXPECT_TRUE(wait_until([&] { return missing().empty(); }, 30s)) << first.out();
  first.signal(SIGINT);
  EXPECT_EQ(first.wait(), 0) << first.err();
}

// A kestrin-cli copied without the worker program beside it, or given a
// worker with --worker that is not there, ends watch at once with a line
// that names the program it looked for, where it looked; no wait for a
// worker that cannot start (the vault is not even opened).
TEST_F(WatchProgram, AMissingWorkerIsNamedWithTheFolderItWasLookedFor) {
  const fs::path alone = tmp / "alone";
  fs::create_directories(alone);
  const fs::path copy = alone / "kestrin-cli";
  std::error_code ec;
  fs::create_hard_link(KESTRIN_CLI_PROGRAM, copy, ec);
  if (ec) {
    ASSERT_TRUE(fs::copy_file(KESTRIN_CLI_PROGRAM, copy));
  }
  ASSERT_EQ(run({"protect", vault.string(), docs.string()}).code, 0);
  struct Case {
    const char* name;
    fs::path program;
    std::vector<std::string> worker_option;
    fs::path worker;  // looked for
  };
  const fs::path named = tmp / "no-such-folder" / "kestrin-worker";
  const std::vector<Case> cases{
      {"kestrin-cli copied alone", copy, {}, alone / "kestrin-worker"},
      {"--worker naming no file", KESTRIN_CLI_PROGRAM, {"--worker", named.string()}, named},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cli.set_program(c.program);
    std::vector<std::string> args{"watch", vault.string()};
    args.insert(args.end(), c.worker_option.begin(), c.worker_option.end());
    Ran r = run(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err,
              "kestrin-cli: watch: vault worker failed: worker I/O error: cannot start the "
              "worker " +
                  c.worker.string() + ": No such file or directory (os error 2)\n");
    EXPECT_EQ(r.out.find("cannot open the vault"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("giving up"), std::string::npos) << r.out;
  }
  cli.set_program(KESTRIN_CLI_PROGRAM);
  // Nothing was left holding the vault.
  EXPECT_EQ(run({"status", vault.string()}).code, 0);
}

// KESTRIN_HOST naming a socket in a folder the user made and shares with
// other accounts: the folder keeps its mode while the host runs and after,
// the socket is the owner's alone, and the host says the folder is open. The
// socket folder the program makes for itself is owner-only.
TEST_F(WatchProgram, ASocketFolderTheUserMadeKeepsItsMode) {
  const auto mode_of = [](const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  };
  ASSERT_EQ(run({"protect", vault.string(), docs.string()}).code, 0);
  const fs::path shared = tmp / "shared";
  fs::create_directories(shared);
  ASSERT_EQ(::chmod(shared.c_str(), 0755), 0);
  const fs::path socket = shared / "host.sock";
  cli.set_env("KESTRIN_HOST", socket.string());

  auto watcher = start("watch");
  // The first pass has looked at the owner and access of the folders too.
  ASSERT_TRUE(
      wait_until([&] { return watcher.out().find("online_only=") != std::string::npos; }, 30s))
      << watcher.out() << watcher.err();
  EXPECT_NE(watcher.out().find(" the control socket's folder " + shared.string() +
                               " is open to other accounts; the socket itself is private\n"),
            std::string::npos)
      << watcher.out();
  EXPECT_NE(watcher.out().find(" control channel ready\n"), std::string::npos) << watcher.out();
  EXPECT_EQ(mode_of(shared), 0755u);
  EXPECT_EQ(mode_of(socket), 0600u);
  // The command line reaches the host there.
  Ran backup = cli({"backup-start", "0123456789abcdef"});
  EXPECT_EQ(backup.out, "backup not started: bad_request: no such backup target\n") << backup.err;
  watcher.signal(SIGTERM);
  EXPECT_EQ(watcher.wait(), 0) << watcher.err();
  EXPECT_EQ(mode_of(shared), 0755u);
  EXPECT_FALSE(fs::exists(socket));

  // Without KESTRIN_HOST the socket goes into the folder the program makes.
  cli.set_env("KESTRIN_HOST", std::nullopt);
  const fs::path own = tmp / "scratch" / "run" / "kestrin";
  ASSERT_FALSE(fs::exists(own));
  auto second = start("second");
  ASSERT_TRUE(
      wait_until([&] { return second.out().find("online_only=") != std::string::npos; }, 30s))
      << second.out() << second.err();
  EXPECT_EQ(mode_of(own), 0700u);
  EXPECT_EQ(mode_of(own / "host.sock"), 0600u);
  EXPECT_EQ(second.out().find("is open to other accounts"), std::string::npos) << second.out();
  second.signal(SIGTERM);
  EXPECT_EQ(second.wait(), 0) << second.err();
}

// One request on a host's control socket and its answer, or why none came.
std::string ask(const fs::path& socket, std::string_view request) {
  auto answer = kestrin_ipc::call(socket.string(), kestrin::base::as_bytes(request), 30s);
  if (!answer) return "no answer: " + answer.error().text;
  return std::string(kestrin::base::as_text(*answer));
}

// Vaults side by side share one sync data folder, and one sync service at a
// time runs it: a second watcher finds it in use and says so once, naming
// the folder and the watcher that has it, answers its sync requests with
// that, and captures its own vault all the same. Started again once the
// first stopped, it takes the folder up.
TEST_F(WatchProgram, OneWatcherAtATimeRunsTheSyncDataFolder) {
  const fs::path vault2 = tmp / "vault2";
  const fs::path docs2 = tmp / "docs2";
  fs::create_directories(docs2);
  ASSERT_EQ(run({"create", vault2.string()}).code, 0);
  ASSERT_EQ(run({"protect", vault.string(), docs.string()}).code, 0);
  ASSERT_EQ(run({"protect", vault2.string(), docs2.string()}).code, 0);
  // Sharing was set up: a watcher starts its sync service at once.
  const fs::path sync_dir = tmp / "sync";
  fs::create_directories(sync_dir);
  overwrite_file(sync_dir / "sync.json", R"({"peers":[],"shares":[]})");
  cli.set_env("KESTRIN_SYNC_PORT", "0");
  const fs::path first_socket = tmp / "first.sock";
  const fs::path second_socket = tmp / "second.sock";
  const std::string status = R"({"op":"sync_status"})";
  const auto syncing = [&](const fs::path& socket) {
    return ask(socket, status).starts_with(R"({"status":"ok","result":{"kind":"sync_info")");
  };

  cli.set_env("KESTRIN_HOST", first_socket.string());
  auto first = start("first");
  ASSERT_TRUE(wait_until([&] { return syncing(first_socket); }, 60s))
      << ask(first_socket, status) << "\n"
      << first.out() << first.err();

  cli.set_env("KESTRIN_HOST", second_socket.string());
  auto second = start("second", vault2);
  const std::string busy = "the sync data folder " + fs::canonical(sync_dir).string() +
                           " is in use by another Kestrin process (pid " +
                           std::to_string(first.pid()) + ")";
  const std::string line = " sync not started: " + busy + "; capturing goes on\n";
  ASSERT_TRUE(wait_until([&] { return second.out().find(line) != std::string::npos; }, 60s))
      << second.out() << second.err();
  EXPECT_EQ(ask(second_socket, status),
            R"({"status":"error","kind":"busy","message":")" + busy + R"("})");
  overwrite_file(docs2 / "note.txt", "captured beside a busy sync folder");
  EXPECT_TRUE(wait_until(
      [&] {
        return run({"history", vault2.string(), (docs2 / "note.txt").string()})
                   .out.find(" seq=1 ") != std::string::npos;
      },
      60s))
      << second.out();
  // Said once, also after the request found it in use again.
  const std::string out = second.out();
  EXPECT_EQ(out.find(line), out.rfind(line)) << out;
  EXPECT_TRUE(syncing(first_socket));

  first.signal(SIGTERM);
  EXPECT_EQ(first.wait(), 0) << first.err();
  second.signal(SIGTERM);
  EXPECT_EQ(second.wait(), 0) << second.err();
  auto again = start("second-again", vault2);
  EXPECT_TRUE(wait_until([&] { return syncing(second_socket); }, 60s))
      << ask(second_socket, status) << "\n"
      << again.out() << again.err();
  EXPECT_EQ(again.out().find("sync not started"), std::string::npos) << again.out();
  again.signal(SIGTERM);
  EXPECT_EQ(again.wait(), 0) << again.err();
}

// A vault relocated through a symbolic link takes its sync data folder and
// the access records of its watched folders along, and its marker lies
// where the vault really was: started again through the link, by the old
// real path or by the new one, a watcher has the same device id and the
// same shared folder, and no sync data folder is made anywhere else.
TEST_F(WatchProgram, ARelocationThroughALinkKeepsTheSharingIdentity) {
  ASSERT_EQ(run({"protect", vault.string(), docs.string()}).code, 0);
  const fs::path shared = tmp / "shared";
  fs::create_directories(shared);
  overwrite_file(tmp / "sync" / "sync.json",
                 R"({"peers":[],"shares":[{"id":"00000000000000a1","name":"S","folder":")" +
                     shared.string() + R"(","owner":true,"peers":[],"owner_addrs":[]}]})");
  const fs::path link = tmp / "links" / "v";
  fs::create_directories(link.parent_path());
  fs::create_directory_symlink(vault, link);
  const fs::path socket = tmp / "host.sock";
  cli.set_env("KESTRIN_SYNC_PORT", "0");
  cli.set_env("KESTRIN_HOST", socket.string());

  // The device id and the ids of the shared folders a watcher of `which`
  // answers with.
  const auto identity = [&](const std::string& name, const fs::path& which) -> std::string {
    auto host = start(name, which);
    std::string answer;
    const bool synced = wait_until(
        [&] {
          answer = ask(socket, R"({"op":"sync_status"})");
          return answer.starts_with(R"({"status":"ok","result":{"kind":"sync_info")");
        },
        60s);
    host.signal(SIGTERM);
    EXPECT_EQ(host.wait(), 0) << host.err();
    EXPECT_TRUE(synced) << answer << "\n" << host.out() << host.err();
    std::string found;
    for (const std::string_view key : {R"("device_id":")", R"("shares":[{"id":")"}) {
      const std::size_t at = answer.find(key);
      const std::size_t end = at == std::string::npos ? at : answer.find('"', at + key.size());
      found += end == std::string::npos
                   ? "none "
                   : answer.substr(at + key.size(), end - at - key.size()) + " ";
    }
    return found;
  };

  // The first watcher writes the access records of the protected folder.
  auto first = start("first", link);
  EXPECT_TRUE(wait_until([&] { return fs::exists(tmp / "access.json"); }, 60s)) << first.out();
  first.signal(SIGTERM);
  EXPECT_EQ(first.wait(), 0) << first.err();
  const std::string before = identity("before", link);
  ASSERT_EQ(before.find("none"), std::string::npos) << before;

  const fs::path moved = tmp / "big" / "Kestrin" / "vault";
  Ran relocated = run({"relocate", "vault", link.string(), (tmp / "big").string()});
  ASSERT_EQ(relocated.code, 0) << relocated.err;
  EXPECT_TRUE(fs::is_regular_file(moved.parent_path() / "access.json"));
  EXPECT_FALSE(fs::exists(tmp / "access.json"));
  int round = 0;
  for (const fs::path& which : {link, vault, moved}) {
    SCOPED_TRACE(which);
    EXPECT_EQ(identity("after-" + std::to_string(++round), which), before);
    for (const fs::path& other : {tmp / "sync", link.parent_path() / "sync"}) {
      EXPECT_FALSE(fs::exists(other)) << other;
    }
  }
}

}  // namespace
}  // namespace kestrin_cli
