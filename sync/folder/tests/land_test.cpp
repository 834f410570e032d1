#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>

#include "base/blake3.h"
#include "base/bytes.h"
#include "sync/blocks/cache.h"
#include "sync/blocks/manifest.h"
#include "sync/folder/land.h"
#include "testing/temp_dir.h"

namespace {

using namespace kestrin_sync::folder;
using kestrin::testing::TempDir;
namespace fs = std::filesystem;

std::string hash_of(std::string_view text) {
  return kestrin::base::blake3(kestrin::base::as_bytes(text)).hex();
}

void put(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return "<none>";
  return {std::istreambuf_iterator<char>(in), {}};
}

std::vector<std::string> names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

constexpr std::int64_t kMarch5 = 1709647679;  // 2024-03-05 14:07:59 UTC

TEST(ConflictName, Table) {
  struct Case {
    const char* rel;
    const char* device;
    unsigned n;
    const char* want;
  };
  const Case cases[] = {
      {"docs/plan.final.txt", "Lab's Mac-2", 1,
       "docs/plan.final (conflict Labs Mac-2 2024-03-05 1407).txt"},
      {".bashrc", "pc", 1, ".bashrc (conflict pc 2024-03-05 1407)"},
      {"name.", "pc", 1, "name (conflict pc 2024-03-05 1407)."},
      {"x", "#!?", 1, "x (conflict  2024-03-05 1407)"},
      {"a.b/c", "Bärbel's Tablet", 1, "a.b/c (conflict Bärbels Tablet 2024-03-05 1407)"},
      {"a.txt", "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMN", 1,
       "a (conflict abcdefghijklmnopqrstuvwxyzABCDEF 2024-03-05 1407).txt"},
      {"a.txt", "pc", 2, "a (conflict pc 2024-03-05 1407 2).txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(conflict_name(c.rel, c.device, kMarch5, c.n), c.want);
  EXPECT_EQ(stamp(-5), "1970-01-01 0000");
}

// A conflict copy that conflicts again is named after the file the first
// copy was made of, never with a second "(conflict …)".
TEST(ConflictName, ACopyOfACopyIsNamedAfterTheFirstFile) {
  struct Case {
    const char* rel;
    const char* want;  // conflict_name with "lab" at kMarch5
  };
  const Case cases[] = {
      {"docs/a (conflict pc 2024-03-04 0900).txt", "docs/a (conflict lab 2024-03-05 1407).txt"},
      {"big10 (conflict A 2026-12-17 2142 2) (conflict A 2026-12-17 2142).bin",
       "big10 (conflict lab 2024-03-05 1407).bin"},
      {".bashrc (conflict pc 2024-03-04 0900)", ".bashrc (conflict lab 2024-03-05 1407)"},
      {"x (conflict  2024-03-04 0900)", "x (conflict lab 2024-03-05 1407)"},
      {"name (conflict pc 2024-03-04 0900 12).", "name (conflict lab 2024-03-05 1407)."},
      // Names that only look like a copy's are files of their own.
      {"notes (conflict with Bob).txt",
       "notes (conflict with Bob) (conflict lab 2024-03-05 1407).txt"},
      {"a (conflict pc 2024-03-04 0900 0).txt",
       "a (conflict pc 2024-03-04 0900 0) (conflict lab 2024-03-05 1407).txt"},
      {"a.txt (conflict pc 2024-03-04 0900)",
       "a (conflict lab 2024-03-05 1407).txt (conflict pc 2024-03-04 0900)"},
      {"a (conflict p(c 2024-03-04 0900).txt",
       "a (conflict p(c 2024-03-04 0900) (conflict lab 2024-03-05 1407).txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(conflict_name(c.rel, "lab", kMarch5), c.want) << c.rel;
  EXPECT_EQ(kestrin_sync::transfer::conflict_origin("d/a (conflict pc 2024-03-04 0900 3).tar.gz"),
            std::nullopt);
  EXPECT_EQ(kestrin_sync::transfer::conflict_origin("d/a.tar (conflict pc 2024-03-04 0900 3).gz"),
            "d/a.tar.gz");
  EXPECT_EQ(kestrin_sync::transfer::conflict_root("d/a.txt"), "d/a.txt");
}

class Landing : public ::testing::Test {
 protected:
  TempDir root{"land"};
  // Lands `text` as `rel`, expecting `old` there.
  kestrin_sync::transfer::Result<std::string> land(const std::string& rel, std::string_view text,
                                                   const std::string& old, std::int64_t m = 0,
                                                   std::string announced = {}) {
    auto in = Incoming::start(root.path(), rel);
    EXPECT_TRUE(in);
    EXPECT_TRUE(in->write(kestrin::base::as_bytes(text)));
    const Entry e{rel, announced.empty() ? hash_of(text) : announced, text.size(), m};
    return in->finish(e, old, "Other PC");
  }
};

TEST_F(Landing, BadHashLeavesNothing) {
  auto r = land("d/f.txt", "bytes", "", 0, hash_of("other"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "received file does not match its hash");
  // Not even the folder made for it.
  EXPECT_TRUE(names(root.path()).empty());
}

TEST_F(Landing, PlacesOrKeepsAConflictCopy) {
  // Expected content there: replaced, with the sender's time.
  put(root / "a.txt", "v1");
  auto r = land("a.txt", "v2", hash_of("v1"), 1'600'000'000'000'000'000);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "a.txt");
  EXPECT_EQ(read(root / "a.txt"), "v2");
  struct stat st {};
  ASSERT_EQ(::stat((root / "a.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1'600'000'000);

  // The same content already there: in place.
  r = land("a.txt", "v2", hash_of("something else"));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "a.txt");

  // Changed here during the transfer: a conflict copy, the local file stays.
  put(root / "a.txt", "local edit");
  r = land("a.txt", "v3", hash_of("v2"));
  ASSERT_TRUE(r);
  EXPECT_NE(r->find("a (conflict Other PC "), std::string::npos);
  EXPECT_EQ(read(root / "a.txt"), "local edit");
  EXPECT_EQ(read(root / *r), "v3");

  // A second copy in the same minute keeps the first one.
  auto again = land("a.txt", "v4", hash_of("v2"));
  ASSERT_TRUE(again);
  EXPECT_NE(*again, *r);
  EXPECT_EQ(read(root / *r), "v3");
  EXPECT_EQ(read(root / *again), "v4");

  // Deleted here while `old` named a hash: a conflict copy too.
  r = land("b.txt", "new", hash_of("was here"));
  ASSERT_TRUE(r);
  EXPECT_NE(*r, "b.txt");
  EXPECT_FALSE(fs::exists(root / "b.txt"));
}

TEST_F(Landing, NothingThatAppearedIsReplaced) {
  // Nothing expected, but a link appeared meanwhile: it stays, the file
  // lands beside it.
  TempDir outside("outside");
  fs::create_symlink(outside / "target", root / "c.txt");
  auto r = land("c.txt", "data", "");
  ASSERT_TRUE(r);
  EXPECT_NE(*r, "c.txt");
  EXPECT_TRUE(fs::is_symlink(root / "c.txt"));
  EXPECT_FALSE(fs::exists(outside / "target"));

  // A folder on the way that is a link is never entered.
  fs::create_directory_symlink(outside.path(), root / "via");
  EXPECT_FALSE(Incoming::start(root.path(), "via/x.txt"));
  EXPECT_TRUE(fs::is_empty(outside.path()));
}

TEST(Recycle, MovesOnlyUnchangedFiles) {
  TempDir root("share"), state("state"), outside("outside");
  put(root / "d/a.txt", "a");
  auto r = recycle_if(root.path(), "d/a.txt", hash_of("a"), state.path(), 1000);
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  EXPECT_FALSE(fs::exists(root / "d/a.txt"));
  EXPECT_EQ(read(state / "recycle/1000/d/a.txt"), "a");

  // The same path again in the same second replaces the first copy.
  put(root / "d/a.txt", "a2");
  ASSERT_TRUE(recycle_if(root.path(), "d/a.txt", hash_of("a2"), state.path(), 1000));
  EXPECT_EQ(read(state / "recycle/1000/d/a.txt"), "a2");

  // Changed here: it stays.
  put(root / "b.txt", "changed");
  r = recycle_if(root.path(), "b.txt", hash_of("b"), state.path(), 1001);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_EQ(read(root / "b.txt"), "changed");

  // Gone already: true, nothing moved.
  r = recycle_if(root.path(), "none.txt", hash_of("x"), state.path(), 1002);
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  EXPECT_FALSE(fs::exists(state / "recycle/1002"));

  // Through a link: never reached.
  put(outside / "x.txt", "x");
  fs::create_directory_symlink(outside.path(), root / "link");
  r = recycle_if(root.path(), "link/x.txt", hash_of("x"), state.path(), 1003);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_EQ(read(outside / "x.txt"), "x");
  fs::create_symlink(outside / "x.txt", root / "l.txt");
  r = delete_if(root.path(), "l.txt", hash_of("x"));
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_TRUE(fs::exists(outside / "x.txt"));
}

// Every folder and file below `root`, "/" after a folder's name.
std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    out.push_back(fs::relative(e.path(), root).string() + (e.is_directory() ? "/" : ""));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A file deleted here: the folders it leaves empty go, from the deepest up
// to the first that still holds something; nothing is followed through a
// link, and the shared folder itself stays.
TEST(RemoveEmptyFolders, OnlyTheFoldersADeleteEmptied) {
  struct Case {
    const char* name;
    std::vector<std::string> files;    // made first
    std::vector<std::string> folders;  // empty folders made first
    std::vector<std::string> deleted;  // one after the other
    std::vector<std::string> left;
  };
  const Case cases[] = {
      {"a chain of folders emptied", {"a/b/c/f"}, {}, {"a/b/c/f"}, {}},
      {"a file beside it keeps its folder",
       {"a/b/f", "a/b/.DS_Store"},
       {},
       {"a/b/f"},
       {"a/", "a/b/", "a/b/.DS_Store"}},
      {"a file higher up keeps the folders above",
       {"a/b/c/f", "a/new.txt"},
       {},
       {"a/b/c/f"},
       {"a/", "a/new.txt"}},
      {"an empty folder beside it keeps its parent",
       {"a/b/f"},
       {"a/b/kept"},
       {"a/b/f"},
       {"a/", "a/b/", "a/b/kept/"}},
      {"a folder of four sub-folders, emptied one by one",
       {"x/a/1", "x/b/2", "x/c/3", "x/d/4"},
       {},
       {"x/a/1", "x/b/2", "x/c/3", "x/d/4"},
       {}},
      {"a file at the top", {"f", "g"}, {}, {"f"}, {"g"}},
      {"folders already gone below", {}, {"a/b"}, {"a/b/c/d/f"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root("prune");
    for (const auto& f : c.files) put(root / f, "x");
    for (const auto& d : c.folders) fs::create_directories(root / d);
    for (const auto& d : c.deleted) {
      fs::remove(root / d);
      remove_empty_folders(root.path(), d);
    }
    EXPECT_EQ(tree(root.path()), c.left);
    EXPECT_TRUE(fs::is_directory(root.path()));
  }
  // An empty folder reached through a link is left alone.
  TempDir root("prune-link"), outside("prune-outside");
  fs::create_directories(outside / "empty");
  fs::create_directory_symlink(outside.path(), root / "via");
  remove_empty_folders(root.path(), "via/empty/f");
  EXPECT_TRUE(fs::is_directory(outside / "empty"));
  EXPECT_TRUE(fs::is_symlink(root / "via"));
}

// A landing that fails removes the folders it made, and only those: a
// folder that was there before stays, empty or not.
TEST_F(Landing, AFailedLandingTakesOnlyTheFoldersItMade) {
  fs::create_directories(root / "had/empty");
  const std::string too_long(300, 'x');
  struct Case {
    const char* name;
    std::string rel;
    bool starts;  // the landing file can be made
  };
  const Case cases[] = {
      {"bad hash under new folders", "had/empty/new/deeper/f.txt", true},
      {"bad hash in a folder that was there", "had/empty/f.txt", true},
      {"a folder name the disk refuses", "had/new/" + too_long + "/f.txt", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = Incoming::start(root.path(), c.rel);
    ASSERT_EQ(static_cast<bool>(in), c.starts);
    if (in) {
      ASSERT_TRUE(in->write(kestrin::base::as_bytes(std::string_view("bytes"))));
      EXPECT_FALSE(in->finish(Entry{c.rel, hash_of("other"), 5, 0}, "", "Other PC"));
    }
    EXPECT_EQ(tree(root.path()), (std::vector<std::string>{"had/", "had/empty/"}));
  }
}

TEST(Recycle, SweepAfterThirtyDays) {
  TempDir state("state");
  const std::uint64_t now = 10'000'000;
  for (const char* n : {"7408000", "7407999", "0123", "abc", "-5", "+7407000"}) {
    fs::create_directories(state / "recycle" / n / "f");
  }
  // 7408000 is exactly 2,592,000 s old and stays; one second older goes;
  // "0123" is 123 and "+7407000" is old enough.
  EXPECT_EQ(empty_recycle(state.path(), now), 3u);
  EXPECT_EQ(names(state / "recycle"), (std::vector<std::string>{"-5", "7408000", "abc"}));
  TempDir none("none");
  EXPECT_EQ(empty_recycle(none.path(), now), 0u);
}

TEST(OwnerWins, MovesOnlyLocalChanges) {
  TempDir root("share");
  LocalIndex index;
  BaseMap base;
  auto have = [&](const std::string& p, std::string_view text) {
    put(root / p, text);
    index.files[p] = Entry{p, hash_of(text), text.size(), 1};
  };
  have("both.txt", "mine");  // changed here and there
  base["both.txt"] = hash_of("base");
  have("mine.txt", "mine");  // changed here only
  base["mine.txt"] = hash_of("base");
  have("same.txt", "theirs");  // already the owner's
  have("clean.txt", "base");   // unchanged since the base
  base["clean.txt"] = hash_of("base");
  index.files["deleted.txt"] = Entry{"deleted.txt", "", 0, 0};
  base["deleted.txt"] = hash_of("base");
  base["unknown.txt"] = hash_of("base");
  const std::vector<Entry> owner{
      {"both.txt", hash_of("theirs"), 6, 1},    {"mine.txt", hash_of("base"), 4, 1},
      {"same.txt", hash_of("theirs"), 6, 1},    {"clean.txt", hash_of("theirs"), 6, 1},
      {"deleted.txt", hash_of("theirs"), 6, 1}, {"unknown.txt", hash_of("theirs"), 6, 1},
      {"../up.txt", hash_of("x"), 1, 1}};
  EXPECT_EQ(owner_wins(root.path(), index, base, owner, "Laptop", kMarch5), 2u);
  const std::string moved = "both (conflict read-only Laptop 2024-03-05 1407).txt";
  EXPECT_EQ(read(root / moved), "mine");
  EXPECT_FALSE(fs::exists(root / "both.txt"));
  EXPECT_EQ(index.files.count("both.txt"), 0u);
  EXPECT_EQ(base["both.txt"], "");
  EXPECT_EQ(base["mine.txt"], "");
  EXPECT_EQ(base["unknown.txt"], "");
  EXPECT_EQ(base["clean.txt"], hash_of("base"));
  EXPECT_EQ(base["deleted.txt"], hash_of("base"));

  // The conflict-copy name is taken: the file stays and is not counted.
  have("both.txt", "mine again");
  base["both.txt"] = hash_of("base");
  EXPECT_EQ(owner_wins(root.path(), index, base, {owner[0]}, "Laptop", kMarch5), 0u);
  EXPECT_EQ(read(root / "both.txt"), "mine again");
}

}  // namespace

namespace leftovers {

std::string noise(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(rng());
  return out;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Landing files left by a process that ended while it landed them: those
// that no transfer has under way are taken up (the blocks of a large one go
// into the partial cache) and removed; every other name, a link, a folder,
// what lies behind a link and a landing file under way stay as they are.
TEST(LeftoverLandings, OnlyLandingFilesNobodyOwnsAreTakenUp) {
  TempDir root("leftover-root");
  TempDir state("leftover-state");
  TempDir outside("leftover-outside");
  const kestrin_sync::blocks::BlockCache partial(state / "partial");

  // What a killed transfer was landing: the start of a 2 MiB file.
  const std::string whole = noise(2 << 20, 7);
  put(state / "whole.bin", whole);
  auto m = kestrin_sync::blocks::of_file(state / "whole.bin");
  ASSERT_TRUE(m);
  const std::size_t cut = 1'500'000;
  put(root / "sub" / ".kssync-0123456789ab.part", std::string_view(whole).substr(0, cut));
  put(root / ".kssync-aaaaaaaaaaaa.part", "a small file's landing");

  const std::vector<std::string> kept = {
      ".kssync-0123456789AB.part",    ".kssync-0123456789a.part",
      ".kssync-0123456789abc.part",   "x.kssync-0123456789ab.part",
      ".kssync-0123456789ab.partx",   ".kssync-0123456789ab.part.txt",
      ".kssync-0123456789ab.parT",    ".kssync-bench-0123456789abcdef.tmp",
      ".kssync-write-check-01234567", "sub/notes.part",
      "sub/.kssync-0123456789ab"};
  for (const auto& k : kept) put(root / k, "not a landing file");
  put(outside / "target", "outside");
  put(outside / ".kssync-dddddddddddd.part", "behind a link");
  fs::create_symlink(outside / "target", root / ".kssync-bbbbbbbbbbbb.part");
  fs::create_directory_symlink(outside.path(), root / "via");
  put(root / ".kssync-cccccccccccc.part" / "inside", "a folder's file");
  // A landing under way.
  auto live = Incoming::start(root.path(), "sub/live.txt");
  ASSERT_TRUE(live);
  ASSERT_TRUE(live->write(kestrin::base::as_bytes(std::string_view("on its way"))));
  std::string live_name;
  for (const auto& e : fs::directory_iterator(root / "sub")) {
    const std::string n = e.path().filename().string();
    if (kestrin_sync::transfer::is_landing_name(n) && n != ".kssync-0123456789ab.part")
      live_name = n;
  }
  ASSERT_FALSE(live_name.empty());

  const auto found = find_landing_files(root.path());
  EXPECT_EQ(sorted(found), sorted({".kssync-aaaaaaaaaaaa.part", "sub/.kssync-0123456789ab.part",
                                   "sub/" + live_name}));
  // A scan comes across the same ones.
  LocalIndex index;
  std::vector<std::string> scanned;
  ASSERT_TRUE(index.scan(root.path(), std::nullopt, &scanned));
  EXPECT_EQ(sorted(scanned), sorted(found));

  std::vector<std::string> asked = found;
  for (const char* more : {".kssync-bbbbbbbbbbbb.part", ".kssync-cccccccccccc.part",
                           "via/.kssync-dddddddddddd.part", "../.kssync-eeeeeeeeeeee.part"}) {
    asked.push_back(more);
  }
  for (const auto& k : kept) asked.push_back(k);
  const TakenUp taken = take_up_landing_files(root.path(), asked, partial);
  EXPECT_EQ(taken.files, 2u);

  EXPECT_FALSE(fs::exists(root / "sub" / ".kssync-0123456789ab.part"));
  EXPECT_FALSE(fs::exists(root / ".kssync-aaaaaaaaaaaa.part"));
  for (const auto& k : kept) EXPECT_EQ(read(root / k), "not a landing file") << k;
  EXPECT_TRUE(fs::is_symlink(root / ".kssync-bbbbbbbbbbbb.part"));
  EXPECT_EQ(read(outside / "target"), "outside");
  EXPECT_EQ(read(outside / ".kssync-dddddddddddd.part"), "behind a link");
  EXPECT_EQ(read(root / ".kssync-cccccccccccc.part" / "inside"), "a folder's file");
  EXPECT_TRUE(fs::exists(root / "sub" / live_name));
  const Entry e{"sub/live.txt", hash_of("on its way"), 10, 0};
  auto landed = live->finish(e, "", "pc");
  ASSERT_TRUE(landed);
  EXPECT_EQ(read(root / "sub" / "live.txt"), "on its way");

  // Every block of the whole file that the landing file held whole is in
  // the partial cache, checked by its hash; the small one gave none.
  const auto held = partial.held();
  std::size_t within = 0;
  for (const auto& b : m->b) {
    if (b.o + b.n > cut) break;
    ++within;
    EXPECT_TRUE(held.contains(b.h)) << "block at " << b.o;
    auto bytes = partial.get(b.h);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()),
              std::string_view(whole).substr(b.o, b.n));
  }
  EXPECT_GT(within, 4u);
  EXPECT_GE(taken.blocks, within);
  EXPECT_LE(taken.blocks, within + 1);

  // Nothing left to take up: a second pass does nothing.
  EXPECT_EQ(take_up_landing_files(root.path(), find_landing_files(root.path()), partial),
            TakenUp{});
}

}  // namespace leftovers
