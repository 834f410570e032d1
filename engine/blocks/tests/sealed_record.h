#pragma once
// The metadata record a capture seals with a revision's content, holding
// what a restore checks against the revision's row.

#include <cstdint>

#include "base/blake3.h"
#include "base/bytes.h"
#include "base/json.h"

namespace kestrin::testing {

inline base::Bytes sealed_record(std::int64_t node, std::int64_t seq, base::ByteView content,
                                 std::int64_t codec) {
  json::Array hash;
  for (std::uint8_t b : base::blake3(content).bytes) hash.emplace_back(b);
  json::Object component;
  component.push_back({"id", node});
  json::Object record;
  record.push_back({"version", 1});
  record.push_back({"components", json::Array{json::Value(std::move(component))}});
  record.push_back({"seq", seq});
  record.push_back({"size", static_cast<std::int64_t>(content.size())});
  record.push_back({"blake3", std::move(hash)});
  record.push_back({"codec", codec});
  return base::to_bytes(json::to_string(json::Value(std::move(record))));
}

}  // namespace kestrin::testing
