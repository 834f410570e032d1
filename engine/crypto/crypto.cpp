#include "engine/crypto/crypto.h"

#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <vector>

#include "base/blake3.h"
#include "base/json.h"
#include "base/pool.h"
#include "base/random.h"
#include "base/sealing.h"
#include "engine/core/manifest.h"
#include "engine/crypto/crypto_texts.h"

namespace kestrin::crypto {

using base::Bytes;
using base::ByteView;
using base::SecretBytes;
using error::Error;

namespace {

Error auth_failed() { return Error::damaged("content authentication failed"); }

ByteView bytes_of(std::string_view s) { return base::as_bytes(s); }

// The fetched HKDF implementation, shared by every derivation.
EVP_KDF* hkdf_kdf() {
  static EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  return kdf;
}

bool hkdf_sha256(KeyView ikm, ByteView info, std::span<std::uint8_t, 32> out) {
  EVP_KDF* kdf = hkdf_kdf();
  if (kdf == nullptr) return false;
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  if (ctx == nullptr) return false;
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(ikm.data()),
                                        ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<std::uint8_t*>(info.data()),
                                        info.size()),
      OSSL_PARAM_construct_end(),
  };
  // No salt: HKDF then uses a string of zeros as long as the hash.
  bool ok = EVP_KDF_derive(ctx, out.data(), out.size(), params) == 1;
  EVP_KDF_CTX_free(ctx);
  return ok;
}

std::array<std::uint8_t, kNonceSize> chunk_nonce(std::span<const std::uint8_t, kNonceSize> base,
                                                 std::uint64_t index) {
  std::array<std::uint8_t, kNonceSize> n{};
  std::copy(base.begin(), base.end(), n.begin());
  base::store_le64(n.data() + 16, base::load_le64(n.data() + 16) ^ index);
  return n;
}

void write_chunk_header(std::uint8_t* p, std::uint64_t index, bool final, std::uint32_t len) {
  base::store_le64(p, index);
  p[8] = final ? 1 : 0;
  base::store_le32(p + 9, len);
}

// The associated data of every chunk differs only in its chunk header; it is
// built once and the 13 bytes are rewritten per chunk.
class ChunkAad {
 public:
  ChunkAad(ByteView vault_id, ByteView header) {
    auto h = base::blake3(header);
    buf_.reserve(vault_id.size() + 16 + kChunkHeaderSize + kHeaderSize);
    base::append(buf_, vault_id);
    base::append(buf_, ByteView(h.bytes).first(16));
    at_ = buf_.size();
    buf_.resize(buf_.size() + kChunkHeaderSize);
    base::append(buf_, header);
  }
  ByteView with(const std::uint8_t* chunk_header) {
    std::memcpy(buf_.data() + at_, chunk_header, kChunkHeaderSize);
    return buf_;
  }

 private:
  Bytes buf_;
  std::size_t at_ = 0;
};

Error mismatch() { return Error(Error::KeyMismatch); }

// Hex of a wrapped key or a salt: even and of a bounded length.
Result<Bytes> unhex_bounded(std::string_view text) {
  if (text.size() % 2 != 0 || text.size() > 512) return std::unexpected(mismatch());
  return unhex(text);
}

// An Argon2 parameter of the password form: a non-negative integer of 32 bits.
std::optional<std::uint32_t> param_u32(const json::Object& params, std::string_view name) {
  for (const auto& m : params) {
    if (m.key != name) continue;
    const std::uint64_t* v = m.value.as_u64();
    if (v == nullptr || *v > UINT32_MAX) return std::nullopt;
    return static_cast<std::uint32_t>(*v);
  }
  return std::nullopt;
}

std::uint64_t ceil_chunks(std::uint64_t plaintext) {
  return plaintext / kChunkSize + (plaintext % kChunkSize != 0 ? 1 : 0);
}

}  // namespace

// ---------------------------------------------------------------- primitives

