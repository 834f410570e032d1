/*
 * Checks the pack format, in which many small objects share one file, from its byte layout up to
 * storage and caching. Entries are encoded behind a short header, and the file is stored under a
 * key made from its generation and the hash of all its bytes. Reading back goes the other way: the
 * file must match its key, and the requested entry must then match the offset, id and optional
 * owner. A ReadCache takes effect by being alive, without being passed to any call, so the scope
 * in which a test declares one matters. Damage is made by changing single bytes at offsets worked
 * out from the layout.
 */
#include "engine/storage/pack.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/storage/tests/store_fixture.h"

namespace kestrin::pack {
namespace {

using base::as_bytes;
using error::Error;
using store::ObjectId;
using testing::damage_reason;
using testing::VaultDirTest;
namespace fs = std::filesystem;

// 64 lower-case digits, the length of a 32-byte hash in hex.
const std::string kHex = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// The id is computed from the same bytes, so an entry built here is consistent. A test that needs
// a mismatch has to replace the id afterwards.
PackEntry entry(std::string_view bytes, std::int64_t node, std::int64_t seq) {
  return PackEntry{as_bytes(bytes), ObjectId::of(as_bytes(bytes)), node, seq};
}

// The header takes 9 bytes: four of magic, one of version and a 32-bit little-endian count. The
// expected text is given with its length because the zero bytes of the count would otherwise end
// it.
TEST(PackFormat, EmptyPackIsTheBareHeader) {
  auto e = encode({});
  ASSERT_TRUE(e);
  EXPECT_EQ(e->bytes, base::to_bytes(std::string_view("KSPK\x01\0\0\0\0", 9)));
  EXPECT_TRUE(e->offsets.empty());
  EXPECT_EQ(entries(e->bytes).value(), std::vector<Entry>{});
}

// Each entry puts 56 bytes in front of its data: a 32-byte id, then node, seq and length at 8
// bytes each. After the 9-byte header these start at 9, 41, 49 and 57, and the data at 65, so
// three bytes of data end the file at 68.
TEST(PackFormat, OneEntryHasItsFixedLayout) {
  const PackEntry in = entry("abc", -7, 3);
  auto e = encode(std::span(&in, 1));
  ASSERT_TRUE(e);
  const base::Bytes& b = e->bytes;
  ASSERT_EQ(b.size(), 68u);
  EXPECT_EQ(e->offsets, std::vector<std::uint64_t>{9});
  EXPECT_EQ(base::load_le32(b.data() + 5), 1u);
  EXPECT_EQ(base::to_hex(base::ByteView(b).subspan(9, 32)), in.object_id.to_hex());
  // The signed node id is stored as its 64-bit two's complement pattern, so the cast brings -7
  // back.
  EXPECT_EQ(static_cast<std::int64_t>(base::load_le64(b.data() + 41)), -7);
  EXPECT_EQ(base::load_le64(b.data() + 49), 3u);
  EXPECT_EQ(base::load_le64(b.data() + 57), 3u);
  EXPECT_EQ(base::as_text(base::ByteView(b).subspan(65)), "abc");
}

// Covers an entry without data, a negative node and the largest seq. The offsets point at entry
// headers, not at data: 9, then 9+56+5 = 70, then 70+56+0 = 126, where the empty entry adds
// nothing but its header.
TEST(PackFormat, EntriesReadBackWhatWasEncoded) {
  const std::vector<PackEntry> in = {entry("first", 1, 1), entry("", 2, 9),
                                     entry("third entry", -3, INT64_MAX)};
  auto e = encode(in);
  ASSERT_TRUE(e);
  auto out = entries(e->bytes);
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_EQ(out->size(), in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    EXPECT_EQ((*out)[i], (Entry{in[i].object_id, e->offsets[i], in[i].node_id, in[i].seq,
                                in[i].bytes.size()}));
  }
  EXPECT_EQ(e->offsets, (std::vector<std::uint64_t>{9, 9 + 56 + 5, 9 + 56 + 5 + 56}));
}

// The intact pack is 9+56+3+56+4 = 128 bytes long, with entries at 9 and 68. Each case changes it
// in one or two places, and the reason shows which check caught it: structure or entry hash.
TEST(PackFormat, EntriesRefuseEveryMalformation) {
  const std::vector<PackEntry> in = {entry("one", 1, 1), entry("two!", 2, 1)};
  const base::Bytes good = encode(in)->bytes;
  // Works on a fresh copy each time, so the damage of one case does not carry over into the next.
  auto with = [&](auto change) {
    base::Bytes b = good;
    change(b);
    return b;
  };
  struct Case {
    const char* name;
    base::Bytes bytes;
    const char* reason;
  };
  // The length field of the first entry sits at 9+48 = 57 and its data starts at 65. A length of
  // UINT64_MAX - 10 added to 65 wraps round to 54, which looks like a position inside the file, so
  // a length has to be compared with the bytes that remain. A count of 1 leaves 60 bytes unread,
  // which is as malformed as a count of 3 with nothing left.
  const Case cases[] = {
      {"8 bytes", base::Bytes(good.begin(), good.begin() + 8), "pack is malformed"},
      {"empty", {}, "pack is malformed"},
      {"magic", with([](base::Bytes& b) { b[0] = 'k'; }), "pack is malformed"},
      {"version 2", with([](base::Bytes& b) { b[4] = 2; }), "pack is malformed"},
      {"trailing byte", with([](base::Bytes& b) { b.push_back(0); }), "pack is malformed"},
      {"count too high", with([](base::Bytes& b) { base::store_le32(b.data() + 5, 3); }),
       "pack is malformed"},
      {"count far too high",
       with([](base::Bytes& b) { base::store_le32(b.data() + 5, UINT32_MAX); }),
       "pack is malformed"},
      {"count too low", with([](base::Bytes& b) { base::store_le32(b.data() + 5, 1); }),
       "pack is malformed"},
      {"header cut short", base::Bytes(good.begin(), good.begin() + 9 + 56 + 3 + 20),
       "pack is malformed"},
      {"length past the end",
       with([](base::Bytes& b) { base::store_le64(b.data() + 9 + 48, 1000); }),
       "pack is malformed"},
      {"length overflows",
       with([](base::Bytes& b) { base::store_le64(b.data() + 9 + 48, UINT64_MAX - 10); }),
       "pack is malformed"},
      {"entry byte changed", with([](base::Bytes& b) { b[9 + 56] ^= 1; }),
       "pack entry bytes do not match their id"},
      {"entry id changed", with([](base::Bytes& b) { b[9] ^= 1; }),
       "pack entry bytes do not match their id"},
      // Two defects: the one met first in the file is named.
      {"entry changed, then a trailing byte", with([](base::Bytes& b) {
         // Entries are hashed while the file is walked, so the changed first entry is met before
         // the extra byte at the end.
         b[9 + 56] ^= 1;
         b.push_back(0);
       }),
       "pack entry bytes do not match their id"},
      {"second entry changed, then a count too high", with([](base::Bytes& b) {
         // Index 126 lies in the data of the second entry, which fills 124 to 127. Its hash fails
         // before the walk looks for a third entry.
         b[9 + 56 + 5 + 56] ^= 1;
         base::store_le32(b.data() + 5, 3);
       }),
       "pack entry bytes do not match their id"},
      {"first entry's length past the end, second entry changed", with([](base::Bytes& b) {
         // The other way round: the walk cannot get past the first entry's length, so the changed
         // second entry is not reached.
         base::store_le64(b.data() + 9 + 48, 1000);
         b[9 + 56 + 5 + 56] ^= 1;
       }),
       "pack is malformed"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(damage_reason(entries(c.bytes)), c.reason) << c.name;
  }
}

// A pack must have one spelling of its key, or the same file could be referred to by different
// names. The generation has 20 digits because the largest 64-bit number does, which also means
// that 20 digits can still overflow and need a range check.
TEST(PackKeys, ParseAcceptsOnlyTheCanonicalForm) {
  const std::string good = "packs/00000000000000000007/" + kHex + ".p";
  auto parsed = parse_key(good);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->first, 7u);
  EXPECT_EQ(parsed->second.hex(), kHex);
  // Building the key again from its parsed parts has to give the same text.
  EXPECT_EQ(pack_key_from(7, parsed->second), good);

  std::string upper = kHex;
  // Still a valid hex digit, so it is refused for its case alone.
  upper[3] = 'F';
  for (const std::string& bad : {
           "packs/0000000000000000007/" + kHex + ".p",    // 19 digits
           "packs/000000000000000000007/" + kHex + ".p",  // 21 digits
           "packs/99999999999999999999/" + kHex + ".p",   // beyond 64 bits
           "packs/00000000000000000007/" + upper + ".p",
           "packs/00000000000000000007/" + kHex.substr(1) + ".p",
           "packs/00000000000000000007/" + kHex,
           "packs/00000000000000000007/" + kHex + ".b",
           "packs/00000000000000000007/x/" + kHex + ".p",
           "bpacks/00000000000000000007/" + kHex + ".p",
       }) {
    EXPECT_EQ(parse_key(bad), std::nullopt) << bad;
  }
}

class PackStoreTest : public VaultDirTest {
 protected:
  // Each call returns a new store over the same folder, so what was written through one can be
  // read through another.
  store::ObjectStore store() const { return store::ObjectStore(fsbackend::FsBackend(dir_)); }
};

// The caller keeps the key and the layout from a write; the layout is in input order, so layout[1]
// locates in[1].
TEST_F(PackStoreTest, WriteReadAndReadEntry) {
  auto s = store();
  const std::vector<PackEntry> in = {entry("alpha", 1, 1), entry("beta", 2, 5)};
  auto w = write(s, 12, in);
  ASSERT_TRUE(w) << w.error().message();
  auto parsed = parse_key(w->key);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->first, 12u);
  auto bytes = read(s, w->key);
  ASSERT_TRUE(bytes);
  // The hash in the key covers the whole file, header included, so the name alone is enough to
  // verify the contents.
  EXPECT_EQ(base::blake3(base::ByteView(*bytes)), parsed->second);

