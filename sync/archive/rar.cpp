// RAR listings: a walk over the block headers only, every file's data
// skipped by position. RAR 5 and RAR 1.5 to 4 have walks of their own.

#include <cstring>
#include <limits>

#include "base/utf8.h"
#include "sync/archive/archive.h"
#include "sync/archive/le.h"

namespace kestrin_sync::archive {

namespace {

// The two signatures first differ at the seventh byte: 01 for RAR 5, 00 for the older format.
constexpr std::uint8_t kRar5Sig[8] = {0x52, 0x61, 0x72, 0x21, 0x1A, 0x07, 0x01, 0x00};
constexpr std::uint8_t kRar4Sig[7] = {0x52, 0x61, 0x72, 0x21, 0x1A, 0x07, 0x00};

// Compares against the room left above b, because computing a + b for the test could itself wrap.
bool add_overflows(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b;
}

std::string entry_name(std::span<const std::uint8_t> raw) {
  return clean_name(kestrin::base::lossy_utf8(
      std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size())));
}

// Reads the fields of one RAR 5 header in order.
class Fields {
 public:
  explicit Fields(std::span<const std::uint8_t> header) : h_(header) {}

  // Seven bits per byte, lowest group first; a set high bit says another byte follows. AC 02 gives
  // 0x2C + (2 << 7) = 300. On the tenth byte the shift is 63, so only its lowest bit lands in the
  // value.
  Result<std::uint64_t> vint() {
    std::uint64_t value = 0;
    for (int i = 0; i < 10; ++i) {
      if (at_ >= h_.size()) return std::unexpected(fault(Fault::ShortRarHeader));
      const std::uint8_t b = h_[at_++];
      if (i < 10 && 7 * i < 64) value |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
      if ((b & 0x80) == 0) return value;
    }
    // Reached when ten bytes in a row all had the high bit set.
    return std::unexpected(fault(Fault::BadRarNumber));
  }

  Result<void> skip(std::size_t n) {
    // at_ never passes the header's size, so the subtraction cannot wrap; testing at_ + n could.
    if (h_.size() - at_ < n) return std::unexpected(fault(Fault::ShortRarHeader));
    at_ += n;
    return {};
  }

  // The next n bytes, or "short rar name" when they run past the header.
  Result<std::span<const std::uint8_t>> name(std::uint64_t n) {
    // n comes from the archive as 64 bits and is compared before it is narrowed to size_t. The
    // returned span views the caller's header buffer and is valid only until that buffer is
    // resized for the next block.
    if (h_.size() - at_ < n) return std::unexpected(fault(Fault::ShortRarName));
    auto out = h_.subspan(at_, static_cast<std::size_t>(n));
    at_ += static_cast<std::size_t>(n);
    return out;
  }

