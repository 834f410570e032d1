#pragma once
// UTF-8 checks for texts that come from outside (paths, messages of other
// processes).

#include <string>
#include <string_view>

namespace kestrin::base {

// True when the bytes are well-formed UTF-8 (no overlong forms, no
// surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The bytes as text, each ill-formed sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace kestrin::base
