// The reading commands of the built kestrin-cli (status, history, restore)
// beside a writer, many at once, and on a vault they may only read.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>

#include "base/time.h"
#include "cli/tests/cli_process.h"
#include "engine/crypto/namekey.h"
#include "engine/vault/vault.h"
#include "testing/scoped_env.h"
#include "testing/text_match.h"

namespace kestrin_cli {
namespace {

namespace fs = std::filesystem;
using testing::Cli;
using testing::Ran;
using testing::read_all;
using testing::TempDir;

class ReaderProgram : public ::testing::Test {
 protected:
  ReaderProgram() : cli(dir / "scratch") {
    fs::create_directories(keys);
    cli.set_env("KESTRIN_KEY_BACKUP", keys.string());
  }

  // A vault protecting `docs`, with one capture of every file in it.
  void make_vault(const std::map<std::string, std::string>& files) {
    ASSERT_EQ(cli({"create", vault.string()}).code, 0);
    fs::create_directories(docs);
    for (const auto& [name, text] : files) ASSERT_TRUE(testing::put_file(docs / name, text));
    ASSERT_EQ(cli({"protect", vault.string(), docs.string()}).code, 0);
    Ran scan = cli({"scan", vault.string()});
    ASSERT_EQ(scan.code, 0) << scan.err;
  }

  // The id of the file's first revision.
  std::string first_revision(const fs::path& file) {
    Ran h = cli({"history", vault.string(), file.string()});
    EXPECT_EQ(h.code, 0) << h.err;
    const auto m = kestrin::testing::search_first(h.out, "^(\\d+) seq=1 ");
    EXPECT_FALSE(m.empty()) << h.out;
    return m.size() > 1 ? m[1] : std::string();
  }

  TempDir dir;
  fs::path keys = dir / "keys";
  fs::path vault = dir / "v";
  fs::path docs = dir / "docs";
  Cli cli;
};

// Many readers open the vault at the same moment while its writer commits
// captures: every one of them waits its turn instead of failing with
// "database is locked".
TEST_F(ReaderProgram, ManyReadersBesideAWriterAllSucceed) {
  make_vault({{"a.txt", "the first words\n"}, {"b.txt", "to be changed\n"}});
  const std::string revision = first_revision(docs / "a.txt");
  ASSERT_FALSE(revision.empty());

  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> captures{0};
  std::string writer_error;
  std::thread writer([&] {
    kestrin::namekey::NoOsStore store;
    auto v = kestrin::vault::Vault::open(fs::canonical(vault), "/", {store, keys});
    if (!v) {
      writer_error = v.error().message();
      return;
    }
    // The writer's own clock runs a second per tick, so that every change
    // is due at once.
    std::int64_t now = kestrin::base::now_ns();
    for (int i = 0; !stop; ++i) {
      if (!testing::put_file(docs / "b.txt", "edit " + std::to_string(i) + "\n")) break;
      auto queued = v->queue_path(fs::canonical(docs / "b.txt"), now, false);
      if (!queued) {
        writer_error = queued.error().message();
        return;
      }
      for (int t = 0; t < 60 && (t == 0 || v->pending() > 0); ++t) {
        now += 1'000'000'000;
        auto tick = v->tick(now);
        if (!tick) {
          writer_error = tick.error().message();
          return;
        }
        captures += tick->captured();
      }
    }
  });

  constexpr int kReaders = 64;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(6);
  std::vector<std::thread> readers;
  std::vector<std::string> failures(kReaders);
  std::atomic<std::uint64_t> runs{0};
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&, r] {
      Cli one(dir / ("reader" + std::to_string(r)));
      one.set_env("KESTRIN_KEY_BACKUP", keys.string());
      const fs::path target = dir / ("out" + std::to_string(r));
      // Each reader runs at least one history and one restore, however
      // slowly the machine goes, and goes on until the deadline.
      for (int i = 0; i < 2 || std::chrono::steady_clock::now() < deadline; ++i) {
        const Ran ran =
            i % 2 == 0 ? one({"history", vault.string(), (docs / "a.txt").string()})
                       : one({"restore", vault.string(), revision, target.string(), "--replace"});
        runs += 1;
        if (ran.code != 0) {
          failures[r] = ran.err;
          return;
        }
      }
    });
  }
  for (std::thread& t : readers) t.join();
  stop = true;
  writer.join();

  EXPECT_EQ(writer_error, "");
  EXPECT_GT(captures.load(), 0u);
  EXPECT_GE(runs.load(), static_cast<std::uint64_t>(kReaders));
  for (int r = 0; r < kReaders; ++r) EXPECT_EQ(failures[r], "") << "reader " << r;
  EXPECT_EQ(read_all(dir / "out0"), "the first words\n");
}

