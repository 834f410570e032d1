/*
 * Runs the file helpers against real files in a folder made for the test and removed after it.
 * Many tests count the folder's entries after an operation, which exposes a temporary file left
 * behind. Others hold one function against another: the secret read against the plain read, and
 * file hashes against the hash of the same bytes in memory. Failures are told apart by the error's
 * kind.
 */
#include "base/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/pool.h"
#include "base/random.h"

namespace kestrin::base {
namespace {

// The random folder name keeps tests that run at the same time apart. TearDown also runs after a
// failed assertion, so the folder goes away then too.
class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kestrin-file-test-" + std::to_string(random_u64()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Counts the direct children of the folder, not what lies deeper.
  std::size_t entries() const {
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(dir_), fs::directory_iterator()));
  }
  fs::path dir_;
};

TEST_F(FileTest, ReplaceWritesWholeFileWithExactModeAndLeavesNoTemporary) {
  fs::path p = dir_ / "state.json";
  ASSERT_TRUE(replace_file(p, as_bytes("one"), {.mode = 0600}));
  // The second write meets an existing file, so it covers replacing as well as creating.
  ASSERT_TRUE(replace_file(p, as_bytes("two"), {.mode = 0600}));
  EXPECT_EQ(read_file(p).value(), to_bytes("two"));
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(entries(), 1u);
}

// New folders are the owner's alone whatever the mask: one that lets every
// bit through and one that takes the owner's own away.
TEST_F(FileTest, PrivateFoldersAreMadeOwnerOnlyAndOthersLeftAlone) {
  // When stat fails this gives 01000, a value outside the 0777 bits, so a missing path can never
  // match an expected mode.
  auto mode_of = [](const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 01000u;
  };
  fs::create_directories(dir_ / "open");
  ::chmod((dir_ / "open").c_str(), 0755);
  for (const mode_t mask : {mode_t{0}, mode_t{0777}}) {
    SCOPED_TRACE(mask);
    const fs::path top = dir_ / ("m" + std::to_string(mask));
    // The mask belongs to the whole process. It is put back before the first assertion, because a
    // failing ASSERT leaves the test at once and would leave the mask changed for later tests.
    const mode_t was = ::umask(mask);
    const auto made = make_private_dirs(top / "a" / "b");
    // The empty last component makes the path end in a slash; the folder before it must still be
    // created with the right mode.
    const auto open = make_private_dirs(dir_ / "open" / ("c" + std::to_string(mask)) / "");
    ::umask(was);
    ASSERT_TRUE(made) << made.error().message();
    ASSERT_TRUE(open) << open.error().message();
    for (const fs::path& p : {top, top / "a", top / "a" / "b"}) EXPECT_EQ(mode_of(p), 0700u) << p;
    EXPECT_EQ(mode_of(dir_ / "open" / ("c" + std::to_string(mask))), 0700u);
    EXPECT_EQ(mode_of(dir_ / "open"), 0755u);
    // A folder that is already there counts as success.
    EXPECT_TRUE(make_private_dirs(top / "a"));
  }
  // A file in the way is an error, not a folder.
  ASSERT_TRUE(replace_file(dir_ / "file", as_bytes("x")));
  // The file is met first as a parent of the wanted folder, then as the wanted folder itself.
  EXPECT_FALSE(make_private_dirs(dir_ / "file" / "sub"));
  EXPECT_FALSE(make_private_dirs(dir_ / "file"));
}

// The second call must fail and leave the first content in place; the entry count shows that the
// refused write left nothing beside it.
TEST_F(FileTest, CreateNewNeverOverwrites) {
  fs::path p = dir_ / "object";
  ASSERT_TRUE(create_file_new(p, as_bytes("first")));
  auto again = create_file_new(p, as_bytes("second"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, IoKind::AlreadyExists);
  EXPECT_EQ(read_file(p).value(), to_bytes("first"));
  EXPECT_EQ(entries(), 1u);
}

// The parent folder does not exist. A count of zero shows that it was not created on the way
// either.
TEST_F(FileTest, FailedWriteLeavesNoTemporary) {
  auto r = replace_file(dir_ / "missing-folder" / "x", as_bytes("x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoKind::NotFound);
  EXPECT_EQ(entries(), 0u);
}

// The limit is inclusive: 100 bytes pass with a limit of 100 and fail with 99.
TEST_F(FileTest, ReadFileRefusesOversizeBeforeReading) {
  fs::path p = dir_ / "big";
  ASSERT_TRUE(replace_file(p, Bytes(100, 1)));
  EXPECT_TRUE(read_file(p, 100));
  auto r = read_file(p, 99);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoKind::InvalidData);
}

// The key-file read gives what read_file gives, on every way a read ends:
// whole, a file longer than its size said (proc files say 0), over the
// limit before or during the read, and a read that fails part-way.
TEST_F(FileTest, SecretReadAgreesWithReadFileOnEveryOutcome) {
  const fs::path key = dir_ / "device.key";
  Bytes content(64);
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>(i * 7);
  ASSERT_TRUE(replace_file(key, content));
  // The size reported for this file does not tell its length, so the limit of 3 can be noticed
  // only once bytes arrive.
  const fs::path grows = "/proc/self/cmdline";
  struct Case {
    fs::path path;
    std::uint64_t max;
  };
  // The key has 64 bytes, so the limits 64 and 63 lie on either side of the edge. The folder gives
  // a failing read, and `none` a path that is missing.
  const Case cases[] = {
      {key, 4096},           {key, 64}, {key, 63}, {grows, 4096}, {grows, 3}, {dir_, 4096},
      {dir_ / "none", 4096},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string() + " max " + std::to_string(c.max));
    auto plain = read_file(c.path, c.max);
    auto secret = read_secret_file(c.path, c.max);
    ASSERT_EQ(plain.has_value(), secret.has_value());
    if (plain) {
      EXPECT_EQ(*plain, Bytes(secret->begin(), secret->end()));
    } else {
      EXPECT_EQ(plain.error().kind, secret.error().kind);
      EXPECT_EQ(plain.error().message(), secret.error().message());
    }
  }
  // The loop proves only that both functions agree, and they could agree on a wrong result. These
  // checks fix the outcomes themselves.
  auto whole = read_secret_file(key, 64);
  ASSERT_TRUE(whole);
  EXPECT_EQ(Bytes(whole->begin(), whole->end()), content);
  auto proc = read_secret_file(grows);
  ASSERT_TRUE(proc);
  EXPECT_FALSE(proc->empty());
  EXPECT_FALSE(read_secret_file(grows, 3));
  EXPECT_FALSE(read_secret_file(dir_));
}

// The sizes lie just below, at and just above 1 MiB, with the empty file and a longer uneven one,
// so a byte lost or repeated at a piece boundary changes the content or the digest.
TEST_F(FileTest, WholeReadsAndStreamedHashesAgreeAcrossPieceBoundaries) {
  constexpr std::size_t kMiB = 1 << 20;
  for (const std::size_t size :
       {std::size_t{0}, std::size_t{1}, kMiB - 1, kMiB, kMiB + 1, 3 * kMiB + 17}) {
    SCOPED_TRACE(size);
    Bytes content(size);
    for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<std::uint8_t>((i * 131) >> 7);
    const fs::path p = dir_ / "piece";
    ASSERT_TRUE(replace_file(p, content, {.sync_folder = false}));
    EXPECT_EQ(read_file(p).value(), content);
    auto d = hash_file(p);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->size, size);
    EXPECT_EQ(d->hash, blake3(content));
  }
  auto missing = hash_file(dir_ / "absent");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, IoKind::NotFound);
}

