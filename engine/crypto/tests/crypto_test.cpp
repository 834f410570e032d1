/*
 * Checks sealed containers, key wrapping, password keys and hex reading against fixed answers and
 * deliberate damage. Most container tests take the same path: build a ContentCipher from a vault
 * id and a fixed key, seal a generated pattern, then open the result, often after changing bytes
 * in a copy. The offsets found by chunks_of say where to damage a container, and expect_refused
 * puts the damaged one through open, opens_to and open_into. Stored offsets are written here as
 * plain numbers, so a change to the container format shows up as failures.
 */
#include "engine/crypto/crypto.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base/bytes.h"

namespace kestrin::crypto {
namespace {

using base::Bytes;
using base::ByteView;
using error::Error;

constexpr std::string_view kVault = "0123abcd-0000-4000-8000-00000000beef";
// Differs from kVault only in its last digit and has the same length, so a refusal cannot come
// from the length or from an early part of the id.
constexpr std::string_view kOtherVault = "0123abcd-0000-4000-8000-00000000beee";

// Bytes 0 to 31 in order. The known answers below hold for exactly this key, so changing it
// invalidates them.
Key counting_key() {
  Key k;
  for (std::size_t i = 0; i < 32; ++i) k[i] = static_cast<std::uint8_t>(i);
  return k;
}

// The i * 31 term alone repeats every 256 bytes; i >> 12 shifts it by one for each 4096-byte
// block. With seed 0, b[1] is 31, b[256] is 0 again and b[4096] is 1.
Bytes pattern(std::size_t n, std::uint8_t seed = 0) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 31 + seed + (i >> 12));
  return b;
}

// Sizes are compared first because memcmp reads a.size() bytes from both sides.
bool same(ByteView a, ByteView b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size()) == 0;
}

// A chunk header as stored: 8 bytes of index, 1 of flag and 4 of length, 13 in all, numbers
// little-endian. The length leaves out the tag that follows the ciphertext.
struct ChunkView {
  std::uint64_t index;
  std::uint8_t flag;
  std::uint32_t len;
  std::size_t at;  // offset of the chunk header
};

// Follows the stored lengths without authenticating anything, so pass it only containers fresh
// from seal. For the empty container it reads the chunk header at 34, steps over 13 + 4 + 16 bytes
// to 67, which is the end, and stops.
std::vector<ChunkView> chunks_of(ByteView c) {
  std::vector<ChunkView> out;
  std::size_t pos = kHeaderSize;
  while (pos + kChunkHeaderSize <= c.size()) {
    ChunkView v{base::load_le64(c.data() + pos), c[pos + 8], base::load_le32(c.data() + pos + 9),
                pos};
    out.push_back(v);
    pos += kChunkHeaderSize + v.len + kTagSize;
  }
  return out;
}

// Known answers worked out with independent HKDF/HMAC and BLAKE3 tools: they
// pin the derivations and their fixed texts, which stored vaults depend on.
TEST(CryptoKnownAnswers, ObjectKeyAndCheckValue) {
  Key key = counting_key();
  std::array<std::uint8_t, 24> nonce{};
  for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<std::uint8_t>(100 + i);
  auto k = object_key(key.span(), base::as_bytes(kVault), nonce);
  ASSERT_TRUE(k);
  EXPECT_EQ(base::to_hex(k->span()),
            "3826dd1b2dafca1cea09e998ade5529622f07252ff1bd4bf06e03ca42865b1d5");

  ContentCipher cipher(std::string(kVault), key.span());
  // No nonce is passed in and the answer is fixed, so the check value depends on the vault id and
  // the key alone.
  EXPECT_EQ(cipher.check(), "74c805c433c8797d7d3ef667b234794e");
}

struct SizeCase {
  const char* name;
  std::size_t content;
  std::size_t metadata;
  // These are plaintext lengths and add up to 4 + metadata + content: a 4-byte metadata length
  // comes first, then the metadata, then the content.
  std::vector<std::uint32_t> chunk_lengths;  // of the sealed chunks, in order
};

