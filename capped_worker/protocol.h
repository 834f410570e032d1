#pragma once
// The byte format on the worker child's pipes. Every length is an unsigned
// 64-bit little-endian number; there is no padding.
//
// Request (to the child's standard input):
//   "CWREQ001" | input length | input bytes
// Response (from the child's standard output):
//   "CWRSP001" | chunks (length 1..65536, bytes)... | 0 |
//   status (1 byte) | message length (0..8192) | UTF-8 message

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "base/io_error.h"

namespace capped_worker::protocol {

using kestrin::base::IoError;

inline constexpr std::string_view kRequestMagic = "CWREQ001";
inline constexpr std::string_view kResponseMagic = "CWRSP001";
inline constexpr std::uint64_t kMaxChunk = 65'536;
inline constexpr std::uint64_t kMaxMessage = 8'192;

enum Status : std::uint8_t { Ok = 0, Failed = 1, OutOfMemory = 2, IoFailed = 3 };

// Reads exactly `out.size()` bytes; a stream that ends first fails with
// UnexpectedEof.
std::expected<void, IoError> read_exact(int fd, std::span<std::uint8_t> out);
// Reads exactly 8 bytes as an unsigned little-endian number.
std::expected<std::uint64_t, IoError> read_u64(int fd);

// Writes one request frame to `out`: the magic, `input_len`, then exactly
// `input_len` bytes copied from `spool` (read from its current position).
std::expected<void, IoError> write_request(int out, int spool, std::uint64_t input_len);

}  // namespace capped_worker::protocol
