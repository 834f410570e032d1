#pragma once
// Small helpers shared by the parts of the vault host's loop.

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/time.h"

namespace kestrin_host::steps {

// Counts one more, saturating.
inline void bump(std::uint64_t& counter) {
  counter = kestrin::base::saturating_add(counter, std::uint64_t{1});
}

// A path's bytes as the text the worker protocol carries.
inline std::string text_of(const std::filesystem::path& p) { return p.native(); }

}  // namespace kestrin_host::steps
