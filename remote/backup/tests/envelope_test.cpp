/*
 * Pins down the envelope format from both ends: what the encoders write is measured, decoded again
 * and in one case opened with libsodium directly, while hand-built envelopes check what the
 * decoder refuses. An envelope is four magic bytes, a flags byte (1 for zstd, 2 for sealed) and
 * the body; a sealed one has a 24-byte nonce before the body and a 16-byte tag after it. The name
 * given as associated data must be the same when encoding and decoding a sealed envelope, whereas
 * the separate key argument steers compression. Key derivation, part names and the bounded file
 * read have tests of their own.
 */
#include "remote/backup/envelope.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <zstd.h>

#include <fcntl.h>

#include <fstream>

#include "base/file.h"
#include "base/random.h"
#include "remote/store/profile.h"
#include "remote/backup/tests/support.h"
#include "testing/temp_dir.h"

namespace kestrin_remote::backup {
namespace {

using kestrin::base::Bytes;
using kestrin::base::to_bytes;
using kestrin::base::to_hex;
using namespace testing;

Bytes aad(std::string_view s) { return to_bytes(s); }

// Expected values made once with the b3sum tool (1.2.0), with the key
// material of the seed 00..1f followed by the target id "0123456789abcdef":
//   b3sum --derive-key "kestrin remote object key v1" material
//   b3sum --derive-key "kestrin remote auth key v1" material
//   b3sum --keyed data < auth-key (the auth key as 32 raw bytes)
TEST(BackupKeys, DerivationAndKeyedHashMatchB3sum) {
  // The shared keys must come from exactly the seed and target id named above, so changing either
  // one in the test support breaks these constants even if the derivation is right.
  const BackupKeys& k = keys();
  EXPECT_EQ(to_hex(k.object_key.span()),
            "73afed8bd60c7d88233cd301cc8c87ccacd1b25ea3913276d5a50d2436783d80");
  EXPECT_EQ(to_hex(k.auth_key.span()),
            "6b1afb858c1917de06e76635e62531002848391b3a33cc5c8b3796576a1542ce");
  // The hash is keyed with auth_key, so it differs from a plain BLAKE3 digest of "abc". Empty
  // input still gives a full digest.
  EXPECT_EQ(k.hash("abc"), "0bf31d43f76fe717a83c0602a0a6643858e02241f2983b38bea2d294e0ccbaa2");
  EXPECT_EQ(k.hash(""), "82e215b4c1af514b0323c56bc249178c213a4c3705b947ba9c90a41db2ab5cc6");
}

TEST(BackupKeys, EveryTargetHasItsOwnKeys) {
  // Same seed, with the last character of the id changed from f to e. One differing character must
  // change both keys; the last check shows that the two keys of a single target differ as well.
  const BackupKeys other = BackupKeys::derive(seed(), "0123456789abcdee");
  EXPECT_FALSE(other.object_key.equals(keys().object_key.span()));
  EXPECT_FALSE(other.auth_key.equals(keys().auth_key.span()));
  EXPECT_FALSE(keys().object_key.equals(keys().auth_key.span()));
}

TEST(Compression, WordsMapExactly) {
  EXPECT_EQ(compression_from_word("none"), Compression::None);
  EXPECT_EQ(compression_from_word("fast"), Compression::Fast);
  EXPECT_EQ(compression_from_word("strong"), Compression::Strong);
  // Matching is case-sensitive and an unknown word is no error: "STRONG" quietly means Auto, not
  // Strong.
  for (auto w : {"Fast", "   ", "", "auto", "STRONG"}) {
    EXPECT_EQ(compression_from_word(w), Compression::Auto) << w;
  }
  EXPECT_EQ(compression_from_word(std::nullopt), Compression::Auto);

  profile::Profile p;
  p.id = std::string(kTargetId);
  p.kind = "s3";
  // The profile has no compression field yet, which counts as Auto. The loop below then overwrites
  // that one field on each pass.
  EXPECT_EQ(compression_from_profile(p), Compression::Auto);
  for (auto [text, mode] : {std::pair{"strong", Compression::Strong}, {"none", Compression::None},
                            {"Fast", Compression::Auto}, {"   ", Compression::Auto}}) {
    p.fields["compression"] = text;
    EXPECT_EQ(compression_from_profile(p), mode) << text;
  }
}

// Level 0 means no compression. "kestrin.json" has to match as a whole, since "kestrin.jsonx" gets
// 0, while commits and the index are recognised by their folder.
TEST(Compression, AutoCompressesManifestCommitsAndIndexOnly) {
  struct Case {
    std::string_view key;
    int level;
  } cases[] = {{"kestrin.json", 3},       {"commits/00000000000000000001/ab.c", 3},
               {"index/00000000000000000007.sqlite", 3}, {"objects/ab/cdef", 0},
               {"packs/p1", 0},           {"bpacks/b1", 0},
               {"catalog", 0},            {"kestrin.jsonx", 0}};
  for (const auto& c : cases) EXPECT_EQ(compression_level(Compression::Auto, c.key), c.level) << c.key;
  // An explicit mode ignores the key: None leaves even the manifest uncompressed, and Strong
  // applies level 19 to "catalog", which Auto would skip.
  EXPECT_EQ(compression_level(Compression::None, "kestrin.json"), 0);
  EXPECT_EQ(compression_level(Compression::Fast, "objects/ab/cd"), 3);
  EXPECT_EQ(compression_level(Compression::Strong, "catalog"), 19);
}

TEST(Envelope, EmptyPlainBufferIsFiveBytes) {
  auto e = encode_buffer({}, aad("r/objects/ab/cd"), options(), "objects/ab/cd");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(*e, (Bytes{'K', 'S', 'B', '1', 0}));
  auto d = decode(*e, aad("r/objects/ab/cd"), options());
  ASSERT_TRUE(d.has_value());
  EXPECT_TRUE(d->plain.empty());
  EXPECT_EQ(d->flags, 0);
}

TEST(Envelope, RoundTripsPlainCompressedAndSealed) {
  // 5007 bytes that compress well, so a flagged zstd body is bound to come out shorter than the
  // input.
  const Bytes text = to_bytes(std::string(5000, 'a') + "the end");
  const Bytes name = aad("root/kestrin.json");
  struct Case {
    bool encrypt;
    Compression mode;
    std::uint8_t flags;
  } cases[] = {{false, Compression::None, 0},
               {false, Compression::Auto, 1},
               {true, Compression::None, 2},
               {true, Compression::Strong, 3}};
  for (const auto& c : cases) {
    const BackupOptions o = options(c.encrypt, c.mode);
    // The key matters for the Auto case: "kestrin.json" gets level 3 and thus flag 1, where an
    // objects/ key would get level 0 and flag 0.
    auto e = encode_buffer(text, name, o, "kestrin.json");
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ((*e)[4], c.flags);
    if (c.flags == 0) {
      EXPECT_EQ(e->size(), text.size() + 5);
    } else if (c.flags == 2) {
      // 45 is 5 for the header, 24 for the nonce and 16 for the tag, so 5007 bytes become 5052.
      EXPECT_EQ(e->size(), text.size() + 45);
    } else {
      EXPECT_LT(e->size(), text.size());
    }
    auto d = decode(*e, name, o);
    ASSERT_TRUE(d.has_value()) << d.error().word();
    EXPECT_EQ(d->plain, text);
    EXPECT_EQ(d->flags, c.flags);
  }
}

TEST(Envelope, InPlaceMatchesTheCopyingEncoderAndLeavesTheBodyWhereItIs) {
  const Bytes text = to_bytes(std::string(5000, 'a') + "the end");
  const Bytes name = aad("root/objects/x");
  struct Case {
    bool encrypt;
    Compression mode;
    std::uint8_t flags;
  } cases[] = {{false, Compression::None, 0},
               {false, Compression::Fast, 1},
               {true, Compression::None, 2},
               {true, Compression::Strong, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.flags));
    const BackupOptions o = options(c.encrypt, c.mode);
    // The caller must leave this much space before the body: 5 bytes for the header, plus 24 for
    // the nonce when sealing.
    const std::size_t room = body_offset(o);
    EXPECT_EQ(room, c.encrypt ? 29u : 5u);
    Bytes buffer;
    // Reserving the tag's 16 bytes too lets the encoder append it without the vector reallocating.
    // Without that the body could move and the pointer check below would fail.
    buffer.reserve(room + text.size() + kTagLength);
    buffer.assign(room, 0xee);  // whatever the room held before
    buffer.insert(buffer.end(), text.begin(), text.end());
    const std::uint8_t* where = buffer.data();
    ASSERT_TRUE(encode_in_place(buffer, name, o, "objects/x").has_value());
    auto copied = encode_buffer(text, name, o, "objects/x");
    ASSERT_TRUE(copied.has_value());
    EXPECT_EQ(buffer[4], c.flags);
    EXPECT_EQ(buffer.size(), copied->size());
    // Sealed results can't be compared byte for byte because each encoding draws its own nonce, so
    // for them the equal size and the decoding below have to do.
    if (!c.encrypt) {
      EXPECT_EQ(buffer, *copied);
    }
    // Past the header: the nonce, then the body sealed where it was read.
    if ((c.flags & kFlagZstd) == 0) {
      EXPECT_EQ(buffer.data(), where);
    }
    auto d = decode(buffer, name, o);
    ASSERT_TRUE(d.has_value()) << d.error().word();
    EXPECT_EQ(d->plain, text);
    // A wrong name is refused just for sealed envelopes. An unsealed one carries no tag to bind it
    // to its name, so decoding it under another name may succeed.
    EXPECT_FALSE(decode(buffer, aad("root/objects/y"), o).has_value() && c.encrypt);
  }
  // The plain input limit holds for the body behind the room.
  Bytes big(body_offset(options()) + kMaxPlain + 1);
  auto r = encode_in_place(big, aad("k"), options(), "objects/x");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().word(), "too_large");
}