  EXPECT_EQ(read_entry(s, w->key, w->layout[1].offset, in[1].object_id).value(),
            base::to_bytes("beta"));
  EXPECT_EQ(read_entry(s, w->key, w->layout[0].offset, in[0].object_id).value(),
            base::to_bytes("alpha"));
  // One byte further on there is data but no entry starts there. The offset has to match an
  // entry's start exactly, or unrelated bytes would be taken for a header.
  EXPECT_EQ(damage_reason(read_entry(s, w->key, w->layout[0].offset + 1, in[0].object_id)),
            "no pack entry at the indexed offset");
  // A sound entry under the wrong id: the index and the pack disagree although neither the file
  // nor the entry is damaged.
  EXPECT_EQ(damage_reason(read_entry(s, w->key, w->layout[1].offset, in[0].object_id)),
            "pack entry is not the indexed object");

  // The same entries in the same generation name the same pack.
  auto again = write(s, 12, in);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->key, w->key);
  EXPECT_EQ(again->layout, w->layout);
}

TEST_F(PackStoreTest, ReadVerifiesKeyPresenceAndWholeFileHash) {
  auto s = store();
  const std::vector<PackEntry> in = {entry("payload", 1, 1)};
  const std::string key = write(s, 1, in).value().key;

  // A valid storage key that is not in pack form is refused as damage, since it carries no hash to
  // check against.
  EXPECT_EQ(damage_reason(read(s, "packs/1/x.p")), "not a pack key");

  base::Bytes b = *base::read_file(dir_ / key);
  // Byte 65 is the first data byte of the only entry. The length and structure stay intact, so it
  // takes the hash to notice.
  b[9 + 56] ^= 1;
  fs::remove(dir_ / key);
  put_file(key, base::as_text(b));
  EXPECT_EQ(damage_reason(read(s, key)), "pack bytes do not match their key");
  // With no cache alive, reading one entry verifies the whole file first, so damage anywhere in a
  // pack blocks each entry in it.
  EXPECT_EQ(damage_reason(read_entry(s, key, 9, in[0].object_id)),
            "pack bytes do not match their key");

  fs::remove(dir_ / key);
  auto missing = read(s, key);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "object " + parse_key(key)->second.hex() + " is missing");
}

