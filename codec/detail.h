#pragma once
// Helpers shared by the encoder and the decoders; not part of the library's
// interface.

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "codec/codec.h"

struct ZSTD_CCtx_s;
struct ZSTD_DCtx_s;

namespace kestrin_codec::detail {

// Aligned memory of at least `bytes` that is given huge pages where the
// system has them, mapped apart from the heap; released with free_huge and
// the same length.
void* allocate_huge(std::size_t bytes);
void free_huge(void* p, std::size_t bytes) noexcept;

// Memory for the codec's own working buffers (chunks, decoded frames),
// which are always written before they are read: it is not zero-filled, and
// a buffer of 2 MiB or more is aligned and asks the system for huge pages,
// so that touching fresh memory costs one fault per 2 MiB instead of per page.
template <class T>
struct BufferAllocator {
  using value_type = T;
  static constexpr std::size_t kHuge = 2u << 20;

  BufferAllocator() noexcept = default;
  template <class U>
  BufferAllocator(const BufferAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    const std::size_t bytes = n * sizeof(T);
    if (bytes < kHuge) return std::allocator<T>{}.allocate(n);
    return static_cast<T*>(allocate_huge(bytes));
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (n * sizeof(T) < kHuge) {
      std::allocator<T>{}.deallocate(p, n);
    } else {
      free_huge(p, n * sizeof(T));
    }
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    if constexpr (sizeof...(Args) == 0) {
      ::new (static_cast<void*>(p)) U;
    } else {
      ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
  }
  template <class U>
  bool operator==(const BufferAllocator<U>&) const noexcept {
    return true;
  }
};
using Buffer = std::vector<std::uint8_t, BufferAllocator<std::uint8_t>>;

// A buffer of `length` bytes (zero-filled for Bytes), or `text` as a Limit
// error when memory cannot be had.
template <class V = Bytes>
Result<V> allocate(std::uint64_t length, const char* text = "buffer allocation") {
  if (length > SIZE_MAX / 2) return std::unexpected(CodecError::limit(text));
  try {
    return V(static_cast<std::size_t>(length));
  } catch (const std::bad_alloc&) {
    return std::unexpected(CodecError::limit(text));
  } catch (const std::length_error&) {
    return std::unexpected(CodecError::limit(text));
  }
}

// Grows `buf` to at least `length` bytes, or `text` as a Limit error.
Result<void> grow(Buffer& buf, std::uint64_t length, const char* text = "buffer allocation");

// What the encoder needs of a source beyond reading it.
struct SourceAccess {
  // For a source in memory: a view of its next `n` bytes (fewer at its end),
  // taken without copying. None for a file.
  static std::optional<ByteView> take(Source& source, std::size_t n);
  // The bytes left to read as the source stands now (a file may still grow
  // or shrink); none when a file cannot be looked at.
  static std::optional<std::uint64_t> left(const Source& source);
  static bool is_file(const Source& source);
};

// a + b, refusing overflow.
Result<std::uint64_t> add_size(std::uint64_t a, std::uint64_t b);

// A temporary file, created new with mode 0600 and removed when released.
class Spool {
 public:
  // Creates "kestrin-{pid}-{n}.ksc-spool" in `dir`, or in the system's
  // temporary folder when `dir` is empty.
  static Result<Spool> create(const std::filesystem::path& dir);

  Spool(Spool&& other) noexcept : path_(std::move(other.path_)), fd_(std::move(other.fd_)) {
    other.path_.clear();
  }
  Spool& operator=(Spool&& other) noexcept;
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;
  ~Spool() { release(); }

  Result<int> file() const;
  const std::filesystem::path& path() const { return path_; }

