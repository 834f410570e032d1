#pragma once
// The two keys of one backup target, derived from the vault's backup seed
// and the target's id, and the keyed hash under the second.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/blake3.h"
#include "base/bytes.h"
#include "base/secret.h"

namespace kestrin_remote::profile {
struct Profile;
}

namespace kestrin_remote::backup {

// Derivation contexts: constants of the backup format, never to change.
inline constexpr std::string_view kObjectKeyContext = "kestrin remote object key v1";
inline constexpr std::string_view kAuthKeyContext = "kestrin remote auth key v1";
static_assert(kObjectKeyContext.size() == 28 && kAuthKeyContext.size() == 26);

inline constexpr std::size_t kSeedLength = 32;

// Both keys are wiped when the value is dropped.
struct BackupKeys {
  kestrin::base::SecretArray<32> object_key;  // the envelopes' cipher key
  kestrin::base::SecretArray<32> auth_key;    // the key of every keyed hash

  static BackupKeys derive(std::span<const std::uint8_t, kSeedLength> seed,
                           std::string_view target_id);
  // Keyed BLAKE3 under the auth key, as 64 lower-case hex digits.
  std::string hash(kestrin::base::ByteView bytes) const;
  std::string hash(std::string_view text) const { return hash(kestrin::base::as_bytes(text)); }
  // A fresh hasher keyed with the auth key.
  kestrin::base::Blake3 hasher() const { return kestrin::base::Blake3(auth_key.array()); }
};

// How envelopes are compressed; one byte of the job's options.
enum class Compression : std::uint8_t { Auto = 0, None = 1, Fast = 2, Strong = 3 };

// "none", "fast" and "strong" exactly; anything else, and no value, is auto.
Compression compression_from_word(std::optional<std::string_view> word);
// The mode of the profile's "compression" field.
Compression compression_from_profile(const profile::Profile& profile);

}  // namespace kestrin_remote::backup
