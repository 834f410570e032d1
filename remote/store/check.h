#pragma once
// Syntax checks of texts the stores take from a profile.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kestrin_remote::check {

// `text` without the blanks at its ends (space, tab, line feed, carriage
// return, form feed, vertical tab), as the stores read a profile's fields.
std::string_view trim_blanks(std::string_view text);

// A port as a profile writes it: decimal digits, with an optional "+" before
// them, at most 65535 (0 included: what it means is the caller's to say).
// None for anything else, an empty text included.
std::optional<std::uint16_t> port_number(std::string_view text);

// 1 to 63 characters of A-Z, a-z, 0-9 and "_", not starting with a digit.
bool is_identifier(std::string_view text);

// A SHA-256 fingerprint: 64 hexadecimal digits (either case), or 32 pairs
// of hexadecimal digits joined by ":".
bool valid_tls_pin(std::string_view text);

// The digest a pin stands for; none when the text is not a valid pin.
std::optional<std::array<std::uint8_t, 32>> tls_pin_digest(std::string_view text);

// A certificate's SHA-256 digest as a user sees and pins it: 32 upper-case
// pairs of hexadecimal digits joined by ":" (a text `valid_tls_pin` takes).
std::string tls_fingerprint(std::span<const std::uint8_t, 32> digest);

}  // namespace kestrin_remote::check
