// The ZIP central directory and the reading of one entry's data.

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "base/utf8.h"
#include "sync/archive/archive.h"
#include "sync/archive/le.h"

namespace kestrin_sync::archive {

namespace {

constexpr std::uint64_t kEndRecord = 22;
// The farthest from the end an end record can start: 22 bytes plus the longest comment its 16-bit
// length allows, 65,557 in all.
constexpr std::uint64_t kTail = kEndRecord + 65'535;
// 256 MiB; the directory is read into memory whole, so its declared size is held to this before
// the buffer is allocated.
constexpr std::uint64_t kMaxDirectory = std::uint64_t{256} << 20;
constexpr std::uint64_t kZip64Record = 56;
constexpr std::size_t kCentralHeader = 46;
constexpr std::size_t kLocalHeader = 30;

constexpr std::uint8_t kEndSig[4] = {0x50, 0x4B, 0x05, 0x06};
constexpr std::uint8_t kLocatorSig[4] = {0x50, 0x4B, 0x06, 0x07};
constexpr std::uint8_t kZip64Sig[4] = {0x50, 0x4B, 0x06, 0x06};
constexpr std::uint8_t kCentralSig[4] = {0x50, 0x4B, 0x01, 0x02};
constexpr std::uint8_t kLocalSig[4] = {0x50, 0x4B, 0x03, 0x04};

// `at` may lie past the end, which gives false; testing that first keeps the subtraction from
// wrapping.
bool has_sig(std::span<const std::uint8_t> bytes, std::size_t at, const std::uint8_t (&sig)[4]) {
  return at <= bytes.size() && bytes.size() - at >= 4 &&
         std::memcmp(bytes.data() + at, sig, 4) == 0;
}

struct EndValues {
  std::uint64_t count = 0;
  std::uint64_t size = 0;
  std::uint64_t offset = 0;
};

// The ZIP64 values of one central header's extra field: each 64-bit value is
// present only when its 32-bit field is FFFFFFFF; one that does not fit reads
// as 0.
void apply_zip64_extra(std::span<const std::uint8_t> extra, std::uint64_t& size,
                       std::uint64_t& packed, std::uint64_t& offset) {
  const bool want_size = size == 0xFFFFFFFFu;
  const bool want_packed = packed == 0xFFFFFFFFu;
  const bool want_offset = offset == 0xFFFFFFFFu;
  std::size_t at = 0;
  while (extra.size() - at >= 4) {
    const std::uint16_t id = le16(extra, at);
    const std::size_t len = le16(extra, at + 2);
    const std::size_t data = at + 4;
    // A block whose length runs past the extra field is cut at the field's end.
    const std::size_t end = std::min(extra.size(), data + len);
    if (id == 0x0001) {
      std::size_t p = data;
      auto take = [&](std::uint64_t& v) {
        // `p` may already be past `end` after an earlier value didn't fit; the inner `min` then
        // makes the difference 0 instead of letting it wrap.
        if (end - std::min(p, end) >= 8) {
          v = le64(extra, p);
        } else {
          v = 0;
        }
        // Moves on even when the value was missing, so later ones read as 0 too. With only the
        // packed size wanted, nothing is skipped for the size and it is read from the block's
        // start.
        p += 8;
      };
      if (want_size) take(size);
      if (want_packed) take(packed);
      if (want_offset) take(offset);
    }
    at = data + len;
    // A block may claim to end beyond the field; without this stop the unsigned subtraction in the
    // loop condition would wrap.
    if (at > extra.size()) break;
  }
}

}  // namespace

// Finds the end record, takes the directory's place from it or from the ZIP64 record, then walks
// the headers. `items` and `entries` grow together, so the same index in both means the same
// entry.
Result<ZipDirectory> zip_directory(Source& source) {
  const std::uint64_t length = source.length();
  const std::uint64_t tail_len = std::min(length, kTail);
  std::vector<std::uint8_t> tail(static_cast<std::size_t>(tail_len));
  if (auto r = read_exact_at(source, length - tail_len, tail); !r)
    return std::unexpected(r.error());
  if (length < kEndRecord) return std::unexpected(fault(Fault::NotZip));

  std::size_t end_at = 0;
  bool found = false;
  // Searches backwards, so the last signature in the file wins. For a 113-byte file the first
  // position tried is 91, the last one with room for 22 bytes. The length test above keeps the
  // start from wrapping.
  for (std::size_t at = tail.size() - kEndRecord + 1; at-- > 0;) {
    if (has_sig(tail, at, kEndSig)) {
      end_at = at;
      found = true;
      break;
    }
  }
  if (!found) return std::unexpected(fault(Fault::NotZip));

  std::span<const std::uint8_t> end(tail.data() + end_at, kEndRecord);
  EndValues v{le16(end, 10), le32(end, 12), le32(end, 16)};
  // One field at its highest value is enough to go to the ZIP64 record, which then replaces all
  // three.
  if (v.count == 0xFFFF || v.size == 0xFFFFFFFFu || v.offset == 0xFFFFFFFFu) {
    // The locator stands 20 bytes before the end record.
    const std::uint64_t end_pos = length - tail_len + end_at;
    if (end_pos < 20) return std::unexpected(fault(Fault::BadZip64));
    std::uint8_t locator[20];
    if (auto r = read_exact_at(source, end_pos - 20, locator); !r) {
      return std::unexpected(r.error());
    }
    if (std::memcmp(locator, kLocatorSig, 4) != 0) return std::unexpected(fault(Fault::BadZip64));
    const std::uint64_t record_at = le64(locator, 8);
    std::uint8_t record[kZip64Record];
    // The position comes from the file, so it is compared with the length first; the subtraction
    // can't wrap after that.
    if (record_at > length || length - record_at < kZip64Record) {
      return std::unexpected(fault(Fault::BadZip64));
    }
    if (auto r = read_exact_at(source, record_at, record); !r) return std::unexpected(r.error());
    if (std::memcmp(record, kZip64Sig, 4) != 0) return std::unexpected(fault(Fault::BadZip64));
    v = EndValues{le64(record, 32), le64(record, 40), le64(record, 48)};
  }
  // Compared by subtraction because the sum of two 64-bit values from the file could overflow.
  if (v.size > kMaxDirectory || v.offset > length || length - v.offset < v.size) {
    return std::unexpected(fault(Fault::DirectoryRange));
  }

  std::vector<std::uint8_t> directory(static_cast<std::size_t>(v.size));
  if (auto r = read_exact_at(source, v.offset, directory); !r) return std::unexpected(r.error());

  ZipDirectory out;
  out.declared = v.count;
  std::span<const std::uint8_t> d(directory);
  std::size_t at = 0;
  for (std::uint64_t i = 0; i < v.count; ++i) {
    // Tested before the next header is read, so `truncated` means that more entries were declared
    // than are kept.
    if (out.items.size() >= kMaxItems) {
      out.truncated = true;
      break;
    }
    if (!has_sig(d, at, kCentralSig)) return std::unexpected(fault(Fault::BadDirectory));
    if (d.size() - at < kCentralHeader) return std::unexpected(fault(Fault::BadDirectory));
    auto h = d.subspan(at, kCentralHeader);
    const std::uint16_t flags = le16(h, 8);
    const std::uint16_t method = le16(h, 10);
    const std::uint32_t crc = le32(h, 16);
    std::uint64_t packed = le32(h, 20);
    std::uint64_t size = le32(h, 24);
    const std::size_t n = le16(h, 28);
    const std::size_t x = le16(h, 30);
    const std::size_t c = le16(h, 32);
    std::uint64_t offset = le32(h, 42);
    if (d.size() - at - kCentralHeader < n + x) return std::unexpected(fault(Fault::BadDirectory));
    auto name_bytes = d.subspan(at + kCentralHeader, n);
    auto extra = d.subspan(at + kCentralHeader + n, x);
    if (x >= 4) apply_zip64_extra(extra, size, packed, offset);

    std::string name = kestrin::base::lossy_utf8(
        std::string_view(reinterpret_cast<const char*>(name_bytes.data()), name_bytes.size()));
    // Taken from the name before `clean_name`, which is why a backslash has to count here as well.
    const bool dir = !name.empty() && (name.back() == '/' || name.back() == '\\');
    out.items.push_back(Item{clean_name(name), size, packed, dir});
    out.entries.push_back(ZipEntry{offset, method, crc, (flags & 1) != 0});
    // The comment is only skipped; the next header is checked where it starts.
    at += kCentralHeader + n + x + c;
    // One past the end is a position `has_sig` rejects, so a comment running over the end fails
    // only if another entry is due.
    if (at > d.size()) at = d.size() + 1;
  }
  return out;
}

// ---- one entry's data -------------------------------------------------------------

struct ZipEntryReader::Inflater {
  z_stream z{};
  bool ready = false;
  bool done = false;
  std::vector<std::uint8_t> input = std::vector<std::uint8_t>(std::size_t{1} << 16);
  ~Inflater() {
    if (ready) inflateEnd(&z);
  }
};

ZipEntryReader::ZipEntryReader(Source& source, std::uint64_t start, std::uint64_t stored,
                               bool deflated)
    : source_(source), next_(start), left_(stored) {
  if (deflated) inflater_ = std::make_unique<Inflater>();
}

// Defined here, where `Inflater` is a complete type that `unique_ptr` can delete.
ZipEntryReader::~ZipEntryReader() = default;

Result<std::unique_ptr<ZipEntryReader>> open_zip_entry(Source& source, const Item& item,
                                                       const ZipEntry& entry) {
  if (entry.encrypted) return std::unexpected(fault(Fault::EntryProtected));
  std::uint8_t local[kLocalHeader];
  if (auto r = read_exact_at(source, entry.local_offset, local); !r) {
    return std::unexpected(r.error());
  }
  if (std::memcmp(local, kLocalSig, 4) != 0) return std::unexpected(fault(Fault::BadEntry));
  // The lengths come from the local header because its extra field may differ from the central
  // one. For "a.txt" at offset 0 without an extra field, the data starts at 30 + 5 + 0 = 35.
  const std::uint64_t start = entry.local_offset + kLocalHeader + le16(local, 26) + le16(local, 28);
  if (entry.method != 0 && entry.method != 8) {
    return std::unexpected(fault(Fault::MethodUnsupported));
  }
  std::unique_ptr<ZipEntryReader> reader(
      new ZipEntryReader(source, start, item.packed, entry.method == 8));
  if (reader->inflater_) {
    // Negative window bits select raw deflate, without the zlib header and trailer that ZIP
    // entries don't have.
    if (inflateInit2(&reader->inflater_->z, -MAX_WBITS) != Z_OK) {
      return std::unexpected(IoError::custom(IoKind::OutOfMemory, "out of memory"));
    }
    // Set only after success, so that the destructor doesn't end a stream that was never
    // initialised.
    reader->inflater_->ready = true;
  }
  return reader;
}

// The running CRC covers the bytes handed out, after inflating; comparing it with the declared one
// is left to the caller.
Result<std::size_t> ZipEntryReader::read(std::span<std::uint8_t> out) {
  auto got = inflater_ ? read_deflated(out) : read_stored(out);
  if (got && *got > 0) {
    crc_ = static_cast<std::uint32_t>(crc32(crc_, out.data(), static_cast<uInt>(*got)));
  }
  return got;
}

Result<std::size_t> ZipEntryReader::read_stored(std::span<std::uint8_t> out) {
  const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), left_));
  if (n == 0) return std::size_t{0};
  if (auto r = read_exact_at(source_, next_, out.first(n)); !r) return std::unexpected(r.error());
  next_ += n;
  left_ -= n;
  return n;
}