void make_read_only(const fs::path& top) {
  for (const auto& e : fs::recursive_directory_iterator(top)) {
    fs::permissions(e.path(), e.is_directory() ? fs::perms(0555) : fs::perms(0444),
                    fs::perm_options::replace);
  }
  fs::permissions(top, fs::perms(0555), fs::perm_options::replace);
}

// A vault on a disk, or in a folder, that this user may only read: the
// readers open it without writing anything, with or without the index's
// shared-memory files beside it.
TEST_F(ReaderProgram, AVaultThisUserMayOnlyReadIsRead) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can run the commands as another user";
  constexpr uid_t kNobody = 65534;
  make_vault({{"a.txt", "read me\n"}});
  const std::string revision = first_revision(docs / "a.txt");
  ASSERT_FALSE(revision.empty());
  fs::permissions(dir.path(), fs::perms(0755), fs::perm_options::replace);

  // The key backup as the user would have it: their own.
  const fs::path own_keys = dir / "own-keys";
  fs::copy(keys, own_keys, fs::copy_options::recursive);
  for (const auto& e : fs::recursive_directory_iterator(own_keys)) {
    ASSERT_EQ(::chown(e.path().c_str(), kNobody, kNobody), 0);
  }
  ASSERT_EQ(::chown(own_keys.c_str(), kNobody, kNobody), 0);
  const fs::path out = dir / "out";
  fs::create_directories(out);
  ASSERT_EQ(::chown(out.c_str(), kNobody, kNobody), 0);

  struct Case {
    const char* name;
    bool shared_memory;  // the index's -wal and -shm files are there
    bool note;           // the readers say that the index is read as it lies
  };
  for (const Case& c :
       {Case{"with shared memory", true, false}, Case{"without shared memory", false, true}}) {
    SCOPED_TRACE(c.name);
    const fs::path copy = dir / (c.shared_memory ? "copy-shm" : "copy-plain");
    fs::copy(vault, copy, fs::copy_options::recursive);
    if (!c.shared_memory) {
      fs::remove(copy / "index" / "live.sqlite-wal");
      fs::remove(copy / "index" / "live.sqlite-shm");
    } else {
      ASSERT_TRUE(fs::exists(copy / "index" / "live.sqlite-wal"));
    }
    make_read_only(copy);
    const std::vector<std::string> files_before = [&] {
      std::vector<std::string> names;
      for (const auto& e : fs::recursive_directory_iterator(copy)) names.push_back(e.path());
      return names;
    }();

    Cli as_user(dir / (std::string("scratch-") + (c.shared_memory ? "shm" : "plain")));
    as_user.set_env("KESTRIN_KEY_BACKUP", own_keys.string());
    as_user.run_as(kNobody);
    const std::string note =
        c.note ? "kestrin-cli: note: the vault's index cannot be shared from here and is read as "
                 "it lies; nothing may change the vault meanwhile\n"
               : "";

    Ran status = as_user({"--key-store", "none", "status", copy.string()});
    EXPECT_EQ(status.code, 0) << status.err;
    EXPECT_EQ(status.err, note);
    EXPECT_TRUE(status.out.starts_with("folders=1 files=1 revisions=1 ")) << status.out;
    Ran history =
        as_user({"--key-store", "none", "history", copy.string(), (docs / "a.txt").string()});
    EXPECT_EQ(history.code, 0) << history.err;
    EXPECT_TRUE(history.out.starts_with(revision + " seq=1 ")) << history.out;
    const fs::path target = out / c.name;
    Ran restored =
        as_user({"--key-store", "none", "restore", copy.string(), revision, target.string()});
    EXPECT_EQ(restored.code, 0) << restored.err;
    EXPECT_EQ(read_all(target), "read me\n");

    std::vector<std::string> files_after;
    for (const auto& e : fs::recursive_directory_iterator(copy)) files_after.push_back(e.path());
    EXPECT_EQ(files_after, files_before);
    // Put write access back so that the folder can be removed.
    fs::permissions(copy, fs::perms(0755), fs::perm_options::replace);
    for (const auto& e : fs::recursive_directory_iterator(copy)) {
      if (e.is_directory()) fs::permissions(e.path(), fs::perms(0755), fs::perm_options::replace);
    }
  }
}

}  // namespace
}  // namespace kestrin_cli
