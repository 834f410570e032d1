#pragma once
// The primitives that sealed formats are built on: XChaCha20-Poly1305 (IETF)
// for authenticated encryption, and Argon2id for keys derived from a
// password. The vault's content cipher and name key and the export files'
// records are sealed with these; each format chooses its own nonces, contexts
// and settings.

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/bytes.h"

namespace kestrin::sealing {

inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kNonceSize = 24;
inline constexpr std::size_t kTagSize = 16;

using KeyView = std::span<const std::uint8_t, kKeySize>;
using NonceView = std::span<const std::uint8_t, kNonceSize>;

// XChaCha20-Poly1305 (IETF): `out` receives ciphertext then tag
// (plain.size() + kTagSize bytes). `out` may be `plain.data()`.
void aead_seal(KeyView key, NonceView nonce, base::ByteView ad, base::ByteView plain,
               std::uint8_t* out);
// `sealed` is ciphertext then tag; `out` receives sealed.size() - kTagSize
// bytes and may be `sealed.data()`. False when the input is shorter than a
// tag or does not authenticate.
[[nodiscard]] bool aead_open(KeyView key, NonceView nonce, base::ByteView ad, base::ByteView sealed,
                             std::uint8_t* out);

// Argon2id version 0x13 into 32 bytes, with `m` KiB of memory, `t` passes
// and `p` lanes; false (and `out` wiped) when the library refuses.
[[nodiscard]] bool argon2id(base::ByteView password, base::ByteView salt, std::uint32_t m,
                            std::uint32_t t, std::uint32_t p,
                            std::span<std::uint8_t, kKeySize> out);

}  // namespace kestrin::sealing
