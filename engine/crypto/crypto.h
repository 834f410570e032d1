#pragma once
// The content cipher of an encrypted vault.
//
// A vault's content key (32 random bytes) never leaves memory in the clear
// except into the key backup file. Every sealed container ("KSE1") gets an
// object key of its own: HKDF-SHA-256 over the content key, the vault id and
// the container's random nonce. The content key itself is kept wrapped
// (XChaCha20-Poly1305) under a device key from the key store, and may be
// wrapped under a password (Argon2id). Its check value lets a key found
// anywhere be recognised as this vault's key.
//
// "KSE1" container, integers little-endian:
//   header (34): "KSE1", 1, 1, nonce (24), chunk size u32 = 4 MiB
//   chunks: index u64, final flag u8, plaintext length u32, ciphertext + tag
// The plaintext is: metadata length u32, metadata (at most 1 MiB), content.
// Every chunk but the last holds exactly 4 MiB; the chunk nonce is the
// container nonce with its last 8 bytes xor'ed with the chunk index; the
// associated data binds the vault id, the header and the chunk header.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/bytes.h"
#include "base/secret.h"
#include "engine/core/error.h"

// The manifest's record of a vault's encryption, which this module only
// reads and writes through references; its header is heavy.
namespace kestrin::manifest {
struct CryptoHeader;
bool is_vault_id(std::string_view id);
}  // namespace kestrin::manifest

namespace kestrin::crypto {

namespace fs = std::filesystem;
using error::Result;

// A 32-byte key in a buffer wiped on release.
using Key = base::SecretArray<32>;
using KeyView = std::span<const std::uint8_t, 32>;

inline constexpr std::uint32_t kChunkSize = 4194304;
inline constexpr std::size_t kHeaderSize = 34;
inline constexpr std::size_t kChunkHeaderSize = 13;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kNonceSize = 24;
inline constexpr std::size_t kMaxMetadata = 1048576;
// Header, one chunk header and one tag: the smallest container there can be
// framing for; an empty content with empty metadata adds the 4-byte length.
inline constexpr std::size_t kMinContainer = kHeaderSize + kChunkHeaderSize + kTagSize;
inline constexpr std::size_t kWrappedSize = kNonceSize + 32 + kTagSize;

inline constexpr std::string_view kCipherName = "xchacha20poly1305/1";
inline constexpr std::string_view kDeviceKdf = "device/1";
inline constexpr std::string_view kPasswordKdf = "argon2id/1";
inline constexpr std::string_view kDeviceAccountSuffix = ":content-device/1";

// The size of the container that seals a plaintext (metadata length field,
// metadata and content) of `plaintext` bytes.
std::uint64_t sealed_size(std::uint64_t plaintext);

// What `open_with_metadata` returns; both parts are wiped on release.
struct Opened {
  base::SecretBytes metadata;
  base::SecretBytes content;
};

class ContentCipher {
 public:
  // A cipher over a known content key; nothing is checked.
  ContentCipher(std::string vault_id, KeyView key);

  // Unwraps the content key from the section's password wrap.
  static Result<ContentCipher> unlock_password(std::string_view vault_id,
                                               const manifest::CryptoHeader& header,
                                               base::ByteView password);
  // A cipher over `key`, accepted only when its check value is the section's.
  static Result<ContentCipher> checked(std::string_view vault_id, KeyView key,
                                       const manifest::CryptoHeader& header);

  const std::string& vault_id() const { return vault_id_; }
  KeyView key() const { return key_.span(); }

  // The check value: 32 lower-case hex characters (empty only when the key
  // derivation itself is unavailable).
  std::string check() const;