 private:
  std::span<const std::uint8_t> h_;
  std::size_t at_ = 0;
};

// Why a walk ended. None means that no further block start fitted, rather than that a block asked
// to stop.
enum class Stop { None, Complete, Truncated, Protected };

Result<Listing> finish(Listing out, Stop stop, std::uint64_t position, std::uint64_t length) {
  // Without a stopping block the walk must land exactly on the end of the source. After any other
  // stop the position is not compared, so bytes behind an end block do no harm.
  if (stop == Stop::None && position != length) return std::unexpected(fault(Fault::CutShort));
  out.truncated = stop == Stop::Truncated;
  out.is_protected = out.is_protected || stop == Stop::Protected;
  out.can_open_entry = false;
  return out;
}

Result<Listing> walk_rar5(Source& source) {
  const std::uint64_t length = source.length();
  Listing out;
  out.kind = Kind::Rar;
  Stop stop = Stop::None;
  std::uint64_t pos = 8;
  std::vector<std::uint8_t> header;
  // Seven bytes are four of CRC and up to three of size. The smallest block that parses (CRC, one
  // size byte, type, flags) is also seven long, so the fixed read turns none away. The first test
  // keeps the subtraction from wrapping.
  while (pos <= length && length - pos >= 7) {
    std::uint8_t start[7];
    if (auto r = read_exact_at(source, pos, start); !r) return std::unexpected(r.error());
    std::uint64_t size = 0;
    std::size_t size_len = 0;
    for (;;) {
      // Three size bytes carry 21 bits, which holds the header buffer below 2 MiB.
      if (size_len == 3) return std::unexpected(fault(Fault::ShortRarHeader));
      const std::uint8_t b = start[4 + size_len];
      size |= static_cast<std::uint64_t>(b & 0x7F) << (7 * size_len);
      ++size_len;
      if ((b & 0x80) == 0) break;
    }
    if (size == 0) return std::unexpected(fault(Fault::RarHeaderTooLarge));
    header.resize(static_cast<std::size_t>(size));
    // The header starts right after the size bytes, so part of it may already be in start; it is
    // read again from there.
    if (auto r = read_exact_at(source, pos + 4 + size_len, header); !r) {
      return std::unexpected(r.error());
    }
    Fields f(header);
    auto type = f.vint();
    if (!type) return std::unexpected(type.error());
    auto flags = f.vint();
    if (!flags) return std::unexpected(flags.error());
    if (*flags & 1) {
      // Read only to reach the next field; the step to the next block uses the header size
      // instead.
      if (auto extra = f.vint(); !extra) return std::unexpected(extra.error());
    }
    std::uint64_t data = 0;
    if (*flags & 2) {
      auto d = f.vint();
      if (!d) return std::unexpected(d.error());
      data = *d;
    }
    if (*type == 2) {
      // Tested when one more file turns up, so a listing of exactly kMaxItems files is not marked
      // truncated.
      if (out.items.size() >= kMaxItems) {
        stop = Stop::Truncated;
        break;
      }
      auto file_flags = f.vint();
      if (!file_flags) return std::unexpected(file_flags.error());
      auto unpacked = f.vint();
      if (!unpacked) return std::unexpected(unpacked.error());
      if (auto attributes = f.vint(); !attributes) return std::unexpected(attributes.error());
      if (*file_flags & 2) {
        if (auto s = f.skip(4); !s) return std::unexpected(s.error());
      }
      if (*file_flags & 4) {
        if (auto s = f.skip(4); !s) return std::unexpected(s.error());
      }
      if (auto v = f.vint(); !v) return std::unexpected(v.error());  // compression
      if (auto v = f.vint(); !v) return std::unexpected(v.error());  // host system
      auto name_len = f.vint();
      if (!name_len) return std::unexpected(name_len.error());
      auto name = f.name(*name_len);
      if (!name) return std::unexpected(name.error());
      out.items.push_back(Item{entry_name(*name), *unpacked, data, (*file_flags & 1) != 0});
    } else if (*type == 4) {
      stop = Stop::Protected;
      break;
    } else if (*type == 5) {
      stop = Stop::Complete;
      break;
    }
    // For a 10-byte header with a one-byte size and 40 bytes of data the step is 4 + 1 + 10 + 40 =
    // 55. The checks go in two stages because pos + head must be known not to wrap before it is
    // used. A step past the end is left to the loop condition and finish().
    const std::uint64_t head = 4 + size_len + size;
    if (add_overflows(pos, head) || add_overflows(pos + head, data)) {
      return std::unexpected(fault(Fault::BadRarSize));
    }
    pos += head + data;
  }
  return finish(std::move(out), stop, pos, length);
}

Result<Listing> walk_rar4(Source& source) {
  const std::uint64_t length = source.length();
  Listing out;
  out.kind = Kind::Rar;
  Stop stop = Stop::None;
  std::uint64_t pos = 7;
  std::vector<std::uint8_t> header;
  while (pos <= length && length - pos >= 7) {
    std::uint8_t start[7];
    if (auto r = read_exact_at(source, pos, start); !r) return std::unexpected(r.error());
    const std::uint8_t type = start[2];
    const std::uint16_t flags = le16(start, 3);
    const std::uint16_t size = le16(start, 5);
    // The size counts these seven bytes too; requiring at least seven also makes every step move
    // forward.
    if (size < 7) return std::unexpected(fault(Fault::BadRarHeader));
    header.resize(size);
    if (auto r = read_exact_at(source, pos, header); !r) return std::unexpected(r.error());
    std::span<const std::uint8_t> h(header);
    // The data length stands at offset 7 only when the flag is set, and is taken as 0 when the
    // header is too short to hold it.
    const std::uint64_t added = ((flags & 0x8000) != 0 && size >= 11) ? le32(h, 7) : 0;
    std::uint64_t skip = added;
    if (type == 0x73) {
      if (flags & 0x0080) {
        stop = Stop::Protected;
        break;
      }
    } else if (type == 0x74) {
      if (out.items.size() >= kMaxItems) {
        stop = Stop::Truncated;
        break;
      }
      // The fixed fields end at 32; this check keeps the reads at 11 and 26 inside the header.
      if (size < 32) return std::unexpected(fault(Fault::ShortRarFileHeader));
      std::uint64_t packed = added;
      std::uint64_t unpacked = le32(h, 11);
      const std::size_t name_size = le16(h, 26);
      std::size_t name_at = 32;
      // Large files carry the high halves of both sizes at 32 and 36, which moves the name to 40.
      // Low part 17 with high part 3 makes 12884901905.
      if ((flags & 0x0100) != 0 && size >= 40) {
        packed += static_cast<std::uint64_t>(le32(h, 32)) << 32;
        unpacked += static_cast<std::uint64_t>(le32(h, 36)) << 32;
        name_at = 40;
      }
      if (name_at + name_size > size) return std::unexpected(fault(Fault::ShortRarName));
      auto raw = h.subspan(name_at, name_size);
      const void* zero = std::memchr(raw.data(), 0, raw.size());
      // The name ends at the first zero byte; what follows inside the name field is dropped.
      if (zero != nullptr) raw = raw.first(static_cast<const std::uint8_t*>(zero) - raw.data());
      // A directory has all three bits set; any other combination counts as a file.
      out.items.push_back(Item{entry_name(raw), unpacked, packed, (flags & 0x00E0) == 0x00E0});
      // Only this file's data is encrypted, so the walk continues, unlike with the archive-wide
      // flag above.
      if (flags & 0x0004) out.is_protected = true;
      skip = packed;
    } else if (type == 0x7B) {
      stop = Stop::Complete;
      break;
    }
    if (add_overflows(pos, size) || add_overflows(pos + size, skip)) {
      return std::unexpected(fault(Fault::BadRarSize));
    }
    pos += size + skip;
  }
  return finish(std::move(out), stop, pos, length);
}

}  // namespace

Result<Listing> list_rar(Source& source) {
  std::uint8_t sig[8];
  // A source shorter than eight bytes gives the read error here, not NotRar.
  if (auto r = read_exact_at(source, 0, sig); !r) return std::unexpected(r.error());
  if (std::memcmp(sig, kRar5Sig, 8) == 0) return walk_rar5(source);
  if (std::memcmp(sig, kRar4Sig, 7) == 0) return walk_rar4(source);
  return std::unexpected(fault(Fault::NotRar));
}

}  // namespace kestrin_sync::archive