 private:
  Spool(std::filesystem::path path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  void release();
  std::filesystem::path path_;
  UniqueFd fd_;
};

// Owns zstd contexts and frees them when released.
struct CCtxDeleter {
  void operator()(ZSTD_CCtx_s* c) const;
};
struct DCtxDeleter {
  void operator()(ZSTD_DCtx_s* d) const;
};
using CCtxPtr = std::unique_ptr<ZSTD_CCtx_s, CCtxDeleter>;
using DCtxPtr = std::unique_ptr<ZSTD_DCtx_s, DCtxDeleter>;

// Compresses one chunk (at least 1 byte) as one zstd frame into `room`,
// against `prefix` when one is given. Returns the frame's length, or none when
// the frame would not be shorter than the chunk. `ctx` and `room` are reused
// from chunk to chunk; the context is reset before each one.
Result<std::optional<std::size_t>> compress(CCtxPtr& ctx, Buffer& room, ByteView chunk, int level,
                                            const ByteView* prefix);

// A stretch of a chunk that repeats the prefix: its offset in the chunk and
// its length.
struct CopyRun {
  std::size_t at = 0;
  std::size_t len = 0;
};

// Compresses one chunk into one zstd frame in `room` whose `runs` (in order,
// apart, each at least 3 bytes) are copies from `distance` bytes back, into
// the prefix of `prefix_len` bytes the frame is decoded against, and whose
// other bytes are compressed on their own, as zstd finds them at `level`.
// Spares indexing the prefix, which compress costs. Returns the frame's
// length, or none when it would not be shorter than the chunk. The window
// it declares is the one compress declares for the chunk and prefix.
Result<std::optional<std::size_t>> compress_around_copies(CCtxPtr& ctx, Buffer& room,
                                                          ByteView chunk, int level,
                                                          std::uint64_t prefix_len,
                                                          std::span<const CopyRun> runs,
                                                          std::uint64_t distance);

// One zstd frame in `room` whose every byte is copied from `distance` bytes
// back, into the prefix of `prefix_len` bytes it is decoded against: decoded
// there, it gives `chunk`, which must be the stretch of the prefix ending
// `distance - chunk.size()` bytes before its end. The frame is a few bytes
// for each 128 KiB; none when it would not be shorter than the chunk.
Result<std::optional<std::size_t>> copy_frame(CCtxPtr& ctx, Buffer& room, ByteView chunk,
                                              std::uint64_t prefix_len, std::uint64_t distance);

// Decodes one zstd frame that must yield exactly `raw_len` bytes into `buf`
// (resized to them). `buf` may be reused from frame to frame.
Result<void> decompress(DCtxPtr& ctx, Buffer& buf, ByteView stored, std::uint64_t raw_len,
                        ByteView prefix, std::uint32_t window_log);

// Decodes one zstd frame that must yield exactly `dest.size()` bytes
// straight into `dest`, with the checks and texts of `decompress`.
Result<void> decompress_into(DCtxPtr& ctx, std::span<std::uint8_t> dest, ByteView stored,
                             ByteView prefix, std::uint32_t window_log);

// The window log a frame of `raw_len` bytes after a prefix of `prefix_len`
// bytes is written with: ceil(log2(raw_len + prefix_len)) within 10..30.
Result<std::uint32_t> frame_window_log(std::uint64_t raw_len, std::uint64_t prefix_len);

// prepare_base with the size of the retained tail as a parameter.
Result<PreparedBase> prepare_base_keeping(UniqueFd base_file, std::uint64_t max_size,
                                          std::uint64_t keep_at_most);

// Checks the limits and reads a container's header from the front of `in`,
// refusing a delta where `kind` is full ("delta requires decode_delta") and
// a full container where it is a delta ("full container requires decode").
Result<Header> read_header_of(kestrin::base::Reader& in, const Limits& limits, std::uint8_t kind);
// One frame as its header describes it: its type, its raw length, its
// stored bytes (a view into the container) and where its content starts.
struct Frame {
  std::uint8_t type = kFrameStored;
  std::uint32_t raw_len = 0;
  ByteView stored;
  std::uint64_t offset = 0;
};

// Reads and checks the next frame header of a container with `header` and
// takes the frame's stored bytes: lengths against `frame_limit`, the content
// so far (`produced`, moved past the frame) against the declared raw size,
// the frame type and its stored length, and the container bytes so far
// (`consumed`, likewise moved) for overflow. Every decoder reads its frames
// through here, so all of them refuse the same containers with the same texts.
Result<Frame> read_frame(kestrin::base::Reader& in, const Header& header, std::uint32_t frame_limit,
                         std::uint64_t& produced, std::uint64_t& consumed);
// The last min(size, 1 GiB) bytes of a base: what every encoder and decoder
// takes as the prefix.
ByteView tail_of(ByteView base);
// Checks a base in memory against a delta's header (its size against the
// limits, "base size"; its hash against the header's) and gives the prefix
// to decode against.
Result<ByteView> check_memory_base(const MemoryBase& base, const Header& header,
                                   const Limits& limits);

// Reads until `buffer` is full or the file ends; returns the count.
Result<std::size_t> fill(int fd, std::span<std::uint8_t> buffer);

// The length of the base file behind `fd`, refused above `max_size`
// ("base size"); leaves the file at its start.
Result<std::uint64_t> base_length(int fd, std::uint64_t max_size);
// Reads a base file of `length` bytes from its start: all but the last
// `tail.size()` bytes pass through `scratch` into the hash only, the rest
// lands in `tail`. A file that ends early or goes on after `length` is
// refused. Answers the BLAKE3 of the whole file.
Result<kestrin::base::Hash32> read_base_file(int fd, std::uint64_t length,
                                             std::span<std::uint8_t> scratch,
                                             std::span<std::uint8_t> tail);

}  // namespace kestrin_codec::detail
