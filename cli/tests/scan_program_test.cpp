// scan of the built kestrin-cli as a person without root runs it: folders
// that cannot be reached and files that cannot be read are named once, the
// rest is captured, and the scan ends when the rest is done.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>

#include "cli/tests/user_vault_fixture.h"
#include "engine/crypto/namekey.h"
#include "engine/vault/vault.h"
#include "testing/text_match.h"

namespace kestrin_cli {
namespace {

namespace fs = std::filesystem;
using testing::Ran;
using testing::UserVault;

class ScanProgram : public UserVault {
 protected:
  // The files the vault knows, each with the kind of its newest event (0
  // for none), read by this process.
  std::map<std::string, std::int64_t> tracked(const fs::path& vault) {
    kestrin::namekey::NoOsStore store;
    auto v = kestrin::vault::Vault::open_read_only(fs::canonical(vault), "/", {store, keys});
    EXPECT_TRUE(v.has_value()) << v.error().message();
    std::map<std::string, std::int64_t> out;
    if (!v) return out;
    auto files = v->files();
    EXPECT_TRUE(files.has_value());
    for (const auto& f : files.value_or(std::vector<kestrin::vault::FileEntry>{})) {
      out[f.path.string()] = f.events.empty() ? 0 : f.events.back().kind;
    }
    return out;
  }
};

TEST_F(ScanProgram, FilesUntouchedForLongerThanTheSettleTimeAreCapturedWithoutWaiting) {
  const fs::path vault = dir / "v";
  const fs::path docs = folder(dir / "docs");
  create(vault);
  ASSERT_EQ(cli({"protect", vault.string(), docs.string()}).code, 0);
  for (const char* name : {"a.txt", "b.txt", "c/d.txt"}) {
    const fs::path p = write(docs / name, std::string("old ") + name);
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(1));
  }
  const auto started = std::chrono::steady_clock::now();
  Ran r = cli({"scan", vault.string()});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("captured=3 ")) << r.out;
  // The scheduler's own settle times alone are three seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2500));
}

TEST_F(ScanProgram, WhatCannotBeReachedIsNamedOnceAndTheRestIsCaptured) {
  const fs::path vault = dir / "v";
  const fs::path docs = folder(dir / "docs");
  const fs::path photos = folder(dir / "photos");
  create(vault);
  ASSERT_EQ(cli({"protect", vault.string(), docs.string()}).code, 0);
  ASSERT_EQ(cli({"protect", vault.string(), photos.string()}).code, 0);
  write(docs / "a.txt", "kept");
  const fs::path inner = write(docs / "locked" / "inner.txt", "captured while it could be read");
  const fs::path picture = write(photos / "p.jpg", "on a disk that will be unplugged");
  Ran first = cli({"scan", vault.string()});
  ASSERT_EQ(first.code, 0) << first.err;
  ASSERT_TRUE(first.out.starts_with("captured=3 ")) << first.out;

  // The disk with the photos goes away; a folder and 22 files may no
  // longer be read; one new file can be.
  fs::remove_all(photos);
  ::chmod((docs / "locked").c_str(), 0);
  for (int i = 0; i < 22; ++i) {
    write(docs / ("secret-" + std::to_string(100 + i) + ".txt"), "not for this user", 0);
  }
  write(docs / "b.txt", "new and readable");

  for (int round = 0; round < 2; ++round) {
    const auto started = std::chrono::steady_clock::now();
    Ran r = cli({"scan", vault.string(), "--timeout-secs", "120"});
    // Done as soon as the readable file is in, not at the time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
    EXPECT_EQ(r.code, 1) << r.err;
    // 22 files, the locked folder and the missing one: each failed once.
    EXPECT_EQ(r.out, std::string("captured=") + (round == 0 ? "1" : "0") +
                         " unchanged=0 deferred=0 requeued=0 failed=24 evicted=0 pending=0 "
                         "skipped_empty=0\n");
    const std::vector<std::string> err = lines(r.err);
    ASSERT_EQ(err.size(), 22u) << r.err;
    EXPECT_EQ(err[0], "kestrin-cli: " + photos.string() +
                          " is unreachable: No such file or directory (os error 2)");
    bool named_locked = false;
    for (std::size_t i = 1; i < 21; ++i) {
      EXPECT_TRUE(err[i].starts_with("kestrin-cli: failed: " + docs.string() + "/")) << err[i];
      EXPECT_TRUE(err[i].ends_with(": Permission denied (os error 13)")) << err[i];
      named_locked = named_locked || err[i].find("/locked: ") != std::string::npos;
    }
    EXPECT_TRUE(named_locked) << "the folder is named, not the files in it";
    EXPECT_EQ(err[21], "kestrin-cli: failed: 3 more not listed");

    // Nothing behind what could not be reached counts as deleted.
    const auto files = tracked(vault);
    EXPECT_EQ(files.at(inner.string()), 0);
    EXPECT_EQ(files.at(picture.string()), 0);
    EXPECT_TRUE(files.contains((docs / "b.txt").string()));
  }
}