namespace detail {

// The sealing primitives are base's; the engine's formats reach them here.
void aead_seal(KeyView key, std::span<const std::uint8_t, kNonceSize> nonce, ByteView ad,
               ByteView plain, std::uint8_t* out) {
  sealing::aead_seal(key, nonce, ad, plain, out);
}

bool aead_open(KeyView key, std::span<const std::uint8_t, kNonceSize> nonce, ByteView ad,
               ByteView sealed, std::uint8_t* out) {
  return sealing::aead_open(key, nonce, ad, sealed, out);
}

bool argon2id(ByteView password, ByteView salt, std::uint32_t m, std::uint32_t t, std::uint32_t p,
              std::span<std::uint8_t, 32> out) {
  return sealing::argon2id(password, salt, m, t, p, out);
}

Key hmac_sha256(ByteView key, std::initializer_list<ByteView> parts) {
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, key.data(), key.size());
  for (ByteView part : parts) crypto_auth_hmacsha256_update(&st, part.data(), part.size());
  Key mac;
  crypto_auth_hmacsha256_final(&st, mac.data());
  base::wipe(&st, sizeof st);
  return mac;
}

}  // namespace detail

Result<Key> object_key(KeyView key, ByteView vault_id, ByteView extra) {
  Bytes info;
  info.reserve(texts::kObjectContext.size() + vault_id.size() + extra.size());
  base::append(info, texts::kObjectContext);
  base::append(info, vault_id);
  base::append(info, extra);
  Key out;
  if (!hkdf_sha256(key, info, out.span())) return std::unexpected(auth_failed());
  return out;
}

Bytes aad(ByteView vault_id, ByteView header, ByteView chunk_header) {
  auto h = base::blake3(header);
  Bytes out;
  out.reserve(vault_id.size() + 16 + chunk_header.size() + header.size());
  base::append(out, vault_id);
  base::append(out, ByteView(h.bytes).first(16));
  base::append(out, chunk_header);
  base::append(out, header);
  return out;
}

std::array<std::uint8_t, kWrappedSize> wrap(KeyView wrapping_key, KeyView key, ByteView ad) {
  std::array<std::uint8_t, kWrappedSize> out{};
  std::span<std::uint8_t, kNonceSize> nonce(out.data(), kNonceSize);
  base::random_bytes(nonce);
  detail::aead_seal(wrapping_key, nonce, ad, key, out.data() + kNonceSize);
  return out;
}

Result<Key> unwrap(KeyView wrapping_key, ByteView wrapped, ByteView ad) {
  if (wrapped.size() != kWrappedSize) return std::unexpected(Error(Error::KeyMismatch));
  Key out;
  std::span<const std::uint8_t, kNonceSize> nonce(wrapped.data(), kNonceSize);
  if (!detail::aead_open(wrapping_key, nonce, ad, wrapped.subspan(kNonceSize), out.data())) {
    return std::unexpected(Error(Error::KeyMismatch));
  }
  return out;
}

Result<Key> password_key(ByteView password, ByteView salt, std::uint32_t m, std::uint32_t t,
                         std::uint32_t p) {
  if (salt.size() != 16 || password.size() > 4096 || m < 65536 || m > 262144 || t < 1 || t > 10 ||
      p < 1 || p > 4) {
    return std::unexpected(Error(Error::KeyMismatch));
  }
  Key out;
  if (!detail::argon2id(password, salt, m, t, p, out.span())) {
    return std::unexpected(Error(Error::KeyMismatch));
  }
  return out;
}

Bytes password_aad(std::string_view vault_id, const manifest::CryptoHeader& header) {
  json::Array fields;
  fields.emplace_back(header.kdf);
  fields.emplace_back(header.salt);
  fields.emplace_back(header.params);
  fields.emplace_back(header.cipher);
  fields.emplace_back(header.key_id);
  Bytes out;
  base::append(out, texts::kWrapContext);
  base::append(out, vault_id);
  base::append(out, std::string_view("password"));
  base::append(out, json::to_string(json::Value(std::move(fields))));
  return out;
}

Result<void> validate_header(std::string_view vault_id, const manifest::CryptoHeader& header) {
  if (!is_vault_id(vault_id) || header.cipher != kCipherName ||
      header.key_id != device_account(vault_id) ||
      (header.kdf != kPasswordKdf && header.kdf != kDeviceKdf)) {
    return std::unexpected(mismatch());
  }
  return {};
}

