#pragma once
// The "KSC1" revision container: one revision of a file, either in full or as
// a delta against an earlier revision (the base), cut into chunks that are
// stored as frames, each compressed with zstd or kept as it is.
//
// Layout (all integers little-endian):
//   header  "KSC1", format version u16 = 1, codec id u32 (1 full, 2 delta),
//           codec version u32 = 1, kind u8 (0 full, 1 delta), raw size u64,
//           content BLAKE3 [32], base BLAKE3 [32] (delta only)
//   frames  type u8 (0 stored, 1 zstd), raw length u32, stored length u32,
//           stored bytes
//
// Decoding never trusts a stored length: every size is checked against the
// caller's limits before anything is allocated, and the destination sees no
// byte until the whole container has been verified, content hash included
// (unless it only measures what it is given, see Sink).

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "base/blake3.h"
#include "base/bytes.h"
#include "base/file.h"
#include "base/io_error.h"

namespace kestrin_codec {

using kestrin::base::Bytes;
using kestrin::base::ByteView;
using kestrin::base::Hash32;
using kestrin::base::IoError;
using kestrin::base::UniqueFd;

inline constexpr std::size_t kFullHeaderLen = 55;
inline constexpr std::size_t kDeltaHeaderLen = 87;
inline constexpr std::size_t kFrameHeaderLen = 9;
inline constexpr std::uint32_t kCodecFull = 1;
inline constexpr std::uint32_t kCodecDelta = 2;
inline constexpr std::uint32_t kCodecVersion = 1;
inline constexpr std::uint8_t kKindFull = 0;
inline constexpr std::uint8_t kKindDelta = 1;
inline constexpr std::uint8_t kFrameStored = 0;
inline constexpr std::uint8_t kFrameZstd = 1;

inline constexpr std::uint64_t kMaxChunkSize = 64ull << 20;  // also the largest frame limit
inline constexpr std::uint64_t kMaxRawTotal = 64ull << 30;   // largest content an encoder takes
inline constexpr std::uint64_t kMaxBaseSize = 64ull << 30;   // largest base encode_delta takes
inline constexpr std::uint64_t kMaxPrefix = 1ull << 30;      // retained tail of a base
inline constexpr std::uint64_t kMemoryStagingLimit = 64ull << 20;  // larger output goes to a spool
inline constexpr std::size_t kCopyPiece = 64 << 10;

// The library's one error: a kind and a fixed text, or an I/O error.
class CodecError {
 public:
  enum Kind : std::uint8_t { Io, Invalid, Corrupt, Limit, Unsupported };

  static CodecError io(IoError e) { return CodecError(Io, std::move(e)); }
  static CodecError invalid(const char* text) { return CodecError(Invalid, text); }
  static CodecError corrupt(const char* text) { return CodecError(Corrupt, text); }
  static CodecError limit(const char* text) { return CodecError(Limit, text); }
  static CodecError unsupported(const char* text) { return CodecError(Unsupported, text); }

  Kind kind() const { return kind_; }
  // The I/O error of kind Io, else null.
  const IoError* io_error() const { return std::get_if<IoError>(&payload_); }
  // The fixed text of every kind but Io, else empty.
  std::string_view text() const;
  // The one line a person sees: the fixed text, or the I/O error's text.
  std::string message() const;

 private:
  CodecError(Kind kind, IoError e) : kind_(kind), payload_(std::move(e)) {}
  CodecError(Kind kind, const char* text) : kind_(kind), payload_(text) {}
  Kind kind_;
  std::variant<const char*, IoError> payload_;
};

template <class T>
using Result = std::expected<T, CodecError>;

// What a decoder may accept; the caller fills it.
struct Limits {
  // When present the container's raw size must equal it.
  std::optional<std::uint64_t> expected_raw_size;
  // Largest raw size, consulted only without an expected size.
  std::uint64_t max_raw_size = 0;
  // Largest base file a delta decode reads.
  std::uint64_t max_base_size = 0;
  // Largest raw and stored length of one frame: 1 to 64 MiB.
  std::uint32_t frame_limit = 0;
  // Largest zstd window a frame may need, as a power of two: 10 to 30.
  std::uint32_t window_log = 0;

  Result<void> validate() const;
};

// A decoded container header.
struct Header {
  Hash32 content_hash;
  std::uint64_t raw_size = 0;
  std::uint32_t codec_id = kCodecFull;
  std::uint8_t kind = kKindFull;
  std::optional<Hash32> base_hash;  // present exactly for kind 1

