// Record tags: pinned known answers (files written by one build must open in
// another) and the bindings of a tag to the header, kind, length and number.

#include <gtest/gtest.h>

#include "base/bytes.h"
#include "pack/detail.h"
#include "pack/pack.h"

namespace kestrin_pack {
namespace {

using kestrin::base::to_hex;

std::array<std::uint8_t, 16> counting(std::uint8_t from) {
  std::array<std::uint8_t, 16> out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(from + i);
  return out;
}

detail::Header sealed_header() {
  detail::Header h;
  h.sealed = true;
  h.memory_kib = kArgonMemoryKib;
  h.passes = kArgonPasses;
  h.lanes = kArgonLanes;
  h.salt = counting(0x00);
  h.nonce_prefix = counting(0x10);
  return h;
}

Key fixed_key() {
  Key k;
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(0x80 + i);
  return k;
}

Bytes bytes_of(std::string_view s) { return kestrin::base::to_bytes(s); }

// The values below were checked against an independent Argon2id and
// XChaCha20-Poly1305 when they were pinned.

// Argon2id of version 0x13 with the writer's costs and with small ones.
TEST(SealVector, KeyDerivation) {
  const auto salt = counting(0x00);
  auto writer_costs = kek("correct horse battery staple", salt, 65536, 3, 1);
  ASSERT_TRUE(writer_costs.has_value());
  EXPECT_EQ(to_hex(writer_costs->array()),
            "0d1a3c6523c8f06e4e0af9c515aa5b5448cfebd6838f2d52c3d8b6ef8ddc3c2e");
  auto small = kek("p\xc3\xa4ssw\xc3\xb6rd!", salt, 64, 2, 2);
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ(to_hex(small->array()),
            "34cf33177a6f44d0dab69689c47d4b2dd757a96a98797f9e5dc7d626322d943a");
}

// XChaCha20-Poly1305 with the record's nonce (prefix, then the record number)
// and its 65-byte context as associated data.
TEST(SealVector, SealedRecord) {
  const Seal seal(sealed_header().bytes(), fixed_key());
  Bytes payload = bytes_of("hello, export");
  ASSERT_TRUE(seal.seal(3, kKindIndex, 13, payload).has_value());
  EXPECT_EQ(to_hex(payload), "ff7ba9584130d4ab0a1d1320e93d1b7d63cbd327046a3591c95fa59719");
  ASSERT_TRUE(seal.open(3, kKindIndex, 13, payload).has_value());
  EXPECT_EQ(payload, bytes_of("hello, export"));
}

// The keyless check value: the first 16 bytes of BLAKE3 over the context and
// the payload.
TEST(SealVector, PlainRecord) {
  const Seal seal(detail::Header{}.bytes(), std::nullopt);
  Bytes payload = bytes_of("abcde");
  ASSERT_TRUE(seal.seal(0, kKindStored, 5, payload).has_value());
  EXPECT_EQ(to_hex(payload), "61626364650a50ab04f15af47cace6338c6449d481");
}

TEST(Kek, RefusesCostsOutsideTheirRanges) {
  const auto salt = counting(0);
  struct Costs {
    std::uint32_t memory, passes, lanes;
  };
  for (const Costs& c : std::vector<Costs>{
           {64, 1, 5}, {64, 0, 1}, {64, 11, 1}, {7, 1, 1}, {1'048'577, 1, 1}, {15, 1, 2}}) {
    auto k = kek("password", salt, c.memory, c.passes, c.lanes);
    ASSERT_FALSE(k.has_value()) << c.memory << " " << c.passes << " " << c.lanes;
    EXPECT_EQ(k.error(), Error::damaged(reason::kPasswordSettings));
  }
  EXPECT_TRUE(kek("", salt, 16, 1, 2).has_value());
}

// Opening with anything but the record's own context fails: in a sealed file
// as a wrong password, in a plain one as a changed part.
TEST(Seal, BindsTheTagToTheRecordContext) {
  const Seal sealed(sealed_header().bytes(), fixed_key());
  const Seal plain(detail::Header{}.bytes(), std::nullopt);
  auto other_header = sealed_header();
  other_header.nonce_prefix[15] ^= 1;
  const Seal sealed_other(other_header.bytes(), fixed_key());
  auto plain_other_header = detail::Header{};
  plain_other_header.salt[0] = 1;
  const Seal plain_other(plain_other_header.bytes(), std::nullopt);

  struct Case {
    const Seal* writer;
    const Seal* reader;
    Error expected;
  };
  const Error changed = Error::damaged(reason::kPartChanged);
  const Error wrong = Error(Error::WrongPassword);
  for (const Case& c : std::vector<Case>{{&sealed, &sealed_other, wrong},
                                         {&plain, &plain_other, changed},
                                         {&sealed, &sealed, wrong},
                                         {&plain, &plain, changed}}) {
    Bytes stored = bytes_of("some record payload");
    ASSERT_TRUE(c.writer->seal(7, kKindCompressed, 19, stored).has_value());
    if (c.reader != c.writer) {
      // Another header.
      Bytes copy = stored;
      EXPECT_EQ(c.reader->open(7, kKindCompressed, 19, copy).error(), c.expected);
      continue;
    }
    for (auto [record, kind, raw] :
         std::vector<std::tuple<std::uint64_t, std::uint8_t, std::uint32_t>>{
             {6, kKindCompressed, 19}, {7, kKindStored, 19}, {7, kKindCompressed, 18}}) {
      Bytes copy = stored;
      EXPECT_EQ(c.reader->open(record, kind, raw, copy).error(), c.expected);
    }
    Bytes flipped = stored;
    flipped[0] ^= 0x01;
    EXPECT_EQ(c.reader->open(7, kKindCompressed, 19, flipped).error(), c.expected);
    Bytes good = stored;
    ASSERT_TRUE(c.reader->open(7, kKindCompressed, 19, good).has_value());
    EXPECT_EQ(good, bytes_of("some record payload"));
  }
}

TEST(Seal, ShortStoredBytes) {
  const Seal plain(detail::Header{}.bytes(), std::nullopt);
  Bytes fifteen(15, 0);
  EXPECT_EQ(plain.open(0, kKindStored, 0, fifteen).error(), Error::damaged(reason::kShortRecord));
  Bytes empty;
  ASSERT_TRUE(plain.seal(4, kKindStored, 0, empty).has_value());
  ASSERT_EQ(empty.size(), 16u);
  EXPECT_TRUE(plain.open(4, kKindStored, 0, empty).has_value());
  EXPECT_TRUE(empty.empty());

  const Seal sealed(sealed_header().bytes(), fixed_key());
  Bytes short_sealed(15, 0);
  EXPECT_EQ(sealed.open(0, kKindStored, 0, short_sealed).error(), Error(Error::WrongPassword));
}

}  // namespace
}  // namespace kestrin_pack
