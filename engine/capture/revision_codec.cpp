/*
 * Wraps the codec library in two groups of functions that keep no state between calls. The
 * encoders share one path: check the level, build the options, hand the source and `out` to the
 * codec, then translate its error or repack its summary. The sampling test runs from a path to an
 * open descriptor, then to a sample in memory, and ends in a trial encoding whose size gives the
 * answer. Encoders report failures as errors, while the sampling test turns the failures it
 * handles into false.
 */
#include "engine/capture/revision_codec.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>
#include <span>
#include <utility>

namespace kestrin::codec {

namespace {

// Both bounds are accepted: 1 and 22 pass, 0 and 23 fail. The encoders call this first, so a bad
// level returns with `out` untouched and the codec never entered.
Result<void> check_level(std::int32_t level) {
  if (level < kMinLevel || level > kMaxLevel) {
    return std::unexpected(Error::damaged("compression level out of range"));
  }
  return {};
}

// The codec number comes from the caller, so each encoder must pass the constant that matches the
// codec function it called.
CodecStats stats_of(const kestrin_codec::CodecSummary& s, std::uint32_t codec) {
  return CodecStats{s.content_hash, s.raw_size, s.container_len, codec};
}

// Appends up to `len` bytes read from `offset` to `out`; false on a failure.
bool read_piece(int fd, std::uint64_t offset, std::uint64_t len, base::Bytes& out) {
  // Moves the descriptor's own file position, so a caller must not count on that position
  // afterwards.
  if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) return false;
  const std::size_t at = out.size();
  out.resize(at + static_cast<std::size_t>(len));
  auto n =
      base::read_full(fd, std::span<std::uint8_t>(out.data() + at, static_cast<std::size_t>(len)));
  if (!n) return false;
  // Drops the zero-filled tail when fewer bytes arrived than were asked for, as when the file
  // shrank after its size was taken. With 262,144 bytes already held and 100,000 read, `out` ends
  // at 362,144. The failure returns above skip this trim, so `out` must then be discarded.
  out.resize(at + *n);
  return true;
}

}  // namespace

Result<CodecStats> encode_full(base::UniqueFd file, base::Bytes& out, std::int32_t level,
                               bool compress, const std::filesystem::path& spool_dir) {
  if (auto ok = check_level(level); !ok) return std::unexpected(ok.error());
  const kestrin_codec::EncodeOptions options{kChunkSize, level, compress};
  auto s = kestrin_codec::encode_inner(kestrin_codec::Source::file(std::move(file)), out, options,
                                       nullptr, spool_dir);
  if (!s) return std::unexpected(from_codec(s.error()));
  return stats_of(*s, kestrin_codec::kCodecFull);
}

Result<std::optional<CodecStats>> encode_full_until(base::UniqueFd file, base::Bytes& out,
                                                    std::int32_t level, bool compress,
                                                    const std::atomic<std::uint64_t>& give_up_at,
                                                    const std::filesystem::path& spool_dir) {
  if (auto ok = check_level(level); !ok) return std::unexpected(ok.error());
  const kestrin_codec::EncodeOptions options{kChunkSize, level, compress};
  auto s = kestrin_codec::encode_full_until(kestrin_codec::Source::file(std::move(file)), out,
                                            options, give_up_at, spool_dir);
  if (!s) return std::unexpected(from_codec(s.error()));
  // Two layers are unwrapped here: `s` holds an error or an optional, and an empty optional means
  // the codec gave up. Giving up is passed on as a successful result without stats, so callers
  // must test both layers.
  if (!*s) return std::optional<CodecStats>();
  return std::optional<CodecStats>(stats_of(**s, kestrin_codec::kCodecFull));
}

Result<CodecStats> encode_full_bytes(base::ByteView content, base::Bytes& out, std::int32_t level,
                                     bool compress, const std::filesystem::path& /*spool_dir*/) {
  if (auto ok = check_level(level); !ok) return std::unexpected(ok.error());
  const kestrin_codec::EncodeOptions options{kChunkSize, level, compress};
  // Content held in memory is small: its body is framed in memory too.
  auto s = kestrin_codec::encode_in_memory(content, out, options);
  if (!s) return std::unexpected(from_codec(s.error()));
  return stats_of(*s, kestrin_codec::kCodecFull);
}