// googletest finds this overload by argument-dependent lookup and prints the case name instead of
// the raw bytes of the struct.
void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name; }

class SealSizes : public ::testing::TestWithParam<SizeCase> {};

TEST_P(SealSizes, LayoutAndRoundTrip) {
  const SizeCase& tc = GetParam();
  ContentCipher cipher(std::string(kVault), counting_key().span());
  Bytes content = pattern(tc.content, 1);
  Bytes meta = pattern(tc.metadata, 2);
  auto sealed = cipher.seal(content, meta);
  ASSERT_TRUE(sealed) << sealed.error().message();

  std::size_t expected_len = kHeaderSize;
  for (auto l : tc.chunk_lengths) expected_len += kChunkHeaderSize + l + kTagSize;
  EXPECT_EQ(sealed->size(), expected_len);
  // sealed_size expects the whole plaintext length, so the caller has to add the 4-byte metadata
  // length itself.
  EXPECT_EQ(sealed_size(4 + tc.metadata + tc.content), expected_len);

  auto chunks = chunks_of(*sealed);
  ASSERT_EQ(chunks.size(), tc.chunk_lengths.size());
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    EXPECT_EQ(chunks[i].index, i);
    EXPECT_EQ(chunks[i].len, tc.chunk_lengths[i]);
    // Flag 1 marks the last chunk and no other, which is how a container cut at a chunk boundary
    // can be told from a complete one.
    EXPECT_EQ(chunks[i].flag, i + 1 == chunks.size() ? 1 : 0);
  }
  // Four bytes of magic, then version and algorithm, both 1. The 24-byte nonce fills offsets 6 to
  // 29, which puts the chunk size at 30.
  EXPECT_EQ(0, std::memcmp(sealed->data(), "KSE1\x01\x01", 6));
  EXPECT_EQ(base::load_le32(sealed->data() + 30), kChunkSize);

  auto opened = cipher.open_with_metadata(*sealed);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_TRUE(same(opened->metadata, meta));
  EXPECT_TRUE(same(opened->content, content));
}

constexpr std::size_t MiB = 1048576;
// The cases sit around the chunk boundary: 4 MiB - 4 bytes of content and the 4-byte length fill
// one chunk exactly, and one more byte starts a second chunk of length 1. In the last case 4
// bytes, 1 MiB and 5 MiB make 6 MiB + 4, split into 4 MiB and 2 MiB + 4.
INSTANTIATE_TEST_SUITE_P(
    Kse1, SealSizes,
    ::testing::Values(SizeCase{"empty", 0, 0, {4}},
                      SizeCase{"one_full_chunk", 4 * MiB - 4, 0, {kChunkSize}},
                      SizeCase{"one_byte_over", 4 * MiB - 3, 0, {kChunkSize, 1}},
                      SizeCase{"max_metadata", 10, MiB, {4 + MiB + 10}},
                      SizeCase{"max_metadata_two_chunks",
                               5 * MiB,
                               MiB,
                               {kChunkSize, static_cast<std::uint32_t>(2 * MiB + 4)}}),
    [](const auto& info) { return std::string(info.param.name); });

// 34 bytes of header, 13 of chunk header, 4 of plaintext and 16 of tag. Even empty content yields
// one chunk, because the metadata length is part of the plaintext.
TEST(Seal, EmptyContainerIs67Bytes) {
  ContentCipher cipher(std::string(kVault), counting_key().span());
  auto sealed = cipher.seal({}, {});
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->size(), 67u);
}

// The limit is inclusive: exactly 1 MiB seals in the size table above, and one byte more is
// refused.
TEST(Seal, MetadataOverOneMebibyteIsTooLarge) {
  ContentCipher cipher(std::string(kVault), counting_key().span());
  Bytes meta(MiB + 1);
  auto sealed = cipher.seal(base::to_bytes("x"), meta);
  ASSERT_FALSE(sealed);
  EXPECT_EQ(sealed.error().kind(), Error::TooLarge);
}

