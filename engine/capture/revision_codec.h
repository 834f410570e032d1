#pragma once
// The engine's entry points over the revision codec container: full and
// delta encodings with the vault's fixed chunk size and a checked level, and
// the sampling test that decides whether compressing a media-like file is
// worth it. Codec failures become engine errors through `from_codec`, which
// the restore layer below keeps since it decodes too.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "base/bytes.h"
#include "base/file.h"
#include "codec/codec.h"
#include "engine/core/error.h"
#include "engine/restore/codec_failure.h"

namespace kestrin::codec {

using error::Error;
using error::Result;

// Every encoding the vault writes cuts its content into 4 MiB chunks.
inline constexpr std::uint64_t kChunkSize = 4'194'304;
inline constexpr std::int32_t kMinLevel = 1;
inline constexpr std::int32_t kMaxLevel = 22;

// Sampling: files up to this size are sampled whole, larger ones in three
// pieces (start, middle, end).
inline constexpr std::uint64_t kWholeSampleLimit = 786'432;
inline constexpr std::uint64_t kSamplePiece = 262'144;
// Compressing pays when the trial container is at most this percentage of
// the sample.
inline constexpr std::uint64_t kWorthPercent = 96;

// What an encoding reports: the BLAKE3 and size of the input it consumed,
// the container length and the codec number (1 full, 2 delta).
struct CodecStats {
  base::Hash32 content_hash;
  std::uint64_t raw_size = 0;
  std::uint64_t container_len = 0;
  std::uint32_t codec = 0;
};

using restore::from_codec;

// Encodes the open file in full into `out`. The level must lie in 1..=22
// (checked before anything is read). Large encodings spool their body in
// `spool_dir` (the system's temporary folder when empty). The file is closed
// on every path.
Result<CodecStats> encode_full(base::UniqueFd file, base::Bytes& out, std::int32_t level,
                               bool compress, const std::filesystem::path& spool_dir = {});
// As encode_full, giving up as encode_delta_against does: none once the
// container has reached `give_up_at` bytes.
Result<std::optional<CodecStats>> encode_full_until(base::UniqueFd file, base::Bytes& out,
                                                    std::int32_t level, bool compress,
                                                    const std::atomic<std::uint64_t>& give_up_at,
                                                    const std::filesystem::path& spool_dir = {});
// The same for content already in memory (a small snapshot held whole).
Result<CodecStats> encode_full_bytes(base::ByteView content, base::Bytes& out, std::int32_t level,
                                     bool compress, const std::filesystem::path& spool_dir = {});
// Encodes the open file as a delta against the open base file, always
// compressing. Both files are closed on every path.
Result<CodecStats> encode_delta(base::UniqueFd base_file, base::UniqueFd file, base::Bytes& out,
                                std::int32_t level, const std::filesystem::path& spool_dir = {});

// Encodes `source` as a delta against a base held in memory whose hash its
// holder has checked, always compressing: the container `encode_delta` makes
// from the same base in a file. None once the container has reached
// `give_up_at` bytes, where it can no longer be shorter than a rival of that
// length.
Result<std::optional<CodecStats>> encode_delta_against(
    kestrin_codec::Source source, const kestrin_codec::MemoryBase& base, base::Bytes& out,
    std::int32_t level, const std::filesystem::path& spool_dir = {},
    const std::atomic<std::uint64_t>* give_up_at = nullptr);

// True when a trial compression of a sample of the file saves at least 4 %.
// Never fails: anything that goes wrong answers false. The trial's scratch
// file goes to `spool_dir` (the system's temporary folder when empty).
bool worth_compressing(const std::filesystem::path& path,
                       const std::filesystem::path& spool_dir = {});
// The same for an open file, which is closed before this returns.
bool worth_compressing_opened(base::UniqueFd file, const std::filesystem::path& spool_dir = {});

namespace detail {
// The sample of an open file: the whole file up to 768 KiB, else 256 KiB
// from the start, from the middle and from the end; none on any failure.
std::optional<base::Bytes> sample(int fd);
// The trial itself: false for an empty sample or an encoder failure.
bool sample_pays(base::ByteView sample, const std::filesystem::path& spool_dir = {});
}  // namespace detail

}  // namespace kestrin::codec