Bytes device_aad(std::string_view vault_id) {
  Bytes out;
  base::append(out, texts::kWrapContext);
  base::append(out, vault_id);
  base::append(out, std::string_view("device"));
  return out;
}

std::string device_account(std::string_view vault_id) {
  return std::string(vault_id) + std::string(kDeviceAccountSuffix);
}

Result<Bytes> unhex(std::string_view text) {
  auto v = base::from_hex(text);
  if (!v) return std::unexpected(Error(Error::KeyMismatch));
  return std::move(*v);
}

std::uint64_t sealed_size(std::uint64_t plaintext) {
  return plaintext + kHeaderSize + (kChunkHeaderSize + kTagSize) * ceil_chunks(plaintext);
}

// -------------------------------------------------------------- the cipher

ContentCipher::ContentCipher(std::string vault_id, KeyView key)
    : vault_id_(std::move(vault_id)), key_(key) {
  // Without it, a process that made no random bytes yet would seal and open
  // with libsodium's portable code, several times slower.
  base::ensure_sodium();
}

Result<ContentCipher> ContentCipher::unlock_password(std::string_view vault_id,
                                                     const manifest::CryptoHeader& header,
                                                     ByteView password) {
  if (auto v = validate_header(vault_id, header); !v) return std::unexpected(v.error());
  if (header.kdf != kPasswordKdf) return std::unexpected(mismatch());
  auto salt = unhex_bounded(header.salt);
  if (!salt) return std::unexpected(salt.error());
  auto m = param_u32(header.params, "m");
  auto t = param_u32(header.params, "t");
  auto p = param_u32(header.params, "p");
  if (!m || !t || !p) return std::unexpected(mismatch());
  auto pkey = password_key(password, *salt, *m, *t, *p);
  if (!pkey) return std::unexpected(pkey.error());
  auto wrapped = unhex_bounded(header.wrapped_dek);
  if (!wrapped) return std::unexpected(wrapped.error());
  auto key = unwrap(pkey->span(), *wrapped, password_aad(vault_id, header));
  if (!key) return std::unexpected(key.error());
  return checked(vault_id, key->span(), header);
}

Result<ContentCipher> ContentCipher::checked(std::string_view vault_id, KeyView key,
                                             const manifest::CryptoHeader& header) {
  ContentCipher cipher(std::string(vault_id), key);
  const std::string check = cipher.check();
  for (const auto& m : header.params) {
    if (m.key != "check") continue;
    const std::string* s = m.value.as_string();
    if (s != nullptr && !check.empty() && *s == check) return cipher;
    break;
  }
  return std::unexpected(mismatch());
}

Result<manifest::CryptoHeader> device_header(const ContentCipher& cipher, KeyView device_key) {
  std::string check = cipher.check();
  if (check.empty()) return std::unexpected(auth_failed());
  const std::string account = device_account(cipher.vault_id());
  const auto wrapped = wrap(device_key, cipher.key(), device_aad(cipher.vault_id()));
  manifest::CryptoHeader header;
  header.kdf = std::string(kDeviceKdf);
  header.params.push_back(json::Member{"check", json::Value(std::move(check))});
  header.salt = "";
  header.cipher = std::string(kCipherName);
  header.wrapped_dek = "device:" + account;
  header.key_id = account;
  header.device_wrap = base::to_hex(wrapped);
  return header;
}

Result<Key> unwrap_device(std::string_view vault_id, const manifest::CryptoHeader& header,
                          KeyView device_key) {
  auto wrapped = unhex_bounded(header.device_wrap);
  if (!wrapped) return std::unexpected(wrapped.error());
  return unwrap(device_key, *wrapped, device_aad(vault_id));
}

std::string ContentCipher::check() const {
  auto k = object_key(key(), bytes_of(vault_id_), bytes_of(texts::kKeyCheckInput));
  // Only a missing HKDF implementation fails here; the empty text then
  // matches no stored check.
  if (!k) return {};
  auto mac = base::blake3_keyed(k->array(), bytes_of(texts::kContentCheck));
  return base::to_hex(ByteView(mac.bytes).first(16));
}

