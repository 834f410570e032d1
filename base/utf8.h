#pragma once
// UTF-8 checks for texts that come from outside (paths, messages of other
// processes), and the encoding of one code point.

#include <string>
#include <string_view>

namespace kestrin::base {

// True when the bytes are well-formed UTF-8 (no overlong forms, no
// surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The bytes as text, each ill-formed sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Appends the UTF-8 form of `cp` (one to four bytes) to `out`, a std::string
// or a string of another allocator (a secret's wiping one). `cp` is a Unicode
// scalar value: callers turn away surrogates and values above U+10FFFF first.
template <class String>
void append_utf8(String& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace kestrin::base
