#pragma once
// Helpers shared by the encoder and the decoders; not part of the library's
// interface.

#include <filesystem>
#include <memory>
#include <optional>

#include "codec/codec.h"

struct ZSTD_CCtx_s;
struct ZSTD_DCtx_s;

namespace kestrin_codec::detail {

// A zero-filled buffer of `length` bytes ("buffer allocation" when memory
// cannot be had).
Result<Bytes> allocate(std::uint64_t length, const char* text = "buffer allocation");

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
Result<std::optional<std::size_t>> compress(CCtxPtr& ctx, Bytes& room, ByteView chunk, int level,
                                            const ByteView* prefix);

// Decodes one zstd frame that must yield exactly `raw_len` bytes into `buf`
// (resized to them). `buf` may be reused from frame to frame.
Result<void> decompress(DCtxPtr& ctx, Bytes& buf, ByteView stored, std::uint64_t raw_len,
                        ByteView prefix, std::uint32_t window_log);

// The window log a frame of `raw_len` bytes after a prefix of `prefix_len`
// bytes is written with: ceil(log2(raw_len + prefix_len)) within 10..30.
Result<std::uint32_t> frame_window_log(std::uint64_t raw_len, std::uint64_t prefix_len);

// prepare_base with the size of the retained tail as a parameter.
Result<PreparedBase> prepare_base_keeping(UniqueFd base_file, std::uint64_t max_size,
                                          std::uint64_t keep_at_most);

// Reads until `buffer` is full or the file ends; returns the count.
Result<std::size_t> fill(int fd, std::span<std::uint8_t> buffer);

}  // namespace kestrin_codec::detail