Result<Bytes> ContentCipher::seal(ByteView content, ByteView metadata) const {
  if (metadata.size() > kMaxMetadata) return std::unexpected(Error(Error::TooLarge));
  const std::uint64_t prefix = 4 + metadata.size();
  const std::uint64_t plaintext = prefix + content.size();
  const std::uint64_t chunks = ceil_chunks(plaintext);

  std::array<std::uint8_t, kNonceSize> nonce{};
  base::random_bytes(nonce);
  auto okey = object_key(key(), bytes_of(vault_id_), nonce);
  if (!okey) return std::unexpected(okey.error());

  // The container of a large file is many MiB of fresh memory: its pages
  // are faulted in on the pool, not one by one on the caller's thread.
  Bytes out;
  base::reserve_large(out, static_cast<std::size_t>(sealed_size(plaintext)));
  base::populate_wide(out.data(), out.capacity(), base::WorkPool::shared());
  out.resize(static_cast<std::size_t>(sealed_size(plaintext)));
  std::uint8_t* header = out.data();
  std::memcpy(header, "KSE1", 4);
  header[4] = 1;
  header[5] = 1;
  std::memcpy(header + 6, nonce.data(), kNonceSize);
  base::store_le32(header + 30, kChunkSize);
  ChunkAad ad(bytes_of(vault_id_), ByteView(header, kHeaderSize));

  // Only the first chunk mixes the length field, the metadata and the start
  // of the content; it is staged in a wiped buffer. Every later chunk is a
  // contiguous run of the content and is encrypted straight from it.
  SecretBytes first(static_cast<std::size_t>(std::min<std::uint64_t>(plaintext, kChunkSize)));
  base::store_le32(first.data(), static_cast<std::uint32_t>(metadata.size()));
  std::copy(metadata.begin(), metadata.end(), first.begin() + 4);
  std::copy_n(content.begin(), first.size() - prefix,
              first.begin() + static_cast<std::ptrdiff_t>(prefix));

  // Chunks are sealed each on its own (every one but the last is full), a
  // few at a time on the work pool; the container is the same either way.
  auto seal_chunk = [&](std::uint64_t i, ChunkAad& chunk_aad) {
    const std::uint64_t start = i * kChunkSize;
    const auto len =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(kChunkSize, plaintext - start));
    const bool final = i + 1 == chunks;
    const std::size_t pos =
        kHeaderSize + static_cast<std::size_t>(i) * (kChunkHeaderSize + kChunkSize + kTagSize);
    write_chunk_header(out.data() + pos, i, final, len);
    ByteView chunk_ad = chunk_aad.with(out.data() + pos);
    ByteView plain =
        i == 0 ? ByteView(first) : content.subspan(static_cast<std::size_t>(start - prefix), len);
    detail::aead_seal(okey->span(), chunk_nonce(nonce, i), chunk_ad, plain,
                      out.data() + pos + kChunkHeaderSize);
  };
  if (chunks < 2) {
    for (std::uint64_t i = 0; i < chunks; ++i) seal_chunk(i, ad);
  } else {
    base::WorkPool& pool = base::WorkPool::shared();
    pool.run(static_cast<std::size_t>(chunks), std::min(pool.workers() + 1, 8u),
             [&](std::size_t i) {
               ChunkAad own = ad;
               seal_chunk(i, own);
             });
  }
  return out;
}

