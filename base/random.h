#pragma once
// Random bytes from the operating system's generator.

#include <cstdint>
#include <span>

namespace kestrin::base {

void random_bytes(std::span<std::uint8_t> out);
std::uint64_t random_u64();

}  // namespace kestrin::base
