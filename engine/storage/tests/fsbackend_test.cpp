#include "engine/storage/fsbackend.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "engine/storage/tests/store_fixture.h"

namespace kestrin::fsbackend {
namespace {

using base::as_bytes;
using error::Error;
using testing::VaultDirTest;

std::string text_of(const std::optional<base::Bytes>& b) {
  return b ? std::string(base::as_text(*b)) : std::string("<none>");
}

// The reserved part is a segment beginning with ".tmp-", in folders as well as in the last
// segment. Plain ".tmp" and ".tmpx" stay ordinary names, as the accepting test shows. The entry
// with an embedded NUL is built with an explicit length of 3, since a bare literal would stop at
// "a" and become a valid key.
TEST(KeyGrammar, RefusesEverythingOutsideTheGrammar) {
  const std::string refused[] = {
      "",
      "a/",
      "/a",
      "a//b",
      ".",
      "..",
      "a/../b",
      "a/./b",
      "a/.tmp-1-2",
      ".tmp-",
      ".tmp-x/a",
      "A",
      "objects/Ab",
      "a b",
      "a\tb",
      "caf\xc3\xa9",
      "a\\b",
      "a:b",
      std::string("a\0b", 3),
      "a/",
      "~",
      "a/b/",
  };
  // The loop variable is a std::string so that the NUL inside one key reaches validate_key instead
  // of ending the text early.
  for (const std::string& key : refused) {
    auto r = validate_key(key);
    ASSERT_FALSE(r) << "accepted [" << key << "]";
    EXPECT_EQ(r.error().message(), "invalid path encoding or target") << key;
  }
}

TEST(KeyGrammar, AcceptsLowerCaseSegments) {
  for (std::string_view key : {"a/.tmp", "a/.tmpx", "objects/ab/cd", "kestrin.json", "a_b-c.d/e",
                               "commits/00000000000000000042/0a.c", "...", ".tmp"}) {
    EXPECT_TRUE(validate_key(key)) << key;
  }
}

class FsBackendTest : public VaultDirTest {
 protected:
  // Each call builds a separate backend over the same folder, so whatever two of them share is
  // what lies on disk.
  FsBackend backend() const { return FsBackend(dir_); }
};

TEST_F(FsBackendTest, RefusedKeyTouchesNothing) {
  // A root that does not exist yet: any file-system access by write_new would create it.
  const fs::path root = dir_ / "vault";
  // The constructor is used rather than create, because create would make the root and the check
  // for its absence below would mean nothing.
  FsBackend b(root);
  for (std::string_view key : {"../escape", "/etc/passwd", "a/../../x", "a//b"}) {
    EXPECT_EQ(b.write_new(key, as_bytes("x")).error(), Error(Error::InvalidPath)) << key;
    EXPECT_EQ(b.read(key).error(), Error(Error::InvalidPath)) << key;
    EXPECT_EQ(b.read_range(key, 0, 1).error(), Error(Error::InvalidPath)) << key;
    EXPECT_EQ(b.remove(key).error(), Error(Error::InvalidPath)) << key;
    EXPECT_EQ(b.path_of(key).error(), Error(Error::InvalidPath)) << key;
  }
  EXPECT_FALSE(fs::exists(root));
  // From the root "vault", the key "../escape" would resolve to this sibling path, so a file here
  // would mean the key had left the root.
  EXPECT_FALSE(fs::exists(dir_ / "escape"));
}

// Parent folders are made along with the root, and running create a second time on the same path
// succeeds. A plain file at that path is an I/O error, since nothing could be stored beneath it.
TEST_F(FsBackendTest, CreateMakesTheRootAndRefusesAFile) {
  auto b = FsBackend::create(dir_ / "a" / "b" / "vault");
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_TRUE(fs::is_directory(dir_ / "a" / "b" / "vault"));
  EXPECT_TRUE(FsBackend::create(dir_ / "a" / "b" / "vault"));  // existing folder is fine

  put_file("plain", "x");
  auto f = FsBackend::create(dir_ / "plain");
  ASSERT_FALSE(f);
  EXPECT_TRUE(f.error().is(Error::Io));
}

// Folders made for a key and a root that was already there are treated differently: the owner's
// 0700 has to survive both create and a first write that adds subfolders.
TEST_F(FsBackendTest, CreateKeepsTheModeOfAnExistingRoot) {
  fs::create_directories(dir_ / "vault");
  ASSERT_EQ(::chmod((dir_ / "vault").c_str(), 0700), 0);
  ASSERT_TRUE(FsBackend::create(dir_ / "vault"));
  ASSERT_TRUE(FsBackend(dir_ / "vault").write_new("objects/ab/cd", as_bytes("x")));
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "vault").c_str(), &st), 0);
  // The mask drops the file-type bits of st_mode and keeps the permission, set-id and sticky bits,
  // so a stray special bit would fail the comparison too.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

