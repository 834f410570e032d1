#pragma once
// A vault whose index and store the restore tests fill by hand, and the
// versions of one file they store as a full revision and a chain of deltas.
// Shared by the restore tests, one file per area.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "engine/blocks/tests/blocks_fixture.h"
#include "engine/restore/restore.h"

namespace kestrin::restore::restore_fixture {

using testing::pseudo_random;

inline constexpr std::string_view kStaging = ".kestrin-restore-";

// Version i of a file: the same random body with a few bytes changed.
inline base::Bytes version(int i) {
  base::Bytes v = pseudo_random(77, 40000);
  for (int k = 0; k < i; ++k) v[static_cast<std::size_t>(1000 + 3000 * k)] ^= 0x5a;
  base::append(v, pseudo_random(static_cast<std::uint64_t>(100 + i), 50));
  return v;
}

class RestoreTest : public testing::VaultTest {
 protected:
  // Revisions 0..n of the node: version 0 in full, each later one a delta
  // on the one before. Answers their ids.
  std::vector<std::int64_t> chain_of(int n) {
    std::vector<std::int64_t> ids = {add_full(node_, 1, version(0))};
    for (int i = 1; i <= n; ++i) {
      ids.push_back(add_delta(node_, i + 1, version(i - 1), version(i), ids.back(), i));
    }
    return ids;
  }
  Result<RestoreReport> restore_at(std::int64_t id, const fs::path& target, bool replace = false,
                                   const fsbackend::PublishCalls& calls = {}) {
    return restore(*index_, *store_, id, target, replace, calls);
  }
  std::vector<std::string> leftovers() const { return testing::names_with(work_, kStaging); }
};

}  // namespace kestrin::restore::restore_fixture
