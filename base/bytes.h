#pragma once
// Byte buffers, hex text and little-endian integer coding.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrin::base {

class WorkPool;

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// Views a text as its bytes, and bytes as text, without copying.
inline ByteView as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline std::string_view as_text(ByteView b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}
inline Bytes to_bytes(std::string_view s) {
  auto v = as_bytes(s);
  return Bytes(v.begin(), v.end());
}

// Asks the system to back the whole 2 MiB pages inside a buffer with huge
// pages: a buffer of many MiB that is filled once then costs one page fault
// per 2 MiB instead of one per 4 KiB. Only a hint; ignored for less than
// 4 MiB.
void advise_huge_pages(const void* data, std::size_t size);

// Reserves room for `n` bytes in a fresh byte vector, advised as above.
template <class V>
void reserve_large(V& out, std::size_t n) {
  if (out.capacity() >= n) return;
  out.reserve(n);
  advise_huge_pages(out.data(), out.capacity());
}

// Has the pages of `size` bytes at `data` (memory the caller owns) made
// present and writable now, on the calling thread: whoever fills a fresh
// buffer later takes no page fault (nor the zeroing of each new page). The
// contents stay as they are; only a hint, skipped where the system cannot.
void populate(void* data, std::size_t size);
// The same by the pool's threads, side by side, so that the thread that fills
// a fresh buffer of many MiB does not take every page fault itself; skipped
// for less than 4 MiB.
void populate_wide(void* data, std::size_t size, WorkPool& pool);

// Lower-case hex of the bytes.
std::string to_hex(ByteView bytes);
// Reads hex of either case; none when the length is odd or a digit is bad.
std::optional<Bytes> from_hex(std::string_view text);
// Reads exactly N bytes of hex of either case.
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> from_hex_array(std::string_view text) {
  if (text.size() != 2 * N) return std::nullopt;
  auto v = from_hex(text);
  if (!v) return std::nullopt;
  std::array<std::uint8_t, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = (*v)[i];
  return out;
}
// True when every character is 0-9 or a-f.
bool is_lower_hex(std::string_view text);

// Little-endian integers at a byte position (the caller checks bounds).
inline std::uint16_t load_le16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t load_le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline std::uint64_t load_le64(const std::uint8_t* p) {
  return static_cast<std::uint64_t>(load_le32(p)) |
         (static_cast<std::uint64_t>(load_le32(p + 4)) << 32);
}
inline void store_le16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void store_le32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void store_le64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void append_le16(Bytes& out, std::uint16_t v) {
  std::uint8_t b[2];
  store_le16(b, v);
  out.insert(out.end(), b, b + 2);
}
inline void append_le32(Bytes& out, std::uint32_t v) {
  std::uint8_t b[4];
  store_le32(b, v);
  out.insert(out.end(), b, b + 4);
}
inline void append_le64(Bytes& out, std::uint64_t v) {
  std::uint8_t b[8];
  store_le64(b, v);
  out.insert(out.end(), b, b + 8);
}
inline void append(Bytes& out, ByteView more) { out.insert(out.end(), more.begin(), more.end()); }
inline void append(Bytes& out, std::string_view more) { append(out, as_bytes(more)); }

// Reads fields one after another from a buffer; every read checks the bounds.
class Reader {
 public:
  explicit Reader(ByteView data) : data_(data) {}
  std::size_t remaining() const { return data_.size() - pos_; }
  std::size_t position() const { return pos_; }
  bool take(std::size_t n, ByteView& out) {
    if (remaining() < n) return false;
    out = data_.subspan(pos_, n);
    pos_ += n;
    return true;
  }
  bool u8(std::uint8_t& v) {
    if (remaining() < 1) return false;
    v = data_[pos_++];
    return true;
  }
  bool u16(std::uint16_t& v) {
    if (remaining() < 2) return false;
    v = load_le16(data_.data() + pos_);
    pos_ += 2;
    return true;
  }
  bool u32(std::uint32_t& v) {
    if (remaining() < 4) return false;
    v = load_le32(data_.data() + pos_);
    pos_ += 4;
    return true;
  }
  bool u64(std::uint64_t& v) {
    if (remaining() < 8) return false;
    v = load_le64(data_.data() + pos_);
    pos_ += 8;
    return true;
  }
  template <std::size_t N>
  bool array(std::array<std::uint8_t, N>& out) {
    if (remaining() < N) return false;
    for (std::size_t i = 0; i < N; ++i) out[i] = data_[pos_ + i];
    pos_ += N;
    return true;
  }

 private:
  ByteView data_;
  std::size_t pos_ = 0;
};

}  // namespace kestrin::base