  // Seals content and metadata into a new container with a fresh nonce.
  // Metadata over 1 MiB is refused with the too-large error.
  Result<base::Bytes> seal(base::ByteView content, base::ByteView metadata) const;
  // Opens a container of this vault; any defect is "content authentication failed".
  Result<Opened> open_with_metadata(base::ByteView container) const;
  Result<base::SecretBytes> open(base::ByteView container) const;
  // Opens a container as `open_with_metadata` does, failing as it fails,
  // with its chunks opened side by side on the work pool, into memory that
  // `room` gives for the content's length (never null; its bytes need not be
  // cleared first). Answers the metadata. The caller wipes that memory:
  // after a failure it may hold part of the content.
  Result<base::SecretBytes> open_into(
      base::ByteView container, const std::function<std::uint8_t*(std::uint64_t)>& room) const;
  // Opens a container as `open` does, failing as it fails, and tells whether
  // the content it holds is exactly `content`, without keeping a copy.
  Result<bool> opens_to(base::ByteView container, base::ByteView content) const;

 private:
  std::string vault_id_;
  Key key_;
};

// HKDF-SHA-256 (no salt) over the key, info = object context, vault id, extra.
Result<Key> object_key(KeyView key, base::ByteView vault_id, base::ByteView extra);
// Associated data of one chunk.
base::Bytes aad(base::ByteView vault_id, base::ByteView header, base::ByteView chunk_header);
// Wraps a 32-byte key under a wrapping key: nonce, ciphertext, tag (72 bytes).
std::array<std::uint8_t, kWrappedSize> wrap(KeyView wrapping_key, KeyView key, base::ByteView aad);
// Any failure is "name key does not match this vault".
Result<Key> unwrap(KeyView wrapping_key, base::ByteView wrapped, base::ByteView aad);
// Argon2id over the password and a 16-byte salt, within the ranges a
// password wrap allows; any refusal is "name key does not match this vault".
Result<Key> password_key(base::ByteView password, base::ByteView salt, std::uint32_t m,
                         std::uint32_t t, std::uint32_t p);
// Associated data of the password wrap: the wrap context, the vault id,
// "password", then the compact JSON of [kdf, salt, params, cipher, key_id].
base::Bytes password_aad(std::string_view vault_id, const manifest::CryptoHeader& header);
// The section names this vault, this cipher and a known key derivation;
// any failure is "name key does not match this vault".
Result<void> validate_header(std::string_view vault_id, const manifest::CryptoHeader& header);
// Associated data of the device wrap.
base::Bytes device_aad(std::string_view vault_id);
// The account under which the key store holds a vault's device key.
std::string device_account(std::string_view vault_id);
// The crypto section in its device form: the cipher's check value, and its
// content key wrapped under `device_key`, which the key store keeps under the
// vault's device account.
Result<manifest::CryptoHeader> device_header(const ContentCipher& cipher, KeyView device_key);
// The content key from the section's device wrap; any failure is "name key
// does not match this vault".
Result<Key> unwrap_device(std::string_view vault_id, const manifest::CryptoHeader& header,
                          KeyView device_key);

// Hex of either case (written by base::to_hex); a bad digit or an odd length
// is "name key does not match this vault".
Result<base::Bytes> unhex(std::string_view text);

// True for a lower-case UUID-shaped vault id of 36 characters.
using manifest::is_vault_id;

// The primitives under the formats of this module and its neighbours.
namespace detail {

// XChaCha20-Poly1305 (IETF): `out` receives ciphertext then tag
// (plain.size() + 16 bytes).
void aead_seal(KeyView key, std::span<const std::uint8_t, kNonceSize> nonce, base::ByteView ad,
               base::ByteView plain, std::uint8_t* out);
// `sealed` is ciphertext then tag; `out` receives sealed.size() - 16 bytes.
// False when the input is shorter than a tag or does not authenticate.
[[nodiscard]] bool aead_open(KeyView key, std::span<const std::uint8_t, kNonceSize> nonce,
                             base::ByteView ad, base::ByteView sealed, std::uint8_t* out);

// Argon2id version 0x13 into 32 bytes; false when the library refuses.
[[nodiscard]] bool argon2id(base::ByteView password, base::ByteView salt, std::uint32_t m,
                            std::uint32_t t, std::uint32_t p, std::span<std::uint8_t, 32> out);

// HMAC-SHA-256 over the concatenation of the parts.
Key hmac_sha256(base::ByteView key, std::initializer_list<base::ByteView> parts);

}  // namespace detail

}  // namespace kestrin::crypto