// Files a scan leaves out on purpose are counted and named: an empty file,
// and a file below the deepest folder a walk lists.
TEST_F(ScanProgram, WhatAScanLeavesOutIsCountedAndNamed) {
  const fs::path vault = dir / "v";
  const fs::path docs = folder(dir / "docs");
  create(vault);
  ASSERT_EQ(cli({"protect", vault.string(), docs.string()}).code, 0);
  write(docs / "empty.txt", "");
  fs::path deep = docs;
  for (int i = 0; i < 65; ++i) deep /= "d";
  write(deep / "lost.txt", "66 names below the protected folder");
  write(deep.parent_path() / "sealed.txt", "65 names below it, more than a sealed record holds");
  Ran r = cli({"scan", vault.string()});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "captured=0 unchanged=0 deferred=0 requeued=0 failed=0 evicted=0 pending=0 "
            "skipped_empty=1\nwarning: 1 file(s) skipped: they lie deeper than 64 names below "
            "their protected folder, more than an encrypted vault can record\nwarning: 1 file(s) "
            "skipped: they lie deeper than 65 names below their protected folder, below the "
            "deepest folder a scan goes into\n");
  EXPECT_EQ(lines(r.err),
            (std::vector<std::string>{
                "kestrin-cli: skipped: " + (docs / "empty.txt").string() + ": empty file",
                "kestrin-cli: skipped: " + (deep.parent_path() / "sealed.txt").string() +
                    ": more names below its protected folder than an encrypted vault can record",
                "kestrin-cli: skipped: " + (deep / "lost.txt").string() +
                    ": below the deepest folder a scan goes into"}));
}

// A scan that ends with files waiting because the vault's disk is below its
// reserve did not capture them: it warns and exits with 1. The vault lies on
// a small volume (below the reserve of at least 1 GiB), mounted in a mount
// namespace of the child that runs the commands, so nothing stays mounted.
TEST_F(ScanProgram, FilesLeftPendingForLackOfSpaceFailTheScan) {
  if (!as_root()) GTEST_SKIP() << "needs root to mount a small volume";
  const fs::path small = folder(dir / "small");
  const fs::path docs = folder(dir / "docs");
  write(docs / "a.txt", "waits for space");
  const fs::path out = dir / "scan.out";
  const std::string prog = KESTRIN_CLI_PROGRAM;
  const std::string script =
      "\"$1\" create \"$2/v\" --key-store none >/dev/null && \"$1\" protect \"$2/v\" \"$3\" >/dev/null && "
      "\"$1\" scan \"$2/v\" > \"$4\" 2>&1";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64m") != 0) {
      ::_exit(100);
    }
    // The programs see the small volume as it is.
    ::unsetenv("LD_PRELOAD");
    ::setenv("KESTRIN_KEY_BACKUP", keys.c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kestrin-no-bus", 1);
    ::execl("/bin/sh", "sh", "-c", script.c_str(), "sh", prog.c_str(), small.c_str(),
            docs.c_str(), out.c_str(), static_cast<char*>(nullptr));
    ::_exit(101);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1) << kestrin::testing::read_all(out);
  const std::string text = kestrin::testing::read_all(out);
  EXPECT_NE(text.find(" pending=1 "), std::string::npos) << text;
  // How much the small volume has free, and the 1 GiB kept free at least.
  EXPECT_TRUE(kestrin::testing::contains_match(
      text,
      "warning: capture paused, the vault's disk is low on free space "
      "\\([0-9]+\\.[0-9] MiB free, keeps 1\\.0 GiB free\\)\n"))
      << text;
  EXPECT_TRUE(fs::is_empty(small));
}

// Runs kestrin-cli with its standard error on a terminal and answers what
// the terminal showed.
std::string on_a_terminal(const std::vector<std::string>& args, const fs::path& keys) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return "<no terminal>";
  const std::string terminal = ::ptsname(master);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int slave = ::open(terminal.c_str(), O_RDWR);
    const int null = ::open("/dev/null", O_RDWR);
    if (slave < 0 || null < 0 || ::dup2(null, 0) < 0 || ::dup2(null, 1) < 0 ||
        ::dup2(slave, 2) < 0) {
      ::_exit(127);
    }
    ::setenv("KESTRIN_KEY_BACKUP", keys.c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kestrin-no-bus", 1);
    std::vector<std::string> argv_s{KESTRIN_CLI_PROGRAM};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  std::string shown;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n > 0) {
      shown.append(buf, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // EIO once the program has closed the terminal
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(master);
  return shown;
}

TEST_F(ScanProgram, ProgressIsShownOnATerminalOnly) {
  const fs::path vault = dir / "v";
  const fs::path docs = folder(dir / "docs");
  create(vault);
  ASSERT_EQ(cli({"protect", vault.string(), docs.string()}).code, 0);
  for (int i = 0; i < 5; ++i) write(docs / ("f" + std::to_string(i) + ".txt"), "some words");

  // Run as this process's user: the vault is given back to it.
  if (as_root()) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir.path(), ec); !ec && it != fs::end(it);
         it.increment(ec)) {
      (void)::lchown(it->path().c_str(), 0, 0);
    }
  }
  const std::string shown = on_a_terminal({"scan", vault.string()}, keys);
  if (shown == "<no terminal>") GTEST_SKIP() << "this machine gives no pseudo-terminal";
  EXPECT_NE(shown.find("\rwalked 5 files, captured "), std::string::npos) << shown;
  // The line is cleared before the program ends.
  EXPECT_TRUE(shown.ends_with("\r\x1b[K")) << shown;

  // Not a terminal: the counts line alone, nothing on standard error.
  write(docs / "f0.txt", "changed words");
  if (as_root()) cli.run_as(0);
  Ran plain = cli({"scan", vault.string()});
  EXPECT_EQ(plain.code, 0) << plain.err;
  EXPECT_EQ(plain.err, "");
  EXPECT_TRUE(plain.out.starts_with("captured=1 ")) << plain.out;
}

}  // namespace
}  // namespace kestrin_cli
