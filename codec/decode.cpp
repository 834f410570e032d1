// Reading a container within limits. Frames are checked and decoded into a
// staging area (memory up to 64 MiB, else a spool file) while the content is
// hashed; the destination sees the content only once every check has passed
// (a sink that only measures is fed frame by frame).

#include <unistd.h>

#include <algorithm>
#include <new>
#include <variant>
#include <vector>

#include "base/pool.h"

#include "codec/detail.h"

namespace kestrin_codec {

using kestrin::base::Blake3;
using kestrin::base::Reader;
using namespace detail;

namespace {

// Decoded content held until the container is proven good.
class StagedOutput {
 public:
  static Result<StagedOutput> create(std::uint64_t raw_size, const std::filesystem::path& spool_dir,
                                     Sink& dest) {
    StagedOutput s;
    if (dest.measures_only()) {
      s.direct_ = &dest;
    } else if (raw_size > kMemoryStagingLimit) {
      auto spool = Spool::create(spool_dir);
      if (!spool) return std::unexpected(spool.error());
      s.spool_.emplace(std::move(*spool));
    }
    return s;
  }

  // Whether pushed content is kept in memory until delivery.
  bool in_memory() const { return !spool_ && !direct_; }

  // `view` must stay valid until delivery (it points into the container);
  // `owned` is kept here.
  Result<void> push(ByteView view, Buffer owned) {
    if (direct_) {
      const ByteView data = owned.empty() ? view : ByteView(owned);
      if (auto w = direct_->write(data); !w) return std::unexpected(CodecError::io(w.error()));
      return {};
    }
    if (spool_) {
      auto fd = spool_->file();
      if (!fd) return std::unexpected(fd.error());
      const ByteView data = owned.empty() ? view : ByteView(owned);
      if (auto w = kestrin::base::write_all(*fd, data); !w)
        return std::unexpected(CodecError::io(w.error()));
      return {};
    }
    try {
      if (owned.empty()) {
        pieces_.emplace_back(view);
      } else {
        pieces_.emplace_back(std::move(owned));
      }
    } catch (const std::bad_alloc&) {
      return std::unexpected(CodecError::limit("staging allocation"));
    }
    return {};
  }

  Result<void> deliver(Sink& dest) {
    if (direct_) return {};
    if (!spool_) {
      for (const auto& piece : pieces_) {
        const ByteView data = std::holds_alternative<Buffer>(piece)
                                  ? ByteView(std::get<Buffer>(piece))
                                  : std::get<ByteView>(piece);
        if (auto w = dest.write(data); !w) return std::unexpected(CodecError::io(w.error()));
      }
      return {};
    }
    auto fd = spool_->file();
    if (!fd) return std::unexpected(fd.error());
    const off_t length = ::lseek(*fd, 0, SEEK_CUR);
    if (length < 0 || ::lseek(*fd, 0, SEEK_SET) < 0)
      return std::unexpected(CodecError::io(IoError::last()));
    Buffer buffer(kCopyPiece);
    for (auto left = static_cast<std::uint64_t>(length); left > 0;) {
      const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(left, kCopyPiece));
      auto n = fill(*fd, std::span<std::uint8_t>(buffer.data(), piece));
      if (!n) return std::unexpected(n.error());
      if (*n != piece) return std::unexpected(CodecError::corrupt("truncated input"));
      if (auto w = dest.write(ByteView(buffer.data(), piece)); !w) {
        return std::unexpected(CodecError::io(w.error()));
      }
      left -= piece;
    }
    return {};
  }

