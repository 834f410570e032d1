#pragma once
// Bounded Unicode normalisation (NFC, NFD, NFKC, NFKD) of one UTF-8 text into
// a buffer the caller owns. Before any reordering starts, the input is
// measured: its length, the number of code points once fully decomposed and
// the longest run of combining marks; the output is sized by a first
// normalisation pass and written by a second, so nothing grows with the input
// except the reordering state of one run of marks.

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

namespace pn_unicode_normalize {

enum class Form : std::uint8_t {
  Nfc = 0,
  Nfd = 1,
  Nfkc = 2,
  Nfkd = 3,
};

struct Limits {
  std::uint64_t max_input_bytes = 0;
  // Counted after full decomposition (compatibility for NFKC and NFKD).
  std::uint64_t max_code_points = 0;
  // The longest run of consecutive code points with a non-zero combining class.
  std::uint64_t max_non_starter_run = 0;
  std::uint64_t max_output_bytes = 0;
};

struct Outcome {
  std::uint64_t input_bytes = 0;
  std::uint64_t code_points = 0;
  std::uint64_t longest_run = 0;
  std::uint64_t output_bytes = 0;
  bool operator==(const Outcome&) const = default;
};

// Why an input was refused; the values are stable one-byte codes.
enum class Refusal : std::uint8_t {
  InputTooLong = 0,
  TooManyCodePoints = 1,
  NonStarterRunTooLong = 2,
  OutputTooLong = 3,
  BufferTooSmall = 4,
  CountOverflow = 5,
  LengthMismatch = 6,
};

// Normalises `input` into the start of `buffer`. On success the output fills
// the first `output_bytes` bytes; the rest of the buffer is left untouched.
// The input is expected to be UTF-8; an ill-formed byte is read as U+FFFD.
std::expected<Outcome, Refusal> normalize_into(std::string_view input, Form form,
                                               const Limits& limits,
                                               std::span<std::uint8_t> buffer);

}  // namespace pn_unicode_normalize
