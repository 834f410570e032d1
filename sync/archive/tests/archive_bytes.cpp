/*
 * Writes ZIP archives into byte vectors, with switches for making them inconsistent on purpose.
 * make_zip goes through the members once, appending each local header and its data to the output
 * while collecting the matching central records in a second buffer. That buffer follows the last
 * member, then come the optional ZIP64 records and the end record. The put functions append
 * little-endian numbers and cut off higher bits that do not fit.
 */
#include "sync/archive/tests/archive_bytes.h"

#include <zlib.h>

#include <stdexcept>

namespace kestrin_sync::archive::testing {

void put16(Bytes& b, std::uint32_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}

void put32(Bytes& b, std::uint64_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void put64(Bytes& b, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void put_text(Bytes& b, std::string_view s) { b.insert(b.end(), s.begin(), s.end()); }

Bytes from_text(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes deflate_raw(const Bytes& data) {
  z_stream z{};
  // Negative window bits leave out the zlib header and trailer, since ZIP entries hold the bare
  // stream.
  if (deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  // deflateBound gives room for the whole result, so the single Z_FINISH call below can complete.
  Bytes out(deflateBound(&z, data.size()) + 16);
  z.next_in = const_cast<Bytef*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::uint32_t crc_of(const Bytes& data) {
  return static_cast<std::uint32_t>(crc32(0, data.data(), static_cast<uInt>(data.size())));
}

Bytes make_zip(const std::vector<ZipMember>& members, const ZipOptions& options) {
  Bytes out;
  Bytes central;
  for (const auto& m : members) {
    const Bytes stored = m.deflate ? deflate_raw(m.data) : m.data;
    const std::uint16_t method = m.method != 0xFFFF ? m.method : (m.deflate ? 8 : 0);
    const std::uint16_t flags = m.encrypted ? 1 : 0;
    // Taken over the uncompressed data. An override lands in both headers, whereas declared_size
    // leaves the local header with the true size.
    const std::uint32_t crc = m.declared_crc.value_or(crc_of(m.data));
    const std::uint64_t size = m.declared_size.value_or(m.data.size());
    // Noted before the local header is written, as the central record must point at that header's
    // first byte.
    const std::uint64_t offset = out.size();

    put32(out, 0x04034B50);
    put16(out, 20);
    put16(out, flags);
    put16(out, method);
    put32(out, 0);  // time and date
    put32(out, crc);
    put32(out, stored.size());
    put32(out, m.data.size());
    put16(out, static_cast<std::uint32_t>(m.name.size()));
    put16(out, 0);
    put_text(out, m.name);
    out.insert(out.end(), stored.begin(), stored.end());

    Bytes extra;
    if (m.zip64_sizes) {
      put16(extra, 0x0001);
      // Two 8-byte numbers, uncompressed size before compressed; they replace the FFFFFFFF markers
      // in the central record.
      put16(extra, 16);
      put64(extra, size);
      put64(extra, stored.size());
    }
    put32(central, 0x02014B50);
    put16(central, 45);
    put16(central, 20);
    put16(central, flags);
    put16(central, method);
    put32(central, 0);
    put32(central, crc);
    put32(central, m.zip64_sizes ? 0xFFFFFFFFu : stored.size());
    put32(central, m.zip64_sizes ? 0xFFFFFFFFu : size);
    put16(central, static_cast<std::uint32_t>(m.name.size()));
    put16(central, static_cast<std::uint32_t>(extra.size()));
    put16(central, 0);  // comment
    put16(central, 0);  // disk
    put16(central, 0);  // internal attributes
    put32(central, 0);  // external attributes
    put32(central, offset);
    put_text(central, m.name);
    central.insert(central.end(), extra.begin(), extra.end());
  }
  const std::uint64_t dir_offset = out.size();
  out.insert(out.end(), central.begin(), central.end());
  if (options.zip64_end) {
    const std::uint64_t record_at = out.size();
    put32(out, 0x06064B50);
    // Bytes that follow this field: 2 + 2 + 4 + 4 + 4 * 8 = 44.
    put64(out, 44);
    put16(out, 45);
    put16(out, 45);
    put32(out, 0);
    put32(out, 0);
    put64(out, members.size());
    put64(out, members.size());
    put64(out, central.size());
    put64(out, dir_offset);
    if (!options.drop_locator) {
      put32(out, 0x07064B50);
      put32(out, 0);
      // The locator points back to the start of the ZIP64 record; without it the record is still
      // in the output but nothing gives its position.
      put64(out, record_at);
      put32(out, 1);
    }
  }
  put32(out, 0x06054B50);
  put16(out, 0);
  put16(out, 0);
  // zip64_end takes precedence, so a count override has no effect alongside it.
  const std::uint16_t count =
      options.zip64_end ? 0xFFFF
                        : options.count.value_or(static_cast<std::uint16_t>(members.size()));
  put16(out, count);
  put16(out, count);
  put32(out, central.size());
  put32(out, dir_offset);
  put16(out, static_cast<std::uint32_t>(options.comment.size()));
  put_text(out, options.comment);
  return out;
}

}  // namespace kestrin_sync::archive::testing