TEST(Envelope, SealingDrawsAFreshNonceEachTime) {
  const BackupOptions o = options(true);
  auto a = encode_buffer(to_bytes("same"), aad("n"), o, "objects/x");
  auto b = encode_buffer(to_bytes("same"), aad("n"), o, "objects/x");
  ASSERT_TRUE(a && b);
  // Four bytes of text plus 45 make 49.
  EXPECT_EQ(a->size(), 4u + 45u);
  EXPECT_NE(*a, *b);
  // The body is XChaCha20-Poly1305 under the object key, with the name as
  // associated data: libsodium opens it as it stands.
  Bytes plain(4);
  // The nonce starts at offset 5 and the ciphertext with its tag at 29, leaving 20 bytes here: 4
  // of text and 16 of tag. The associated data is the single byte "n". Its temporary lives until
  // the whole expression ends, so the pointer stays valid during the call.
  ASSERT_EQ(crypto_aead_xchacha20poly1305_ietf_decrypt(
                plain.data(), nullptr, nullptr, a->data() + 29, a->size() - 29, aad("n").data(), 1,
                a->data() + 5, keys().object_key.data()),
            0);
  EXPECT_EQ(plain, to_bytes("same"));
}

TEST(Envelope, IncompressibleFrameKeptWhenItFitsTheRoom) {
  // Random bytes do not compress, but a frame up to 45 bytes longer than its
  // input is still used.
  Bytes noise(1000);
  kestrin::base::random_bytes(noise);
  auto e = encode_buffer(noise, aad("k"), options(false, Compression::Fast), "objects/x");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ((*e)[4], 1);
  // The decoder goes by the flags byte, not by the mode in its options, so an envelope written
  // with Fast opens under the default options.
  auto d = decode(*e, aad("k"), options());
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->plain, noise);
}