// Absence is a successful result here, not an error: reads yield nullopt and remove succeeds.
// Callers therefore have to look inside the result before using the bytes.
TEST_F(FsBackendTest, MissingKeysReadAsNoneAndDeleteQuietly) {
  auto b = backend();
  EXPECT_EQ(b.read("objects/ab/cd").value(), std::nullopt);
  EXPECT_EQ(b.read_range("objects/ab/cd", 0, 10).value(), std::nullopt);
  EXPECT_TRUE(b.remove("objects/ab/cd"));
  // An empty file is present, and distinct from a missing one.
  put_file("empty", "");
  EXPECT_EQ(b.read("empty").value(), std::optional<base::Bytes>(base::Bytes{}));
}

TEST_F(FsBackendTest, ReadRangeStopsAtTheEndOfTheFile) {
  put_file("f", "0123456789");
  auto b = backend();
  struct Case {
    std::uint64_t offset, length;
    std::string want;
  };
  const Case cases[] = {
      {0, 4, "0123"},
      {8, 10, "89"},
      {10, 5, ""},
      {20, 5, ""},
      {0, 0, ""},
      // A length far beyond the file (from a damaged index row) must not be
      // allocated up front.
      {3, std::uint64_t{1} << 62, "3456789"},
  };
  for (const Case& c : cases) {
    auto r = b.read_range("f", c.offset, c.length);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(text_of(*r), c.want) << c.offset << "+" << c.length;
  }
}

// The boolean inside the result says whether this call created the key. Finding it taken is a
// success holding false, so a caller that tests only the result for an error will not notice that
// its bytes were not stored.
TEST_F(FsBackendTest, WriteNewCreatesFoldersAndNeverOverwrites) {
  auto b = backend();
  EXPECT_EQ(b.write_new("objects/ab/cd", as_bytes("first")).value(), true);
  EXPECT_EQ(text_of(b.read("objects/ab/cd").value()), "first");
  EXPECT_EQ(b.write_new("objects/ab/cd", as_bytes("second, longer")).value(), false);
  EXPECT_EQ(text_of(b.read("objects/ab/cd").value()), "first");
  // Holds for both writes above: the one that lost must clean up after itself just as the one that
  // won.
  EXPECT_EQ(temporaries(), std::vector<std::string>{});

  // Anything at all under the key counts as present, a folder or a dangling link included.
  fs::create_directories(dir_ / "taken" / "folder");
  EXPECT_EQ(b.write_new("taken/folder", as_bytes("x")).value(), false);
  // The link's target does not exist, so an existence test that follows links would report the key
  // as free. The link itself has to count as an occupant.
  ASSERT_EQ(::symlink("nowhere", (dir_ / "taken" / "link").c_str()), 0);
  EXPECT_EQ(b.write_new("taken/link", as_bytes("x")).value(), false);
  EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
}

TEST_F(FsBackendTest, DeleteRemovesOnlyTheFile) {
  auto b = backend();
  ASSERT_TRUE(b.write_new("packs/1/x.p", as_bytes("x")));
  ASSERT_TRUE(b.remove("packs/1/x.p"));
  EXPECT_EQ(b.read("packs/1/x.p").value(), std::nullopt);
  // The emptied folder stays. Removing a key does not tidy its parents.
  EXPECT_TRUE(fs::is_directory(dir_ / "packs" / "1"));
}

// File-system stand-ins for the publish step. They act through errno as the
// calls they replace do.
int link_eperm(const char*, const char*) { return errno = EPERM, -1; }
int link_eopnotsupp(const char*, const char*) { return errno = EOPNOTSUPP, -1; }
int link_enosys(const char*, const char*) { return errno = ENOSYS, -1; }
int link_eio(const char*, const char*) { return errno = EIO, -1; }
int rename_einval(const char*, const char*) { return errno = EINVAL, -1; }
// ADD_FAILURE records the failure without leaving the function, so an error is still returned and
// the backend can finish its own cleanup.
int rename_unused(const char*, const char*) {
  ADD_FAILURE() << "plain rename used although the no-replace rename works";
  return errno = EIO, -1;
}
// A rival writer puts other bytes under the key just before our rename.
int noreplace_after_rival(const char* from, const char* to) {
  // The stream is a temporary that closes at the end of this statement, so the rival's bytes are
  // in the file before the rename is tried. The real no-replace rename then meets an existing
  // target.
  std::ofstream(to) << "rival";
  return rename_noreplace(from, to);
}

