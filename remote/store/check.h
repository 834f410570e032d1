#pragma once
// Syntax checks of texts the stores take from a profile.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kestrin_remote::check {

// 1 to 63 characters of A-Z, a-z, 0-9 and "_", not starting with a digit.
bool is_identifier(std::string_view text);

// A SHA-256 fingerprint: 64 hexadecimal digits (either case), or 32 pairs
// of hexadecimal digits joined by ":".
bool valid_tls_pin(std::string_view text);

// A certificate's SHA-256 digest as a user sees and pins it: 32 upper-case
// pairs of hexadecimal digits joined by ":" (a text `valid_tls_pin` takes).
std::string tls_fingerprint(std::span<const std::uint8_t, 32> digest);

}  // namespace kestrin_remote::check
