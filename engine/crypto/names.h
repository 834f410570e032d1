#pragma once
// Sealed names and lookup tokens.
//
// The index never holds a file name, a folder name or a protected folder's
// path in the clear. Each is sealed (XChaCha20-Poly1305 under the seal
// subkey) with associated data that binds it to its vault, its kind and its
// place; a name is found through its lookup token, an HMAC-SHA-256 under the
// lookup subkey over the name's place and its lookup key.
//
// Sealed name: nonce (24), ciphertext (length of the name), tag (16).
// Associated data: names context, 0, vault id, 0, kind tag, 0, kind data:
//   "node"  the name's 32-byte lookup token
//   "root"  nothing
//   "label" the folder id, u64 little-endian

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/secret.h"
#include "engine/core/error.h"
#include "engine/crypto/crypto.h"

namespace kestrin::names {

using error::Result;
using Token = std::array<std::uint8_t, 32>;

inline constexpr std::size_t kSealOverhead = crypto::kNonceSize + crypto::kTagSize;

// A 32-byte subkey: HMAC-SHA-256 keyed with the name key over a label.
crypto::Key derive(crypto::KeyView name_key, std::string_view label);

class NameCipher {
 public:
  NameCipher(crypto::KeyView name_key, base::ByteView vault_id);

  // The lookup token of a name: under a parent node (has_parent) or directly
  // in the protected folder whose id is given.
  Token token(bool has_parent, std::int64_t id, base::ByteView lookup_key) const;

  static base::Bytes aad(base::ByteView vault_id, std::string_view kind, base::ByteView data);

  // Seals with a fresh nonce; "name cipher unavailable" when encryption fails.
  Result<base::Bytes> seal(base::ByteView aad, base::ByteView plaintext) const;
  Result<base::Bytes> seal_root(base::ByteView path) const;

  // Any failure is "name key does not match this vault".
  Result<base::Bytes> open_name(const Token& token, base::ByteView sealed) const;
  Result<base::Bytes> open_root(base::ByteView sealed) const;
  Result<base::Bytes> open_label(std::int64_t folder_id, base::ByteView sealed) const;

  base::ByteView vault_id() const { return vault_id_; }

 private:
  Result<base::Bytes> open(base::ByteView aad, base::ByteView sealed) const;

  base::Bytes vault_id_;
  crypto::Key lookup_;
  crypto::Key seal_;
};

}  // namespace kestrin::names
