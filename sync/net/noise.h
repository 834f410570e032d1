#pragma once
// The Noise handshake of the device link, for the two protocols it uses:
// Noise_XX_25519_ChaChaPoly_BLAKE2s and Noise_XXpsk3_25519_ChaChaPoly_BLAKE2s
// (the pre-shared key mixed in with the third message). X25519 and
// ChaCha20-Poly1305 (RFC 8439) from libsodium and OpenSSL (the data frames go
// through OpenSSL, several times faster), BLAKE2s from libb2; HMAC and
// HKDF over BLAKE2s are built here as the Noise framework defines them.
//
// Every private key, chaining key, cipher key and pre-shared key lives in a
// wiped buffer. Error texts are fixed and never carry key material.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/secret.h"

namespace kestrin_sync::noise {

using kestrin::base::Bytes;
using kestrin::base::ByteView;
using kestrin::base::SecretArray;

inline constexpr std::size_t kKeyLen = 32;
inline constexpr std::size_t kTagLen = 16;
// The largest Noise message, handshake or transport.
inline constexpr std::size_t kMaxMessage = 65535;

inline constexpr std::string_view kProtocolXX = "Noise_XX_25519_ChaChaPoly_BLAKE2s";
inline constexpr std::string_view kProtocolXXpsk3 = "Noise_XXpsk3_25519_ChaChaPoly_BLAKE2s";

enum class ErrorKind {
  Decrypt,          // a tag that does not verify
  ShortMessage,     // a handshake message shorter than its tokens
  MessageTooLong,   // more than 65,535 bytes would be written
  State,            // an operation out of turn
  NonceExhausted,   // the cipher state has used its last nonce
  BadPublicKey,     // a Diffie-Hellman result of all zeros
  Primitive,        // libsodium, OpenSSL or libb2 refused
  UnknownProtocol,  // a protocol name other than the two above
};

struct Error {
  ErrorKind kind;
  // The fixed text of the kind.
  std::string_view message() const;
};

using PublicKey = std::array<std::uint8_t, kKeyLen>;
using PrivateKey = SecretArray<kKeyLen>;

struct KeyPair {
  PrivateKey private_key;
  PublicKey public_key{};
};

// A fresh X25519 key pair from the system's random source.
std::expected<KeyPair, Error> generate_keypair();
// The key pair of a given private key.
std::expected<KeyPair, Error> keypair_from_private(std::span<const std::uint8_t, kKeyLen> priv);

// One direction of an established session: the key and the count of
// messages handled, which is the nonce of the next one.
class CipherState {
 public:
  CipherState() = default;
  explicit CipherState(std::span<const std::uint8_t, kKeyLen> key) : key_(key), has_key_(true) {}
  // A copy has the same key and nonce and a cipher context of its own.
  CipherState(const CipherState& other)
      : key_(other.key_), nonce_(other.nonce_), has_key_(other.has_key_) {}
  CipherState& operator=(const CipherState& other) {
    if (this != &other) *this = CipherState(other);
    return *this;
  }
  CipherState(CipherState&&) noexcept = default;
  CipherState& operator=(CipherState&&) noexcept = default;
  ~CipherState() = default;

  bool has_key() const { return has_key_; }
  std::uint64_t nonce() const { return nonce_; }

  // Seals `len` bytes at `in` into `out` (len + 16 bytes). `in` and `out`
  // may be the same buffer, which seals in place.
  std::expected<void, Error> encrypt(ByteView ad, const std::uint8_t* in, std::size_t len,
                                     std::uint8_t* out);
  // Seals `head` (at most 64 bytes) followed by the `len` bytes at `in` into
  // `out` (head.size() + len + 16 bytes), as `encrypt` of the two joined
  // would; `in` must not overlap `out`.
  std::expected<void, Error> encrypt_after(ByteView ad, ByteView head, const std::uint8_t* in,
                                           std::size_t len, std::uint8_t* out);
  // Opens `len` bytes (at least 16) at `in` into `out` (len - 16 bytes); in
  // place when the two are the same. A failed open leaves the nonce as it was.
  std::expected<void, Error> decrypt(ByteView ad, const std::uint8_t* in, std::size_t len,
                                     std::uint8_t* out);
  // Opens `len` bytes (at least 16 + head.size()) at `in` as `decrypt`
  // does, the first head.size() (at most 64) bytes of what it holds into
  // `head` and the rest into `out`; `in` overlaps neither, unless `head` is
  // empty and `in` is `out`, which opens in place.
  std::expected<void, Error> decrypt_after(ByteView ad, const std::uint8_t* in, std::size_t len,
                                           std::span<std::uint8_t> head, std::uint8_t* out);

