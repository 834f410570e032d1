/*
 * Builds small export files in memory, most of them spoiled in one way, and pairs each spoiled
 * file with the error a reader must answer. Some are finished files with bytes patched afterwards,
 * which leaves their tags stale. Others go through Crafter with wrong contents but valid tags, so
 * that the reader gets past the tags to the check under test. The expected errors thus also pin
 * the order of the reader's checks: a patched header field or record head must be refused for its
 * value before its tag is looked at.
 */
#include "pack/tests/reader_fixtures.h"

#include <zstd.h>

#include "base/blake3.h"
#include "base/random.h"
#include "base/time.h"

namespace kestrin_pack::reader_fixtures {

using testing::Crafter;
using testing::file_entry;
using testing::folder_index;

// The input takes over the bytes, so the reader does not depend on the caller's buffer. Passing no
// password is different from passing an empty one.
Result<Reader> open_bytes(Bytes b, std::optional<std::string_view> password) {
  return Reader::open(std::make_unique<MemoryInput>(std::move(b)), password);
}

// Many cases start from this layout: the header at 0 to 51, one group record of 36 bytes (9 of
// head, 11 of payload, 16 of tag) at 52, the index record at 88, and a trailer of 24 bytes. The
// trailer counts 2 records, as the index is one of them.
Bytes good_file() {
  Crafter c;
  c.group(kHello);
  return c.finish(folder_index({file_entry("a", kHello, Chunks{{{0, 0, 11}}})}));
}

// The trailer is the index offset, the record count and the end magic, 8 bytes each. The bytes
// must still have their trailer, so call this before cutting a file short.
std::uint64_t index_offset(const Bytes& b) {
  return kestrin::base::load_le64(b.data() + b.size() - 24);
}

// Byte surgery on a crafted file; a position outside it is a broken test.
Bytes patched_le(Bytes b, std::size_t at, std::uint64_t value, std::size_t width) {
  // Written as a subtraction so that a huge position cannot wrap around in at + width; the first
  // test keeps the subtraction itself from wrapping. The file then comes back unchanged and the
  // test is marked as failed.
  if (at > b.size() || b.size() - at < width) {
    ADD_FAILURE() << "patch outside the file";
    return b;
  }
  // Lowest byte first, as the format stores its numbers: 1'000'000 in 4 bytes becomes 40 42 0f 00.
  for (std::size_t i = 0; i < width; ++i) b[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
  return b;
}

Bytes with_trailer(Bytes b, std::uint64_t offset, std::uint64_t count) {
  // Taken before b is moved into the inner call. The end magic behind the two numbers stays as it
  // was, so the reader gets as far as judging them.
  const std::size_t at = b.size() - 24;
  return patched_le(patched_le(std::move(b), at, offset, 8), at + 8, count, 8);
}

Bytes patched(Bytes b, std::size_t at, std::uint8_t value) {
  return patched_le(std::move(b), at, value, 1);
}

// A byte changed whatever it held: in random bytes (a salt, a ciphertext)
// no fixed value is sure to be a change.
Bytes flipped(Bytes b, std::size_t at) {
  // at() throws for a position outside the file, before patched_le could report it.
  const auto value = static_cast<std::uint8_t>(b.at(at) ^ 0x01);
  return patched_le(std::move(b), at, value, 1);
}

Bytes patched32(Bytes b, std::size_t at, std::uint32_t value) {
  return patched_le(std::move(b), at, value, 4);
}

// The group is stored uncompressed as record 0, so entries name it as group 0. Crafter fills in
// the index's offsets and writes valid tags, which leaves the entries as the one thing that can be
// wrong.
Bytes one_group(std::vector<Entry> entries, std::string_view group) {
  Crafter c;
  c.group(group);
  return c.finish(folder_index(std::move(entries)));
}

std::string h_of(std::string_view s) { return kestrin::base::blake3(s).hex(); }

// Leaves size, hash and source at their defaults, which is what a folder must have; the malformed
// cases below set one of them at a time.
Entry dir_entry(std::string p) {
  Entry e;
  e.p = std::move(p);
  e.dir = true;
  return e;
}

detail::Header SealedCraft::cheap(std::uint32_t lanes) {
  detail::Header h;
  h.sealed = true;
  // The least memory kek accepts for this many lanes, 16 KiB for 2 for example, and a single pass,
  // so that deriving keys does not slow the tests down.
  h.memory_kib = 8 * lanes;
  h.passes = 1;
  h.lanes = lanes;
  kestrin::base::random_bytes(h.salt);
  kestrin::base::random_bytes(h.nonce_prefix);
  return h;
}

// The header must keep to kek's bounds, since the key is taken out of the result directly. The
// same header goes to kek and to the crafter: the salt written to the file has to be the one the
// key came from.
SealedCraft::SealedCraft(detail::Header h)
    : header(h), crafter(h, *kek(kPassword, h.salt, h.memory_kib, h.passes, h.lanes)) {}

// Holds the same group and entry as good_file. Encryption does not change a payload's length, so
// the group lies at the same offsets in both.
Bytes sealed_good_file(detail::Header h) {
  SealedCraft s(h);
  s.crafter.group(kHello);
  return s.crafter.finish(folder_index({file_entry("a", kHello, Chunks{{{0, 0, 11}}})}));
}

Error damaged(std::string_view why) { return Error::damaged(why); }

// A case is a name, a function that builds the file, the expected error, a flag and a password.
// The flag is true where the fault lies in a group record or in content taken from one, and is
// left false for faults in the header, trailer, index or entries. Files are built when the
// function is called, not when the list is made.
std::vector<Fixture> fixtures() {
  using namespace reason;
  std::vector<Fixture> f;
  // H1
  f.push_back({"40 bytes", [] { return Bytes(40, 'K'); }, damaged(kNotAPack)});
  // These four patch the header's first 8 bytes: the magic's first and last byte, the version at 6
  // and the flag at 7, where 2 is one above the highest known value. The tags no longer match
  // either, yet the answer must be kNotAPack.
  f.push_back({"magic", [] { return patched(good_file(), 0, 'X'); }, damaged(kNotAPack)});
  f.push_back({"zero byte", [] { return patched(good_file(), 5, 1); }, damaged(kNotAPack)});
  f.push_back({"version", [] { return patched(good_file(), 6, 2); }, damaged(kNotAPack)});
  f.push_back({"flags", [] { return patched(good_file(), 7, 2); }, damaged(kNotAPack)});
  // H2
  f.push_back(
      {"sealed without password", [] { return sealed_good_file(); }, Error(Error::NeedsPassword)});
  // H3
  f.push_back({"lanes 5",
               [] {
                 // Lanes stand at byte 16 and memory at byte 8. The right password is given, so
                 // the settings are what must be refused, before a key is derived from them;
                 // otherwise the answer would be WrongPassword.
                 auto b = sealed_good_file();
                 return patched32(b, 16, 5);
               },
               damaged(kPasswordSettings), false, kPassword});
  f.push_back({"memory 7",
               [] {
                 auto b = sealed_good_file();
                 return patched32(b, 8, 7);
               },
               damaged(kPasswordSettings), false, kPassword});
  // T1-T3
  f.push_back({"60 bytes",
               [] {
                 // The header is whole but a trailer no longer fits behind it. The two need 52 +
                 // 24 = 76 bytes, so the 75 of the next case is the longest file that is too
                 // short.
                 auto b = good_file();
                 b.resize(60);
                 return b;
               },
               damaged(kTooShort)});
  f.push_back({"75 bytes",
               [] {
                 auto b = good_file();
                 b.resize(75);
                 return b;
               },
               damaged(kTooShort)});
  f.push_back({"end magic",
               [] {
                 auto b = good_file();
                 b.back() = '0';
                 return b;
               },
               damaged(kEndMissing)});
  f.push_back({"record count 0",
               [] {
                 // Even a file without groups has its index record, so a count of 0 is impossible.
                 // The offset is kept right so that the count alone is at fault.
                 auto b = good_file();
                 return with_trailer(b, index_offset(b), 0);
               },
               damaged(kIndexPosition)});
  f.push_back({"record count 16777217",
               [] {
                 // 16'777'217 is 2^24 + 1.
                 auto b = good_file();
                 return with_trailer(b, index_offset(b), 16'777'217);
               },
               damaged(kIndexPosition)});
  f.push_back({"index offset 51",
               [] {
                 // 51 is the header's last byte; the first record can start at 52 at the earliest.
                 // The count of 2 is the true one.
                 auto b = good_file();
                 return with_trailer(b, 51, 2);
               },
               damaged(kIndexPosition)});
  f.push_back({"index offset at the trailer",
               [] {
                 // An index that starts where the trailer does would have no bytes of its own.
                 auto b = good_file();
                 return with_trailer(b, b.size() - 24, 2);
               },
               damaged(kIndexPosition)});
  // R1
  f.push_back({"stored bytes past the end",
               [] {
                 // The last group claims more bytes than the file has.
                 auto b = good_file();
                 // The raw length is raised along with the stored one, so that stored is still raw
                 // plus a 16-byte tag and keeps within the bound that "stored above its bound"
                 // tests.
                 b = patched32(b, kHeaderSize + 1, 1'000'000);
                 return patched32(b, kHeaderSize + 5, 1'000'016);
               },
               damaged(kPartMissing), true});
  // R2
  f.push_back({"index kind",
               [] {
                 auto b = good_file();
                 // A record's first byte is its kind. The index must have the index kind, and in
                 // the next case a group must not have it.
                 return patched(b, index_offset(b), kKindStored);
               },
               damaged(kPartMalformed)});
  f.push_back({"group kind", [] { return patched(good_file(), kHeaderSize, kKindIndex); },
               damaged(kPartMalformed), true});
  // 64 MiB is 67'108'864 bytes, so this is one too many.
  f.push_back({"group raw above 64 MiB",
               [] { return patched32(good_file(), kHeaderSize + 1, 67'108'865); },
               damaged(kPartMalformed), true});
  // A record may store up to 1040 bytes more than its raw length. For 11 raw bytes that is 1051,
  // and the patch writes 1052.
  f.push_back({"stored above its bound",
               [] { return patched32(good_file(), kHeaderSize + 5, 11 + 1040 + 1); },
               damaged(kPartMalformed), true});
  f.push_back({"index past the trailer",
               [] {
                 auto b = good_file();
                 const std::size_t at = index_offset(b);
                 // The stored length follows the kind (1 byte) and the raw length (4 bytes), hence
                 // + 5. One byte more makes the index record reach into the trailer.
                 const std::uint32_t stored = kestrin::base::load_le32(b.data() + at + 5);
                 return patched32(b, at + 5, stored + 1);
               },
               damaged(kPartMalformed)});
  f.push_back({"group past the next group",
               [] {
                 Crafter c;
                 c.group(kHello).group(kHello);
                 Index index = folder_index({file_entry("a", kHello, Chunks{{{0, 0, 11}}})});
                 // The first group runs from 52 to 88, but the index claims that the second starts
                 // at 72. The index is passed to finish as text because the overload that takes an
                 // Index would overwrite records with the true offsets.
                 index.records = {kHeaderSize, kHeaderSize + 20};
                 return c.finish(index_json(index));
               },
               damaged(kPartMalformed), true});
  // R3
  f.push_back({"short record",
               [] {
                 // Written by hand because Crafter gives every record a tag. The index record
                 // stores 10 bytes, fewer than the tag's 16, and the trailer points to it at 52
                 // with a count of 1.
                 const auto header = detail::Header{}.bytes();
                 Bytes b(header.begin(), header.end());
                 b.push_back(kKindIndex);
                 kestrin::base::append_le32(b, 0);
                 kestrin::base::append_le32(b, 10);
                 b.resize(b.size() + 10);
                 kestrin::base::append_le64(b, kHeaderSize);
                 kestrin::base::append_le64(b, 1);
                 kestrin::base::append(b, kEndMagic);
                 return b;
               },
               damaged(kShortRecord)});
  // R4
  f.push_back({"index payload changed",
               [] {
                 // The first payload byte, just behind the record head. XOR makes sure that it
                 // changes.
                 auto b = good_file();
                 const std::size_t at = index_offset(b) + kRecordHeadSize;
                 return patched(b, at, b[at] ^ 1);
               },
               damaged(kPartChanged)});
  // A file without a password uses neither its salt nor its nonce prefix, but the tags cover the
  // whole header, so a change at 20 or at 51 is noticed.
  f.push_back({"salt changed", [] { return patched(good_file(), 20, 1); }, damaged(kPartChanged)});
  f.push_back(
      {"nonce prefix changed", [] { return patched(good_file(), 51, 1); }, damaged(kPartChanged)});
  // The index is left intact, so the fault can be found only by checking the group's own tag.
  f.push_back({"group payload changed",
               [] { return patched(good_file(), kHeaderSize + kRecordHeadSize + 2, 'X'); },
               damaged(kPartChanged), true});
  f.push_back(
      {"groups swapped",
       [] {
         // Two groups of equal length exchanged in place.
         Crafter c;
         // Both texts have 11 bytes, so the records are 9 + 11 + 16 = 36 bytes each and can trade
         // places without moving anything else. Head, payload and tag travel together, and the
         // record number in the tag's context is the one thing that no longer fits.
         c.group("first group").group("other group");
         Bytes b = c.finish(folder_index({file_entry("a", "other group", Chunks{{{1, 0, 11}}})}));
         const std::size_t len = kRecordHeadSize + 11 + kTagSize;
         std::swap_ranges(b.begin() + kHeaderSize, b.begin() + kHeaderSize + len,
                          b.begin() + kHeaderSize + len);
         return b;
       },
       damaged(kPartChanged), true});
  // R5
  f.push_back({"wrong password", [] { return sealed_good_file(); }, Error(Error::WrongPassword),
               false, "another password"});
  // Byte 40 lies in the nonce prefix, which is random in a sealed file; hence flipped and not a
  // fixed value. The right password still answers WrongPassword, since a failed tag does not tell
  // why it failed.
  f.push_back({"sealed header changed", [] { return flipped(sealed_good_file(), 40); },
               Error(Error::WrongPassword), false, kPassword});
  // The index still opens, so the password has been accepted by then, and the group's failure is
  // reported as WrongPassword all the same.
  f.push_back({"sealed group changed",
               [] { return flipped(sealed_good_file(), kHeaderSize + kRecordHeadSize); },
               Error(Error::WrongPassword), true, kPassword});
  // R6, R7
  f.push_back({"not zstd",
               [] {
                 Crafter c;
                 // group_record writes a valid tag over any payload, so the reader gets as far as
                 // decompressing it.
                 c.group_record(kKindCompressed, 11, kestrin::base::to_bytes("not a frame"));
                 return c.finish(folder_index({file_entry("a", kHello, Chunks{{{0, 0, 11}}})}));
               },
               damaged(kNotDecompressed), true});
  f.push_back({"frame larger than raw",
               [] {
                 // The frame holds 12 bytes while the record claims 11, so the output does not fit
                 // and decompression itself must fail. In the next case the frame holds 11 and the
                 // record claims 12: it decompresses, but to the wrong size.
                 Crafter c;
                 Bytes packed(ZSTD_compressBound(12));
                 packed.resize(ZSTD_compress(packed.data(), packed.size(), "hello world!", 12, 1));
                 c.group_record(kKindCompressed, 11, packed);
                 return c.finish(folder_index({file_entry("a", kHello, Chunks{{{0, 0, 11}}})}));
               },
               damaged(kNotDecompressed), true});
  f.push_back({"frame smaller than raw",
               [] {
                 Crafter c;
                 Bytes packed(ZSTD_compressBound(11));
                 packed.resize(ZSTD_compress(packed.data(), packed.size(), kHello.data(), 11, 1));
                 c.group_record(kKindCompressed, 12, packed);
                 return c.finish(folder_index({file_entry("a", kHello, Chunks{{{0, 0, 11}}})}));
               },
               damaged(kWrongSize), true});
  f.push_back({"stored group of another length",
               [] {
                 // A stored group is not decompressed, so its payload must be exactly as long as
                 // the raw length says; here 11 bytes stand against 12.
                 Crafter c;
                 c.group_record(kKindStored, 12, kestrin::base::to_bytes(kHello));
                 return c.finish(folder_index({file_entry("a", kHello, Chunks{{{0, 0, 11}}})}));
               },
               damaged(kWrongSize), true});
  // I1
  f.push_back({"index not JSON",
               [] {
                 // The text breaks off after a comma, but its record is compressed and tagged
                 // correctly, so the parser has to refuse it.
                 Crafter c;
                 return c.finish(std::string_view("{\"v\":1,"));
               },
               damaged(kIndex)});
  f.push_back({"index version 2",
               [] {
                 Index index = folder_index({});
                 index.v = 2;
                 return Crafter().finish(index);
               },
               damaged(kIndex)});
  f.push_back({"records count",
               [] {
                 Crafter c;
                 c.group(kHello);
                 Index index = folder_index({});
                 // Two offsets for one group do not agree with the trailer, which counts one group
                 // and the index. The index goes in as text to keep these offsets, as it does in
                 // the cases of I2.
                 index.records = {kHeaderSize, kHeaderSize + 1};
                 return c.finish(index_json(index));
               },
               damaged(kIndex)});
  // I2
  f.push_back({"group offsets not increasing",
               [] {
                 Crafter c;
                 c.group(kHello).group(kHello);
                 Index index = folder_index({});
                 // Both offsets are real ones; their order alone is wrong.
                 index.records = {c.offsets()[1], c.offsets()[0]};
                 return c.finish(index_json(index));
               },
               damaged(kGroupPositions)});
  f.push_back({"group offset 51",
               [] {
                 Crafter c;
                 c.group(kHello);
                 Index index = folder_index({});
                 index.records = {51};
                 return c.finish(index_json(index));
               },
               damaged(kGroupPositions)});
  f.push_back({"group offset at the index",
               [] {
                 Crafter c;
                 c.group(kHello);
                 Index index = folder_index({});
                 // 52 + 9 + 11 + 16 = 88, the end of the group and the start of the index record,
                 // where no group may start.
                 index.records = {kHeaderSize + kRecordHeadSize + 11 + kTagSize};
                 return c.finish(index_json(index));
               },
               damaged(kGroupPositions)});
  // E1
  for (const std::string& p : std::vector<std::string>{"../x", "a//b", "/x", "a/", "x:y", "a\\b",
                                                       std::string(1025, 'n')}) {
    // These are refused rather than called damaged. The label takes 8 characters of the name so
    // that the long one stays readable, and the function holds its own copy of p because it runs
    // after the loop has ended.
    f.push_back({"unsafe name " + p.substr(0, 8),
                 [p] {
                   return one_group({file_entry(p, kHello, Chunks{{{0, 0, 11}}})});
                 },
                 Error::refused(kUnsafeName)});
  }
  // E2
  f.push_back({"same name in another case",
               [] {
                 // Same{0} is a valid source here, as both entries have the same content, so the
                 // clash of names is the one fault.
                 return one_group({file_entry("Docs/A.txt", kHello, Chunks{{{0, 0, 11}}}),
                                   file_entry("docs/a.TXT", kHello, Same{0})});
               },
               damaged(kSameNameTwice)});
  f.push_back({"same name through the Kelvin sign",
               [] {
                 // A name_key that lowered ASCII alone would miss this pair.
                 return one_group({file_entry("k", kHello, Chunks{{{0, 0, 11}}}),
                                   file_entry("\xe2\x84\xaa", kHello, Same{0})});
               },
               damaged(kSameNameTwice)});
  f.push_back({"same version twice",
               [] {
                 // Versions clash on name and rev together: "a" and "A" share a key and both have
                 // rev 5. The delta chain further down repeats one name with different revs, which
                 // is allowed.
                 Entry a = file_entry("a", kHello, Chunks{{{0, 0, 11}}});
                 a.rev = 5;
                 Entry b = file_entry("A", kHello, Same{0});
                 b.rev = 5;
                 return one_group({a, b});
               },
               damaged(kSameNameTwice)});
  // E3
  auto malformed = [&f](std::string name, std::vector<Entry> entries) {
    // The entries are copied into the function, so the variables changed and used again below do
    // not affect cases already added.
    f.push_back(
        {"malformed: " + name, [entries] { return one_group(entries); }, damaged(kEntryMalformed)});
  };
  {
    Entry e = file_entry("a", kHello, Chunks{{{0, 0, 11}}});
    e.h.pop_back();
    malformed("h of 63 digits", {e});
    // Builds on the case before: the hash is back to 64 characters, but the last one is not a hex
    // digit. These two lines have to stay in this order.
    e.h.push_back('g');
    malformed("h with g", {e});
    Entry d = dir_entry("d");
    d.h = h_of("");
    malformed("folder with h", {d});
    // Started afresh so that the fault of the case before does not remain.
    d = dir_entry("d");
    d.s = 1;
    malformed("folder with size", {d});
    d = dir_entry("d");
    d.src = Chunks{{{0, 0, 11}}};
    malformed("folder with pieces", {d});
    Entry empty = file_entry("e", "", Empty{});
    empty.s = 1;
    malformed("empty with size", {empty});
    // The lengths still add up to the entry's 11 bytes, so it is the empty piece that must be
    // refused.
    malformed("piece of 0 bytes", {file_entry("a", kHello, Chunks{{{0, 0, 11}, {0, 0, 0}}})});
    malformed("pieces short of s", {file_entry("a", kHello, Chunks{{{0, 0, 10}}})});
    malformed("no pieces", {file_entry("a", kHello, Chunks{})});
    // The file has one group, number 0.
    malformed("group out of range", {file_entry("a", kHello, Chunks{{{1, 0, 11}}})});
    malformed("piece past 64 MiB", {file_entry("a", kHello, Chunks{{{0, kMaxGroup, 11}}})});
    // The offset plus 11 wraps around to 5, which would look like a valid end inside the group if
    // the sum were not guarded.
    malformed("piece overflows", {file_entry("a", kHello, Chunks{{{0, UINT64_MAX - 5, 11}}})});
    malformed("same names itself", {file_entry("a", kHello, Same{0})});
    // Same and Delta may point only to earlier entries, which also rules out circles among them.
    malformed("same names a later entry",
              {file_entry("a", kHello, Same{1}), file_entry("b", kHello, Chunks{{{0, 0, 11}}})});
    malformed("same names a folder", {dir_entry("d"), file_entry("a", "", Same{0})});
    // Both contents are 11 bytes long, so the sizes agree and only the hashes show that they
    // differ.
    malformed("same of other content", {file_entry("a", kHello, Chunks{{{0, 0, 11}}}),
                                        file_entry("b", "hello worle", Same{0})});
    malformed("delta without pieces", {file_entry("a", kHello, Chunks{{{0, 0, 11}}}),
                                       file_entry("b", kHello, Delta{0, {}})});
    malformed("delta on a folder",
              {dir_entry("d"), file_entry("a", kHello, Delta{0, {{0, 0, 1}}})});
    malformed("delta on itself", {file_entry("a", kHello, Delta{0, {{0, 0, 1}}})});
    std::vector<Entry> chain{file_entry("f", kHello, Chunks{{{0, 0, 11}}})};
    // Entry 0 is whole and entry n is a delta on entry n - 1, so the last one needs nine steps to
    // rebuild. The revs 1 to 9 keep the equal names from being refused as a clash first.
    for (int depth = 1; depth <= 9; ++depth) {
      Entry v = file_entry("f", kHello, Delta{static_cast<std::uint64_t>(depth - 1), {{0, 0, 1}}});
      v.rev = depth;
      chain.push_back(v);
    }
    malformed("delta depth 9", chain);
  }
  // P3, C1, C2
  f.push_back({"piece outside its group",
               [] {
                 // The piece is 19 bytes, as long as the content, so the entry agrees with itself.
                 // That the group holds just 11 is seen from the group and not from the entry.
                 Entry e = file_entry("a", "hello world, longer", Chunks{{{0, 0, 19}}});
                 return one_group({e});
               },
               damaged(kPieceOutside), true});
  f.push_back({"content does not match",
               [] {
                 // The length is right and one letter differs, so the hash is what catches it.
                 return one_group({file_entry("a", "hello worlD", Chunks{{{0, 0, 11}}})});
               },
               damaged(kContentMismatch), true});
  f.push_back({"delta not rebuilt",
               [] {
                 Entry base = file_entry("a", kHello, Chunks{{{0, 0, 11}}});
                 // The entry is well formed, with a piece inside the group and an earlier file as
                 // its base. The five bytes it names are plain text from the group and do not turn
                 // the base into "hello there".
                 Entry v = file_entry("b", "hello there", Delta{0, {{0, 0, 5}}});
                 return one_group({base, v});
               },
               damaged(kNotRebuilt), true});
  return f;
}

}  // namespace kestrin_pack::reader_fixtures
