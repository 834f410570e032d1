// RAR listings over archives built byte by byte.
#include <gtest/gtest.h>

#include "sync/archive/archive.h"
#include "sync/archive/tests/archive_bytes.h"
#include "testing/temp_dir.h"

namespace kestrin_sync::archive {
namespace {

using testing::Bytes;
using testing::put16;
using testing::put32;
using testing::put_text;

const Bytes kRar5Sig = {0x52, 0x61, 0x72, 0x21, 0x1A, 0x07, 0x01, 0x00};
const Bytes kRar4Sig = {0x52, 0x61, 0x72, 0x21, 0x1A, 0x07, 0x00};

void vint(Bytes& b, std::uint64_t v) {
  // The loop runs at least once so that 0 is written as one byte. 1234 becomes D2 09: the low
  // seven bits 0x52 with the continuation bit, then 9.
  do {
    std::uint8_t byte = v & 0x7F;
    v >>= 7;
    if (v != 0) byte |= 0x80;
    b.push_back(byte);
  } while (v != 0);
}

// One RAR 5 block: CRC (not checked, zero here), header size, header, data.
void rar5_block(Bytes& out, const Bytes& header, std::size_t data = 0) {
  put32(out, 0);
  vint(out, header.size());
  out.insert(out.end(), header.begin(), header.end());
  // Filler only. The data size the reader sees is the one inside the header, so a caller wanting a
  // consistent block gives the same number in both places.
  out.insert(out.end(), data, 0xDD);
}

Bytes rar5_main() {
  Bytes h;
  vint(h, 1);  // main archive header
  vint(h, 0);
  vint(h, 0);  // archive flags
  return h;
}

Bytes rar5_file(std::string_view name, std::uint64_t unpacked, std::uint64_t data, bool dir = false,
                bool times = true) {
  // Builds the header alone. The data size field exists only for data > 0, in step with flag 2,
  // and the optional time follows flag 2 of the file flags. Bit 4 is always set because the CRC is
  // always written. The name comes last, which lets a test cut it by shortening the header.
  Bytes h;
  vint(h, 2);
  vint(h, data > 0 ? 2 : 0);
  if (data > 0) vint(h, data);
  vint(h, (dir ? 1 : 0) | (times ? 2 : 0) | 4);
  vint(h, unpacked);
  vint(h, 0x20);  // attributes
  if (times) put32(h, 0x5F000000);
  put32(h, 0xCAFEBABE);  // data CRC
  vint(h, 0);            // compression information
  vint(h, 1);            // host system
  vint(h, name.size());
  put_text(h, name);
  return h;
}

// A type with two zero numbers behind it, enough for blocks at which the walk stops as soon as it
// has seen the type.
Bytes rar5_simple(std::uint64_t type) {
  Bytes h;
  vint(h, type);
  vint(h, 0);
  vint(h, 0);
  return h;
}

Result<Listing> list_bytes(const Bytes& b) {
  MemorySource src(b);
  return list(src, Kind::Rar);
}

void expect_fault(const Result<Listing>& l, Fault f) {
  // Leaves this helper before error() is touched on a listing that succeeded; the calling test
  // itself goes on.
  ASSERT_FALSE(l.has_value());
  EXPECT_EQ(l.error().message(), fault(f).message());
  EXPECT_EQ(l.error().kind, fault(f).kind);
}

TEST(Rar5, ListsFilesAndSkipsTheirData) {
  Bytes b = kRar5Sig;
  rar5_block(b, rar5_main());
  rar5_block(b, rar5_file("docs\\a.txt", 1234, 40), 40);
  rar5_block(b, rar5_file("docs", 0, 0, true, false));
  // The unpacked size takes six number bytes and the data size two, so multi-byte fields are
  // covered along with the skip of 300 bytes.
  rar5_block(b, rar5_file("b.bin", std::uint64_t{1} << 40, 300), 300);
  const Bytes complete = [&] {
    Bytes c = b;
    rar5_block(c, rar5_simple(5));
    return c;
  }();

  // An archive may end with or without an end block, and both forms must give the same listing.
  for (const Bytes& bytes : {b, complete}) {
    auto l = list_bytes(bytes);
    ASSERT_TRUE(l.has_value()) << l.error().message();
    EXPECT_EQ(l->kind, Kind::Rar);
    EXPECT_EQ(l->items, (std::vector<Item>{{"docs/a.txt", 1234, 40, false},
                                           {"docs", 0, 0, true},
                                           {"b.bin", std::uint64_t{1} << 40, 300, false}}));
    EXPECT_FALSE(l->truncated);
    EXPECT_FALSE(l->is_protected);
    EXPECT_FALSE(l->can_open_entry);
  }

  // Bytes after the end-of-archive header are ignored.
  Bytes trailing = complete;
  // The end block stops the walk before these bytes, and the position is not compared with the
  // length after that.
  trailing.insert(trailing.end(), {1, 2, 3});
  EXPECT_TRUE(list_bytes(trailing).has_value());

  // The last block claims more data than the file holds.
  Bytes cut = b;
  // With one of the last 300 data bytes gone, the walk lands one byte past the end.
  cut.resize(cut.size() - 1);
  expect_fault(list_bytes(cut), Fault::CutShort);
  // A few bytes too few for another block header.
  Bytes stub = b;
  // The walk stands three bytes before the end, fewer than the seven a block start needs, so the
  // loop ends with the position short of the length.
  stub.insert(stub.end(), {0, 0, 0});
  expect_fault(list_bytes(stub), Fault::CutShort);
}

TEST(Rar5, EncryptionHeaderStopsWithProtected) {
  Bytes b = kRar5Sig;
  rar5_block(b, rar5_simple(4));
  // Were the walk to go on, these bytes would announce an 85-byte header with only 59 bytes left,
  // and the listing would fail instead of reporting protection.
  b.insert(b.end(), 64, 0x55);  // encrypted headers follow
  auto l = list_bytes(b);
  ASSERT_TRUE(l.has_value());
  EXPECT_TRUE(l->items.empty());
  EXPECT_TRUE(l->is_protected);
  EXPECT_FALSE(l->can_open_entry);
}

// Each tail has at least seven bytes, because one to six would end as CutShort before any field
// was parsed.
TEST(Rar5, DamagedHeaders) {
  struct Case {
    const char* what;
    Bytes tail;  // after the signature
    Fault fault;
  };
  std::vector<Case> cases;
  {
    // The third size byte still has its high bit set, so a fourth would be needed.
    Bytes t = {0, 0, 0, 0, 0x80, 0x80, 0x80};  // size field of more than 3 bytes
    cases.push_back({"long size", t, Fault::ShortRarHeader});
  }
  {
    Bytes t = {0, 0, 0, 0, 0x00, 1, 2};
    cases.push_back({"size zero", t, Fault::RarHeaderTooLarge});
  }
  {
    // Ten bytes are consumed with the high bit set in each. The header holds eleven, so the limit
    // on the number is met before the end of the header.
    Bytes h(11, 0x81);  // a type of 11 bytes
    Bytes t;
    rar5_block(t, h);
    cases.push_back({"long number", t, Fault::BadRarNumber});
  }
  {
    Bytes h;
    vint(h, 2);
    vint(h, 0);
    // The header ends where the unpacked size should begin.
    vint(h, 0);  // file flags, then nothing
    Bytes t;
    rar5_block(t, h);
    cases.push_back({"fields past the header", t, Fault::ShortRarHeader});
  }
  {
    Bytes h = rar5_file("name.txt", 1, 0);
    // The name field still states eight bytes, but only five are left.
    h.resize(h.size() - 3);
    Bytes t;
    rar5_block(t, h);
    cases.push_back({"name past the header", t, Fault::ShortRarName});
  }
  {
    Bytes h;
    vint(h, 3);  // service header with an enormous data area
    vint(h, 2);
    // The block starts at 8 and its header part takes 4 + 1 + 12 bytes, so the data would begin at
    // 25. Adding 2^64 - 5 to that wraps, which the second overflow check catches.
    vint(h, ~std::uint64_t{0} - 4);
    Bytes t;
    rar5_block(t, h);
    cases.push_back({"data size overflows", t, Fault::BadRarSize});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes b = kRar5Sig;
    b.insert(b.end(), c.tail.begin(), c.tail.end());
    expect_fault(list_bytes(b), c.fault);
  }
}

TEST(Rar5, HeaderPastTheEndIsTheSourceError) {
  Bytes b = kRar5Sig;
  // Exactly seven bytes, so the block start can be read. The header read then wants 127 bytes
  // where two are left, and the source's own error must come through unchanged.
  b.insert(b.end(), {0, 0, 0, 0, 0x7F, 1, 0});  // announces 127 header bytes
  auto l = list_bytes(b);
  ASSERT_FALSE(l.has_value());
  EXPECT_EQ(l.error().kind, IoKind::UnexpectedEof);
}

// ---- RAR 1.5 to 4 -------------------------------------------------------------

void rar4_block(Bytes& out, std::uint8_t type, std::uint16_t flags, const Bytes& rest,
                std::size_t data = 0) {
  put16(out, 0);  // CRC, not checked
  out.push_back(type);
  put16(out, flags);
  // The size field counts the seven fixed bytes in front of rest, but not the data behind.
  put16(out, static_cast<std::uint32_t>(7 + rest.size()));
  out.insert(out.end(), rest.begin(), rest.end());
  out.insert(out.end(), data, 0xEE);
}

void rar4_archive_header(Bytes& out, std::uint16_t flags = 0) {
  rar4_block(out, 0x73, flags, Bytes(6, 0));
}

void rar4_file(Bytes& out, std::string_view name, std::uint64_t packed, std::uint64_t unpacked,
               std::uint16_t flags = 0, std::string_view unicode_tail = {}) {
  const bool large = packed >> 32 != 0 || unpacked >> 32 != 0;
  // Always set, since the packed size is always written at offset 7 and the reader looks there
  // only with this flag.
  flags |= 0x8000;
  if (large) flags |= 0x0100;
  Bytes rest;
  // The offsets noted here count from the start of the block; rest itself begins at 7.
  put32(rest, packed & 0xFFFFFFFFu);    // at 7
  put32(rest, unpacked & 0xFFFFFFFFu);  // at 11
  rest.push_back(2);                    // host system
  put32(rest, 0);                       // file CRC
  put32(rest, 0);                       // time
  rest.push_back(29);                   // version
  rest.push_back(0x30);                 // method
  const std::size_t name_size = name.size() + (unicode_tail.empty() ? 0 : 1 + unicode_tail.size());
  put16(rest, static_cast<std::uint32_t>(name_size));  // at 26
  put32(rest, 0x20);                                   // attributes
  // These land at 32 and 36, between the fixed fields and the name. Both are written even if only
  // one size is large.
  if (large) {
    put32(rest, packed >> 32);
    put32(rest, unpacked >> 32);
  }
  put_text(rest, name);
  if (!unicode_tail.empty()) {
    rest.push_back(0);
    put_text(rest, unicode_tail);
  }
  // Data beyond 4 GiB is not written; such a file can only be listed cut short.
  rar4_block(out, 0x74, flags, rest, packed >> 32 ? 0 : static_cast<std::size_t>(packed));
}

TEST(Rar4, ListsFiles) {
  Bytes b = kRar4Sig;
  rar4_archive_header(b);
  // The two tail bytes behind the zero must not show up in the listed name.
  rar4_file(b, "notes\\today.txt", 10, 25, 0, "\x01\x02");
  rar4_file(b, "notes", 0, 0, 0x00E0);
  // Flag 4 marks the whole listing protected, yet the file after this one must still be listed.
  rar4_file(b, "locked.bin", 5, 5, 0x0004);
  rar4_file(b, "last.txt", 3, 3);
  Bytes ended = b;
  rar4_block(ended, 0x7B, 0, {});
  ended.push_back(0x99);  // ignored after the end

  for (const Bytes& bytes : {b, ended}) {
    auto l = list_bytes(bytes);
    ASSERT_TRUE(l.has_value()) << l.error().message();
    EXPECT_EQ(l->items, (std::vector<Item>{{"notes/today.txt", 25, 10, false},
                                           {"notes", 0, 0, true},
                                           {"locked.bin", 5, 5, false},
                                           {"last.txt", 3, 3, false}}));
    EXPECT_TRUE(l->is_protected);  // one file's data is encrypted; the walk goes on
    EXPECT_FALSE(l->can_open_entry);
  }
}

TEST(Rar4, LargeFileSizes) {
  // The high parts of the sizes stand before the name.
  Bytes b = kRar4Sig;
  rar4_archive_header(b);
  const std::uint64_t big = (std::uint64_t{3} << 32) + 17;
  // Only the unpacked size needs its high half. The end block is found only if the skip is the
  // seven packed bytes and the two high halves are not mixed up.
  rar4_file(b, "huge.iso", 7, big);
  rar4_block(b, 0x7B, 0, {});
  auto l = list_bytes(b);
  ASSERT_TRUE(l.has_value()) << l.error().message();
  EXPECT_EQ(l->items, (std::vector<Item>{{"huge.iso", big, 7, false}}));

  // Packed data beyond 4 GiB that the file does not hold.
  Bytes cut = kRar4Sig;
  rar4_archive_header(cut);
  // The header claims over 12 GiB but no data is written, so the skip goes far past the end and
  // the end block right behind the header is never read.
  rar4_file(cut, "huge.iso", big, big);
  rar4_block(cut, 0x7B, 0, {});
  expect_fault(list_bytes(cut), Fault::CutShort);
}

TEST(Rar4, EncryptedHeadersStopWithProtected) {
  Bytes b = kRar4Sig;
  rar4_archive_header(b, 0x0080);
  // Read as a block, these bytes would claim a header of 0x4242 bytes, more than the 40 present,
  // so the listing succeeds only if the archive header's flag stops the walk.
  b.insert(b.end(), 40, 0x42);
  auto l = list_bytes(b);
  ASSERT_TRUE(l.has_value());
  EXPECT_TRUE(l->items.empty());
  EXPECT_TRUE(l->is_protected);
}

TEST(Rar4, DamagedHeaders) {
  {
    Bytes b = kRar4Sig;
    // Written by hand, as rar4_block cannot produce a size below seven.
    put16(b, 0);
    b.push_back(0x74);
    put16(b, 0);
    put16(b, 6);
    expect_fault(list_bytes(b), Fault::BadRarHeader);
  }
  {
    Bytes b = kRar4Sig;
    // 7 + 20 = 27 bytes, short of the 32 fixed ones.
    rar4_block(b, 0x74, 0, Bytes(20, 0));
    expect_fault(list_bytes(b), Fault::ShortRarFileHeader);
  }
  {
    Bytes b = kRar4Sig;
    // 7 + 25 = 32 bytes, just enough to pass the length check, which leaves no room at all for a
    // name of 200.
    Bytes rest(25, 0);
    rest[19] = 200;  // name size (u16 at 26 of the block)
    rar4_block(b, 0x74, 0, rest);
    expect_fault(list_bytes(b), Fault::ShortRarName);
  }
  {
    Bytes b = kRar4Sig;
    rar4_file(b, "a", 100, 100);
    // Only data is lost and the header stays whole, so the file itself parses and the fault comes
    // from the final position check.
    b.resize(b.size() - 50);
    expect_fault(list_bytes(b), Fault::CutShort);
  }
}

TEST(RarSignature, ShortAndForeignSources) {
  // Seven bytes of the old signature: the signature read needs eight.
  auto l = list_bytes(kRar4Sig);
  ASSERT_FALSE(l.has_value());
  EXPECT_EQ(l.error().kind, IoKind::UnexpectedEof);
  // Long enough for the eight-byte read to succeed, so the comparison with the signatures is what
  // fails.
  expect_fault(list_bytes(testing::from_text("PK\x03\x04 not rar")), Fault::NotRar);
}

TEST(RarExtract, AlwaysRefusedAndCreatesNothing) {
  kestrin::testing::TempDir dir("rar");
  Bytes b = kRar5Sig;
  // A well-formed block whose name matches the request, so the refusal cannot come from damage or
  // a missing entry.
  rar5_block(b, rar5_file("a.txt", 1, 1), 1);
  MemorySource src(b);
  auto r = extract(src, Kind::Rar, "a.txt", dir / "a.txt");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "a rar entry opens only with the whole archive");
  EXPECT_EQ(r.error().kind, IoKind::Unsupported);
  // The refusal must leave neither the target nor a partial file behind.
  EXPECT_TRUE(dir.names().empty());
}

}  // namespace
}  // namespace kestrin_sync::archive