namespace {

// Authenticates and decrypts a container chunk by chunk, in order. `out`
// is told the metadata and the content length once the first chunk is open
// (`start`), gives the room each later chunk is decrypted into (`room`) and
// is handed every piece of content where it lies (`take`). Any defect is
// "content authentication failed".
template <class Out>
Result<void> open_chunks(KeyView key, ByteView vault_id, ByteView c, Out& out) {
  if (c.size() < kMinContainer || std::memcmp(c.data(), "KSE1", 4) != 0 || c[4] != 1 || c[5] != 1 ||
      base::load_le32(c.data() + 30) != kChunkSize) {
    return std::unexpected(auth_failed());
  }
  std::span<const std::uint8_t, kNonceSize> nonce(c.data() + 6, kNonceSize);
  auto okey = object_key(key, vault_id, nonce);
  if (!okey) return std::unexpected(auth_failed());
  ChunkAad ad(vault_id, c.first(kHeaderSize));

  // A well-formed container of this length holds exactly this much
  // plaintext; the walk below checks every chunk against it.
  const std::uint64_t body = c.size() - kHeaderSize;
  const std::uint64_t chunks_if_valid = body / (kChunkSize + kChunkHeaderSize + kTagSize) +
                                        (body % (kChunkSize + kChunkHeaderSize + kTagSize) != 0);
  const std::uint64_t plaintext_if_valid = body - (kChunkHeaderSize + kTagSize) * chunks_if_valid;

  // Chunks left to open side by side, when `out` defers them.
  struct Later {
    const std::uint8_t* header;
    ByteView sealed;
    std::uint64_t index;
    std::uint8_t* room;  // none: opened into a wiped buffer and compared
    std::uint64_t at;    // where its content lies
  };
  std::vector<Later> later;
  SecretBytes first;
  std::uint64_t content = 0;  // content bytes the container holds
  std::uint64_t written = 0;  // content bytes placed so far
  std::size_t pos = kHeaderSize;
  for (std::uint64_t expected = 0;; ++expected) {
    if (c.size() - pos < kChunkHeaderSize) return std::unexpected(auth_failed());
    const std::uint8_t* h = c.data() + pos;
    const std::uint64_t index = base::load_le64(h);
    const std::uint8_t flag = h[8];
    const std::uint32_t len = base::load_le32(h + 9);
    if (index != expected || flag > 1 || len == 0 || len > kChunkSize ||
        (flag == 0 && len != kChunkSize)) {
      return std::unexpected(auth_failed());
    }
    const std::uint64_t need = kChunkHeaderSize + std::uint64_t{len} + kTagSize;
    if (c.size() - pos < need) return std::unexpected(auth_failed());
    ByteView sealed = c.subspan(pos + kChunkHeaderSize, len + kTagSize);
    ByteView chunk_ad = ad.with(h);
    auto cn = chunk_nonce(nonce, index);

    if (expected == 0) {
      first.resize(len);
      if (!detail::aead_open(okey->span(), cn, chunk_ad, sealed, first.data())) {
        return std::unexpected(auth_failed());
      }
      if (len < 4) return std::unexpected(auth_failed());
      const std::uint32_t meta_len = base::load_le32(first.data());
      if (meta_len > kMaxMetadata || meta_len > len - 4) return std::unexpected(auth_failed());
      const std::uint64_t prefix = 4 + std::uint64_t{meta_len};
      if (plaintext_if_valid < prefix) return std::unexpected(auth_failed());
      content = plaintext_if_valid - prefix;
      const std::uint64_t rest = len - prefix;
      if (rest > content) return std::unexpected(auth_failed());
      const ByteView opened(first);
      out.start(opened.subspan(4, meta_len), content);
      if constexpr (Out::kDeferred) {
        if (!out.ready()) return std::unexpected(Error(Error::TooLarge));
      }
      out.take(0, opened.subspan(static_cast<std::size_t>(prefix)));
      written = rest;
      first.clear();
      first.shrink_to_fit();
    } else {
      if (written + len > content) return std::unexpected(auth_failed());
      std::uint8_t* room = out.room(written, len);
      if constexpr (Out::kDeferred) {
        // Opened once the whole walk has checked out.
        later.push_back(Later{h, sealed, index, room, written});
      } else {
        if (!detail::aead_open(okey->span(), cn, chunk_ad, sealed, room)) {
          return std::unexpected(auth_failed());
        }
        out.take(written, ByteView(room, len));
      }
      written += len;
    }
    pos += static_cast<std::size_t>(need);

    if (flag == 1) {
      if (pos != c.size() || written != content) return std::unexpected(auth_failed());
      if constexpr (Out::kDeferred) {
        // Every chunk opens on its own; any that fails fails the whole, so
        // the order they are opened in changes nothing.
        std::atomic<bool> failed{false};
        base::WorkPool& pool = base::WorkPool::shared();
        pool.run(later.size(), std::min(pool.workers() + 1, 8u), [&](std::size_t i) {
          const Later& l = later[i];
          ChunkAad own = ad;
          SecretBytes mine;
          std::uint8_t* room = l.room;
          if (room == nullptr) {
            mine.resize(l.sealed.size() - kTagSize);
            room = mine.data();
          }
          if (!detail::aead_open(okey->span(), chunk_nonce(nonce, l.index), own.with(l.header),
                                 l.sealed, room)) {
            failed = true;
          } else if constexpr (requires { out.compare(l.at, ByteView(mine)); }) {
            if (l.room == nullptr) out.compare(l.at, mine);
          }
        });
        if (failed) return std::unexpected(auth_failed());
      }
      return {};
    }
    if (expected == UINT64_MAX) return std::unexpected(auth_failed());
  }
}

// Opens into an `Opened`, later chunks straight into their place.
struct OpenInto {
  static constexpr bool kDeferred = false;
  Opened& result;
  void start(ByteView metadata, std::uint64_t content) {
    result.metadata.assign(metadata.begin(), metadata.end());
    base::reserve_large(result.content, static_cast<std::size_t>(content));
    result.content.resize(static_cast<std::size_t>(content));
  }
  std::uint8_t* room(std::uint64_t at, std::uint32_t) { return result.content.data() + at; }
  void take(std::uint64_t at, ByteView piece) {
    if (piece.data() != result.content.data() + at) {
      std::copy(piece.begin(), piece.end(),
                result.content.begin() + static_cast<std::ptrdiff_t>(at));
    }
  }
};

// Compares what opens with expected content without ever holding the whole
// content twice: every chunk but the first is opened side by side on the
// work pool, each into a wiped buffer of its own, and compared with its place.
struct CompareWide {
  static constexpr bool kDeferred = true;
  ByteView expected;
  std::atomic<bool> same{true};
  void start(ByteView, std::uint64_t content) { same = content == expected.size(); }
  bool ready() const { return true; }
  std::uint8_t* room(std::uint64_t, std::uint32_t) { return nullptr; }
  void take(std::uint64_t at, ByteView piece) { compare(at, piece); }
  void compare(std::uint64_t at, ByteView piece) {
    if (!same.load(std::memory_order_relaxed)) return;
    if (at > expected.size() || piece.size() > expected.size() - at ||
        !std::equal(piece.begin(), piece.end(),
                    expected.begin() + static_cast<std::ptrdiff_t>(at))) {
      same = false;
    }
  }
};

// Opens into memory its caller gives, every chunk but the first side by
// side once the whole container's layout has checked out.
struct OpenWide {
  static constexpr bool kDeferred = true;
  const std::function<std::uint8_t*(std::uint64_t)>& give;
  SecretBytes& metadata;
  std::uint8_t* content = nullptr;
  void start(ByteView meta, std::uint64_t length) {
    metadata.assign(meta.begin(), meta.end());
    content = give(length);
  }
  // Whether the caller had memory for the content.
  bool ready() const { return content != nullptr; }
  std::uint8_t* room(std::uint64_t at, std::uint32_t) { return content + at; }
  void take(std::uint64_t at, ByteView piece) {
    if (!piece.empty()) std::memcpy(content + at, piece.data(), piece.size());
  }
};

}  // namespace

Result<SecretBytes> ContentCipher::open_into(
    ByteView container, const std::function<std::uint8_t*(std::uint64_t)>& room) const {
  SecretBytes metadata;
  OpenWide into{room, metadata};
  if (auto r = open_chunks(key(), bytes_of(vault_id_), container, into); !r)
    return std::unexpected(r.error());
  return metadata;
}

Result<Opened> ContentCipher::open_with_metadata(ByteView c) const {
  Opened result;
  OpenInto into{result};
  if (auto r = open_chunks(key(), bytes_of(vault_id_), c, into); !r)
    return std::unexpected(r.error());
  return result;
}

Result<bool> ContentCipher::opens_to(ByteView container, ByteView content) const {
  CompareWide compare{content};
  if (auto r = open_chunks(key(), bytes_of(vault_id_), container, compare); !r) {
    return std::unexpected(r.error());
  }
  return compare.same;
}

Result<SecretBytes> ContentCipher::open(ByteView container) const {
  auto opened = open_with_metadata(container);
  if (!opened) return std::unexpected(opened.error());
  return std::move(opened->content);
}

}  // namespace kestrin::crypto