TEST(Envelope, PlainInputLimit) {
  // The limit is inclusive and applies to the plain input, so a sealed envelope may exceed
  // kMaxPlain by its 45 bytes of overhead.
  auto ok = encode_buffer(Bytes(kMaxPlain), aad("k"), options(true), "objects/x");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->size(), kMaxPlain + 45);
  auto d = decode(*ok, aad("k"), options(true));
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->plain.size(), kMaxPlain);
  auto big = encode_buffer(Bytes(kMaxPlain + 1), aad("k"), options(), "objects/x");
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().word(), "too_large");
}

TEST(Envelope, UploadPathCountsItsBufferAndLimitsTheFrameToOnePart) {
  Progress progress;
  // 12 MiB of noise cannot compress into 8 MiB: stored as it is.
  Bytes noise(12u << 20);
  kestrin::base::random_bytes(noise);
  auto e = encode_buffer(noise, aad("k"), options(false, Compression::Fast), "objects/x",
                         &progress);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ((*e)[4], 0);
  // The count is back to zero when the call returns, although the caller still holds the result.
  // The peak includes 45 spare bytes even with encryption off, where the envelope itself needs 5.
  EXPECT_EQ(progress.counters().buffered.load(), 0u);
  EXPECT_EQ(progress.snapshot().peak_buffered, noise.size() + 45);
}

