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
  if (key == "kestrin.json" || key.starts_with("commits/") || key.starts_with("index/")) return 3;
  return 0;
}

Result<Bytes> encode_buffer(Bytes plain, ByteView associated, const BackupOptions& options,
                            std::string_view key, Progress* progress) {
  if (plain.size() > kMaxPlain) return fail(err::too_large());
  std::uint8_t flags = 0;

  if (const int level = compression_level(options.compression, key); level != 0) {
    const std::uint64_t room = plain.size() + kSealedOverhead;
    const std::uint64_t limit = progress ? kPartSize : kMaxPlain;
    if (progress) progress->hold_buffer(room);
    auto frame = kestrin_codec::compress_frame(plain, level, std::min(room, limit));
    if (progress) progress->release_buffer(room);
    if (frame) {
      plain = std::move(*frame);
      flags |= kFlagZstd;
    }
  }

  const std::size_t body = plain.size();
  if (options.encrypt) {
    std::uint8_t nonce[kNonceLength];
    base::ensure_sodium();
    base::random_bytes(nonce);
    plain.resize(kHeaderLength + kNonceLength + body + kTagLength);
    std::memmove(plain.data() + kHeaderLength + kNonceLength, plain.data(), body);
    std::memcpy(plain.data() + kHeaderLength, nonce, kNonceLength);
    std::uint8_t* text = plain.data() + kHeaderLength + kNonceLength;
    unsigned long long tag_len = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt_detached(
        text, text + body, &tag_len, text, body, associated.data(), associated.size(), nullptr,
        nonce, options.keys.object_key.data());
    flags |= kFlagSealed;
  } else {
    plain.resize(kHeaderLength + body);
    std::memmove(plain.data() + kHeaderLength, plain.data(), body);
  }
  std::memcpy(plain.data(), kMagic, 4);
  plain[4] = flags;
  if (plain.size() > kMaxEnvelope) return fail(err::too_large());
  return plain;
}

Result<Decoded> decode(ByteView envelope, ByteView associated, const BackupOptions& options) {
  if (envelope.size() > kMaxEnvelope) return fail(err::too_large());
  if (envelope.size() < kHeaderLength || std::memcmp(envelope.data(), kMagic, 4) != 0 ||
      envelope[4] > (kFlagZstd | kFlagSealed)) {
    return fail(err::tampered());
  }
  const std::uint8_t flags = envelope[4];
  const bool sealed = (flags & kFlagSealed) != 0;
  if (!sealed && options.encrypt) return fail(err::unexpected_plaintext());

  Bytes body;
  if (sealed) {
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
      if (plain.error().text() == kestrin_codec::kOverLimitText) {
        return fail(err::too_large());
      }
      return fail(err::tampered());
    }
    return Decoded{std::move(*plain), flags};
  }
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