TEST(Seal, TwoSealsOfTheSameContentDiffer) {
  ContentCipher cipher(std::string(kVault), counting_key().span());
  Bytes content = pattern(1000);
  auto a = cipher.seal(content, {});
  auto b = cipher.seal(content, {});
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(same(*a, *b));
  // Bytes 6 to 29 are the nonce, which must be new for each seal and also feeds object_key. Equal
  // content therefore cannot be found by comparing containers; opens_to answers that.
  EXPECT_FALSE(same(ByteView(*a).subspan(6, 24), ByteView(*b).subspan(6, 24)));
}

// Every damaged container answers the one error; none yields content.
struct TamperCase {
  const char* name;
  std::function<void(Bytes&)> damage;
};

// A failed ASSERT returns from this helper only, so the calling test goes on. The message must be
// the same from all the calls, so that it does not tell which check failed.
void expect_refused(const ContentCipher& cipher, ByteView c) {
  auto opened = cipher.open(c);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message(), "object or marker is damaged: content authentication failed");
  // Comparing while opening refuses the same containers, whatever it is compared with.
  auto compared = cipher.opens_to(c, {});
  // Damage has to be an error here, because a plain false means intact content that differs.
  ASSERT_FALSE(compared);
  EXPECT_EQ(compared.error().message(), opened.error().message());
  // So does opening side by side into memory of the caller's.
  Bytes room;
  auto into = cipher.open_into(c, [&](std::uint64_t n) {
    // The extra byte gives data() a real address even when n is 0, where an empty vector may
    // return null.
    room.resize(static_cast<std::size_t>(n) + 1);
    return room.data();
  });
  ASSERT_FALSE(into);
  EXPECT_EQ(into.error().message(), opened.error().message());
}

