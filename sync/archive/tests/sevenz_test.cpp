// 7z listings and extraction over archives made by 7-Zip (see data/make_7z.sh).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "sync/archive/archive.h"
#include "testing/temp_dir.h"

namespace kestrin_sync::archive {
namespace {

// The data folder comes from a macro set at build time, so the tests don't depend on the working
// directory.
std::filesystem::path fixture(const char* name) {
  return std::filesystem::path(KESTRIN_ARCHIVE_TEST_DATA) / name;
}

std::string text_of(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The expected names are UTF-8 bytes, with C3 BC and C3 AF for the two letters outside ASCII. They
// come out this way because `list_7z` holds a `Utf8Locale` while libarchive converts the names.
TEST(SevenZ, ListsEntriesWithNamesOutsideAscii) {
  auto src = FileSource::open(fixture("plain.7z"));
  ASSERT_TRUE(src.has_value());
  auto l = list(*src, Kind::SevenZ);
  ASSERT_TRUE(l.has_value()) << l.error().message();
  EXPECT_EQ(l->kind, Kind::SevenZ);
  ASSERT_EQ(l->items.size(), 3u);
  std::vector<std::string> names;
  for (const auto& i : l->items) names.push_back(i.name);
  // Sorted so that the order of entries inside the archive doesn't matter; "sub/" comes before the
  // longer name it is a prefix of.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"readme.txt", "sub/", "sub/\xC3\xBCn\xC3\xAF.txt"}));
  for (const auto& i : l->items) {
    if (i.name == "sub/") {
      EXPECT_TRUE(i.dir);
    }
    if (i.name == "readme.txt") {
      // "hello from seven zip" is 20 characters, and the newline makes 21.
      EXPECT_EQ(i.size, 21u);
    }
  }
  EXPECT_TRUE(l->can_open_entry);
  EXPECT_FALSE(l->is_protected);
  EXPECT_FALSE(l->truncated);
}

TEST(SevenZ, ExtractsOneEntry) {
  kestrin::testing::TempDir dir("7z");
  auto src = FileSource::open(fixture("plain.7z"));
  ASSERT_TRUE(src.has_value());
  auto r = extract(*src, Kind::SevenZ, "sub/\xC3\xBCn\xC3\xAF.txt", dir / "u.txt");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(text_of(dir / "u.txt"), "unicode name\n");
  // A second extraction from the same source works because each call builds a new `Feed` at
  // position 0 and walks the headers from the start.
  r = extract(*src, Kind::SevenZ, "readme.txt", dir / "r.txt");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(text_of(dir / "r.txt"), "hello from seven zip\n");

  r = extract(*src, Kind::SevenZ, "nothing.txt", dir / "n.txt");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "no such entry");
  EXPECT_EQ(r.error().kind, IoKind::NotFound);
  // The header walk reached the end of the archive before any copy began, so there was nothing to
  // clean up.
  EXPECT_FALSE(std::filesystem::exists(dir / "n.txt"));
}

// With the headers encrypted not even the names can be read: listing turns this into an empty
// protected `Listing`, not an error.
TEST(SevenZ, EncryptedHeadersListAsProtected) {
  kestrin::testing::TempDir dir("7z");
  auto src = FileSource::open(fixture("protected.7z"));
  ASSERT_TRUE(src.has_value());
  auto l = list(*src, Kind::SevenZ);
  ASSERT_TRUE(l.has_value()) << l.error().message();
  EXPECT_TRUE(l->items.empty());
  EXPECT_TRUE(l->is_protected);
  EXPECT_FALSE(l->can_open_entry);
  auto r = extract(*src, Kind::SevenZ, "readme.txt", dir / "r.txt");
  ASSERT_FALSE(r.has_value());
  // Only `list_7z` asks whether a password is needed when a header can't be read; extraction
  // reports the same failure as an unreadable archive.
  EXPECT_EQ(r.error().message(), "not a readable 7z archive");
  EXPECT_TRUE(dir.names().empty());
}

// Names in clear and data behind a password: listed as protected, and the
// entry refused as such rather than as a damaged archive.
TEST(SevenZ, EncryptedDataListsAsProtected) {
  kestrin::testing::TempDir dir("7z");
  auto src = FileSource::open(fixture("encrypted.7z"));
  ASSERT_TRUE(src.has_value());
  auto l = list(*src, Kind::SevenZ);
  ASSERT_TRUE(l.has_value()) << l.error().message();
  ASSERT_EQ(l->items.size(), 1u);
  EXPECT_EQ(l->items[0].name, "readme.txt");
  EXPECT_TRUE(l->is_protected);
  EXPECT_FALSE(l->can_open_entry);
  auto r = extract(*src, Kind::SevenZ, "readme.txt", dir / "r.txt");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "this entry is password-protected");
  EXPECT_EQ(r.error().kind, IoKind::PermissionDenied);
  EXPECT_TRUE(dir.names().empty());
}

// A flipped byte that only the entry's checksum reveals fails the extraction
// and leaves no file behind.
TEST(SevenZ, ChecksumMismatchIsAnError) {
  kestrin::testing::TempDir dir("7z");
  auto src = FileSource::open(fixture("crc.7z"));
  ASSERT_TRUE(src.has_value());
  auto l = list(*src, Kind::SevenZ);
  // Listing succeeds because it walks the headers and never reads entry data, where the checksum
  // is tested.
  ASSERT_TRUE(l.has_value());
  auto r = extract(*src, Kind::SevenZ, "readme.txt", dir / "r.txt");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "entry does not match its checksum");
  EXPECT_EQ(r.error().kind, IoKind::InvalidData);
  EXPECT_TRUE(dir.names().empty());
}

TEST(SevenZ, NotASevenZArchive) {
  const std::vector<std::uint8_t> junk(300, 0x41);
  MemorySource src(junk);
  auto l = list(src, Kind::SevenZ);
  ASSERT_FALSE(l.has_value());
  EXPECT_EQ(l.error().message(), "not a readable 7z archive");

  // A cut-off copy of a good archive.
  auto bytes = text_of(fixture("plain.7z"));
  // The first 100 bytes keep the 7z signature, but the header holding the entries stands at the
  // end of such a file and is lost.
  std::vector<std::uint8_t> cut(bytes.begin(), bytes.begin() + 100);
  MemorySource cut_src(cut);
  EXPECT_FALSE(list(cut_src, Kind::SevenZ).has_value());
}

}  // namespace
}  // namespace kestrin_sync::archive