  std::size_t length() const { return base_hash ? kDeltaHeaderLen : kFullHeaderLen; }
  // Appends the 55 or 87 header bytes.
  void write(Bytes& out) const;
  // Reads and checks a header from the front of `in`, moving past it.
  static Result<Header> read(kestrin::base::Reader& in, const Limits& limits);
};

struct EncodeOptions {
  std::uint64_t chunk_size = 4u << 20;  // 1 to 64 MiB
  std::int32_t level = 3;               // checked against zstd's range only when compressing
  bool compress = true;                 // off: every chunk is a stored frame
};

// The result of every encode and decode.
struct CodecSummary {
  Hash32 content_hash;
  std::uint64_t raw_size = 0;
  std::uint64_t container_len = 0;  // header plus frames (bytes consumed, for a decode)
  std::uint32_t codec_id = kCodecFull;
  std::uint32_t codec_version = kCodecVersion;
};

// A base revision made ready for delta coding: its last min(size, 1 GiB)
// bytes, used as the zstd reference prefix, and the BLAKE3 of all of it.
struct PreparedBase {
  Bytes tail;
  Hash32 hash;
};

namespace detail {
struct SourceAccess;
}

// Where an encoder reads its content from: an open file (owned, closed when
// the source is released) or bytes in memory (borrowed).
class Source {
 public:
  static Source file(UniqueFd fd) { return Source(std::move(fd)); }
  static Source memory(ByteView bytes) { return Source(bytes); }

  // Reads up to buffer.size() bytes; 0 at the end.
  Result<std::size_t> read(std::span<std::uint8_t> buffer);

 private:
  friend struct detail::SourceAccess;
  explicit Source(UniqueFd fd) : fd_(std::move(fd)) {}
  explicit Source(ByteView bytes) : bytes_(bytes) {}
  UniqueFd fd_;
  ByteView bytes_;
  std::size_t pos_ = 0;
};

// Where a decoder hands the verified content.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual std::expected<void, IoError> write(ByteView data) = 0;
  // True for a sink that only measures what it is given and keeps nothing
  // anyone could read (a hasher): it is fed each frame as soon as it is
  // decoded instead of after the whole container has been verified, which
  // spares staging the content. Its caller must drop whatever it measured
  // when the decode fails.
  virtual bool measures_only() const { return false; }
};

// Writes to an open file descriptor (not owned).
class FdSink final : public Sink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  std::expected<void, IoError> write(ByteView data) override;

 private:
  int fd_;
};

// Appends to a byte vector.
class BytesSink final : public Sink {
 public:
  explicit BytesSink(Bytes& out) : out_(out) {}
  std::expected<void, IoError> write(ByteView data) override;

 private:
  Bytes& out_;
};

// Spool files (the encoder's framed body, a decoder's content above 64 MiB)
// are created in `spool_dir` when one is given, else in the system's
// temporary folder, as "kestrin-{pid}-{n}.ksc-spool" (new, 0600), and removed
// on every way out. Pass a private folder when the content is confidential.

// Writes one container for `source`, appending it to `out` once the whole
// source has been read: full without a base, delta against it with one.
Result<CodecSummary> encode_inner(Source source, Bytes& out, const EncodeOptions& options,
                                  const PreparedBase* base,
                                  const std::filesystem::path& spool_dir = {});

// As encode_inner for content in memory without a base, framing the body in
// memory instead of a spool file: for content small enough to be held twice.
Result<CodecSummary> encode_in_memory(ByteView content, Bytes& out, const EncodeOptions& options);

// Prepares `base_file` (at most 64 GiB) and encodes `source_file` against it.
// Both files are closed before it returns.
Result<CodecSummary> encode_delta(UniqueFd base_file, UniqueFd source_file, Bytes& out,
                                  const EncodeOptions& options,
                                  const std::filesystem::path& spool_dir = {});

// A base held in memory with the BLAKE3 its holder has already checked
// (made while it decoded the base): it is not hashed again. Its prefix is
// its last min(size, 1 GiB) bytes, as for a base read from a file.
struct MemoryBase {
  ByteView bytes;
  Hash32 hash;
};

// As encode_delta against a base in memory (at most 64 GiB), reading the
// content from `source`: the same container, byte for byte. With
// `give_up_at`, the encoding stops and answers none as soon as the container
// has reached that many bytes (checked after each round of chunks and at the
// end): it could then no longer be shorter than a rival of that length. The
// bound may be lowered while the encoding runs. `out` is left as it was
// unless a container is answered.
Result<std::optional<CodecSummary>> encode_delta_against(
    Source source, Bytes& out, const EncodeOptions& options, const MemoryBase& base,
    const std::filesystem::path& spool_dir = {},
    const std::atomic<std::uint64_t>* give_up_at = nullptr);