// A cache must not hide a deletion. Loading alpha brings in the whole pack, beta included, so the
// later read of beta could be answered from memory but has to report the object as missing.
TEST_F(PackStoreTest, CachedPackIsNeverServedAfterItsRemoval) {
  auto s = store();
  const std::vector<PackEntry> in = {entry("alpha", 1, 1), entry("beta", 2, 5)};
  const Written w = write(s, 3, in).value();
  ReadCache cache;
  ASSERT_EQ(read_entry(s, w.key, w.layout[0].offset, in[0].object_id).value(),
            base::to_bytes("alpha"));
  ASSERT_EQ(cache.size(), 1u);

  // The same key under another vault's folder is another file.
  const fs::path other = dir_ / "other";
  fs::create_directories(other);
  // The pack key depends only on generation and contents, so two vaults can hold the same one. The
  // cache has to tell the folders apart as well.
  const store::ObjectStore elsewhere{fsbackend::FsBackend(other)};
  auto absent = read_entry(elsewhere, w.key, w.layout[0].offset, in[0].object_id);
  ASSERT_FALSE(absent);
  EXPECT_TRUE(absent.error().is(Error::ObjectMissing)) << absent.error().message();

  ASSERT_TRUE(s.backend().remove(w.key));
  auto gone = read_entry(s, w.key, w.layout[1].offset, in[1].object_id);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().is(Error::ObjectMissing)) << gone.error().message();
  // Finding the file gone also drops its cached copy, and the byte count has to fall with it, or
  // the limit would shrink for good.
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(cache.bytes(), 0u);
}

