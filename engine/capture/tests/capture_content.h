#pragma once
// Contents for the capture tests: text that compresses and deltas well,
// bytes that do not, and a stored revision read back as text.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "engine/capture/tests/capture_fixture.h"
#include "engine/restore/restore.h"

namespace kestrin::capture::testing {

// Text-like content that compresses and deltas well.
inline std::string text(std::size_t n, unsigned salt = 0) {
  std::string s;
  s.reserve(n);
  for (std::size_t i = 0; s.size() < n; ++i)
    s += "line " + std::to_string(i * 7 + salt) + " of the file\n";
  s.resize(n);
  return s;
}

// Bytes that do not compress: their encoding stays above the packed limit.
inline std::string noise(std::size_t n) {
  std::string s(n, '\0');
  std::uint64_t x = 0x9e3779b97f4a7c15ull ^ n;
  for (char& c : s) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  return s;
}

inline std::string materialized(index::Index& idx, const store::ObjectStore& store, std::int64_t id,
                                const fs::path& spool) {
  restore::Spool sp(spool);
  auto m = restore::materialize_revision(idx, store, id, sp);
  EXPECT_TRUE(m.has_value()) << outcome(m);
  if (!m) return "<failed>";
  auto content = base::read_file(m->first);
  return content ? std::string(base::as_text(*content)) : "<unreadable>";
}

}  // namespace kestrin::capture::testing