// As encode_inner without a base, giving up as encode_delta_against does:
// none once the container has reached `give_up_at` bytes, `out` then left
// as it was.
Result<std::optional<CodecSummary>> encode_full_until(Source source, Bytes& out,
                                                      const EncodeOptions& options,
                                                      const std::atomic<std::uint64_t>& give_up_at,
                                                      const std::filesystem::path& spool_dir = {});

// Reads a base file whole (at most `max_size` bytes), keeping its tail.
Result<PreparedBase> prepare_base(UniqueFd base_file, std::uint64_t max_size);

// Decodes a full container into `dest` within `limits`.
Result<CodecSummary> decode_with_limits(ByteView container, Sink& dest, const Limits& limits,
                                        const std::filesystem::path& spool_dir = {});

// Decodes a delta container against `base_file` (closed before it returns).
Result<CodecSummary> decode_delta_with_limits(UniqueFd base_file, ByteView container, Sink& dest,
                                              const Limits& limits,
                                              const std::filesystem::path& spool_dir = {});

// As decode_delta_with_limits against a base in memory, which is refused
// above the limits' max base size.
Result<CodecSummary> decode_delta_against(const MemoryBase& base, ByteView container, Sink& dest,
                                          const Limits& limits,
                                          const std::filesystem::path& spool_dir = {});

// Told of each piece of content as soon as it is written to the file, in
// the order of the content, while the pieces after it are still decoded.
class WriteWatch {
 public:
  virtual ~WriteWatch() = default;
  virtual void written(std::uint64_t offset, std::uint64_t length) = 0;
};

// As decode_with_limits and decode_delta_with_limits, for a destination
// that is a private staging file of the caller, opened for writing and empty:
// the file itself is the decoder's staging area. Each frame is written at
// its place as soon as it is decoded, the content is hashed on the way, and
// every check of the container is the same. When the call fails the file
// holds partial content, and the caller must discard it; only a successful
// call leaves the verified content in it.
//
// A caller that decodes one delta after another may keep a BaseMemory for
// all of them: each base is then read into the memory the one before it
// used, which spares the system clearing fresh pages for every base.
class BaseMemory {
 public:
  BaseMemory();
  ~BaseMemory();
  BaseMemory(const BaseMemory&) = delete;
  BaseMemory& operator=(const BaseMemory&) = delete;

 private:
  struct Held;
  friend Result<CodecSummary> decode_delta_to_file_with_limits(UniqueFd, ByteView, int,
                                                               const Limits&, BaseMemory*,
                                                               WriteWatch*);
  std::unique_ptr<Held> held_;
};

Result<CodecSummary> decode_to_file_with_limits(ByteView container, int file, const Limits& limits,
                                                WriteWatch* watch = nullptr);
Result<CodecSummary> decode_delta_to_file_with_limits(UniqueFd base_file, ByteView container,
                                                      int file, const Limits& limits,
                                                      BaseMemory* memory = nullptr,
                                                      WriteWatch* watch = nullptr);

// Decodes a container straight into `out`, which must be exactly as long as
// the content it declares, its frames side by side on the shared work pool,
// with the checks and texts of decode_to_file_with_limits. A delta needs
// `base`; a full container is refused one. After a failure `out` holds
// partial content.
Result<CodecSummary> decode_in_memory(ByteView container, std::span<std::uint8_t> out,
                                      const Limits& limits, const MemoryBase* base = nullptr);

// One zstd frame of all of `data` at `level`, written straight into a buffer
// of `room` bytes: none when the frame does not fit there or the compressor
// fails. Unlike the container's frames, a frame longer than its input is
// kept when it fits.
std::optional<Bytes> compress_frame(ByteView data, int level, std::size_t room);

// Decodes a zstd stream (one frame or several in a row) whose window is at
// most 2^window_log bytes, giving at most `limit` bytes. Output beyond the
// limit fails with kind Limit as soon as it shows, so no more than limit + 1
// bytes are ever held; undecodable or truncated data fails with Corrupt.
inline constexpr std::string_view kOverLimitText = "zstd output above limit";
Result<Bytes> decompress_bounded(ByteView stored, std::uint32_t window_log, std::uint64_t limit);

// Takes exactly N bytes from the front of `in` ("truncated input" when fewer).
template <std::size_t N>
Result<std::array<std::uint8_t, N>> read_array(kestrin::base::Reader& in) {
  std::array<std::uint8_t, N> out{};
  if (!in.array(out)) return std::unexpected(CodecError::corrupt("truncated input"));
  return out;
}

// One read from a file, repeated while it is interrupted; 0 at the end.
Result<std::size_t> read_retry(int fd, std::span<std::uint8_t> buffer);

// The process-wide counter behind spool names.
extern std::atomic<std::uint64_t> SPOOL_COUNTER;

}  // namespace kestrin_codec
