#pragma once
// The fixed context texts of every key derivation, key check, wrap and
// associated data of the vault's keys. They enter stored keys, wraps, sealed
// content and sealed names: once a vault exists they can never change, and
// every build must carry exactly these bytes.

#include <string_view>

namespace kestrin::crypto::texts {

// Content cipher.
inline constexpr std::string_view kObjectContext =
    "kestrin-obj/1";  // HKDF info prefix of object keys
inline constexpr std::string_view kWrapContext =
    "kestrin-wrp/1";  // associated data prefix of key wraps
inline constexpr std::string_view kKeyCheckInput =
    "key-check1";  // stands in for the nonce of the check key
inline constexpr std::string_view kContentCheck =
    "kestrin content check/1";  // keyed-BLAKE3 input of the check value

// Name key.
inline constexpr std::string_view kNameKeyCheck =
    "kestrin name key/1";  // HMAC input of the name key's check value

// Sealed names and lookup tokens.
inline constexpr std::string_view kLookupLabel = "kestrin names lookup/1";     // lookup subkey
inline constexpr std::string_view kBackupRootLabel = "kestrin names broot/1";  // backup-root subkey
inline constexpr std::string_view kSealLabel = "kestrin names seal/1";         // seal subkey
inline constexpr std::string_view kNamesContext =
    "kestrin names/1";  // associated data prefix of sealed names

static_assert(kObjectContext.size() == 13);
static_assert(kWrapContext.size() == 13);
static_assert(kKeyCheckInput.size() == 10);
static_assert(kContentCheck.size() == 23);
static_assert(kNameKeyCheck.size() == 18);
static_assert(kLookupLabel.size() == 22);
static_assert(kBackupRootLabel.size() == 21);
static_assert(kSealLabel.size() == 20);
static_assert(kNamesContext.size() == 15);

}  // namespace kestrin::crypto::texts
