/*
 * Compares the hasher with a fixed table in plain, keyed and derive-key mode, then with itself.
 * Input cut into odd steps, carried through moves and copies, or hashed as separate pieces and
 * joined must give the digest of one serial pass. Several tests pick expected digests from the
 * table by row index, while the later ones take the one-shot functions or a serial hasher as
 * reference. Parsing and printing of hex digests is checked at the end.
 */
#include "base/blake3.h"

#include <gtest/gtest.h>

#include "base/pool.h"

namespace kestrin::base {
namespace {

// The published BLAKE3 vectors: input byte i is i % 251; key and context as
// in the reference test suite.
constexpr std::string_view kKey = "whats the Elvish word for friend";
// The `derived` column holds for exactly this text; a single changed character would alter those
// digests.
constexpr std::string_view kContext = "BLAKE3 2019-12-27 16:29:52 test vectors context";

// Expected digests for one input length, kept as 64 lower-case hex digits because the tests
// compare them with the text from hex().
struct Vector {
  std::size_t length;
  const char* hash;
  const char* keyed;
  const char* derived;
};

// Rows are also used by index: 0 is the empty input, 1 the single byte and 6 the 102400 bytes. Add
// new rows at the end, or those tests compare against the wrong digest.
const Vector kVectors[] = {
    {0, "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262",
     "92b2b75604ed3c761f9d6f62392c8a9227ad0ea3f09573e783f1498a4ed60d26",
     "2cc39783c223154fea8dfb7c1b1660f2ac2dcbd1c1de8277b0b0dd39b7e50d7d"},
    {1, "2d3adedff11b61f14c886e35afa036736dcd87a74d27b5c1510225d0f592e213",
     "6d7878dfff2f485635d39013278ae14f1454b8c0a3a2d34bc1ab38228a80c95b",
     "b3e2e340a117a499c6cf2398a19ee0d29cca2bb7404c73063382693bf66cb06c"},
    {1023, "10108970eeda3eb932baac1428c7a2163b0e924c9a9e25b35bba72b28f70bd11",
     "c951ecdf03288d0fcc96ee3413563d8a6d3589547f2c2fb36d9786470f1b9d6e",
     "74a16c1c3d44368a86e1ca6df64be6a2f64cce8f09220787450722d85725dea5"},
    {1024, "42214739f095a406f3fc83deb889744ac00df831c10daa55189b5d121c855af7",
     "75c46f6f3d9eb4f55ecaaee480db732e6c2105546f1e675003687c31719c7ba4",
     "7356cd7720d5b66b6d0697eb3177d9f8d73a4a5c5e968896eb6a689684302706"},
    {1025, "d00278ae47eb27b34faecf67b4fe263f82d5412916c1ffd97c8cb7fb814b8444",
     "357dc55de0c7e382c900fd6e320acc04146be01db6a8ce7210b7189bd664ea69",
     "effaa245f065fbf82ac186839a249707c3bddf6d3fdda22d1b95a3c970379bcb"},
    {8193, "bab6c09cb8ce8cf459261398d2e7aef35700bf488116ceb94a36d0f5f1b7bc3b",
     "954a2a75420c8d6547e3ba5b98d963e6fa6491addc8c023189cc519821b4a1f5",
     "af1e0346e389b17c23200270a64aa4e1ead98c61695d917de7d5b00491c9b0f1"},
    {102400, "bc3e3d41a1146b069abffad3c0d44860cf664390afce4d9661f7902e7943e085",
     "1c35d1a5811083fd7119f5d5d1ba027b4d01c0c6c49fb6ff2cf75393ea5db4a7",
     "4652cff7a3f385a6103b5c260fc1593e13c778dbe608efb092fe7ee69df6e9c6"},
};

// The period of 251 does not divide the 1024-byte chunk, so neighbouring chunks differ: the second
// chunk starts with 1024 % 251 = 20, not 0.
Bytes input(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i % 251);
  return b;
}

// Copies the characters without the terminator. The text must stay at least 32 characters long,
// since the loop does not check its length.
std::array<std::uint8_t, 32> key() {
  std::array<std::uint8_t, 32> k{};
  for (std::size_t i = 0; i < 32; ++i) k[i] = static_cast<std::uint8_t>(kKey[i]);
  return k;
}

TEST(Blake3, PublishedVectors) {
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.length);
    Bytes in = input(v.length);
    EXPECT_EQ(blake3(in).hex(), v.hash);
    EXPECT_EQ(blake3_keyed(key(), in).hex(), v.keyed);
    EXPECT_EQ(blake3_derive_key(kContext, in).hex(), v.derived);
  }
}

// Apart from 1, no step divides a 1024-byte chunk, so updates end in the middle of chunks. With
// step 1000 there are 102 full updates and a last one of 400 bytes.
TEST(Blake3, IncrementalUpdatesInOddPiecesMatchOneShot) {
  Bytes in = input(102400);
  for (std::size_t step : {1u, 7u, 63u, 1000u, 4097u}) {
    Blake3 h;
    for (std::size_t at = 0; at < in.size(); at += step) {
      h.update(ByteView(in).subspan(at, std::min(step, in.size() - at)));
    }
    EXPECT_EQ(h.finalize().hex(), kVectors[6].hash) << step;
  }
}

// Finalizing twice must give the same digest, so it may not disturb the state. After reset the
// hasher must match row 0, as if it had taken no input.
TEST(Blake3, FinalizeLeavesTheHasherUsableAndResetStartsOver) {
  Blake3 h;
  h.update(input(1));
  EXPECT_EQ(h.finalize().hex(), kVectors[1].hash);
  EXPECT_EQ(h.finalize().hex(), kVectors[1].hash);
  h.reset();
  EXPECT_EQ(h.finalize().hex(), kVectors[0].hash);
}