TEST(Open, TamperTable) {
  ContentCipher cipher(std::string(kVault), counting_key().span());
  // Three chunks: two full ones and a short final one.
  Bytes content = pattern(8 * MiB + 100, 3);
  auto sealed = cipher.seal(content, base::to_bytes("meta"));
  ASSERT_TRUE(sealed);
  const auto chunks = chunks_of(*sealed);
  // The plaintext is 4 + 4 + 8 MiB + 100 bytes, so the final chunk holds 108.
  ASSERT_EQ(chunks.size(), 3u);
  const std::size_t full = kChunkHeaderSize + kChunkSize + kTagSize;

  // Exchanges whole chunks, header and tag included, which works in place because both are full
  // size. With fix_indices the headers read 0 and 1 again, so a check of the order alone would
  // pass and authentication has to refuse.
  auto swap_chunks = [&](Bytes& c, bool fix_indices) {
    std::vector<std::uint8_t> first(c.begin() + chunks[0].at, c.begin() + chunks[0].at + full);
    std::copy(c.begin() + chunks[1].at, c.begin() + chunks[1].at + full, c.begin() + chunks[0].at);
    std::copy(first.begin(), first.end(), c.begin() + chunks[1].at);
    if (fix_indices) {
      base::store_le64(c.data() + chunks[0].at, 0);
      base::store_le64(c.data() + chunks[1].at, 1);
    }
  };

  // The offsets come from the undamaged container and hold for each fresh copy. Cutting after a
  // non-final chunk leaves only authentic chunks, so the absent final flag is the one sign of the
  // loss. The header_only case keeps 62 bytes, one less than headers and tag need.
  std::vector<TamperCase> cases = {
      {"cut_after_non_final_chunk", [&](Bytes& c) { c.resize(chunks[2].at); }},
      {"cut_inside_final_tag", [&](Bytes& c) { c.pop_back(); }},
      {"trailing_byte", [&](Bytes& c) { c.push_back(0); }},
      {"trailing_chunk_header", [&](Bytes& c) { c.insert(c.end(), 13, 0); }},
      {"swapped_chunks", [&](Bytes& c) { swap_chunks(c, false); }},
      {"swapped_chunks_with_renumbered_indices", [&](Bytes& c) { swap_chunks(c, true); }},
      {"final_chunk_flag_cleared", [&](Bytes& c) { c[chunks[2].at + 8] = 0; }},
      {"non_final_chunk_flagged_final", [&](Bytes& c) { c[chunks[0].at + 8] = 1; }},
      {"flag_of_two", [&](Bytes& c) { c[chunks[2].at + 8] = 2; }},
      {"short_non_final_chunk",
       [&](Bytes& c) {
         // The first chunk claims one byte less and carries flag 0.
         base::store_le32(c.data() + chunks[0].at + 9, kChunkSize - 1);
       }},
      {"zero_length_chunk", [&](Bytes& c) { base::store_le32(c.data() + chunks[2].at + 9, 0); }},
      {"ciphertext_bit", [&](Bytes& c) { c[chunks[1].at + kChunkHeaderSize + 5] ^= 0x40; }},
      {"tag_bit", [&](Bytes& c) { c.back() ^= 1; }},
      {"nonce_bit", [&](Bytes& c) { c[6 + 23] ^= 1; }},
      {"bad_magic", [&](Bytes& c) { c[0] = 'X'; }},
      {"version_two", [&](Bytes& c) { c[4] = 2; }},
      {"algorithm_two", [&](Bytes& c) { c[5] = 2; }},
      {"other_chunk_size", [&](Bytes& c) { base::store_le32(c.data() + 30, kChunkSize / 2); }},
      {"header_only", [&](Bytes& c) { c.resize(kHeaderSize + kChunkHeaderSize + kTagSize - 1); }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Bytes c = *sealed;
    tc.damage(c);
    expect_refused(cipher, c);
  }
  // The untouched container still opens.
  auto back = cipher.open(*sealed);
  ASSERT_TRUE(back);
  EXPECT_TRUE(same(*back, content));
}

// A difference is an ordinary false, not an error, and the metadata takes no part in the
// comparison. The byte at 5 MiB lies in the second chunk, so a match in the first must not settle
// the answer.
TEST(Open, OpensToTellsWhetherTheSealedContentIsExactlyTheGivenOne) {
  ContentCipher cipher(std::string(kVault), counting_key().span());
  const Bytes content = pattern(8 * MiB + 100, 5);
  auto sealed = cipher.seal(content, base::to_bytes("meta"));
  ASSERT_TRUE(sealed);
  struct Case {
    const char* name;
    std::function<void(Bytes&)> change;
    bool same;
  };
  const std::vector<Case> cases = {
      {"identical", [](Bytes&) {}, true},
      {"first_byte", [](Bytes& b) { b.front() ^= 1; }, false},
      {"byte_in_a_later_chunk", [](Bytes& b) { b[5 * MiB] ^= 0x80; }, false},
      {"last_byte", [](Bytes& b) { b.back() ^= 1; }, false},
      {"one_byte_short", [](Bytes& b) { b.pop_back(); }, false},
      {"one_byte_longer", [](Bytes& b) { b.push_back(0); }, false},
      {"empty", [](Bytes& b) { b.clear(); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes expected = content;
    c.change(expected);
    auto r = cipher.opens_to(*sealed, expected);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, c.same);
  }
  auto empty = cipher.seal({}, base::to_bytes("meta"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(cipher.opens_to(*empty, {}).value());
  EXPECT_FALSE(cipher.opens_to(*empty, base::to_bytes("x")).value());
}

// A container of many chunks opens to its content, and damage to any one
// later chunk, or later chunks exchanged, is refused.
TEST(Open, ManyChunksOpenAndEachDamagedOneIsRefused) {
  ContentCipher cipher(std::string(kVault), counting_key().span());
  Bytes content = pattern(24 * MiB + 100, 5);
  auto sealed = cipher.seal(content, base::to_bytes("meta"));
  ASSERT_TRUE(sealed);
  const auto chunks = chunks_of(*sealed);
  // 24 MiB + 108 bytes of plaintext make six full chunks and a final one of 108 bytes.
  ASSERT_EQ(chunks.size(), 7u);
  auto opened = cipher.open_with_metadata(*sealed);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(same(opened->content, content));
  EXPECT_TRUE(same(opened->metadata, base::to_bytes("meta")));
  // Opened side by side into the caller's memory: the same bytes.
  Bytes room;
  auto metadata = cipher.open_into(*sealed, [&](std::uint64_t n) {
    // The size must be exactly n, since same also compares lengths. The 0xAA filling makes a
    // stretch left unwritten show up as a mismatch.
    room.assign(static_cast<std::size_t>(n), 0xAA);
    return room.data();
  });
  ASSERT_TRUE(metadata) << metadata.error().message();
  EXPECT_TRUE(same(*metadata, base::to_bytes("meta")));
  EXPECT_TRUE(same(room, content));
  for (std::size_t k : {std::size_t{1}, std::size_t{3}, std::size_t{6}}) {
    SCOPED_TRACE(::testing::Message() << "chunk " << k);
    Bytes c = *sealed;
    c[chunks[k].at + kChunkHeaderSize + 5] ^= 0x01;
    expect_refused(cipher, c);
  }
  // Two later chunks exchanged, each keeping its place's index.
  Bytes c = *sealed;
  const std::size_t full = kChunkHeaderSize + kChunkSize + kTagSize;
  // Ciphertext and tag move while the headers stay. Both chunks are full and not final, so all
  // header fields remain valid and only authentication can notice the exchange.
  std::swap_ranges(c.begin() + static_cast<std::ptrdiff_t>(chunks[2].at + kChunkHeaderSize),
                   c.begin() + static_cast<std::ptrdiff_t>(chunks[2].at + full),
                   c.begin() + static_cast<std::ptrdiff_t>(chunks[4].at + kChunkHeaderSize));
  expect_refused(cipher, c);
}

TEST(Open, SingleChunkFinalFlagClearedIsRefused) {
  ContentCipher cipher(std::string(kVault), counting_key().span());
  auto sealed = cipher.seal(base::to_bytes("short"), {});
  ASSERT_TRUE(sealed);
  (*sealed)[kHeaderSize + 8] = 0;
  expect_refused(cipher, *sealed);
}

TEST(Open, ContainerOfAnotherVaultOrKeyIsRefused) {
  Key key = counting_key();
  ContentCipher mine(std::string(kVault), key.span());
  auto sealed = mine.seal(base::to_bytes("hello"), base::to_bytes("m"));
  ASSERT_TRUE(sealed);

  ContentCipher other_vault(std::string(kOtherVault), key.span());
  expect_refused(other_vault, *sealed);

  Key other = counting_key();
  // One changed bit in the key is enough to be refused.
  other[0] ^= 1;
  ContentCipher other_key(std::string(kVault), other.span());
  expect_refused(other_key, *sealed);
}

TEST(Open, MetadataLengthBeyondThePlaintextIsRefused) {
  // A container whose (authentic) first chunk declares more metadata than it
  // holds: sealed by hand with the real key schedule.
  Key key = counting_key();
  std::array<std::uint8_t, 24> nonce{};
  Bytes c(kHeaderSize + kChunkHeaderSize + 8 + kTagSize);
  std::memcpy(c.data(), "KSE1\x01\x01", 6);
  std::memcpy(c.data() + 6, nonce.data(), 24);
  base::store_le32(c.data() + 30, kChunkSize);
  base::store_le64(c.data() + kHeaderSize, 0);
  c[kHeaderSize + 8] = 1;
  base::store_le32(c.data() + kHeaderSize + 9, 8);
  std::uint8_t plain[8] = {5, 0, 0, 0, 'a', 'b', 'c', 'd'};  // claims 5 bytes, holds 4
  auto okey = object_key(key.span(), base::as_bytes(kVault), nonce);
  ASSERT_TRUE(okey);
  // The additional data covers the container header and the chunk header, so both must be
  // completely written before this call.
  auto ad = aad(base::as_bytes(kVault), ByteView(c).first(kHeaderSize),
                ByteView(c).subspan(kHeaderSize, kChunkHeaderSize));
  detail::aead_seal(okey->span(), nonce, ad, plain, c.data() + kHeaderSize + kChunkHeaderSize);

  ContentCipher cipher(std::string(kVault), key.span());
  expect_refused(cipher, c);
  // The same chunk with a length that fits opens: the hand-built layout is right.
  plain[0] = 4;
  // Only the plaintext changed, so the same additional data still fits. The length is now 4, and 4
  // + 4 bytes use up the chunk, leaving no content.
  detail::aead_seal(okey->span(), nonce, ad, plain, c.data() + kHeaderSize + kChunkHeaderSize);
  auto opened = cipher.open_with_metadata(c);
  ASSERT_TRUE(opened);
  EXPECT_EQ(base::as_text(opened->metadata), "abcd");
  EXPECT_TRUE(opened->content.empty());
}

TEST(Wrap, RoundTripAndBinding) {
  Key wrapping = counting_key();
  Key secret;
  secret[5] = 9;
  Bytes ad = device_aad(kVault);
  auto w = wrap(wrapping.span(), secret.span(), ad);
  auto back = unwrap(wrapping.span(), w, ad);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->equals(secret.span()));

  struct Case {
    const char* name;
    std::function<Result<Key>()> attempt;
  };
  Bytes other_ad = device_aad(kOtherVault);
  Key other_wrapping = counting_key();
  other_wrapping[31] ^= 1;
  std::vector<Case> cases = {
      {"other_aad", [&] { return unwrap(wrapping.span(), w, other_ad); }},
      {"other_key", [&] { return unwrap(other_wrapping.span(), w, ad); }},
      {"short", [&] { return unwrap(wrapping.span(), ByteView(w).first(71), ad); }},
      {"flipped",
       [&] {
         // Damages a copy, because the other attempts use w as well.
         auto f = w;
         f[30] ^= 1;
         return unwrap(wrapping.span(), f, ad);
       }},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = tc.attempt();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Error::KeyMismatch);
  }
}

TEST(PasswordKey, RangesAreEnforcedBeforeDerivation) {
  Bytes salt(16, 1);
  auto pw = base::to_bytes("correct horse");
  struct Case {
    const char* name;
    std::size_t salt_len;
    std::size_t password_len;
    std::uint32_t m, t, p;
  };
  // Each row breaks one limit and keeps the other values in range, so a refusal points at that
  // limit.
  for (const Case& tc :
       {Case{"salt_15", 15, 5, 65536, 1, 1}, Case{"password_4097", 16, 4097, 65536, 1, 1},
        Case{"m_low", 16, 5, 65535, 1, 1}, Case{"m_high", 16, 5, 262145, 1, 1},
        Case{"t_zero", 16, 5, 65536, 0, 1}, Case{"t_11", 16, 5, 65536, 11, 1},
        Case{"p_zero", 16, 5, 65536, 1, 0}, Case{"p_five", 16, 5, 65536, 1, 5}}) {
    SCOPED_TRACE(tc.name);
    Bytes s(tc.salt_len, 1);
    Bytes p(tc.password_len, 'a');
    auto k = password_key(p, s, tc.m, tc.t, tc.p);
    ASSERT_FALSE(k);
    EXPECT_EQ(k.error().kind(), Error::KeyMismatch);
  }
  // The cheapest accepted parameters derive, deterministically, and the
  // lane count matters.
  auto a = password_key(pw, salt, 65536, 1, 4);
  auto b = password_key(pw, salt, 65536, 1, 4);
  auto c = password_key(pw, salt, 65536, 1, 3);
  ASSERT_TRUE(a && b && c);
  EXPECT_TRUE(a->equals(b->span()));
  EXPECT_FALSE(a->equals(c->span()));
}

TEST(Hex, ReadsEitherCaseAndRefusesBadDigits) {
  auto v = unhex("00ffAB");
  ASSERT_TRUE(v);
  EXPECT_EQ(base::to_hex(*v), "00ffab");
  // "0" and " 00" have an odd length, and "0g" is wrong only in its second digit, so both digits
  // of a pair need checking.
  for (std::string_view bad : {"0", "zz", "0g", " 00"}) {
    SCOPED_TRACE(bad);
    auto r = unhex(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Error::KeyMismatch);
  }
}

}  // namespace
}  // namespace kestrin::crypto
