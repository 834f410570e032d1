/*
 * Drives a real kestrin-cli process through backups to a share folder. Requests go to the running
 * watch as JSON over its control socket, while results are read from disk: the history, the vault
 * and the share. A backup needs its steps in order: protect the files, start the watch, wait until
 * they are captured, set the target, then run. The waits poll up to a limit and the checks do not
 * stop the test, so callers look at HasFailure or at what they get back.
 */
#include "cli/tests/backup_program_fixture.h"

#include <sys/stat.h>

#include <chrono>

#include "base/file.h"
#include "engine/crypto/namekey.h"
#include "engine/vault/vault.h"
#include "ipc/ipc.h"
#include "remote/backup/scan.h"

namespace kestrin_cli::testing::backup_program {

using namespace std::chrono_literals;

// The scratch path comes from tmp, so tmp must stay declared before cli. The share is made here
// because a backup job does not make a missing target folder.
BackupProgram::BackupProgram() : cli(tmp / "scratch") {
  fs::create_directories(keys);
  fs::create_directories(docs);
  fs::create_directories(share);
  EXPECT_EQ(run({"create", vault.string()}).code, 0);
}

Ran BackupProgram::run(std::vector<std::string> args) {
  // The key options go before the subcommand: {"create", v} becomes --key-store none --key-backup
  // <keys> create v.
  args.insert(args.begin(), {"--key-store", "none", "--key-backup", keys.string()});
  return cli(args);
}

Cli::Running BackupProgram::watch() {
  auto watcher = cli.start(
      {"--key-store", "none", "--key-backup", keys.string(), "watch", vault.string()}, "watch");
  EXPECT_TRUE(watcher.started());
  EXPECT_TRUE(
      wait_until([&] { return watcher.out().find("online_only=") != std::string::npos; }, 30s))
      << watcher.out() << watcher.err();
  return watcher;
}

std::string BackupProgram::set_remotes(const std::string& list) {
  std::string escaped;
  for (char c : list) {
    // The list travels as a string inside the request's JSON, so [{"id" is sent as [{\"id\".
    if (c == '"' || c == '\\') escaped.push_back('\\');
    escaped.push_back(c);
  }
  return host(R"({"op":"set_remotes","list":")" + escaped + R"("})");
}

std::string BackupProgram::share_list() const { return share_list(share); }

std::string BackupProgram::share_list(const fs::path& folder) const {
  return R"([{"id":")" + std::string(kTarget) +
         R"(","name":"share","kind":"share","fields":{"path":")" + folder.string() +
         R"("},"encrypt":true}])";
}

std::string BackupProgram::backup(std::string_view action) {
  const std::string request = R"({"op":"backup","target":")" + std::string(kTarget) +
                              R"(","action":")" + std::string(action) + R"("})";
  std::string answer;
  // Only the "a backup is running" refusal is retried; any other answer, an error included, ends
  // the wait. After 30 seconds the last refusal is returned.
  wait_until(
      [&] {
        answer = host(request);
        return answer.find("a backup is running") == std::string::npos;
      },
      30s);
  return answer;
}

void BackupProgram::protect(const std::map<fs::path, std::string>& files) {
  for (const auto& [p, text] : files) overwrite_file(p, text);
  EXPECT_EQ(run({"protect", vault.string(), docs.string()}).code, 0);
}

Cli::Running BackupProgram::backed_up(const std::map<fs::path, std::string>& files) {
  protect(files);
  auto watcher = watch();
  if (HasFailure()) return watcher;
  // The job must not start before the vault holds the current content, or the first backup could
  // miss some of it.
  EXPECT_TRUE(wait_until([&] { return captured(files); }, 60s)) << watcher.out();
  const std::string set = set_remotes(share_list());
  EXPECT_NE(set.find(R"("status":"ok")"), std::string::npos) << set;
  EXPECT_NE(backup("run").find(R"("status":"ok")"), std::string::npos);
  if (HasFailure()) return watcher;
  const auto r = records(1);
  EXPECT_EQ(r.size(), 1u) << watcher.out() << watcher.err();
  // The size check above does not stop the function, so an empty history must not be indexed.
  if (!r.empty()) {
    EXPECT_EQ(r[0].error, std::nullopt);
  }
  return watcher;
}

