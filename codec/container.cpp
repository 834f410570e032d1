// The container header, the decoder limits, the error type and the small
// readers and writers the encoder and decoders share.

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <new>
#include <stdexcept>

#include <sys/stat.h>
#include <unistd.h>

#include "codec/codec.h"
#include "codec/detail.h"

namespace kestrin_codec {

using kestrin::base::IoKind;

namespace {
// Header::read compares these two before any other field, so a foreign file fails as "bad magic"
// and another format version as unsupported.
constexpr std::array<std::uint8_t, 4> kMagic{'K', 'S', 'C', '1'};
constexpr std::uint16_t kFormatVersion = 1;
}  // namespace

// Threads share this counter. Relaxed order is enough because only the uniqueness of each number
// matters; no other data is published through it.
std::atomic<std::uint64_t> SPOOL_COUNTER{0};

// Gives an empty view when the payload is not text, such as an I/O error.
std::string_view CodecError::text() const {
  if (const auto* t = std::get_if<const char*>(&payload_)) return *t;
  return {};
}

std::string CodecError::message() const {
  if (const auto* e = io_error()) return e->message();
  return std::string(text());
}

// Window logs are powers of two, so 10..=30 spans 1 KiB to 1 GiB. The size limits are not checked
// here.
Result<void> Limits::validate() const {
  if (frame_limit < 1 || frame_limit > kMaxChunkSize) {
    return std::unexpected(CodecError::limit("frame limit must be in 1..=64 MiB"));
  }
  if (window_log < 10 || window_log > 30) {
    return std::unexpected(CodecError::limit("window log must be in 10..=30"));
  }
  return {};
}

// Appends to whatever `out` already holds. Order and widths must match Header::read: 55 bytes, or
// 87 with a base hash.
void Header::write(Bytes& out) const {
  using namespace kestrin::base;
  out.reserve(out.size() + length());
  append(out, ByteView(kMagic));
  append_le16(out, kFormatVersion);
  append_le32(out, codec_id);
  append_le32(out, kCodecVersion);
  out.push_back(kind);
  append_le64(out, raw_size);
  append(out, content_hash.view());
  // No flag marks this field. The reader expects it exactly when the kind is kKindDelta, so
  // base_hash must be set for that kind and no other.
  if (base_hash) append(out, base_hash->view());
}

// Each field is checked as soon as it is read, so the first bad one decides the error.
Result<Header> Header::read(kestrin::base::Reader& in, const Limits& limits) {
  using kestrin::base::load_le16;
  using kestrin::base::load_le32;
  using kestrin::base::load_le64;
  auto magic = read_array<4>(in);
  if (!magic) return std::unexpected(magic.error());
  if (*magic != kMagic) return std::unexpected(CodecError::invalid("bad magic"));
  auto version = read_array<2>(in);
  if (!version) return std::unexpected(version.error());
  if (load_le16(version->data()) != kFormatVersion) {
    return std::unexpected(CodecError::unsupported("format version"));
  }
  Header h;
  auto codec_id = read_array<4>(in);
  if (!codec_id) return std::unexpected(codec_id.error());
  h.codec_id = load_le32(codec_id->data());
  if (h.codec_id != kCodecFull && h.codec_id != kCodecDelta) {
    return std::unexpected(CodecError::unsupported("codec id"));
  }
  auto codec_version = read_array<4>(in);
  if (!codec_version) return std::unexpected(codec_version.error());
  if (load_le32(codec_version->data()) != kCodecVersion) {
    return std::unexpected(CodecError::unsupported("codec version"));
  }
  auto kind = read_array<1>(in);
  if (!kind) return std::unexpected(kind.error());
  h.kind = (*kind)[0];
  // An unknown kind fails here too, since it matches neither pair.
  if (!((h.kind == kKindFull && h.codec_id == kCodecFull) ||
        (h.kind == kKindDelta && h.codec_id == kCodecDelta))) {
    return std::unexpected(CodecError::invalid("codec id and kind disagree"));
  }
  auto raw = read_array<8>(in);
  if (!raw) return std::unexpected(raw.error());
  h.raw_size = load_le64(raw->data());
  // An expected size replaces the maximum: with 500 expected and a maximum of 100, a header saying
  // 500 passes.
  if (limits.expected_raw_size) {
    if (h.raw_size != *limits.expected_raw_size) {
      return std::unexpected(
          CodecError::corrupt("raw size differs from the expected revision size"));
    }
  } else if (h.raw_size > limits.max_raw_size) {
    return std::unexpected(CodecError::limit("raw size"));
  }
  auto content = read_array<32>(in);
  if (!content) return std::unexpected(content.error());
  h.content_hash.bytes = *content;
  // Callers that asked for a delta header dereference base_hash without testing it, relying on
  // this branch having filled it.
  if (h.kind == kKindDelta) {
    auto base = read_array<32>(in);
    if (!base) return std::unexpected(base.error());
    h.base_hash = Hash32{*base};
  }
  return h;
}

// Makes one successful read, which may return fewer bytes than asked, or 0 at end of file. Only an
// interrupted call is repeated.
Result<std::size_t> read_retry(int fd, std::span<std::uint8_t> buffer) {
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(CodecError::io(IoError::last()));
    }
    // The cast must follow the negative check, or -1 would turn into a huge count.
    if (static_cast<std::size_t>(n) > buffer.size()) {
      return std::unexpected(
          CodecError::io(IoError::custom(IoKind::InvalidData, "reader exceeded buffer")));
    }
    return static_cast<std::size_t>(n);
  }
}

