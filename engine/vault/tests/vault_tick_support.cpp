/*
 * Makes file contents of an exact length, repetitive or random, for the capture tests, and injects
 * a crash error at a single point of a journal capture.
 */
#include "engine/vault/tests/vault_tick_support.h"

#include <span>

#include "base/random.h"

namespace kestrin::vault::testing {

std::string text(std::size_t n, unsigned salt) {
  std::string s;
  for (std::size_t i = 0; s.size() < n; ++i) s += "entry " + std::to_string(i + salt) + ";\n";
  // Whole lines overshoot `n`, so the last one may be cut short.
  s.resize(n);
  return s;
}

std::string noise(std::size_t n) {
  std::string s(n, '\0');
  base::random_bytes(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(s.data()), n));
  return s;
}

Result<void> StopAfterObjectStored::reached(journal::After point) {
  if (point == journal::After::ObjectStored) return std::unexpected(Error(Error::InjectedCrash));
  return {};
}

}  // namespace kestrin::vault::testing
