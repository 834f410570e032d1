/*
 * Wraps libsodium's XChaCha20-Poly1305 and the Argon2 library's Argon2id as functions that keep no
 * state and write into the caller's buffers. The view types fix key and nonce sizes, but nothing
 * checks the room behind a bare output pointer. Opening and key derivation report failure as
 * false.
 */
#include "base/sealing.h"

#include <argon2.h>
#include <sodium.h>

#include <cstdint>

#include "base/secret.h"

namespace kestrin::sealing {

void aead_seal(KeyView key, NonceView nonce, base::ByteView ad, base::ByteView plain,
               std::uint8_t* out) {
  unsigned long long clen = 0;
  // Cannot fail for any input length this system produces.
  crypto_aead_xchacha20poly1305_ietf_encrypt(out, &clen, plain.data(), plain.size(), ad.data(),
                                             ad.size(), nullptr, nonce.data(), key.data());
}

bool aead_open(KeyView key, NonceView nonce, base::ByteView ad, base::ByteView sealed,
               std::uint8_t* out) {
  // Sixteen bytes, a bare tag, go on to verification as an empty message; fifteen stop here.
  if (sealed.size() < kTagSize) return false;
  unsigned long long mlen = 0;
  return crypto_aead_xchacha20poly1305_ietf_decrypt(out, &mlen, nullptr, sealed.data(),
                                                    sealed.size(), ad.data(), ad.size(),
                                                    nonce.data(), key.data()) == 0;
}

bool argon2id(base::ByteView password, base::ByteView salt, std::uint32_t m, std::uint32_t t,
              std::uint32_t p, std::span<std::uint8_t, kKeySize> out) {
  argon2_context ctx{};
  ctx.out = out.data();
  ctx.outlen = static_cast<std::uint32_t>(out.size());
  // The library takes non-const pointers but only reads them without the
  // clear flags.
  ctx.pwd = const_cast<std::uint8_t*>(password.data());
  ctx.pwdlen = static_cast<std::uint32_t>(password.size());
  ctx.salt = const_cast<std::uint8_t*>(salt.data());
  ctx.saltlen = static_cast<std::uint32_t>(salt.size());
  ctx.t_cost = t;
  ctx.m_cost = m;
  // Lanes change the derived key; threads only limit how many lanes are computed at once.
  ctx.lanes = p;
  ctx.threads = p;
  ctx.version = ARGON2_VERSION_13;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  // Tested before the library runs, so a length cut to 32 bits by the casts above never yields a
  // key.
  if (password.size() > UINT32_MAX || salt.size() > UINT32_MAX) return false;
  if (argon2_ctx(&ctx, Argon2_id) != ARGON2_OK) {
    base::wipe(out.data(), out.size());
    return false;
  }
  return true;
}

}  // namespace kestrin::sealing
