/*
 * Packs plain bytes into the stored envelope form and opens them again. On the way out the body is
 * compressed first, if at all, and then encrypted, since ciphertext would no longer compress. Both
 * encoders end in seal_at, which expects the header's room to be free already at the front of the
 * buffer. On the way in, decode runs the steps in reverse: it checks size, magic and flags,
 * decrypts, and only then decompresses.
 */
#include "remote/backup/envelope.h"

#include <sodium.h>

#include <cstring>

#include "base/random.h"
#include "codec/codec.h"

namespace kestrin_remote::backup {

namespace base = kestrin::base;
using base::Bytes;
using base::ByteView;

namespace {

constexpr char kMagic[4] = {'K', 'S', 'B', '1'};
constexpr std::uint32_t kWindowLog = 24;
// The cipher calls below take bare pointers, so a nonce, tag or key length that differs from
// libsodium's would go unnoticed there; these checks turn it into a build error.
static_assert(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES == kNonceLength);
static_assert(crypto_aead_xchacha20poly1305_ietf_ABYTES == kTagLength);
static_assert(crypto_aead_xchacha20poly1305_ietf_KEYBYTES == 32);

}  // namespace

int compression_level(Compression mode, std::string_view key) {
  switch (mode) {
    case Compression::None:
      return 0;
    case Compression::Fast:
      return 3;
    case Compression::Strong:
      return 19;
    case Compression::Auto:
      break;
  }
  // Only Auto gets this far, so Fast and Strong ignore the key. Under Auto "index/a" gets level 3,
  // while "packs/a" gets 0 and is stored uncompressed.
  if (key == "kestrin.json" || key.starts_with("commits/") || key.starts_with("index/")) return 3;
  return 0;
}

namespace {

// Seals the body at buffer[room..] where room is the header's length (and
// the nonce's when encrypting), and writes the header in front of it.
Result<void> seal_at(Bytes& buffer, std::uint8_t flags, ByteView associated,
                     const BackupOptions& options) {
  if (options.encrypt) {
    // Taken before the resize, while the buffer still ends with the body: a 100-byte body arrives
    // in a 129-byte buffer, which then grows to 145 for the tag.
    const std::size_t body = buffer.size() - kHeaderLength - kNonceLength;
    std::uint8_t nonce[kNonceLength];
    base::ensure_sodium();
    // Drawn afresh for each envelope, because two messages under one key must not share a nonce;
    // 24 random bytes make a repeat negligible.
    base::random_bytes(nonce);
    buffer.resize(kHeaderLength + kNonceLength + body + kTagLength);
    std::memcpy(buffer.data() + kHeaderLength, nonce, kNonceLength);
    // Computed after the resize, which may move the buffer and leave earlier pointers dangling.
    std::uint8_t* text = buffer.data() + kHeaderLength + kNonceLength;
    unsigned long long tag_len = 0;
    // Input and output are the same address, so the ciphertext replaces the plain text and the tag
    // lands right behind it.
    crypto_aead_xchacha20poly1305_ietf_encrypt_detached(
        text, text + body, &tag_len, text, body, associated.data(), associated.size(), nullptr,
        nonce, options.keys.object_key.data());
    flags |= kFlagSealed;
  }
  std::memcpy(buffer.data(), kMagic, 4);
  buffer[4] = flags;
  if (buffer.size() > kMaxEnvelope) return fail(err::too_large());
  return {};
}

// The zstd frame of the plain bytes when the key's level asks for one and
// it is smaller.
std::optional<Bytes> compressed(ByteView plain, const BackupOptions& options, std::string_view key,
                                Progress* progress) {
  const int level = compression_level(options.compression, key);
  if (level == 0) return std::nullopt;
  const std::uint64_t room = plain.size() + kSealedOverhead;
  const std::uint64_t limit = progress ? kPartSize : kMaxPlain;
  // The same amount is released below, so an early return added between the two calls would leave
  // the gauge too high.
  if (progress) progress->hold_buffer(room);
  auto frame = kestrin_codec::compress_frame(plain, level, std::min(room, limit));
  if (progress) progress->release_buffer(room);
  return frame;
}

}  // namespace

std::size_t body_offset(const BackupOptions& options) {
  return kHeaderLength + (options.encrypt ? kNonceLength : 0);
}

Result<Bytes> encode_buffer(Bytes plain, ByteView associated, const BackupOptions& options,
                            std::string_view key, Progress* progress) {
  if (plain.size() > kMaxPlain) return fail(err::too_large());
  std::uint8_t flags = 0;
  if (auto frame = compressed(plain, options, key, progress)) {
    plain = std::move(*frame);
    flags |= kFlagZstd;
  }
  const std::size_t room = body_offset(options);
  // Shifts the whole body right to make the header's room, 29 bytes when encrypting and 5
  // otherwise; encode_in_place avoids this move for uncompressed bodies.
  plain.insert(plain.begin(), room, std::uint8_t{0});
  if (auto sealed = seal_at(plain, flags, associated, options); !sealed) {
    return fail(sealed.error());
  }
  return plain;
}

Result<void> encode_in_place(Bytes& buffer, ByteView associated, const BackupOptions& options,
                             std::string_view key, Progress* progress) {
  const std::size_t room = body_offset(options);
  if (buffer.size() < room) return fail(err::other("failed"));
  // This view points into the buffer and is dead once a compressed frame replaces it, so nothing
  // may read it after that.
  const ByteView plain(buffer.data() + room, buffer.size() - room);
  if (plain.size() > kMaxPlain) return fail(err::too_large());
  std::uint8_t flags = 0;
  if (auto frame = compressed(plain, options, key, progress)) {
    // The frame is a new, smaller buffer: it goes behind fresh room.
    frame->insert(frame->begin(), room, std::uint8_t{0});
    buffer = std::move(*frame);
    flags |= kFlagZstd;
  }
  return seal_at(buffer, flags, associated, options);
}

Result<Decoded> decode(ByteView envelope, ByteView associated, const BackupOptions& options) {
  if (envelope.size() > kMaxEnvelope) return fail(err::too_large());
  if (envelope.size() < kHeaderLength || std::memcmp(envelope.data(), kMagic, 4) != 0 ||
      envelope[4] > (kFlagZstd | kFlagSealed)) {
    return fail(err::tampered());
  }
  const std::uint8_t flags = envelope[4];
  const bool sealed = (flags & kFlagSealed) != 0;
  // The refusal goes one way only: a target without encryption still opens a sealed envelope,
  // using its object key.
  if (!sealed && options.encrypt) return fail(err::unexpected_plaintext());

  Bytes body;
  if (sealed) {
    // Exactly 45 bytes is the smallest sealed envelope, header, nonce and tag around an empty
    // body; below that the length subtraction would wrap around.
    if (envelope.size() < kSealedOverhead) return fail(err::tampered());
    const std::uint8_t* nonce = envelope.data() + kHeaderLength;
    const std::uint8_t* text = nonce + kNonceLength;
    const std::size_t len = envelope.size() - kSealedOverhead;
    body.resize(len);
    base::ensure_sodium();
    if (crypto_aead_xchacha20poly1305_ietf_decrypt_detached(
            body.data(), nullptr, text, len, text + len, associated.data(), associated.size(),
            nonce, options.keys.object_key.data()) != 0) {
      return fail(err::tampered());
    }
  } else {
    body.assign(envelope.begin() + kHeaderLength, envelope.end());
  }

  if ((flags & kFlagZstd) != 0) {
    auto plain = kestrin_codec::decompress_bounded(body, kWindowLog, kMaxPlain);
    if (!plain) {
      // The codec reports its failures as text, so the over-limit case is told apart from a
      // damaged frame by comparing that text.
      if (plain.error().text() == kestrin_codec::kOverLimitText) {
        return fail(err::too_large());
      }
      return fail(err::tampered());
    }
    return Decoded{std::move(*plain), flags};
  }
  // Needed for uncompressed bodies: an envelope may be 17,825,792 bytes long, which leaves room
  // for more than the 16,777,216 plain bytes allowed.
  if (body.size() > kMaxPlain) return fail(err::too_large());
  return Decoded{std::move(body), flags};
}

Result<Bytes> read_bounded(base::UniqueFd file, std::uint64_t limit) {
  Bytes out;
  std::uint8_t buf[65536];
  while (true) {
    auto n = base::read_full(file.get(), buf);
    if (!n) return fail(err::local_io());
    if (*n == 0) break;
    if (out.size() + *n > limit) return fail(err::too_large());
    out.insert(out.end(), buf, buf + *n);
    // A chunk shorter than the buffer is taken as the end of the file; a file whose size is a
    // multiple of 65536 ends at the zero-length read instead.
    if (*n < sizeof buf) break;
  }
  return out;
}

std::string part_key(std::string_view name, std::uint32_t n) {
  std::string out(name);
  if (n != 0) {
    out.append("~p");
    out.append(std::to_string(n));
  }
  return out;
}

}  // namespace kestrin_remote::backup
