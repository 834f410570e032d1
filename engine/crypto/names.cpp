/*
 * Seals names and paths, opens them again and computes the tokens by which names are looked up.
 * The constructor derives two subkeys from the name key under separate labels: the tokens use one,
 * sealing and opening the other. A sealed value opens only under the associated data it was sealed
 * with, so a caller of seal() must pass the same aad() bytes that open_name, open_root or
 * open_label will rebuild.
 */
#include "engine/crypto/names.h"

#include "base/random.h"
#include "engine/crypto/crypto_texts.h"

namespace kestrin::names {

using base::Bytes;
using base::ByteView;
using error::Error;

crypto::Key derive(crypto::KeyView name_key, std::string_view label) {
  return crypto::detail::hmac_sha256(name_key, {base::as_bytes(label)});
}

NameCipher::NameCipher(crypto::KeyView name_key, ByteView vault_id)
    : vault_id_(vault_id.begin(), vault_id.end()),
      lookup_(derive(name_key, crypto::texts::kLookupLabel)),
      seal_(derive(name_key, crypto::texts::kSealLabel)) {}

Token NameCipher::token(bool has_parent, std::int64_t id, ByteView lookup_key) const {
  std::uint8_t head[9];
  // The first byte keeps a parent node and a protected folder with the same id number from sharing
  // a token.
  head[0] = has_parent ? 'p' : 'r';
  base::store_le64(head + 1, static_cast<std::uint64_t>(id));
  auto mac = crypto::detail::hmac_sha256(lookup_.span(), {ByteView(head), lookup_key});
  return mac.array();
}

Bytes NameCipher::aad(ByteView vault_id, std::string_view kind, ByteView data) {
  Bytes out;
  out.reserve(crypto::texts::kNamesContext.size() + vault_id.size() + kind.size() + data.size() +
              4);
  base::append(out, crypto::texts::kNamesContext);
  out.push_back(0);
  base::append(out, vault_id);
  out.push_back(0);
  base::append(out, kind);
  out.push_back(0);
  base::append(out, data);
  return out;
}

Result<Bytes> NameCipher::seal(ByteView aad, ByteView plaintext) const {
  Bytes out(kSealOverhead + plaintext.size());
  std::span<std::uint8_t, crypto::kNonceSize> nonce(out.data(), crypto::kNonceSize);
  // The nonce lies in the first 24 bytes of the output and must be filled before sealing reads it;
  // repeating one under the same key would break the encryption.
  base::random_bytes(nonce);
  crypto::detail::aead_seal(seal_.span(), nonce, aad, plaintext, out.data() + crypto::kNonceSize);
  return out;
}

Result<Bytes> NameCipher::seal_root(ByteView path) const {
  return seal(aad(vault_id_, "root", {}), path);
}

Result<Bytes> NameCipher::open(ByteView aad, ByteView sealed) const {
  // A shorter input would make the size subtraction below wrap around; exactly 40 bytes leave an
  // empty plaintext.
  if (sealed.size() < kSealOverhead) return std::unexpected(Error(Error::KeyMismatch));
  Bytes out(sealed.size() - kSealOverhead);
  std::span<const std::uint8_t, crypto::kNonceSize> nonce(sealed.data(), crypto::kNonceSize);
  if (!crypto::detail::aead_open(seal_.span(), nonce, aad, sealed.subspan(crypto::kNonceSize),
                                 out.data())) {
    return std::unexpected(Error(Error::KeyMismatch));
  }
  return out;
}

Result<Bytes> NameCipher::open_name(const Token& token, ByteView sealed) const {
  return open(aad(vault_id_, "node", token), sealed);
}

Result<Bytes> NameCipher::open_root(ByteView sealed) const {
  return open(aad(vault_id_, "root", {}), sealed);
}

Result<Bytes> NameCipher::open_label(std::int64_t folder_id, ByteView sealed) const {
  std::uint8_t id[8];
  base::store_le64(id, static_cast<std::uint64_t>(folder_id));
  return open(aad(vault_id_, "label", id), sealed);
}

}  // namespace kestrin::names
