// How a round sorts and finds files (partition by size, similar files), the
// rescan of every shared folder, file counts and the record of a fetched
// file.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/blake3.h"
#include "base/file.h"
#include "sync/service/helpers.h"
#include "sync/service/rounds.h"
#include "sync/service/service.h"
#include "sync/service/store.h"
#include "sync/service/tests/rounds_fixture.h"
#include "testing/temp_dir.h"

namespace {

using namespace kestrin_sync::service;
using kestrin::testing::TempDir;
namespace transfer = kestrin_sync::transfer;
using namespace kestrin_sync::service::rounds_fixture;

// Two limits apply. A path already present in the folder counts as big above a lower size, and a
// new path counts as big from 4 MiB (4,194,304 bytes) on. With a copy here, 262,144 bytes is still
// small and 300 KiB is big, while a new file of 300 KiB stays small.
TEST(Partition, BySizeAndLocalCopy) {
  TempDir root("share");
  // Three bytes are enough, because the size judged is the one listed in the entry, not that of
  // the copy on disk.
  put(root / "has-copy.bin", "old");
  struct Case {
    std::string path;
    std::uint64_t size;
    bool big;
  };
  const Case cases[] = {
      {"new.bin", 300 * 1024, false},   {"has-copy.bin", 300 * 1024, true},
      {"has-copy.bin", 262'144, false}, {"new.bin", 5 * 1024 * 1024, true},
      {"new.bin", 4'194'303, false},    {"new.bin", 4'194'304, true},
  };
  for (const auto& c : cases) {
    transfer::Want w{Entry{c.path, "h", c.size, 1}, c.path, "", {}};
    EXPECT_EQ(rounds::is_big(root.path(), w), c.big) << c.path << " " << c.size;
  }
}

TEST(Similar, ExtensionAndSizeWindow) {
  TempDir root("share");
  folder::LocalIndex index;
  const std::uint64_t MiB = 1024 * 1024;
  for (auto [p, s] : std::vector<std::pair<std::string, std::uint64_t>>{{"a.pdf", 6 * MiB},
                                                                        {"b.pdf", 12 * MiB},
                                                                        {"c.pdf", 30 * MiB},
                                                                        {"d.doc", 10 * MiB},
                                                                        {"a.b/c", 10 * MiB}}) {
    // Each file on disk holds one byte, so the size window can only come from the sizes in the
    // index.
    put(root / p, "x");
    index.files[p] = Entry{p, "h-" + p, s, 1};
  }
  // The extension matches without regard to case. Against 10 MiB, 6 and 12 MiB are inside the
  // window and 30 MiB is outside. b.pdf, 2 MiB away, comes before a.pdf, 4 MiB away.
  const auto found = rounds::similar_here(root.path(), index, Entry{"new.PDF", "h", 10 * MiB, 1});
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].first, "b.pdf");
  EXPECT_EQ(found[1].first, "a.pdf");
  // A file in a folder with a dot has no extension, like a plain name.
  const auto plain = rounds::similar_here(root.path(), index, Entry{"x", "h", 10 * MiB, 1});
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(plain[0].first, "a.b/c");
  // The window scales down with the wanted file: for 1 MiB even the smallest listed pdf, 6 MiB, is
  // too large.
  EXPECT_TRUE(rounds::similar_here(root.path(), index, Entry{"y.pdf", "h", 1 * MiB, 1}).empty());
}

// One side fetches from the other, which serves until the fetcher's turn.

void age(const fs::path& p, int secs) {
  // Moves the modification time back, since a scan may leave a very recently written file for
  // later.
  fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::seconds(secs));
}

TEST(SyncNow, CountsChangedEntriesOfEveryShare) {
  TempDir data("svc"), one("one"), two("two");
  {
    // The store is saved before the service is made over the same folder, so the first run finds
    // both shares.
    Store st;
    for (const auto& [id, dir] :
         {std::pair{"00000000000000a1", one.path()}, std::pair{"00000000000000a2", two.path()}}) {
      Share s;
      s.id = id;
      s.name = id;
      s.folder = dir.string();
      s.owner = true;
      st.shares.push_back(s);
    }
    ASSERT_TRUE(save_store(data.path(), st));
  }
  auto svc = service_in(data.path());
  put(one / "a.txt", "a");
  age(one / "a.txt", 100);
  put(two / "b.txt", "b");
  age(two / "b.txt", 100);
  auto n = svc->sync_now();
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 2u);
  EXPECT_EQ(*svc->sync_now(), 0u);
  age(one / "a.txt", 50);  // a new time, the same content
  // A changed time alone counts as a changed entry, even though the content hashes the same.
  EXPECT_EQ(*svc->sync_now(), 1u);
  fs::remove(two / "b.txt");
  // A removal counts as one change too.
  EXPECT_EQ(*svc->sync_now(), 1u);
  EXPECT_TRUE(folder::load_index(data / "shares/00000000000000a2").files["b.txt"].h.empty());

  // A folder that is gone fails the run; the shares after it wait.
  put(two / "c.txt", "c");
  // Old enough to be scanned, so its absence from the index below shows that the run stopped at
  // the first share.
  age(two / "c.txt", 100);
  fs::rename(one.path(), one.path().string() + "-moved");
  EXPECT_FALSE(svc->sync_now());
  EXPECT_EQ(folder::load_index(data / "shares/00000000000000a2").files.count("c.txt"), 0u);
  fs::rename(one.path().string() + "-moved", one.path());
}

TEST(SyncNow, NoSharesIsZero) {
  TempDir data("svc");
  auto svc = service_in(data.path());
  auto n = svc->sync_now();
  // This tests for success, not for a nonzero count: a result holding 0 is still true.
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
}

TEST(CountFiles, SkipsJunkAndLinks) {
  TempDir dir("count");
  put(dir / "a.txt", "12345");
  put(dir / "sub/b.bin", "123");
  put(dir / ".git/objects/x", "ignored");
  put(dir / "half.part", "ignored");
  fs::create_symlink(dir / "a.txt", dir / "link.txt");
  fs::create_directory_symlink(dir / "sub", dir / "sublink");
  // 5 + 3 bytes in two files. Following the links would count both files twice and give 4 files
  // and 16 bytes.
  EXPECT_EQ(folder::count_files(dir.path()), (folder::FileCount{2, 8}));
  // A folder that doesn't exist counts as empty.
  EXPECT_EQ(folder::count_files(dir / "absent"), (folder::FileCount{0, 0}));
}

TEST(NoteHeld, StoresOneEntry) {
  TempDir state("state");
  {
    // The inner block closes the stream, so the unreadable index is on disk before the call. The
    // call must still succeed, starting from an empty index.
    std::ofstream out(state / "local.json");
    out << "damaged";
  }
  ASSERT_TRUE(SyncService::note_held(state.path(), Entry{"x/y.txt", "h", 1, 2}));
  const auto index = folder::load_index(state.path());
  ASSERT_EQ(index.files.size(), 1u);
  EXPECT_EQ(index.files.at("x/y.txt"), (Entry{"x/y.txt", "h", 1, 2}));
}

}  // namespace
