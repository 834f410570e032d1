// Helpers of the console's routes.

#include "view/console_parts.h"

#include <limits>
#include <vector>

#include "base/utf8.h"

namespace kestrin_view::console {

namespace {

// Unicode's White_Space characters.
bool white_space(char32_t c) {
  // Ranges are inclusive, so 0x09 to 0x0D covers tab through carriage return.
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The scalar that starts at `at` of well-formed UTF-8, and its length.
std::pair<char32_t, std::size_t> decode(std::string_view s, std::size_t at) {
  const auto b = static_cast<unsigned char>(s[at]);
  // The lead byte alone gives the length, which holds only for well-formed text. The next line
  // keeps a sequence from running past the end of the view.
  std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  len = std::min(len, s.size() - at);
  char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  // Each further byte adds its low six bits: E2 80 89 goes 0x2, 0x80, 0x2009, a thin space.
  for (std::size_t i = 1; i < len; ++i) {
    c = (c << 6) | (static_cast<unsigned char>(s[at + i]) & 0x3F);
  }
  return {c, len};
}

}  // namespace

std::string plain_text(const std::filesystem::path& path) {
  return kestrin::base::lossy_utf8(path.native());
}

std::string trim_unicode(std::string_view text) {
  const std::string valid = kestrin::base::lossy_utf8(text);
  // These start values cross over, so a text of nothing but white space leaves begin past end and
  // yields an empty string.
  std::size_t begin = valid.size();
  std::size_t end = 0;
  for (std::size_t at = 0; at < valid.size();) {
    const auto [c, len] = decode(valid, at);
    if (!white_space(c)) {
      begin = std::min(begin, at);
      end = at + len;
    }
    at += len;
  }
  return begin >= end ? std::string() : valid.substr(begin, end - begin);
}

std::uint64_t saturating_product(std::uint64_t a, std::uint64_t b) {
  // Dividing keeps the test itself from overflowing, and a zero factor is ruled out first as it
  // cannot be a divisor.
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return a * b;
}

}  // namespace kestrin_view::console