// The cache saves reading the file, not checking the request. Offset, id and owner are compared on
// each call, so a hit gives the same answers as a load.
TEST_F(PackStoreTest, CachedReadsKeepEveryEntryCheck) {
  auto s = store();
  const std::vector<PackEntry> in = {entry("alpha", 1, 1), entry("beta", 2, 5)};
  const Written w = write(s, 3, in).value();
  ReadCache cache;
  struct Case {
    std::uint64_t offset;
    ObjectId id;
    // Node and seq of the revision expected to own the entry. With nullopt the owner is not
    // compared; Owner{2, 6} differs from the stored {2, 5} in its seq and is refused.
    std::optional<Owner> owner;
    std::string reason;  // empty: reads "beta"
  };
  const std::vector<Case> cases = {
      {w.layout[1].offset, in[1].object_id, Owner{2, 5}, ""},
      {w.layout[1].offset, in[1].object_id, std::nullopt, ""},
      {w.layout[1].offset + 1, in[1].object_id, std::nullopt,
       "no pack entry at the indexed offset"},
      {w.layout[1].offset, in[0].object_id, std::nullopt, "pack entry is not the indexed object"},
      {w.layout[1].offset, in[1].object_id, Owner{2, 6}, "pack entry belongs to another revision"},
  };
  // Twice: the first round loads the pack, the second is served from the cache.
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      auto got = read_entry(s, w.key, c.offset, c.id, c.owner);
      if (c.reason.empty()) {
        EXPECT_EQ(got.value(), base::to_bytes("beta"));
      } else {
        EXPECT_EQ(damage_reason(got), c.reason) << round;
      }
    }
  }
  // Ten reads, failed ones included, leave one cached pack.
  EXPECT_EQ(cache.size(), 1u);
}

// The three packs take 70, 69 and 1065 bytes (9+56 plus the data) and the limit is 80. The first
// two do not fit together, and the third does not fit at all.
TEST_F(PackStoreTest, CacheIsBoundedAndLivesOnlyForItsScope) {
  auto s = store();
  const std::string big(1000, 'x');
  const std::vector<PackEntry> a = {entry("alpha", 1, 1)}, b = {entry("beta", 2, 1)},
                               c = {entry(big, 3, 1)};
  const Written wa = write(s, 1, a).value(), wb = write(s, 1, b).value(),
                wc = write(s, 1, c).value();
  const std::size_t one = read(s, wa.key).value().size();
  {
    ReadCache cache(one + 10);
    ASSERT_TRUE(read_entry(s, wa.key, 9, a[0].object_id));
    ASSERT_TRUE(read_entry(s, wb.key, 9, b[0].object_id));  // pushes the older pack out
    EXPECT_EQ(cache.size(), 1u);
    EXPECT_LE(cache.bytes(), one + 10);
    // The read itself succeeds, but the pack is not kept, and it must not push out the smaller
    // one, which is still needed further down.
    ASSERT_TRUE(read_entry(s, wc.key, 9, c[0].object_id));  // larger than the whole cache
    EXPECT_EQ(cache.size(), 1u);
    {
      // The innermost live cache receives the load. When it ends the outer one takes over again,
      // with its contents unchanged.
      ReadCache inner;
      ASSERT_TRUE(read_entry(s, wa.key, 9, a[0].object_id));
      EXPECT_EQ(inner.size(), 1u);
    }
    EXPECT_EQ(cache.size(), 1u);
    // Within the scope a verified pack is not read again.
    base::Bytes damaged = *base::read_file(dir_ / wb.key);
    damaged[9 + 56] ^= 1;
    fs::remove(dir_ / wb.key);
    put_file(wb.key, base::as_text(damaged));
    // The file is still there but its bytes no longer match. The right answer therefore shows that
    // the pack came from the outer cache.
    EXPECT_EQ(read_entry(s, wb.key, 9, b[0].object_id).value(), base::to_bytes("beta"));
  }
  // Once it ends, every read checks the file again.
  EXPECT_EQ(damage_reason(read_entry(s, wb.key, 9, b[0].object_id)),
            "pack bytes do not match their key");
}