 private:
  StagedOutput() = default;
  std::optional<Spool> spool_;
  Sink* direct_ = nullptr;  // fed at once; nothing is staged
  std::vector<std::variant<Buffer, ByteView>> pieces_;
};

// Frames decoded at once, at most, and the raw bytes they may hold between
// them beyond the first.
constexpr std::size_t kMaxLanes = 8;
constexpr std::uint64_t kWindowBytes = 32u << 20;

// One frame of a window: where it lies and, once decoded, its content.
struct Lane {
  std::uint8_t type = 0;
  std::uint32_t raw_len = 0;
  ByteView stored;
  DCtxPtr dctx;
  Buffer content;
  Result<void> decoded;
};

Result<CodecSummary> decode_body(Reader& in, Sink& dest, const Header& header, ByteView prefix,
                                 std::uint32_t frame_limit, std::uint32_t window_log,
                                 const std::filesystem::path& spool_dir) {
  Blake3 hasher;
  auto staged = StagedOutput::create(header.raw_size, spool_dir, dest);
  if (!staged) return std::unexpected(staged.error());
  std::uint64_t produced = 0;
  std::uint64_t consumed = header.length();

  // The frames ahead are read and checked in order, a window of them is
  // decompressed side by side on the work pool, and their content is then
  // hashed and staged in order: what is reported first is what a frame by
  // frame decode would have reported first.
  kestrin::base::WorkPool& pool = kestrin::base::WorkPool::shared();
  const std::size_t width = std::min<std::size_t>(kMaxLanes, pool.workers() + 1);
  std::vector<Lane> lanes(width);

  // Reads and checks the next frame's header and takes its bytes.
  auto next_frame = [&](Lane& lane) -> Result<void> {
    auto frame = read_frame(in, header, frame_limit, produced, consumed);
    if (!frame) return std::unexpected(frame.error());
    lane.type = frame->type;
    lane.raw_len = frame->raw_len;
    lane.stored = frame->stored;
    return {};
  };
  auto decode = [&](std::size_t j) {
    Lane& lane = lanes[j];
    if (lane.type != kFrameZstd) return;
    // A frame never needs a larger window than its own content and the
    // prefix span, which is what the encoder gives it.
    auto needed = frame_window_log(lane.raw_len, prefix.size());
    if (!needed) {
      lane.decoded = std::unexpected(needed.error());
      return;
    }
    lane.decoded = decompress(lane.dctx, lane.content, lane.stored, lane.raw_len, prefix,
                              std::min(window_log, *needed));
  };

  while (produced < header.raw_size) {
    std::size_t taken = 0;
    std::uint64_t window = 0;
    Result<void> ahead;
    while (taken < width && produced < header.raw_size && (taken == 0 || window < kWindowBytes)) {
      ahead = next_frame(lanes[taken]);
      if (!ahead) break;
      window += lanes[taken].raw_len;
      ++taken;
    }
    if (taken > 1) {
      pool.run(taken, static_cast<unsigned>(taken), decode);
    } else if (taken == 1) {
      decode(0);
    }
    for (std::size_t j = 0; j < taken; ++j) {
      Lane& lane = lanes[j];
      if (lane.type == kFrameZstd) {
        if (!lane.decoded) return std::unexpected(lane.decoded.error());
        hasher.update(lane.content);
        // A spool or a measuring sink takes the bytes at once, so a lane's
        // buffer serves every frame it decodes.
        if (staged->in_memory()) {
          if (auto p = staged->push({}, std::move(lane.content)); !p)
            return std::unexpected(p.error());
          lane.content = Buffer();
        } else if (auto p = staged->push(lane.content, {}); !p) {
          return std::unexpected(p.error());
        }
      } else {
        hasher.update(lane.stored);
        if (auto p = staged->push(lane.stored, {}); !p) return std::unexpected(p.error());
      }
    }
    if (!ahead) return std::unexpected(ahead.error());
  }
  if (in.remaining() != 0) return std::unexpected(CodecError::corrupt("trailing data"));
  if (hasher.finalize() != header.content_hash) {
    return std::unexpected(CodecError::corrupt("original BLAKE3 mismatch"));
  }
  if (auto d = staged->deliver(dest); !d) return std::unexpected(d.error());
  return CodecSummary{header.content_hash, header.raw_size, consumed, header.codec_id,
                      kCodecVersion};
}

Result<CodecSummary> decode_full(ByteView container, Sink& dest, const Limits& limits,
                                 const std::filesystem::path& spool_dir) {
  Reader in(container);
  auto header = read_header_of(in, limits, kKindFull);
  if (!header) return std::unexpected(header.error());
  return decode_body(in, dest, *header, {}, limits.frame_limit, limits.window_log, spool_dir);
}

Result<CodecSummary> decode_delta(UniqueFd base_file, ByteView container, Sink& dest,
                                  const Limits& limits, const std::filesystem::path& spool_dir) {
  Reader in(container);
  auto header = read_header_of(in, limits, kKindDelta);
  if (!header) return std::unexpected(header.error());
  auto base = prepare_base(std::move(base_file), limits.max_base_size);
  if (!base) return std::unexpected(base.error());
  if (base->hash != *header->base_hash)
    return std::unexpected(CodecError::corrupt("base BLAKE3 mismatch"));
  return decode_body(in, dest, *header, base->tail, limits.frame_limit, limits.window_log,
                     spool_dir);
}

Result<CodecSummary> decode_delta_memory(const MemoryBase& base, ByteView container, Sink& dest,
                                         const Limits& limits,
                                         const std::filesystem::path& spool_dir) {
  Reader in(container);
  auto header = read_header_of(in, limits, kKindDelta);
  if (!header) return std::unexpected(header.error());
  auto prefix = check_memory_base(base, *header, limits);
  if (!prefix) return std::unexpected(prefix.error());
  return decode_body(in, dest, *header, *prefix, limits.frame_limit, limits.window_log, spool_dir);
}

}  // namespace

Result<CodecSummary> decode_delta_against(const MemoryBase& base, ByteView container, Sink& dest,
                                          const Limits& limits,
                                          const std::filesystem::path& spool_dir) {
  try {
    return decode_delta_memory(base, container, dest, limits, spool_dir);
  } catch (const std::bad_alloc&) {
    return std::unexpected(CodecError::limit("buffer allocation"));
  }
}

Result<CodecSummary> decode_with_limits(ByteView container, Sink& dest, const Limits& limits,
                                        const std::filesystem::path& spool_dir) {
  try {
    return decode_full(container, dest, limits, spool_dir);
  } catch (const std::bad_alloc&) {
    return std::unexpected(CodecError::limit("buffer allocation"));
  }
}

Result<CodecSummary> decode_delta_with_limits(UniqueFd base_file, ByteView container, Sink& dest,
                                              const Limits& limits,
                                              const std::filesystem::path& spool_dir) {
  try {
    return decode_delta(std::move(base_file), container, dest, limits, spool_dir);
  } catch (const std::bad_alloc&) {
    return std::unexpected(CodecError::limit("buffer allocation"));
  }
}

}  // namespace kestrin_codec
