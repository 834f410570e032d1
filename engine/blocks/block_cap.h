#pragma once
// The largest block threshold a vault accepts.

#include <cstdint>

namespace kestrin::blocks {

// The 256 MiB cap on the block threshold that a vault sets at open.
inline constexpr std::uint64_t kBlockCap = 268435456;

}  // namespace kestrin::blocks