// Returns 0 only at the end of the stream or for an empty `out`. Input left over in `inf.input`
// stays for the next call.
Result<std::size_t> ZipEntryReader::read_deflated(std::span<std::uint8_t> out) {
  auto& inf = *inflater_;
  if (inf.done || out.empty()) return std::size_t{0};
  // zlib counts in `uInt`, so a larger buffer is filled only in part.
  const auto room = static_cast<uInt>(std::min<std::size_t>(out.size(), 1u << 30));
  inf.z.next_out = out.data();
  inf.z.avail_out = room;
  // Goes on until at least one byte comes out, since input can be consumed without output and a
  // return of 0 would be taken for the end.
  while (inf.z.avail_out == room) {
    if (inf.z.avail_in == 0 && left_ > 0) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(inf.input.size(), left_));
      if (auto r = read_exact_at(source_, next_, std::span(inf.input.data(), n)); !r) {
        return std::unexpected(r.error());
      }
      next_ += n;
      left_ -= n;
      inf.z.next_in = inf.input.data();
      inf.z.avail_in = static_cast<uInt>(n);
    }
    // Noted before the call: no input was left and none could be fetched. A buffer error then
    // means a stream cut short.
    const bool starved = inf.z.avail_in == 0;
    const int rc = inflate(&inf.z, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) {
      // Bytes may have come out with the end marker; they are returned now, and the next call
      // gives 0.
      inf.done = true;
      break;
    }
    if (rc == Z_BUF_ERROR && starved) {
      // The stored bytes ended before the stream did.
      return std::unexpected(IoError::custom(IoKind::UnexpectedEof, "failed to fill whole buffer"));
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) return std::unexpected(fault(Fault::BadDeflate));
  }
  return static_cast<std::size_t>(room - inf.z.avail_out);
}

}  // namespace kestrin_sync::archive
