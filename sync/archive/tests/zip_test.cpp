/*
 * Runs the ZIP code through the public `list` and `extract` calls on archives that `make_zip`
 * builds in memory, then damages chosen bytes or declares false sizes to reach each failure.
 * Helpers wrap the bytes in a `MemorySource`, and `expect_fault` compares the resulting error with
 * the expected `Fault`. Extraction tests write into a `TempDir` and look at the names left in it,
 * since a failed copy must leave neither a target nor a temporary file. The last tests cover
 * `copy_bounded`, the JSON form of a listing and reading from a local file.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "sync/archive/archive.h"
#include "sync/archive/tests/archive_bytes.h"
#include "testing/temp_dir.h"

namespace kestrin_sync::archive {
namespace {

using testing::Bytes;
using testing::from_text;
using testing::make_zip;
using testing::ZipMember;
using testing::ZipOptions;

std::string text_of(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

Result<Listing> list_bytes(const Bytes& b) {
  MemorySource src(b);
  return list(src, Kind::Zip);
}

Result<void> extract_bytes(const Bytes& b, std::string_view name,
                           const std::filesystem::path& target) {
  MemorySource src(b);
  return extract(src, Kind::Zip, name, target);
}

// Faults arrive as an `IoError`, so the expected one is converted by `fault` too and both text and
// kind are compared. Two faults sharing both would look the same here.
void expect_fault(const IoError& e, Fault f) {
  EXPECT_EQ(e.message(), fault(f).message());
  EXPECT_EQ(e.kind, fault(f).kind);
}

// The end record is 22 bytes and its comment at most 65,535, so it can start no more than 65,557
// bytes from the end. The cases stand on both sides of that limit and of the smallest possible
// length.
TEST(ZipTail, EndRecordSearch) {
  const Bytes plain = make_zip({{"a.txt", from_text("alpha")}});
  struct Case {
    const char* what;
    Bytes bytes;
    bool readable;
  };
  // The second argument fills the first field of `ZipOptions`, the comment.
  Bytes far = make_zip({{"a.txt", from_text("alpha")}}, {std::string(65535, 'c')});
  far.push_back('x');  // the end record now starts 65,558 bytes from the end
  std::vector<Case> cases = {
      {"plain", plain, true},
      {"longest comment", make_zip({{"a.txt", from_text("alpha")}}, {std::string(65535, 'c')}),
       true},
      {"record too far from the end", far, false},
      {"empty", Bytes{}, false},
      {"21 bytes", Bytes(plain.end() - 21, plain.end()), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto l = list_bytes(c.bytes);
    if (c.readable) {
      ASSERT_TRUE(l.has_value()) << l.error().message();
      ASSERT_EQ(l->items.size(), 1u);
      // The entry is stored, so its size and packed size are both the 5 bytes of "alpha".
      EXPECT_EQ(l->items[0], (Item{"a.txt", 5, 5, false}));
      EXPECT_TRUE(l->can_open_entry);
    } else {
      ASSERT_FALSE(l.has_value());
      expect_fault(l.error(), Fault::NotZip);
    }
  }
}

// The count in the end record governs the walk, so the header that is present is never looked at.
TEST(ZipTail, ZeroCountListsNothingEvenWithHeaders) {
  ZipOptions o;
  o.count = 0;
  auto l = list_bytes(make_zip({{"a.txt", from_text("alpha")}}, o));
  ASSERT_TRUE(l.has_value());
  EXPECT_TRUE(l->items.empty());
  EXPECT_FALSE(l->truncated);
}

// Exactly 100,000 entries end the walk by the declared count, with nothing cut. With one more, the
// limit is met while an entry is still due, and only then is `truncated` set.
TEST(ZipTail, HundredThousandItemsAtMost) {
  for (std::size_t n : {std::size_t{100'000}, std::size_t{100'001}}) {
    std::vector<ZipMember> members(n);
    for (std::size_t i = 0; i < n; ++i) members[i].name = std::to_string(i);
    ZipOptions o;
    o.zip64_end = true;  // more than 65,535 entries
    auto l = list_bytes(make_zip(members, o));
    ASSERT_TRUE(l.has_value()) << l.error().message();
    EXPECT_EQ(l->items.size(), 100'000u);
    EXPECT_EQ(l->truncated, n > 100'000);
    // Names count from 0, so the 100,000th is "99999" in both rounds.
    EXPECT_EQ(l->items.back().name, "99999");
  }
}

TEST(Zip64, LocatorAndLargeSizes) {
  ZipMember big{"big.bin", from_text("x")};
  big.zip64_sizes = true;
  // 5 GiB and 7 bytes doesn't fit in 32 bits, so the right size can only come from the ZIP64 extra
  // block.
  big.declared_size = (std::uint64_t{5} << 30) + 7;
  ZipOptions o;
  o.zip64_end = true;
  auto l = list_bytes(make_zip({big, {"small", from_text("abc")}}, o));
  ASSERT_TRUE(l.has_value()) << l.error().message();
  ASSERT_EQ(l->items.size(), 2u);
  EXPECT_EQ(l->items[0].size, (std::uint64_t{5} << 30) + 7);
  // Both sizes are written as FFFFFFFF, so this also shows that the packed size is taken from the
  // second place in the block; only the one byte "x" is stored.
  EXPECT_EQ(l->items[0].packed, 1u);
  EXPECT_EQ(l->items[1], (Item{"small", 3, 3, false}));

  // The end record still holds FFFF as its count and so asks for the ZIP64 record, but the 20
  // bytes before it are no locator.
  o.drop_locator = true;
  auto bad = list_bytes(make_zip({big}, o));
  ASSERT_FALSE(bad.has_value());
  expect_fault(bad.error(), Fault::BadZip64);
}

TEST(ZipDirectoryWalk, DirectoryOutOfRangeAndDamagedHeaders) {
  Bytes b = make_zip({{"a.txt", from_text("alpha")}});
  // Directory offset (u32 at 16 of the end record) past the end.
  Bytes shifted = b;
  // This is the low byte of the offset: 40 becomes 240, beyond the end of this small archive.
  shifted[shifted.size() - 22 + 16] = 0xF0;
  auto l = list_bytes(shifted);
  ASSERT_FALSE(l.has_value());
  expect_fault(l.error(), Fault::DirectoryRange);

  // A name length running past the directory.
  Bytes longname = b;
  const std::size_t dir_at = 30 + 5 + 5;
  // The low byte of the name length goes from 5 to 255, while only 5 bytes follow the 46-byte
  // header in the directory.
  longname[dir_at + 28] = 0xFF;
  l = list_bytes(longname);
  ASSERT_FALSE(l.has_value());
  expect_fault(l.error(), Fault::BadDirectory);

  // Two entries declared, one present.
  ZipOptions o;
  // After the first header the walk stands at the end of the directory, where the second signature
  // is missing.
  o.count = 2;
  l = list_bytes(make_zip({{"a.txt", from_text("alpha")}}, o));
  ASSERT_FALSE(l.has_value());
  expect_fault(l.error(), Fault::BadDirectory);
}

// Backslashes come out as slashes, and a trailing separator of either kind marks a directory.
TEST(ZipNames, BackslashesAndDirectories) {
  auto l = list_bytes(
      make_zip({{"dir\\sub\\a.txt", from_text("a")}, {"dir\\empty\\", {}}, {"top/", {}}}));
  ASSERT_TRUE(l.has_value());
  ASSERT_EQ(l->items.size(), 3u);
  EXPECT_EQ(l->items[0], (Item{"dir/sub/a.txt", 1, 1, false}));
  EXPECT_EQ(l->items[1], (Item{"dir/empty/", 0, 0, true}));
  EXPECT_EQ(l->items[2], (Item{"top/", 0, 0, true}));
}

// The raw value with a NUL inside needs its explicit length of 6, or the string would end at the
// NUL. Its literal is split before the "c" because a hex escape would otherwise take that letter
// as another digit.
TEST(CleanName, Table) {
  const std::string c1 = "\xC2\x85";  // U+0085
  struct Case {
    std::string raw;
    std::string clean;
  };
  std::vector<Case> cases = {
      {"a\\b\\c", "a/b/c"},
      {std::string("a\0b\x1F\x7F"
                   "c",
                   6),
       "abc"},
      {"x" + c1 + "y", "xy"},
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
      {"/../x", "/../x"},
      {std::string(1030, 'a'), std::string(1024, 'a')},
      // A two-byte character that would straddle byte 1,024 is left out whole.
      {std::string(1023, 'a') + "\xC3\xA9", std::string(1023, 'a')},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_name(c.raw), c.clean) << c.raw;
}

TEST(ZipExtract, StoredAndDeflatedEntriesComeOutWhole) {
  kestrin::testing::TempDir dir("zipx");
  Bytes big(300'000);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>((i * 7919) >> 5);
  ZipMember deflated{"sub/big.bin", big};
  deflated.deflate = true;
  const Bytes zip = make_zip({{"a.txt", from_text("alpha")}, deflated});

  ASSERT_TRUE(extract_bytes(zip, "a.txt", dir / "a.txt").has_value());
  EXPECT_EQ(text_of(dir / "a.txt"), "alpha");
  auto r = extract_bytes(zip, "sub/big.bin", dir / "big.bin");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(text_of(dir / "big.bin"), std::string(big.begin(), big.end()));
  // Nothing but the two targets is left in the folder.
  auto names = dir.names();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "big.bin"}));
}

// A directory entry can't be extracted and counts as not found, like a missing name. When two
// entries share a name, the first in the directory is used.
TEST(ZipExtract, EntryChoice) {
  kestrin::testing::TempDir dir("zipx");
  const Bytes zip = make_zip(
      {{"docs/", {}}, {"same.txt", from_text("first")}, {"same.txt", from_text("second")}});
  auto r = extract_bytes(zip, "docs/", dir / "t");
  ASSERT_FALSE(r.has_value());
  expect_fault(r.error(), Fault::NoSuchEntry);
  r = extract_bytes(zip, "missing", dir / "t");
  ASSERT_FALSE(r.has_value());
  expect_fault(r.error(), Fault::NoSuchEntry);
  ASSERT_TRUE(extract_bytes(zip, "same.txt", dir / "t").has_value());
  EXPECT_EQ(text_of(dir / "t"), "first");
}

// One encrypted entry marks the whole listing as protected, yet extraction decides entry by entry,
// so the plain one still comes out.
TEST(ZipExtract, EncryptedEntryAmongPlainOnes) {
  kestrin::testing::TempDir dir("zipx");
  ZipMember secret{"secret.txt", from_text("hidden")};
  secret.encrypted = true;
  const Bytes zip = make_zip({{"plain.txt", from_text("open")}, secret});
  auto l = list_bytes(zip);
  ASSERT_TRUE(l.has_value());
  EXPECT_TRUE(l->is_protected);
  EXPECT_FALSE(l->can_open_entry);
  ASSERT_TRUE(extract_bytes(zip, "plain.txt", dir / "p").has_value());
  EXPECT_EQ(text_of(dir / "p"), "open");
  auto r = extract_bytes(zip, "secret.txt", dir / "s");
  ASSERT_FALSE(r.has_value());
  expect_fault(r.error(), Fault::EntryProtected);
  EXPECT_FALSE(std::filesystem::exists(dir / "s"));
}

// Every failing extraction leaves no target and no temporary behind.
TEST(ZipExtract, FailuresLeaveNothingBehind) {
  ZipMember longer{"longer", from_text("0123456789")};
  // The entry is stored, so all 10 bytes are there to be read against a declared 4; the next
  // member has the opposite mismatch, 4 bytes against 10.
  longer.declared_size = 4;  // stored bytes run past the declared size
  ZipMember shorter{"shorter", from_text("0123")};
  shorter.declared_size = 10;
  ZipMember crc{"crc", from_text("payload")};
  // The size is right here, so the checksum alone can fail the copy.
  crc.declared_crc = 0x12345678;
  ZipMember bzip{"bzip", from_text("x")};
  // Neither 0 nor 8, the two methods `open_zip_entry` accepts.
  bzip.method = 12;
  ZipMember huge{"huge", from_text("x")};
  huge.zip64_sizes = true;
  // One byte over 8 GiB needs the ZIP64 block to be declared at all; the single stored byte
  // doesn't matter.
  huge.declared_size = (std::uint64_t{8} << 30) + 1;
  Bytes zip = make_zip({longer, shorter, crc, bzip, huge});
  struct Case {
    const char* name;
    Fault fault;
  };
  const Case cases[] = {
      {"longer", Fault::WrongSize},     {"shorter", Fault::WrongSize},
      {"crc", Fault::ChecksumMismatch}, {"bzip", Fault::MethodUnsupported},
      {"huge", Fault::EntryTooLarge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case, so that a leftover file is blamed on the case that made it.
    kestrin::testing::TempDir dir("zipx");
    auto r = extract_bytes(zip, c.name, dir / "out");
    ASSERT_FALSE(r.has_value());
    expect_fault(r.error(), c.fault);
    EXPECT_TRUE(dir.names().empty());
  }

  // A local header without its signature is checked before the method.
  ZipMember bad_local{"b", from_text("x")};
  // The unsupported method stays in place, so getting `BadEntry` shows that the signature was
  // tested first.
  bad_local.method = 12;
  Bytes damaged = make_zip({bad_local});
  // The only member's local header starts at offset 0, so this breaks its signature.
  damaged[0] = 'Q';
  kestrin::testing::TempDir dir("zipx");
  auto r = extract_bytes(damaged, "b", dir / "out");
  ASSERT_FALSE(r.has_value());
  expect_fault(r.error(), Fault::BadEntry);
  EXPECT_TRUE(dir.names().empty());
}

// The reader runs out of stored bytes before the deflate stream ends. It must report an error
// then, as a read of 0 bytes would pass for a normal end.
TEST(ZipExtract, DeflateStreamCutShortIsAnError) {
  Bytes data(20000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * i);
  const Bytes packed = testing::deflate_raw(data);
  ZipMember m{"m", data};
  m.deflate = true;
  Bytes zip = make_zip({m});
  // Shrink the stored size in the central header (u32 at 20) to half.
  const std::size_t central = 30 + 1 + packed.size();
  const std::uint32_t half = static_cast<std::uint32_t>(packed.size() / 2);
  // Written low byte first, as ZIP fields are little-endian.
  for (int i = 0; i < 4; ++i) zip[central + 20 + i] = static_cast<std::uint8_t>(half >> (8 * i));
  kestrin::testing::TempDir dir("zipx");
  auto r = extract_bytes(zip, "m", dir / "out");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(dir.names().empty());
}

// A reader that fails after handing over part of the data.
class FailingReader final : public Reader {
 public:
  Result<std::size_t> read(std::span<std::uint8_t> out) override {
    if (calls_++ == 0) {
      std::fill(out.begin(), out.begin() + 100, 'p');
      return std::size_t{100};
    }
    return std::unexpected(IoError::custom(IoKind::UnexpectedEof, "peer went away"));
  }

 private:
  int calls_ = 0;
};

// The first read succeeds, so some data has been taken before the error. The old target keeps its
// content and is the only name in the folder, so the partial copy is gone too. The reader's own
// error is passed on unchanged.
TEST(CopyBounded, PartialCopyNeverReachesTheTarget) {
  kestrin::testing::TempDir dir("copy");
  // A complete copy published earlier stays as it was when a later copy fails.
  { std::ofstream(dir / "target") << "complete"; }
  FailingReader failing;
  auto staged = copy_bounded(failing, dir / "target", 1000);
  ASSERT_FALSE(staged.has_value());
  EXPECT_EQ(staged.error().message(), "peer went away");
  EXPECT_EQ(text_of(dir / "target"), "complete");
  EXPECT_EQ(dir.names(), std::vector<std::string>{"target"});
}

// The declared size alone is over the limit, and the copy is refused with that fault and no file
// in the folder.
TEST(CopyBounded, TooLargeCreatesNothing) {
  kestrin::testing::TempDir dir("copy");
  FailingReader never;
  auto staged = copy_bounded(never, dir / "t", kMaxEntrySize + 1);
  ASSERT_FALSE(staged.has_value());
  expect_fault(staged.error(), Fault::EntryTooLarge);
  EXPECT_TRUE(dir.names().empty());
}

// The whole string is compared, so key order, spacing and the escaped quote all count. The flags
// are given as truncated, protected, openable; `is_protected` appears under the key "protected".
TEST(ListingJson, KeysInOrder) {
  Listing l{Kind::SevenZ, {{"a\"b", 3, 2, false}, {"d/", 0, 0, true}}, true, false, true};
  EXPECT_EQ(to_json(l),
            "{\"kind\":\"sevenz\",\"items\":[{\"name\":\"a\\\"b\",\"size\":3,\"packed\":2,"
            "\"dir\":false},{\"name\":\"d/\",\"size\":0,\"packed\":0,\"dir\":true}],"
            "\"truncated\":true,\"protected\":false,\"can_open_entry\":true}");
}

TEST(FileSourceTest, ListsALocalFile) {
  kestrin::testing::TempDir dir("zipf");
  const Bytes zip = make_zip({{"a.txt", from_text("alpha")}});
  {
    std::ofstream out(dir / "a.zip", std::ios::binary);
    out.write(reinterpret_cast<const char*>(zip.data()), static_cast<std::streamsize>(zip.size()));
  }
  auto src = FileSource::open(dir / "a.zip");
  ASSERT_TRUE(src.has_value());
  auto l = list(*src, Kind::Zip);
  ASSERT_TRUE(l.has_value());
  EXPECT_EQ(l->items.size(), 1u);
  EXPECT_FALSE(FileSource::open(dir / "missing.zip").has_value());
}

}  // namespace
}  // namespace kestrin_sync::archive