// Each of these link errors means hard links are unavailable, and the write falls back to the
// rename that refuses an existing target. When that is refused with EINVAL as well, the last case
// expects a further fallback that still writes the key once. Members left out of the initialisers
// keep the defaults of PublishCalls.
TEST_F(FsBackendTest, WithoutHardLinksTheKeyIsStillWrittenOnce) {
  struct Case {
    const char* name;
    PublishCalls calls;
  };
  const Case cases[] = {
      {"link EPERM", {.link = &link_eperm, .rename = &rename_unused}},
      {"link EOPNOTSUPP", {.link = &link_eopnotsupp, .rename = &rename_unused}},
      {"link ENOSYS", {.link = &link_enosys, .rename = &rename_unused}},
      {"no refusing rename either", {.link = &link_eopnotsupp, .rename_noreplace = &rename_einval}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share dir_, so the key from the case before has to go. Otherwise the first write
    // would find it taken and return false.
    fs::remove_all(dir_ / "objects");
    FsBackend b(dir_, c.calls);
    EXPECT_EQ(b.write_new("objects/ab/cd", as_bytes("first")).value(), true);
    EXPECT_EQ(b.write_new("objects/ab/cd", as_bytes("second")).value(), false);
    EXPECT_EQ(file_text("objects/ab/cd"), "first");
    EXPECT_EQ(temporaries(), std::vector<std::string>{});
  }
}

// The key is free when the write starts and taken by the time it is published. A check made
// beforehand could not catch this; the refusal has to come from the rename itself, and it is
// reported as false, not as an error.
TEST_F(FsBackendTest, WithoutHardLinksARivalWriterIsNeverOverwritten) {
  FsBackend b(dir_, {.link = &link_eopnotsupp,
                     .rename_noreplace = &noreplace_after_rival,
                     .rename = &rename_unused});
  EXPECT_EQ(b.write_new("objects/ab/cd", as_bytes("ours")).value(), false);
  EXPECT_EQ(file_text("objects/ab/cd"), "rival");
  EXPECT_EQ(temporaries(), std::vector<std::string>{});
}

// EIO says nothing about hard links being unsupported, so it must end the write instead of
// starting the rename fallback. rename_unused would flag a plain rename here.
TEST_F(FsBackendTest, FailedPublishLeavesNeitherKeyNorTemporary) {
  FsBackend b(dir_, {.link = &link_eio, .rename = &rename_unused});
  auto r = b.write_new("objects/ab/cd", as_bytes("x"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(Error::Io));
  // The errno of the failing call has to be saved before the temporary is cleaned up, since later
  // calls may overwrite it.
  EXPECT_EQ(r.error().io_error()->os_code, EIO);
  EXPECT_FALSE(fs::exists(dir_ / "objects" / "ab" / "cd"));
  EXPECT_EQ(temporaries(), std::vector<std::string>{});
}

// The table takes plain function pointers, which cannot carry captured state, so the recorder
// stores its finding in a global. It holds just the latest source path.
std::string g_linked_from;
int link_recording(const char* from, const char* to) {
  g_linked_from = from;
  return ::link(from, to);
}

// A hard link cannot cross file systems, so the temporary belongs in the key's own folder. Its
// name starts with a prefix that the key grammar refuses, which keeps it from colliding with a
// key, and the process id separates it from the temporaries of other running processes.
TEST_F(FsBackendTest, TemporaryLiesBesideTheKeyUnderAFreshName) {
  FsBackend b(dir_, {.link = &link_recording, .rename = &rename_unused});
  const std::string prefix = ".tmp-" + std::to_string(::getpid()) + "-";
  std::vector<std::string> names;
  for (std::string_view key : {"objects/ab/cd", "objects/ab/ce"}) {
    ASSERT_TRUE(b.write_new(key, as_bytes("x")));
    // Read straight after the write, because the next pass through the loop overwrites the global.
    fs::path from(g_linked_from);
    EXPECT_EQ(from.parent_path(), dir_ / "objects" / "ab");
    EXPECT_TRUE(from.filename().string().starts_with(prefix)) << from;
    names.push_back(from.filename());
  }
  EXPECT_NE(names[0], names[1]);
  EXPECT_EQ(temporaries(), std::vector<std::string>{});
}

// Syncs may run side by side.
std::mutex g_synced_lock;
std::vector<std::string> g_synced;
// Turns the descriptor back into a path through Linux's /proc, so a test can see which files and
// folders were synced. The lock covers the shared list alone; the real fsync runs outside it, so
// parallel syncs do not wait for each other.
int fsync_recording(int fd) {
  std::string path = fs::read_symlink("/proc/self/fd/" + std::to_string(fd)).string();
  {
    std::lock_guard<std::mutex> guard(g_synced_lock);
    g_synced.push_back(std::move(path));
  }
  return ::fsync(fd);
}

// A new file survives a crash only if its folder entry is durable too, and the same goes for each
// folder just created. For a first write under commits/<generation>/ that means the generation
// folder, commits and the root, in addition to the file.
TEST_F(FsBackendTest, NewFoldersAreSyncedIntoTheirParentsUpToTheRoot) {
  FsBackend b(dir_, {.fsync = &fsync_recording});
  const fs::path real = fs::canonical(dir_);  // as /proc names the synced files
  const fs::path gen = real / "commits" / "00000000000000000042";
  // Drops the temporaries, which are still under their .tmp- names when synced, and sorts the
  // rest, so the order of the folder syncs is left open.
  auto synced_folders = [&] {
    std::vector<std::string> out;
    for (const std::string& p : g_synced) {
      if (!fs::path(p).filename().string().starts_with(".tmp-")) out.push_back(p);
    }
    std::sort(out.begin(), out.end());
    return out;
  };

  g_synced.clear();
  ASSERT_TRUE(b.write_new("commits/00000000000000000042/a.c", as_bytes("x")));
  EXPECT_EQ(g_synced.size(), 4u);  // the file, then its folder and the two it grew into
  EXPECT_EQ(synced_folders(),
            (std::vector<std::string>{real.string(), (real / "commits").string(), gen.string()}));

  // Later writes into the same folder sync only the file and that folder.
  g_synced.clear();
  ASSERT_TRUE(b.write_new("commits/00000000000000000042/b.c", as_bytes("x")));
  EXPECT_EQ(synced_folders(), std::vector<std::string>{gen.string()});
  EXPECT_EQ(g_synced.size(), 2u);
}

// The result has one flag per input, in input order. Duplicates within a batch follow the same
// rule as keys already on disk: the later one gets false and its bytes are dropped.
TEST_F(FsBackendTest, ManyNewFilesAreWrittenOnceEachAndEveryFolderSyncedOnce) {
  FsBackend b(dir_, {.fsync = &fsync_recording});
  const fs::path real = fs::canonical(dir_);
  // Creates objects and objects/aa beforehand. That is why the root is missing from the expected
  // folder syncs: it gains no new entry.
  put_file("objects/aa/kept", "old");
  g_synced.clear();
  const std::vector<FsBackend::NewFile> files = {
      {"objects/aa/one", as_bytes("1")},     {"objects/aa/kept", as_bytes("new")},
      {"objects/bb/two", as_bytes("22")},    {"objects/aa/three", as_bytes("333")},
      {"objects/bb/two", as_bytes("twice")},  // the first of the same key wins
  };
  auto created = b.write_new_all(files);
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ(*created, (std::vector<bool>{true, false, true, true, false}));
  EXPECT_EQ(file_text("objects/aa/one"), "1");
  EXPECT_EQ(file_text("objects/aa/kept"), "old");
  EXPECT_EQ(file_text("objects/bb/two"), "22");
  EXPECT_EQ(file_text("objects/aa/three"), "333");
  EXPECT_EQ(temporaries(), std::vector<std::string>{});

  std::vector<std::string> temps;
  std::vector<std::string> folders;
  for (const std::string& p : g_synced) {
    (fs::path(p).filename().string().starts_with(".tmp-") ? temps : folders).push_back(p);
  }
  std::sort(folders.begin(), folders.end());
  // Five inputs less the one whose key already existed make four. The duplicate of objects/bb/two
  // is among them: it gets a temporary of its own and loses only when published.
  EXPECT_EQ(temps.size(), 4u);  // every file written, the key that existed left alone
  // bb is new: its entry in objects/ is synced as well.
  EXPECT_EQ(folders, (std::vector<std::string>{(real / "objects").string(),
                                               (real / "objects" / "aa").string(),
                                               (real / "objects" / "bb").string()}));
  // An empty batch succeeds with an empty list instead of being refused.
  EXPECT_EQ(b.write_new_all({}).value(), std::vector<bool>{});
}

// The first link already fails, so neither key may appear, and the temporaries of the whole batch
// must be gone, including any for files whose turn to be published did not come.
TEST_F(FsBackendTest, ManyNewFilesStopAtTheFirstFailureWithoutTemporaries) {
  FsBackend b(dir_, {.link = &link_eio, .rename = &rename_unused});
  const std::vector<FsBackend::NewFile> files = {{"objects/aa/one", as_bytes("1")},
                                                 {"objects/aa/two", as_bytes("2")}};
  auto r = b.write_new_all(files);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().io_error()->os_code, EIO);
  EXPECT_FALSE(fs::exists(dir_ / "objects" / "aa" / "one"));
  EXPECT_FALSE(fs::exists(dir_ / "objects" / "aa" / "two"));
  EXPECT_EQ(temporaries(), std::vector<std::string>{});
}

// A path that runs through a plain file fails with ENOTDIR, not ENOENT. Treating the two alike
// would make an unusable vault look like an empty one.
TEST_F(FsBackendTest, FailuresOtherThanMissingAreErrors) {
  // The "vault folder" is a plain file: nothing under it can be reached.
  put_file("file", "x");
  FsBackend b(dir_ / "file");
  EXPECT_TRUE(b.read("a").error().is(Error::Io));
  EXPECT_TRUE(b.read_range("a", 0, 1).error().is(Error::Io));
  EXPECT_TRUE(b.write_new("a/b", as_bytes("x")).error().is(Error::Io));
  EXPECT_TRUE(b.remove("a").error().is(Error::Io));
  EXPECT_TRUE(b.list("").error().is(Error::Io));
  // A folder under a key is not a file to read.
  fs::create_directories(dir_ / "folder");
  EXPECT_TRUE(backend().read("folder").error().is(Error::Io));
}

// Builds a tree that mixes valid keys with names the grammar refuses, such as upper case, a space,
// a non-ASCII byte and .tmp- segments, and with entries that are not regular files.
class FsBackendListTest : public FsBackendTest {
 protected:
  void SetUp() override {
    FsBackendTest::SetUp();
    for (const char* f : {"kestrin.json", "objects/ab/cd", "objects/abc/x", "objects/ac/y",
                          "packs/00000000000000000001/p.p", "objects/ab/.tmp-1-2",
                          "objects/ab/Upper", "objects/ab/a b", "Desktop.ini/z",
                          "objects/.tmp-9-9/inside", ".tmp-3-4", "objects/ab/caf\xff"}) {
      put_file(f, "x");
    }
    ASSERT_EQ(::symlink("cd", (dir_ / "objects/ab/link").c_str()), 0);
    // Points at a real folder. A walk that followed it would report the same file a second time,
    // as objects/linked/cd.
    ASSERT_EQ(::symlink("ab", (dir_ / "objects/linked").c_str()), 0);
    // Opening a FIFO for reading normally blocks until a writer appears, so a listing has to judge
    // it by its type, not by opening it.
    ASSERT_EQ(::mkfifo((dir_ / "objects/ab/fifo").c_str(), 0600), 0);
  }
};

// The prefix is compared as text, not as a folder: "objects/ab" also matches objects/abc/x, while
// "objects/ab/" does not. A prefix may also be a complete key, and one that matches nothing gives
// an empty list.
TEST_F(FsBackendListTest, ListsOnlyValidRegularFilesUnderThePrefix) {
  struct Case {
    std::string prefix;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"",
       {"kestrin.json", "objects/ab/cd", "objects/abc/x", "objects/ac/y",
        "packs/00000000000000000001/p.p"}},
      {"objects/", {"objects/ab/cd", "objects/abc/x", "objects/ac/y"}},
      {"objects/ab", {"objects/ab/cd", "objects/abc/x"}},
      {"objects/ab/", {"objects/ab/cd"}},
      {"objects/ab/cd", {"objects/ab/cd"}},
      {"packs/", {"packs/00000000000000000001/p.p"}},
      {"commits/", {}},
      {"nothing", {}},
  };
  auto b = backend();
  for (const Case& c : cases) {
    auto r = b.list(c.prefix);
    ASSERT_TRUE(r) << r.error().message();
    // Sorted here because the test leaves the order of the listing open.
    std::sort(r->begin(), r->end());
    EXPECT_EQ(*r, c.want) << "prefix [" << c.prefix << "]";
  }
}

// A root that does not exist is an empty store, in contrast to a root that is a plain file, which
// is an error.
TEST_F(FsBackendListTest, MissingRootListsNothing) {
  auto r = FsBackend(dir_ / "absent").list("commits/");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
}

}  // namespace
}  // namespace kestrin::fsbackend