std::string BackupProgram::vault_file_of(const fs::path& object) const {
  std::string rel = object.lexically_relative(share).generic_string();
  // Drops the vault's folder name. The versioned suffix is cut next, then the part number:
  // v/data/x~p2.__ksb_7 gives data/x~p2.__ksb_7, then data/x~p2, then data/x.
  rel.erase(0, rel.find('/') + 1);
  if (const auto at = rel.find(".__ksb_"); at != std::string::npos) rel.resize(at);
  if (const auto at = rel.rfind("~p"); at != std::string::npos) rel.resize(at);
  return rel;
}

bool BackupProgram::captured(const std::map<fs::path, std::string>& files) {
  kestrin::namekey::NoOsStore store;
  // A vault that cannot be opened or listed yet gives false, so a polling caller simply tries
  // again.
  auto v = kestrin::vault::Vault::open_read_only(fs::canonical(vault), "/", {store, keys});
  if (!v) return false;
  auto held = v->files();
  if (!held) return false;
  for (const auto& [path, text] : files) {
    // The file as it is on disk now is hashed and compared with the newest revision; the text in
    // the map is not looked at.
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

std::string BackupProgram::host(const std::string& request) {
  auto answer = kestrin_ipc::call(socket(), kestrin::base::as_bytes(request), 10s);
  // The failure comes back as text, so a search for "status":"ok" fails and the test prints the
  // reason.
  if (!answer) return "no answer: " + answer.error().text;
  return std::string(kestrin::base::as_text(*answer));
}

std::string BackupProgram::socket() const {
  return (tmp / "scratch" / "run" / "kestrin" / "host.sock").string();
}

std::vector<history::Record> BackupProgram::records(std::size_t n) {
  std::vector<history::Record> got;
  wait_until(
      [&] {
        got = history::read_history(history::state_dir(vault));
        return got.size() >= n;
      },
      60s);
  // After 60 seconds this may hold fewer than n records, so callers check the size before
  // indexing.
  return got;
}

fs::path BackupProgram::largest_object() const {
  fs::path victim;
  std::pair<std::uintmax_t, fs::file_time_type> largest{};
  for (const auto& e : fs::recursive_directory_iterator(share)) {
    const std::string name = e.path().string();
    if (!e.is_regular_file() || name.find("/catalog/") != std::string::npos ||
        name.find("/index/") != std::string::npos || name.ends_with("kestrin.json")) {
      continue;
    }
    const std::pair<std::uintmax_t, fs::file_time_type> at{e.file_size(), e.last_write_time()};
    // Pairs compare by size first, then by write time, so of two 9 MB objects the later one wins.
    // The first candidate is taken whatever its values, as a file time may lie below the default
    // one.
    if (victim.empty() || at > largest) {
      largest = at;
      victim = e.path();
    }
  }
  return victim;
}

void BackupProgram::flip_byte(const fs::path& file) {
  std::string bytes = testing::read_all(file);
  // Flipping one bit in the middle keeps the size, so only the content tells the damage; 'b'
  // (0x62) becomes 0x22. The file must not be empty, and a second call at the same size undoes the
  // first.
  bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x40);
  overwrite_file(file, bytes);
}

std::map<std::string, std::pair<std::uint64_t, std::int64_t>> BackupProgram::stored_files() {
  std::map<std::string, std::pair<std::uint64_t, std::int64_t>> out;
  auto list = kestrin_remote::backup::scan(vault);
  if (!list) return out;
  for (const auto& e : *list) {
    // Zeroed first, so a file that vanished since the scan gets time 0 instead of a stray value.
    struct stat st {};
    ::lstat(e.path.c_str(), &st);
    // Whole nanoseconds, so a rewrite at the same size still shows: 2 s and 5 ns give 2000000005.
    out[e.key] = {e.size, st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec};
  }
  return out;
}

}  // namespace kestrin_cli::testing::backup_program
