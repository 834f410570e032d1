/*
 * Assembles unsigned 16, 32 and 64-bit numbers from single bytes, lowest byte first, so the result
 * depends neither on the host's byte order nor on alignment.
 */
#pragma once
// Little-endian numbers at a byte offset; the caller has checked the bounds.

#include <cstdint>
#include <span>

namespace kestrin_sync::archive {

inline std::uint16_t le16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

inline std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at) {
  // Each byte is widened before its shift, so the top byte never reaches a sign bit.
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) |
         (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

inline std::uint64_t le64(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint64_t>(le32(b, at)) |
         (static_cast<std::uint64_t>(le32(b, at + 4)) << 32);
}

}  // namespace kestrin_sync::archive
