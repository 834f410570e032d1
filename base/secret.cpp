#include "base/secret.h"

#include <sodium.h>

namespace kestrin::base {

void wipe(void* data, std::size_t size) {
  if (data != nullptr && size != 0) sodium_memzero(data, size);
}

bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

void SecretString::clear() {
  // capacity() covers the inline buffer as well as a heap buffer.
  wipe(s_.data(), s_.capacity());
  s_.clear();
}

void SecretString::reserve(std::size_t n) {
  if (n <= s_.capacity()) return;
  String bigger;
  bigger.reserve(n);
  bigger.append(s_.data(), s_.size());
  clear();
  s_.swap(bigger);
  // `bigger` now holds the old (wiped) buffer and frees it wiped again.
}

void SecretString::append(std::string_view more) {
  if (s_.size() + more.size() > s_.capacity()) {
    reserve(std::max(s_.size() + more.size(), s_.capacity() * 2));
  }
  s_.append(more.data(), more.size());
}

}  // namespace kestrin::base