Bytes zstd_frame(const Bytes& data) {
  // ZSTD_compressBound is the worst case for this size, so the output can't run out of room; the
  // second resize cuts it to the real frame length.
  Bytes out(ZSTD_compressBound(data.size()));
  out.resize(ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 1));
  return out;
}

// Puts a header before the body without checking that the two agree, which lets the tests build
// combinations the encoder would not produce.
Bytes envelope_of(std::uint8_t flags, const Bytes& body) {
  Bytes e(5 + body.size());
  e[0] = 'K';
  e[1] = 'S';
  e[2] = 'B';
  e[3] = '1';
  e[4] = flags;
  std::copy(body.begin(), body.end(), e.begin() + 5);
  return e;
}

TEST(Envelope, RefusesWhatFailsItsChecks) {
  const BackupOptions plain = options();
  const BackupOptions sealed = options(true);
  auto good = encode_buffer(to_bytes("content"), aad("a/objects/x"), sealed, "objects/x");
  ASSERT_TRUE(good.has_value());
  Bytes flipped = *good;
  // The ciphertext starts at offset 29, so this changes its second byte and leaves header and
  // nonce intact. The tag check has to catch it.
  flipped[30] ^= 1;
  Bytes wrong_magic = envelope_of(0, {});
  Bytes truncated = zstd_frame(pattern(1000));
  // The start of the frame stays valid and just its end is missing, so the decoder must notice
  // that the frame never completes.
  truncated.resize(truncated.size() - 3);
  wrong_magic[3] = '2';

  struct Case {
    std::string label;
    Bytes bytes;
    std::string_view name;
    const BackupOptions* o;
    std::string_view word;
  };
  // The words keep three causes apart: damaged or misnamed data is "tampered", an unsealed
  // envelope where sealing is required is "unexpected_plaintext", and size is "too_large". The
  // oversized zstd case is a small frame that expands to kMaxPlain + 1 bytes, so the limit must
  // hold for the expanded size, not the stored one.
  std::vector<Case> cases = {
      {"short", Bytes{'K', 'S', 'B', '1'}, "n", &plain, "tampered"},
      {"magic", wrong_magic, "n", &plain, "tampered"},
      {"other name", *good, "a/objects/x~p1", &sealed, "tampered"},
      {"flipped bit", flipped, "a/objects/x", &sealed, "tampered"},
      {"plain where sealed is required", envelope_of(0, to_bytes("x")), "n", &sealed,
       "unexpected_plaintext"},
      {"truncated zstd", envelope_of(1, truncated), "n", &plain, "tampered"},
      {"zstd flag on raw bytes", envelope_of(1, to_bytes("not zstd")), "n", &plain, "tampered"},
      {"zstd flag on nothing", envelope_of(1, {}), "n", &plain, "tampered"},
      {"zstd beyond the plain limit", envelope_of(1, zstd_frame(Bytes(kMaxPlain + 1))), "n",
       &plain, "too_large"},
      {"plain body beyond the limit", envelope_of(0, Bytes(kMaxPlain + 1)), "n", &plain,
       "too_large"},
      {"envelope beyond the limit", envelope_of(0, Bytes(kMaxEnvelope)), "n", &plain, "too_large"},
  };
  // Each value from 4 up has a bit besides 1 and 2, such as 5, which is 4 + 1. A body of 60 bytes
  // is long enough for nonce and tag, so shortness is not the reason for refusal. The counter is
  // an int because a byte would wrap at 255 and never end the loop.
  for (int flag = 4; flag <= 255; ++flag) {
    cases.push_back({"flag " + std::to_string(flag), envelope_of(static_cast<std::uint8_t>(flag), Bytes(60)), "n",
                     &plain, "tampered"});
  }
  // Here n is the whole envelope's size. 45 bytes is the least a sealed one can have, with an
  // empty body, so 5 to 44 must be refused before nonce and tag are read.
  for (std::size_t n = 5; n < 45; ++n) {
    Bytes e = envelope_of(2, Bytes(n - 5));
    cases.push_back({"sealed of " + std::to_string(n), e, "n", &plain, "tampered"});
  }
  for (const auto& c : cases) {
    auto d = decode(c.bytes, aad(c.name), *c.o);
    ASSERT_FALSE(d.has_value()) << c.label;
    EXPECT_EQ(d.error().word(), c.word) << c.label;
  }
}