// A memory source copies what is left: with 10 bytes, pos_ at 7 and room for 8, it returns 3, then
// 0. pos_ must not pass the end, or the subtraction would wrap.
Result<std::size_t> Source::read(std::span<std::uint8_t> buffer) {
  if (fd_) return read_retry(fd_.get(), buffer);
  std::size_t n = std::min(buffer.size(), bytes_.size() - pos_);
  std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buffer.begin());
  pos_ += n;
  return n;
}

std::expected<void, IoError> FdSink::write(ByteView data) {
  return kestrin::base::write_all(fd_, data);
}

// Turns both allocation exceptions into an error value. The decode entry points catch only
// bad_alloc, so a length_error let out here would pass through them.
std::expected<void, IoError> BytesSink::write(ByteView data) {
  try {
    kestrin::base::append(out_, data);
  } catch (const std::bad_alloc&) {
    return std::unexpected(IoError::custom(IoKind::Other, "out of memory"));
  } catch (const std::length_error&) {
    return std::unexpected(IoError::custom(IoKind::Other, "out of memory"));
  }
  return {};
}

namespace detail {

// A mapping of its own, aligned by mapping one huge page more and giving
// back the ends: freed, it returns to the system at once. From the heap,
// buffers freed by one encoding stayed with the thread's arena and the
// process held the most any of its threads had ever used.
void* allocate_huge(std::size_t bytes) {
  constexpr std::size_t huge = BufferAllocator<std::uint8_t>::kHuge;
  // Leaves room for the rounding and the extra huge page, so neither sum below can wrap.
  if (bytes > SIZE_MAX - 2 * huge) throw std::bad_alloc();
  const std::size_t rounded = (bytes + huge - 1) / huge * huge;
  void* mapped =
      ::mmap(nullptr, rounded + huge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<std::uintptr_t>(mapped);
  // In units of one huge page, a start of 3.25 with rounded 2 gives aligned 4. The mapping ends at
  // 6.25, so 0.75 goes back in front and 0.25 behind.
  const std::uintptr_t aligned = (start + huge - 1) / huge * huge;
  // munmap rejects a zero length, hence the test here and on the tail.
  if (aligned > start) ::munmap(mapped, aligned - start);
  const std::size_t after = start + rounded + huge - (aligned + rounded);
  if (after > 0) ::munmap(reinterpret_cast<void*>(aligned + rounded), after);
  void* p = reinterpret_cast<void*>(aligned);
  ::madvise(p, rounded, MADV_HUGEPAGE);  // a hint: without huge pages all still works
  return p;
}

// `bytes` must be the size given to allocate_huge, because the same rounding recovers the length
// still mapped.
void free_huge(void* p, std::size_t bytes) noexcept {
  constexpr std::size_t huge = BufferAllocator<std::uint8_t>::kHuge;
  ::munmap(p, (bytes + huge - 1) / huge * huge);
}

Result<Header> read_header_of(kestrin::base::Reader& in, const Limits& limits, std::uint8_t kind) {
  if (auto v = limits.validate(); !v) return std::unexpected(v.error());
  auto header = Header::read(in, limits);
  if (!header) return std::unexpected(header.error());
  if (header->kind != kind) {
    // The message names the call the container needs: asking for a full one and finding a delta
    // points to decode_delta.
    return std::unexpected(CodecError::invalid(
        kind == kKindFull ? "delta requires decode_delta" : "full container requires decode"));
  }
  return header;
}

// Advances the caller's running totals. They may already have moved when an error is returned, so
// decoding must stop there.
Result<Frame> read_frame(kestrin::base::Reader& in, const Header& header, std::uint32_t frame_limit,
                         std::uint64_t& produced, std::uint64_t& consumed) {
  ByteView bytes;
  if (!in.take(kFrameHeaderLen, bytes))
    return std::unexpected(CodecError::corrupt("truncated input"));
  Frame frame;
  frame.type = bytes[0];
  // Byte 0 is the type, bytes 1 to 4 the raw length and bytes 5 to 8 the stored length, both
  // little-endian.
  frame.raw_len = kestrin::base::load_le32(bytes.data() + 1);
  const std::uint32_t stored_len = kestrin::base::load_le32(bytes.data() + 5);
  // decode_body loops until `produced` reaches the raw size, so each frame has to advance it.
  if (frame.raw_len == 0 || stored_len == 0)
    return std::unexpected(CodecError::invalid("zero-length frame"));
  if (frame.raw_len > frame_limit || stored_len > frame_limit) {
    return std::unexpected(CodecError::limit("frame length"));
  }
  frame.offset = produced;
  auto total = add_size(produced, frame.raw_len);
  if (!total) return std::unexpected(total.error());
  produced = *total;
  // With a raw size of 100 and 80 produced, a frame of 30 makes 110 and is refused. The decode
  // loop can therefore only end exactly on the raw size.
  if (produced > header.raw_size) {
    return std::unexpected(CodecError::corrupt("frames exceed declared raw size"));
  }
  switch (frame.type) {
    case kFrameStored:
      if (stored_len != frame.raw_len)
        return std::unexpected(CodecError::invalid("stored length mismatch"));
      break;
    case kFrameZstd:
      // Compression must save at least one byte: 100 raw bytes held in 100 belong in a stored
      // frame.
      if (stored_len >= frame.raw_len) {
        return std::unexpected(CodecError::invalid("noncanonical expanded zstd frame"));
      }
      break;
    case 2:
      return std::unexpected(
          CodecError::unsupported("codec params carrier reserved for a future codec"));
    default:
      return std::unexpected(CodecError::unsupported("frame type"));
  }
  // Widening to 64 bits first keeps the frame header length from overflowing a 32-bit sum.
  auto used = add_size(consumed, std::uint64_t{stored_len} + kFrameHeaderLen);
  if (!used) return std::unexpected(used.error());
  consumed = *used;
  if (!in.take(stored_len, frame.stored))
    return std::unexpected(CodecError::corrupt("truncated input"));
  return frame;
}

// A base no longer than kMaxPrefix is returned whole; from a longer one only the end serves as
// prefix.
ByteView tail_of(ByteView base) {
  return base.last(static_cast<std::size_t>(std::min<std::uint64_t>(base.size(), kMaxPrefix)));
}

// Compares the hash carried by `base` without recomputing it from the bytes. The header must be a
// delta's, or base_hash is empty.
Result<ByteView> check_memory_base(const MemoryBase& base, const Header& header,
                                   const Limits& limits) {
  if (base.bytes.size() > limits.max_base_size)
    return std::unexpected(CodecError::limit("base size"));
  if (base.hash != *header.base_hash)
    return std::unexpected(CodecError::corrupt("base BLAKE3 mismatch"));
  return tail_of(base.bytes);
}

// Never shrinks, so a reused buffer can be longer than `length` and callers must track the length
// they need. A failed allocation is reported as a limit error with the caller's text.
Result<void> grow(Buffer& buf, std::uint64_t length, const char* text) {
  if (buf.size() >= length) return {};
  if (length > SIZE_MAX / 2) return std::unexpected(CodecError::limit(text));
  try {
    buf.resize(static_cast<std::size_t>(length));
  } catch (const std::bad_alloc&) {
    return std::unexpected(CodecError::limit(text));
  } catch (const std::length_error&) {
    return std::unexpected(CodecError::limit(text));
  }
  return {};
}

// No value means the source is a file and must be read instead; an empty view means the memory is
// used up. The view shares the source's bytes and needs them to stay alive.
std::optional<ByteView> SourceAccess::take(Source& source, std::size_t n) {
  if (source.fd_) return std::nullopt;
  const std::size_t k = std::min(n, source.bytes_.size() - source.pos_);
  const ByteView piece = source.bytes_.subspan(source.pos_, k);
  source.pos_ += k;
  return piece;
}

bool SourceAccess::is_file(const Source& source) { return static_cast<bool>(source.fd_); }

std::optional<std::uint64_t> SourceAccess::left(const Source& source) {
  if (!source.fd_) return source.bytes_.size() - source.pos_;
  struct stat st {};
  if (::fstat(source.fd_.get(), &st) != 0 || st.st_size < 0) return std::nullopt;
  // Moving by 0 only reports the position. It fails on a pipe, where the amount left is unknown.
  const off_t at = ::lseek(source.fd_.get(), 0, SEEK_CUR);
  if (at < 0 || at > st.st_size) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size - at);
}

// A wrapped total would look small and pass the comparisons made on it later.
Result<std::uint64_t> add_size(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum))
    return std::unexpected(CodecError::limit("size overflow"));
  return sum;
}

