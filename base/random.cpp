/*
 * Draws random bytes and integers from libsodium, each draw first passing through a one-time
 * initialisation that aborts the process if it fails.
 */
#include "base/random.h"

#include <sodium.h>

#include <cstdlib>

namespace kestrin::base {

void ensure_sodium() {
  static const bool ready = sodium_init() >= 0;
  if (!ready) std::abort();
}

void random_bytes(std::span<std::uint8_t> out) {
  ensure_sodium();
  randombytes_buf(out.data(), out.size());
}

std::uint64_t random_u64() {
  std::uint64_t v;
  random_bytes({reinterpret_cast<std::uint8_t*>(&v), sizeof v});
  return v;
}

}  // namespace kestrin::base