TEST_F(FileTest, WideHashReadsTheWholeFileFromItsStart) {
  constexpr std::size_t kMiB = 1 << 20;
  WorkPool pool(3);
  for (const std::size_t size :
       {std::size_t{0}, std::size_t{5}, 8 * kMiB, 8 * kMiB + 1, 12 * kMiB + 4097, 40 * kMiB + 3}) {
    SCOPED_TRACE(size);
    Bytes content(size);
    for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<std::uint8_t>((i * 131) >> 7);
    const fs::path p = dir_ / "wide";
    ASSERT_TRUE(replace_file(p, content, {.sync_folder = false}));
    auto fd = open_fd(p, O_RDONLY);
    ASSERT_TRUE(fd);
    // Moves the descriptor's position to the middle, to byte 2 for the 5-byte file. The digest
    // must still cover the file from byte 0, whatever the position was.
    ASSERT_EQ(::lseek(fd->get(), static_cast<off_t>(size / 2), SEEK_SET),
              static_cast<off_t>(size / 2));
    auto d = hash_fd_wide(fd->get(), pool);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->size, size);
    EXPECT_EQ(d->hash, blake3(content));
  }
}

// Both files exist inside the block. Leaving it destroys both objects, and only the one marked
// with keep() stays on disk.
TEST_F(FileTest, TempFileIsRemovedUnlessKept) {
  fs::path kept;
  {
    auto t = TempFile::create(dir_, ".tmp-", 0600).value();
    auto k = TempFile::create(dir_, ".tmp-", 0600).value();
    kept = k.path();
    k.keep();
    EXPECT_EQ(entries(), 2u);
  }
  EXPECT_EQ(entries(), 1u);
  EXPECT_TRUE(fs::exists(kept));
}

TEST_F(FileTest, AMovedTempFileIsRemovedOnceByItsNewOwner) {
  fs::path first;
  {
    auto a = TempFile::create(dir_, ".tmp-", 0600).value();
    first = a.path();
    TempFile b(std::move(a));
    // An empty path shows that the moved-from object no longer owns a file.
    EXPECT_TRUE(a.path().empty());
    EXPECT_EQ(b.path(), first);
    auto c = TempFile::create(dir_, ".tmp-", 0600).value();
    // Taking over `b` removes what `c` held before.
    c = std::move(b);
    EXPECT_TRUE(b.path().empty());
    EXPECT_EQ(c.path(), first);
    // One entry while all three objects are alive: the file `c` had made is gone and the one first
    // made by `a` remains.
    EXPECT_EQ(entries(), 1u);
    // A moved-from file dropped early leaves the new owner's file alone.
    { TempFile gone(std::move(a)); }
    EXPECT_TRUE(fs::exists(first));
  }
  EXPECT_EQ(entries(), 0u);
}

// Three bytes from offset 2 end exactly at the end of "hello". From offset 3 only two are left,
// which must be an error and not a short read.
TEST_F(FileTest, PreadExactReportsEndOfFile) {
  fs::path p = dir_ / "f";
  ASSERT_TRUE(replace_file(p, as_bytes("hello")));
  auto fd = open_fd(p, O_RDONLY).value();
  std::array<std::uint8_t, 3> buf{};
  ASSERT_TRUE(pread_exact(fd.get(), buf, 2));
  EXPECT_EQ(as_text(buf), "llo");
  auto r = pread_exact(fd.get(), buf, 3);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoKind::UnexpectedEof);
}

}  // namespace
}  // namespace kestrin::base