Result<CodecStats> encode_delta(base::UniqueFd base_file, base::UniqueFd file, base::Bytes& out,
                                std::int32_t level, const std::filesystem::path& spool_dir) {
  if (auto ok = check_level(level); !ok) return std::unexpected(ok.error());
  const kestrin_codec::EncodeOptions options{kChunkSize, level, true};
  auto s =
      kestrin_codec::encode_delta(std::move(base_file), std::move(file), out, options, spool_dir);
  if (!s) return std::unexpected(from_codec(s.error()));
  return stats_of(*s, kestrin_codec::kCodecDelta);
}

Result<std::optional<CodecStats>> encode_delta_against(
    kestrin_codec::Source source, const kestrin_codec::MemoryBase& base, base::Bytes& out,
    std::int32_t level, const std::filesystem::path& spool_dir,
    const std::atomic<std::uint64_t>* give_up_at) {
  if (auto ok = check_level(level); !ok) return std::unexpected(ok.error());
  const kestrin_codec::EncodeOptions options{kChunkSize, level, true};
  // `give_up_at` goes through as a pointer, null by default, and the level check has already
  // passed before `source` is moved from.
  auto s = kestrin_codec::encode_delta_against(std::move(source), out, options, base, spool_dir,
                                               give_up_at);
  if (!s) return std::unexpected(from_codec(s.error()));
  if (!*s) return std::optional<CodecStats>();
  return std::optional<CodecStats>(stats_of(**s, kestrin_codec::kCodecDelta));
}

std::optional<base::Bytes> detail::sample(int fd) {
  struct stat st {};
  // The negative check must come before the cast below, which would turn such a size into a huge
  // unsigned one.
  if (::fstat(fd, &st) != 0 || st.st_size < 0) return std::nullopt;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  try {
    base::Bytes out;
    if (size <= kWholeSampleLimit) {
      // The file as it was looked at: room for the whole limit would be
      // zero-filled for nothing on every small file.
      if (!read_piece(fd, 0, size, out)) return std::nullopt;
      return out;
    }
    out.reserve(static_cast<std::size_t>(3 * kSamplePiece));
    // The size here exceeds 786,432, three times the piece length, so neither subtraction can wrap
    // and the pieces never overlap. At 786,433 bytes the offsets are 0, 262,144 and 524,289.
    const std::uint64_t offsets[3] = {0, size / 2 - kSamplePiece / 2, size - kSamplePiece};
    for (std::uint64_t offset : offsets) {
      if (!read_piece(fd, offset, kSamplePiece, out)) return std::nullopt;
    }
    return out;
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

bool detail::sample_pays(base::ByteView sample, const std::filesystem::path& /*spool_dir*/) {
  if (sample.empty()) return false;
  try {
    base::Bytes container;
    container.reserve(sample.size());
    // Uses the lowest accepted level. A sample holds at most 786,432 bytes, well under one chunk.
    const kestrin_codec::EncodeOptions options{kChunkSize, 1, true};
    auto s = kestrin_codec::encode_in_memory(sample, container, options);
    if (!s) return false;
    // Cross-multiplying keeps the test in whole numbers, with no rounding. For a 786,432-byte
    // sample, a container of 754,974 bytes passes and one of 754,975 does not.
    return static_cast<std::uint64_t>(container.size()) * 100 <=
           static_cast<std::uint64_t>(sample.size()) * kWorthPercent;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

bool worth_compressing_opened(base::UniqueFd file, const std::filesystem::path& spool_dir) {
  if (!file) return false;
  auto sampled = detail::sample(file.get());
  // The sample is already in memory, so the file need not stay open during the trial.
  file.reset();
  if (!sampled) return false;
  return detail::sample_pays(*sampled, spool_dir);
}

bool worth_compressing(const std::filesystem::path& path, const std::filesystem::path& spool_dir) {
  auto fd = base::open_fd(path, O_RDONLY);
  if (!fd) return false;
  return worth_compressing_opened(std::move(*fd), spool_dir);
}

}  // namespace kestrin::codec