// Entries are checked against their ids before anything is stored. The first entry is sound, so
// the missing packs folder shows that the write did not begin with the good part.
TEST_F(PackStoreTest, WriteRefusesAMismatchedEntryBeforeWriting) {
  auto s = store();
  std::vector<PackEntry> in = {entry("good", 1, 1), entry("bad", 1, 2)};
  in[1].object_id = ObjectId::of(as_bytes("something else"));
  EXPECT_EQ(damage_reason(write(s, 1, in)), "pack entry bytes do not match their id");
  EXPECT_FALSE(fs::exists(dir_ / "packs"));
}

// A written pack is read back once; later checks take that read only while
// the file is still the one read: a byte flipped in place, a short file or
// another file under the key are each noticed, and a fresh read refuses them.
TEST_F(PackStoreTest, VerifiedWriteHoldsOnlyUntilTheFileChanges) {
  const std::vector<PackEntry> in = {entry("alpha", 1, 1), entry("beta", 2, 5)};
  struct Case {
    const char* name;
    // Returns void because the ASSERT macros need that. A failed one leaves only the lambda, and
    // the test goes on to the checks after it.
    std::function<void(const fs::path&)> change;
  };
  const std::vector<Case> cases = {
      {"byte flipped in place",
       [](const fs::path& p) {
         const int fd = ::open(p.c_str(), O_WRONLY);
         ASSERT_GE(fd, 0);
         // Offset 65 holds the first letter of "alpha", so this writes a different byte in its
         // place. File and size stay the same, and comparing sizes would miss it.
         const std::uint8_t flipped = 'a' ^ 1;
         ASSERT_EQ(::pwrite(fd, &flipped, 1, 9 + 56), 1);
         ::close(fd);
       }},
      {"short file", [](const fs::path& p) { fs::resize_file(p, fs::file_size(p) - 1); }},
      {"replaced file",
       [](const fs::path& p) {
         base::Bytes b = *base::read_file(p);
         // Changes the last data byte and keeps the length, so the new file differs in identity
         // and contents but not in size.
         b.back() ^= 1;
         ASSERT_TRUE(base::replace_file(p, b, {.sync_folder = false}));
       }},
  };
  std::uint64_t generation = 0;
  for (const Case& c : cases) {
    auto s = store();
    // The entries are the same in each case, so a new generation is what gives a new key. Reusing
    // one would run into the file damaged by the case before.
    const Written w = write(s, ++generation, in).value();
    // verified_lately gives the size of the verified file, or nullopt once it can no longer vouch
    // for it. It is asked again after the full read, which must leave the record in place.
    ASSERT_EQ(s.verified_lately(w.key), fs::file_size(dir_ / w.key)) << c.name;
    // What the write read back is what a full read of the file finds.
    EXPECT_EQ(w.layout, entries(read(s, w.key).value()).value()) << c.name;
    ASSERT_EQ(s.verified_lately(w.key), fs::file_size(dir_ / w.key)) << c.name;

    c.change(dir_ / w.key);
    EXPECT_EQ(s.verified_lately(w.key), std::nullopt) << c.name;
    EXPECT_EQ(damage_reason(read(s, w.key)), "pack bytes do not match their key") << c.name;
  }
}

// Packs are written in the order 9, 2, 2 so that the sorted result cannot come from creation
// order. Within a generation they follow the key, whose hash is not known in advance, hence min
// and max in the expected list.
TEST_F(PackStoreTest, ListSortsPacksAndSetsOtherNamesApart) {
  auto s = store();
  const std::string p9 = write(s, 9, std::vector{entry("nine", 1, 1)}).value().key;
  const std::string p2a = write(s, 2, std::vector{entry("two a", 1, 2)}).value().key;
  const std::string p2b = write(s, 2, std::vector{entry("two b", 1, 3)}).value().key;
  put_file("packs/junk", "x");
  put_file("packs/00000000000000000001/abc.p", "x");
  put_file("packs/00000000000000000001/.tmp-5-5", "x");
  // Upper case and .tmp- names fail the key grammar, so neither list shows them. The lower-case
  // abc.p is a valid key but no pack key, and so lands among the others.
  put_file("packs/00000000000000000001/ABC.p", "x");

  auto l = list(s);
  ASSERT_TRUE(l) << l.error().message();
  std::vector<std::pair<std::uint64_t, std::string>> want = {
      {2, std::min(p2a, p2b)}, {2, std::max(p2a, p2b)}, {9, p9}};
  EXPECT_EQ(l->packs, want);
  EXPECT_EQ(l->others,
            (std::vector<std::string>{"packs/00000000000000000001/abc.p", "packs/junk"}));
}

}  // namespace
}  // namespace kestrin::pack
