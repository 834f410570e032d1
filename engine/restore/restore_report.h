#pragma once
// What a restore answers, for the callers that only pass it on.

#include <cstdint>

#include "base/blake3.h"

namespace kestrin::restore {

// What a restore answers.
struct RestoreReport {
  base::Hash32 blake3;  // of the published file
  std::int64_t revision_id = 0;
  std::int64_t size = 0;
  std::uint64_t deltas = 0;  // the chain's length minus one
  bool operator==(const RestoreReport&) const = default;
};

}  // namespace kestrin::restore
