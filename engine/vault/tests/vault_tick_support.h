#pragma once
// What the capture tick's tests share beside the capture fixture: a start
// time, file contents that pack well or not at all, and a seam that cuts a
// journal capture short.

#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/index/journal.h"
#include "engine/vault/tests/vault_capture_fixture.h"

namespace kestrin::vault::testing {

inline constexpr std::int64_t kT0 = 1'750'000'000 * kSecond;
inline constexpr std::int64_t kDay = 24 * kHour;

// `n` bytes of numbered lines: text that packs well.
std::string text(std::size_t n, unsigned salt = 0);

// `n` random bytes: content that does not pack.
std::string noise(std::size_t n);

// Stops a journal capture right after its object is stored.
class StopAfterObjectStored : public journal::CrashSeam {
 public:
  Result<void> reached(journal::After point) override;
};

}  // namespace kestrin::vault::testing
