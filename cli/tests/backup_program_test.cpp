// A running kestrin-cli watch backs its vault up to a share folder, end to
// end: the target list set through the control socket, backup-start, a
// second backup after a change that sends only what changed, and verify
// runs that pass on the intact target and report a flipped byte.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "cli/tests/cli_process.h"
#include "engine/crypto/namekey.h"
#include "engine/vault/vault.h"
#include "ipc/ipc.h"
#include "remote/backup/scan.h"
#include "worker/backup.h"

namespace kestrin_cli {
namespace {

namespace fs = std::filesystem;
namespace history = kestrin_worker::backup;
using namespace std::chrono_literals;
using testing::Cli;
using testing::Ran;
using testing::TempDir;
using testing::overwrite_file;
using testing::wait_until;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kTarget = "00c0ffee00c0ffee";

class BackupProgram : public ::testing::Test {
 protected:
  BackupProgram() : cli(tmp / "scratch") {
    fs::create_directories(keys);
    fs::create_directories(docs);
    fs::create_directories(share);
    EXPECT_EQ(run({"create", vault.string()}).code, 0);
  }

  Ran run(std::vector<std::string> args) {
    args.insert(args.begin(), {"--key-store", "none", "--key-backup", keys.string()});
    return cli(args);
  }

  // Whether the vault holds every file of docs with its current content.
  bool captured(const std::map<fs::path, std::string>& files) {
    kestrin::namekey::NoOsStore store;
    auto v = kestrin::vault::Vault::open_read_only(fs::canonical(vault), "/", {store, keys});
    if (!v) return false;
    auto held = v->files();
    if (!held) return false;
    for (const auto& [path, text] : files) {
      auto digest = kestrin::base::hash_file(path);
      bool found = false;
      for (const auto& f : *held) {
        if (f.path == path && digest &&
            kestrin::base::Bytes(digest->hash.bytes.begin(), digest->hash.bytes.end()) ==
                f.revisions.back().blake3) {
          found = true;
        }
      }
      if (!found) return false;
    }
    return true;
  }

  std::string host(const std::string& request) {
    auto answer = kestrin_ipc::call(socket(), kestrin::base::as_bytes(request), 10s);
    if (!answer) return "no answer: " + answer.error().text;
    return std::string(kestrin::base::as_text(*answer));
  }
  std::string socket() const {
    return (tmp / "scratch" / "run" / "kestrin" / "host.sock").string();
  }

  // Waits for the history to hold `n` records and returns them.
  std::vector<history::Record> records(std::size_t n) {
    std::vector<history::Record> got;
    wait_until(
        [&] {
          got = history::read_history(history::state_dir(vault));
          return got.size() >= n;
        },
        60s);
    return got;
  }

  // The vault's stored files as (key, size and time), as a backup sees them.
  std::map<std::string, std::pair<std::uint64_t, std::int64_t>> stored_files() {
    std::map<std::string, std::pair<std::uint64_t, std::int64_t>> out;
    auto list = kestrin_remote::backup::scan(vault);
    if (!list) return out;
    for (const auto& e : *list) {
      struct stat st {};
      ::lstat(e.path.c_str(), &st);
      out[e.key] = {e.size, st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec};
    }
    return out;
  }