Result<Spool> Spool::create(const std::filesystem::path& dir) {
  std::filesystem::path folder = dir;
  if (folder.empty()) {
    std::error_code ec;
    // The error_code form reports failure without throwing, so /tmp can take over.
    folder = std::filesystem::temp_directory_path(ec);
    if (ec || folder.empty()) folder = "/tmp";
  }
  const std::string pid = std::to_string(::getpid());
  for (int attempt = 0; attempt < 128; ++attempt) {
    const std::uint64_t n = SPOOL_COUNTER.fetch_add(1, std::memory_order_relaxed);
    std::filesystem::path path =
        folder / ("kestrin-" + pid + "-" + std::to_string(n) + ".ksc-spool");
    // O_EXCL refuses a name that exists, so a file left under the same process id is not reused;
    // the loop then tries the next number. Any other error ends the search at once.
    auto fd = kestrin::base::open_fd(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (fd) return Spool(std::move(path), std::move(*fd));
    if (fd.error().kind != IoKind::AlreadyExists)
      return std::unexpected(CodecError::io(fd.error()));
  }
  return std::unexpected(
      CodecError::io(IoError::custom(IoKind::AlreadyExists, "temporary spool names exhausted")));
}

Spool& Spool::operator=(Spool&& other) noexcept {
  if (this != &other) {
    // Drops the file held so far; once path_ is overwritten, nothing could unlink it. The
    // self-check keeps an object from deleting its own spool.
    release();
    path_ = std::move(other.path_);
    // A moved-from string may keep its text, and `other` would then unlink the file now owned
    // here.
    other.path_.clear();
    fd_ = std::move(other.fd_);
  }
  return *this;
}

// The descriptor is lent: the Spool still closes it, so it must not be used after release().
Result<int> Spool::file() const {
  if (!fd_) return std::unexpected(CodecError::invalid("closed temporary spool"));
  return fd_.get();
}

// Clearing the path makes a second call do nothing, even if another file has since taken that
// name.
void Spool::release() {
  fd_.reset();
  if (!path_.empty()) {
    ::unlink(path_.c_str());
    path_.clear();
  }
}

}  // namespace detail
}  // namespace kestrin_codec
