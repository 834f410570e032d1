#pragma once
// The one check of a target id, shared by the target profiles and every file
// named after a target: exactly 16 lower-case hex digits. A name built from
// an id that passes can never leave the folder it is put in.

#include <string_view>

namespace kestrin_remote {

inline constexpr std::size_t kTargetIdLength = 16;

constexpr bool valid_target_id(std::string_view id) {
  if (id.size() != kTargetIdLength) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace kestrin_remote