  // One message of `encrypt_many`: `head` (at most 64 bytes) then `body`,
  // sealed into `out` (head.size() + body.size() + 16 bytes), which
  // overlaps neither nor another message's.
  struct Sealing {
    ByteView head;
    ByteView body;
    std::uint8_t* out = nullptr;
  };
  // Seals the messages with the next nonces in order, the same bytes as
  // `encrypt_after` on each in turn, up to `lanes` of them side by side on
  // the process's work pool. On an error nothing counts as sealed.
  std::expected<void, Error> encrypt_many(std::span<const Sealing> messages, unsigned lanes);

 private:
  // The cipher context, keyed once and given a fresh nonce per message:
  // a data frame then costs no allocation and no key set-up.
  struct Context;
  struct ContextFree {
    void operator()(Context* c) const;
  };
  // The context keyed with key_ for sealing (`seal`) or opening; none when
  // one cannot be made.
  Context* context(bool seal);
  bool key_context(std::unique_ptr<Context, ContextFree>& c, bool seal) const;
  // Opens `len` bytes of ciphertext at `in` with its `tag`, as
  // decrypt_after describes.
  std::expected<void, Error> open(ByteView ad, const std::uint8_t* in, std::size_t len,
                                  std::span<std::uint8_t> head, std::uint8_t* out,
                                  std::uint8_t tag[kTagLen]);

  SecretArray<kKeyLen> key_;
  std::uint64_t nonce_ = 0;
  bool has_key_ = false;
  std::unique_ptr<Context, ContextFree> ctx_;
  // Sealing contexts of the lanes of `encrypt_many` beyond the first.
  std::vector<std::unique_ptr<Context, ContextFree>> lanes_;
};

// The two cipher states after the handshake.
struct Transport {
  CipherState send;
  CipherState recv;
};

struct HandshakeConfig {
  bool initiator = false;
  ByteView prologue;
  // This side's static private key (32 bytes).
  ByteView static_private;
  // With a key: the psk3 protocol; without: plain XX.
  std::optional<std::span<const std::uint8_t, kKeyLen>> psk;
  // A fixed ephemeral private key, for reproducing published vectors only;
  // otherwise a fresh one is drawn.
  std::optional<std::span<const std::uint8_t, kKeyLen>> fixed_ephemeral;
};

class HandshakeState {
 public:
  static std::expected<HandshakeState, Error> start(const HandshakeConfig& config);

  HandshakeState(HandshakeState&&) noexcept = default;
  HandshakeState& operator=(HandshakeState&&) noexcept = default;

  // Whether it is this side's turn to write.
  bool my_turn() const;
  bool finished() const { return step_ >= 3; }

  // Writes the next handshake message with the payload into `out`. A
  // message over 65,535 bytes fails and leaves `out` empty.
  std::expected<void, Error> write_message(ByteView payload, Bytes& out);
  // Reads the next handshake message; its payload goes to `payload`.
  std::expected<void, Error> read_message(ByteView message, Bytes& payload);

  // After the handshake: the hash that both sides share.
  const std::array<std::uint8_t, 32>& handshake_hash() const { return h_; }
  // The other side's static key once a message has carried it.
  const std::optional<PublicKey>& remote_static() const { return rs_; }
  // The two cipher states; only once finished.
  std::expected<Transport, Error> split();

 private:
  HandshakeState() = default;

  void mix_hash(ByteView data);
  void mix_key(ByteView ikm);
  void mix_key_and_hash(ByteView ikm);
  std::expected<void, Error> encrypt_and_hash(ByteView plain, Bytes& out);
  std::expected<void, Error> decrypt_and_hash(ByteView cipher, Bytes& out);
  std::expected<void, Error> dh_mix(const PrivateKey& priv, const PublicKey& pub);

  bool initiator_ = false;
  int step_ = 0;
  bool has_psk_ = false;
  SecretArray<kKeyLen> psk_;
  SecretArray<32> ck_;
  std::array<std::uint8_t, 32> h_{};
  CipherState cipher_;
  KeyPair s_;
  KeyPair e_;
  std::optional<PublicKey> re_;
  std::optional<PublicKey> rs_;
};

// HMAC-BLAKE2s, block size 64, 32-byte output.
void hmac_blake2s(ByteView key, ByteView data, std::span<std::uint8_t, 32> out);
// BLAKE2s with a 32-byte output.
void blake2s_hash(ByteView data, std::span<std::uint8_t, 32> out);

}  // namespace kestrin_sync::noise
