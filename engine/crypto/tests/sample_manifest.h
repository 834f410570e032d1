#pragma once
// A manifest for the key tests, kept apart from the key store in memory so
// that tests which only need the store do not compile the manifest's codec.

#include <string>
#include <string_view>

#include "engine/core/manifest.h"

namespace kestrin::namekey::testing {

// A valid manifest of a vault without content encryption or name header.
inline manifest::Manifest sample_manifest(std::string_view vault_id) {
  manifest::Manifest m;
  m.schema = std::string(manifest::SCHEMA);
  m.vault_id = std::string(vault_id);
  m.name = "test vault";
  m.created = "2026-12-14T00:00:00Z";
  m.backend = {"fs", "default", {}};
  m.codec.default_codec = "zstd";
  m.codec.level = 3;
  m.codec.media = "auto";
  m.retention.max_revisions = 100;
  m.retention.max_age_days = 30;
  m.retention.cap_percent = 10;
  m.index.format = "sqlite";
  return m;
}

}  // namespace kestrin::namekey::testing
