/*
 * Pairs the JSON keys of each manifest record with its members and marks which keys may be
 * missing. `json::read_value` in manifest.cpp decodes by these tables, and a missing key without a
 * mark makes `read` fail with a JSON error. The writer spells out its keys itself, so a change
 * here usually needs one in `manifest_value` too.
 */
#pragma once
// The field tables of the records in manifest.h. They are kept apart so that
// a file that only builds or inspects these records does not compile the
// tables; the files that read or write the records include this one.

#include <tuple>

#include "base/json_record.h"
#include "engine/core/manifest.h"

namespace kestrin::manifest {

constexpr auto Backend::json_fields() {
  return std::tuple{json::field("kind", &Backend::kind), json::field("profile", &Backend::profile)};
}

constexpr auto Codec::json_fields() {
  // The level is an 8-bit number, so 256 already fails to decode; 0 and 23 decode and are refused
  // by `validate`.
  return std::tuple{json::field("default", &Codec::default_codec),
                    json::field("level", &Codec::level), json::field("media", &Codec::media)};
}

// Order counts here, because the array form is matched by position: a field put in the middle
// would shift the values of existing arrays. The defaulted field must stay last for six values to
// be enough.
constexpr auto CryptoHeader::json_fields() {
  return std::tuple{json::field("kdf", &CryptoHeader::kdf),
                    json::field("params", &CryptoHeader::params),
                    json::field("salt", &CryptoHeader::salt),
                    json::field("cipher", &CryptoHeader::cipher),
                    json::field("wrapped_dek", &CryptoHeader::wrapped_dek),
                    json::field("key_id", &CryptoHeader::key_id),
                    json::field("device_wrap", &CryptoHeader::device_wrap).defaulted()};
}

// All four are required, so a missing "freeze_on_alarm" is an error and not read as false.
constexpr auto Retention::json_fields() {
  return std::tuple{json::field("max_revisions", &Retention::max_revisions),
                    json::field("max_age_days", &Retention::max_age_days),
                    json::field("cap_percent", &Retention::cap_percent),
                    json::field("freeze_on_alarm", &Retention::freeze_on_alarm)};
}

constexpr auto Folder::json_fields() {
  return std::tuple{
      json::field("root_os", &Folder::root_os), json::field("platform", &Folder::platform),
      json::field("include", &Folder::include), json::field("exclude", &Folder::exclude)};
}

// A missing location keeps the member's initial value, Beside. The folder may be missing or null,
// and both read as none.
constexpr auto IndexHeader::json_fields() {
  return std::tuple{json::field("generation", &IndexHeader::generation),
                    json::field("format", &IndexHeader::format),
                    json::field("location", &IndexHeader::location).defaulted(),
                    json::field("folder", &IndexHeader::folder).optional()};
}

// Only crypto may be missing here.
constexpr auto Manifest::json_fields() {
  return std::tuple{json::field("schema", &Manifest::schema),
                    json::field("vault_id", &Manifest::vault_id),
                    json::field("name", &Manifest::name),
                    json::field("created", &Manifest::created),
                    json::field("backend", &Manifest::backend),
                    json::field("codec", &Manifest::codec),
                    json::field("crypto", &Manifest::crypto).optional(),
                    json::field("retention", &Manifest::retention),
                    json::field("folders", &Manifest::folders),
                    json::field("index", &Manifest::index)};
}

}  // namespace kestrin::manifest