TEST(Envelope, SealedEnvelopeOpensWhenEncryptionIsNotRequired) {
  auto e = encode_buffer(to_bytes("x"), aad("n"), options(true), "objects/x");
  ASSERT_TRUE(e.has_value());
  // The requirement works one way: without it a sealed envelope is still opened because its flag
  // says so, while an unsealed one is refused when sealing is required.
  auto d = decode(*e, aad("n"), options(false));
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->plain, to_bytes("x"));
}

TEST(PartKey, FirstPartKeepsTheName) {
  // Part 0 has no suffix, so a file in one part and the first part of a larger file are named
  // alike. Later numbers are plain decimal without padding.
  EXPECT_EQ(part_key("v/objects/ab/cd", 0), "v/objects/ab/cd");
  EXPECT_EQ(part_key("v/objects/ab/cd", 12), "v/objects/ab/cd~p12");
}

TEST(ReadBounded, TakesExactlyTheLimit) {
  kestrin::testing::TempDir dir("rb");
  const auto path = dir / "f";
  std::ofstream(path) << std::string(100, 'x');
  // read_bounded takes the descriptor over, so each call needs a newly opened one that starts at
  // the beginning of the file.
  auto open = [&] { return std::move(*kestrin::base::open_fd(path, O_RDONLY)); };
  auto ok = read_bounded(open(), 100);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->size(), 100u);
  // One byte over the limit is an error, not a shortened result.
  auto over = read_bounded(open(), 99);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().word(), "too_large");
  // A directory can be opened for reading but read() on it fails, which gives a real I/O error
  // without special permissions.
  auto dir_fd = kestrin::base::open_fd(dir.path(), O_RDONLY);
  ASSERT_TRUE(dir_fd.has_value());
  auto bad = read_bounded(std::move(*dir_fd), 10);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().word(), "local_io");
}

}  // namespace
}  // namespace kestrin_remote::backup