// 131 bytes is two 64-byte output blocks and 3 bytes of a third, so the output ends inside a
// block. Its first 32 bytes must still be the ordinary digest.
TEST(Blake3, ExtendedOutputStartsWithTheDigest) {
  Bytes out(131);
  Blake3().finalize_into(out);
  EXPECT_EQ(to_hex(ByteView(out).first(32)), kVectors[0].hash);
}

TEST(Blake3, MovesKeepTheStateAndAMovedFromHasherTakesAnAssignment) {
  const std::array<std::uint8_t, 32> key{7};
  Blake3 keyed(key);
  keyed.update("first half ");
  // The move has to carry both the key and the half already taken in, or the final digest would
  // not match the keyed hash of the joined text.
  Blake3 moved(std::move(keyed));
  moved.update("second half");
  EXPECT_EQ(moved.finalize(),
            blake3_keyed(key, as_bytes(std::string_view("first half second half"))));

  // The moved-from hasher comes back to life by assignment, copy or move.
  Blake3 plain;
  plain.update("abc");
  // The target was keyed before, so this also shows that assignment replaces the mode and not just
  // the input taken so far.
  keyed = plain;
  EXPECT_EQ(keyed.finalize(), blake3("abc"));
  Blake3 other;
  other = std::move(plain);
  other.update("d");
  EXPECT_EQ(other.finalize(), blake3("abcd"));
  plain = std::move(other);
  EXPECT_EQ(plain.finalize(), blake3("abcd"));

  // A copy goes its own way.
  Blake3 copy(plain);
  copy.update("e");
  EXPECT_EQ(plain.finalize(), blake3("abcd"));
  EXPECT_EQ(copy.finalize(), blake3("abcde"));
}

// Pieces hashed apart and joined in order give the serial hash, in every
// mode, whatever mix of joined pieces and plain updates makes the input.
TEST(Blake3, PiecesJoinedInOrderGiveTheSerialHash) {
  constexpr std::size_t kMiB = 1 << 20;
  Bytes data(9 * kMiB + 5);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>((i * 131) >> 5);
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(kKey[i]);

  struct Case {
    std::size_t piece;  // joined pieces of this length, then the rest by update
    std::size_t pieces;
    std::size_t total;
  };
  // In these cases the joined pieces stop short of `total`, so a tail is left for update. For
  // example {2048, 3, 3 * 2048 + 1} joins 6144 bytes and then updates with one.
  const Case cases[] = {
      {2048, 1, 2049},         {2048, 3, 3 * 2048 + 1}, {4096, 5, 5 * 4096 + 1023},
      {kMiB, 4, 4 * kMiB + 1}, {kMiB, 3, 4 * kMiB},     {2 * kMiB, 4, data.size()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.piece * 1000 + c.pieces);
    const ByteView input = ByteView(data).first(c.total);
    for (int mode = 0; mode < 3; ++mode) {
      Blake3 serial = mode == 0 ? Blake3() : mode == 1 ? Blake3(key) : Blake3::derive_key(kContext);
      // Copied before any input, so both hashers share mode and key but start empty.
      Blake3 joined = serial;
      serial.update(input);
      std::vector<Blake3Piece> pieces;
      // Hashes from the last piece to the first and inserts at the front, so the vector ends up in
      // input order: pieces 2, 1, 0 are stored as 0, 1, 2. Joining needs that order.
      for (std::size_t i = c.pieces; i-- > 0;)  // hashed in any order
        pieces.insert(pieces.begin(),
                      joined.piece(input.subspan(i * c.piece, c.piece), i * c.piece));
      for (const Blake3Piece& p : pieces) ASSERT_TRUE(joined.join(p));
      joined.update(input.subspan(c.pieces * c.piece));
      EXPECT_EQ(joined.finalize(), serial.finalize());
    }
  }

  WorkPool pool(3);
  for (const std::size_t size : {std::size_t{0}, 4 * kMiB, 6 * kMiB + 1, data.size()}) {
    EXPECT_EQ(blake3_wide(ByteView(data).first(size), pool), blake3(ByteView(data).first(size)));
  }
}

TEST(Blake3, JoinRefusesAPieceOutOfPlace) {
  Bytes data(8192, 7);
  Blake3 h;
  // The piece is made for offset 4096 while the hasher still stands at 0, so joining it would skip
  // the first half.
  const Blake3Piece second = h.piece(ByteView(data).subspan(4096), 4096);
  EXPECT_FALSE(h.join(second));  // nothing taken yet
  h.update(ByteView(data).first(1000));
  // With 1000 bytes taken, the hasher is inside its first chunk and past offset 0, where this
  // piece belongs.
  EXPECT_FALSE(h.join(h.piece(ByteView(data).first(1024 * 2), 0)));
  EXPECT_FALSE(Blake3::is_piece(2048, 4096));
  EXPECT_FALSE(Blake3::is_piece(0, 3072));
  EXPECT_FALSE(Blake3::is_piece(0, 1024));
  // Refused joins changed nothing.
  h.update(ByteView(data).subspan(1000));
  EXPECT_EQ(h.finalize(), blake3(data));
}

// Refuses a wrong length and, at the right length of 64, a character that is not a hex digit.
// Upper-case input is accepted but printed in lower case.
TEST(Hash32, HexRoundTripAndRefusals) {
  auto h = Hash32::from_hex(kVectors[0].hash);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->hex(), kVectors[0].hash);
  EXPECT_FALSE(Hash32::from_hex("af13"));
  EXPECT_FALSE(Hash32::from_hex(std::string(63, 'a') + "g"));
  EXPECT_EQ(Hash32::from_hex(std::string(64, 'A'))->hex(), std::string(64, 'a'));
}

}  // namespace
}  // namespace kestrin::base
