/*
 * Turns a 32-byte seed and a target id into two keys, and hashes data under the second. Both
 * derivations read the same material, the seed followed by the id, and differ only in their
 * context string, which keeps the keys apart. The compression functions use neither key: they map
 * a configured word to a mode.
 */
#include "remote/backup/keys.h"

#include "remote/store/profile.h"

namespace kestrin_remote::backup {

namespace base = kestrin::base;

BackupKeys BackupKeys::derive(std::span<const std::uint8_t, kSeedLength> seed,
                              std::string_view target_id) {
  // The seed's length is fixed, so seed and id need no separator between them: a given material
  // splits in only one way.
  base::SecretBytes material;
  material.reserve(seed.size() + target_id.size());
  material.insert(material.end(), seed.begin(), seed.end());
  const auto id = base::as_bytes(target_id);
  material.insert(material.end(), id.begin(), id.end());
  BackupKeys keys;
  base::blake3_derive_key(kObjectKeyContext, material, keys.object_key.span());
  base::blake3_derive_key(kAuthKeyContext, material, keys.auth_key.span());
  // The wiping allocator clears the material's whole capacity when it goes.
  return keys;
}

std::string BackupKeys::hash(base::ByteView bytes) const {
  return base::blake3_keyed(auth_key.array(), bytes).hex();
}

Compression compression_from_word(std::optional<std::string_view> word) {
  if (!word) return Compression::Auto;
  if (*word == "none") return Compression::None;
  if (*word == "fast") return Compression::Fast;
  if (*word == "strong") return Compression::Strong;
  return Compression::Auto;
}

Compression compression_from_profile(const profile::Profile& profile) {
  const auto word = profile.value("compression");
  return word ? compression_from_word(*word) : Compression::Auto;
}

}  // namespace kestrin_remote::backup
