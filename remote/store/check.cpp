/*
 * Stateless checks and conversions of short texts, where bad input gives false or an empty
 * optional. The pin functions build on each other: tls_pin_digest takes just what valid_tls_pin
 * accepts, and tls_fingerprint writes the colon form of the same digest.
 */
#include "remote/store/check.h"

#include <charconv>

#include "base/bytes.h"

namespace kestrin_remote::check {

namespace {

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

// The result is a view into the caller's characters, so it must not outlive them; a text of blanks
// alone gives an empty view.
std::string_view trim_blanks(std::string_view text) {
  const auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

std::optional<std::uint16_t> port_number(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint16_t out = 0;
  // For an unsigned type from_chars takes no sign, so "-1" and "++22" fail, and 65536 is an
  // out-of-range error instead of wrapping. The end test refuses trailing characters, as in "22x".
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return out;
}

bool is_identifier(std::string_view text) {
  if (text.empty() || text.size() > 63) return false;
  if (text.front() >= '0' && text.front() <= '9') return false;
  for (char c : text) {
    if (!is_alpha(c) && !(c >= '0' && c <= '9') && c != '_') return false;
  }
  return true;
}

bool valid_tls_pin(std::string_view text) {
  if (text.size() == 64) {
    for (char c : text) {
      if (!is_hex(c)) return false;
    }
    return true;
  }
  // 32 pairs and 31 colons make 95 characters, with the colons at index 2, 5, 8 and so on up to
  // 92.
  if (text.size() == 95) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (i % 3 == 2 ? text[i] != ':' : !is_hex(text[i])) return false;
    }
    return true;
  }
  return false;
}

std::optional<std::array<std::uint8_t, 32>> tls_pin_digest(std::string_view text) {
  if (!valid_tls_pin(text)) return std::nullopt;
  std::string digits;
  for (char c : text) {
    if (c != ':') digits.push_back(c);
  }
  // Either form leaves exactly 64 digits here, enough for the 32 bytes.
  return kestrin::base::from_hex_array<32>(digits);
}

std::string tls_fingerprint(std::span<const std::uint8_t, 32> digest) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(95);
  for (std::size_t i = 0; i < digest.size(); ++i) {
    if (i) out.push_back(':');
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

}  // namespace kestrin_remote::check