  TempDir tmp;
  Cli cli;
  fs::path keys = tmp / "keys";
  fs::path vault = tmp / "vault";
  fs::path docs = tmp / "docs";
  fs::path share = tmp / "share";
};

TEST_F(BackupProgram, BackupsToAShareThroughTheRunningHost) {
  std::map<fs::path, std::string> files;
  for (int i = 0; i < 20; ++i) {
    files[docs / ("f" + std::to_string(i) + ".txt")] = "file " + std::to_string(i) + "\n";
  }
  files[docs / "big.bin"] = std::string(9 << 20, 'b') + "tail";  // two parts when stored whole
  for (const auto& [p, text] : files) overwrite_file(p, text);
  ASSERT_EQ(run({"protect", vault.string(), docs.string()}).code, 0);

  auto watcher = cli.start(
      {"--key-store", "none", "--key-backup", keys.string(), "watch", vault.string()}, "watch");
  ASSERT_TRUE(watcher.started());
  ASSERT_TRUE(
      wait_until([&] { return watcher.out().find("online_only=") != std::string::npos; }, 30s))
      << watcher.out() << watcher.err();
  ASSERT_TRUE(wait_until([&] { return captured(files); }, 60s)) << watcher.out();

  // The target list, through the control socket.
  const std::string list = R"([{"id":")" + std::string(kTarget) +
                           R"(","name":"share","kind":"share","fields":{"path":")" +
                           share.string() + R"("},"encrypt":true}])";
  std::string escaped;
  for (char c : list) {
    if (c == '"' || c == '\\') escaped.push_back('\\');
    escaped.push_back(c);
  }
  const std::string set = host(R"({"op":"set_remotes","list":")" + escaped + R"("})");
  ASSERT_NE(set.find(R"("status":"ok")"), std::string::npos) << set;
  EXPECT_TRUE(fs::exists(history::state_dir(vault) / "remotes.json"));

  // The first backup.
  Ran first = cli({"backup-start", std::string(kTarget)});
  ASSERT_EQ(first.code, 0) << first.out << first.err;
  EXPECT_EQ(first.out, "backup started\n");
  auto r = records(1);
  ASSERT_EQ(r.size(), 1u) << watcher.out() << watcher.err();
  ASSERT_FALSE(r[0].error.has_value()) << *r[0].error;
  EXPECT_EQ(r[0].generation, 1u);
  EXPECT_EQ(r[0].uploaded, r[0].files);
  const auto before = stored_files();

  // One file changes; the next backup sends only the vault files that the
  // change added or rewrote, and the new index snapshot.
  files[docs / "f3.txt"] = "file 3, changed\n";
  overwrite_file(docs / "f3.txt", files[docs / "f3.txt"]);
  ASSERT_TRUE(wait_until([&] { return captured(files); }, 60s)) << watcher.out();
  std::this_thread::sleep_for(1s);  // the watcher's pass ends
  const auto after = stored_files();
  std::uint64_t changed = 0;
  for (const auto& [key, id] : after) {
    auto it = before.find(key);
    if (it == before.end() || it->second != id) ++changed;
  }
  ASSERT_GT(changed, 0u);
  Ran second = cli({"backup-start", std::string(kTarget)});
  ASSERT_EQ(second.code, 0) << second.out << second.err;
  r = records(2);
  ASSERT_EQ(r.size(), 2u) << watcher.out();
  ASSERT_FALSE(r[1].error.has_value()) << *r[1].error;
  EXPECT_EQ(r[1].generation, 2u);
  EXPECT_EQ(r[1].uploaded, changed + 1);
  EXPECT_EQ(r[1].files, after.size() + 1);

  // Verify passes on the intact target.
  const std::string verify =
      R"({"op":"backup","target":")" + std::string(kTarget) + R"(","action":"verify"})";
  std::string asked = host(verify);
  ASSERT_NE(asked.find(R"("status":"ok")"), std::string::npos) << asked;
  r = records(3);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[2].action, "verify");
  ASSERT_FALSE(r[2].error.has_value()) << *r[2].error;
  EXPECT_EQ(r[2].files, r[1].files);
  EXPECT_EQ(r[2].generation, 2u);

  // One flipped byte in an uploaded object: verify reports it.
  // The stored file of the vault that the target holds the largest copy of.
  fs::path victim;
  std::uintmax_t largest = 0;
  for (const auto& e : fs::recursive_directory_iterator(share)) {
    const std::string name = e.path().string();
    if (!e.is_regular_file() || name.find("/catalog/") != std::string::npos ||
        name.find("/index/") != std::string::npos || name.ends_with("kestrin.json")) {
      continue;
    }
    if (e.file_size() > largest) {
      largest = e.file_size();
      victim = e.path();
    }
  }
  ASSERT_FALSE(victim.empty());
  std::string bytes = testing::read_all(victim);
  bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x40);
  overwrite_file(victim, bytes);
  asked = host(verify);
  ASSERT_NE(asked.find(R"("status":"ok")"), std::string::npos) << asked;
  r = records(4);
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[3].error, std::optional<std::string>("tampered"));

  EXPECT_NE(host(R"({"op":"shutdown"})").find("done"), std::string::npos);
  EXPECT_EQ(watcher.wait(), 0) << watcher.err();
}

}  // namespace
}  // namespace kestrin_cli
