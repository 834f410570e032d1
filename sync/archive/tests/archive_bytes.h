#pragma once
// Small archives built byte by byte for the tests.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrin_sync::archive::testing {

using Bytes = std::vector<std::uint8_t>;

void put16(Bytes& b, std::uint32_t v);
void put32(Bytes& b, std::uint64_t v);
void put64(Bytes& b, std::uint64_t v);
void put_text(Bytes& b, std::string_view s);
Bytes from_text(std::string_view s);

// Raw DEFLATE of the bytes.
Bytes deflate_raw(const Bytes& data);
std::uint32_t crc_of(const Bytes& data);

struct ZipMember {
  std::string name;
  Bytes data;                     // what the entry holds
  bool deflate = false;           // stored otherwise
  std::uint16_t method = 0xFFFF;  // overrides the method written when set
  bool encrypted = false;
  // Overrides of the sizes and CRC written in the central header.
  std::optional<std::uint64_t> declared_size = std::nullopt;
  std::optional<std::uint32_t> declared_crc = std::nullopt;
  bool zip64_sizes = false;  // sizes as FFFFFFFF with a ZIP64 extra block
};

struct ZipOptions {
  std::string comment;
  bool zip64_end = false;     // end record with FFFF entries and a ZIP64 record
  bool drop_locator = false;  // ... but no locator
  std::optional<std::uint16_t> count = std::nullopt;  // overrides the end record's count
};

Bytes make_zip(const std::vector<ZipMember>& members, const ZipOptions& options = {});

}  // namespace kestrin_sync::archive::testing
