#pragma once
// Random bytes from the operating system's generator.

#include <cstdint>
#include <span>

namespace kestrin::base {

// Initialises libsodium once per process: its generator, and the choice of
// its vectorised ciphers and MACs, which it makes only then. Every use of
// libsodium beyond memory helpers goes through here first.
void ensure_sodium();

void random_bytes(std::span<std::uint8_t> out);
std::uint64_t random_u64();

}  // namespace kestrin::base
