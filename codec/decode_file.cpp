// Decoding a container straight into a staging file. Frame headers are read
// and checked in order by read_frame, as by decode_body, and each frame is written
// at its place as soon as it is decoded while the content is hashed. The
// file is the decoder's staging area, so nothing is copied once the hash
// matches.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <new>
#include <optional>
#include <vector>

#include "base/blake3.h"
#include "base/pool.h"
#include "codec/detail.h"

namespace kestrin_codec {

using kestrin::base::Blake3;
using kestrin::base::Reader;
using namespace detail;

namespace {

// Base bytes read and hashed per step.
constexpr std::size_t kBasePiece = 8u << 20;

Result<void> write_frame(int file, ByteView bytes, std::uint64_t offset) {
  if (auto w = kestrin::base::pwrite_all(file, bytes, offset); !w)
    return std::unexpected(CodecError::io(w.error()));
  // The caller syncs the file once it is complete; starting the writeback
  // of each frame now lets the disk work while later frames are decoded.
  // Only a hint: a system that refuses it loses nothing.
  (void)::sync_file_range(file, static_cast<off_t>(offset), static_cast<off_t>(bytes.size()),
                          SYNC_FILE_RANGE_WRITE);
  return {};
}

// Frames decoded at once, at most, and the raw bytes a batch written to a
// file may hold beyond its first frame. A batch decoded into memory is
// bounded by its count alone.
constexpr std::size_t kMaxLanes = 8;
constexpr std::size_t kMemoryBatch = 4;  // lanes' worth of frames per batch in memory
constexpr std::uint64_t kWindowBytes = 32u << 20;

// One frame of a batch and, once decoded, where its content lies.
struct Lane {
  Frame frame;
  std::uint8_t* dest = nullptr;  // none: a stored frame read from the container
  DCtxPtr dctx;
  Result<void> decoded;
  std::optional<kestrin::base::Blake3Piece> piece;

  ByteView content() const {
    return dest == nullptr ? frame.stored : ByteView(dest, frame.raw_len);
  }
};

struct Batch {
  std::vector<Lane> lanes;
  std::size_t count = 0;
  Result<void> ahead;  // the header that ended the batch, when it failed
  Buffer room;         // decoded content bound for a file
  kestrin::base::WorkPool::Handle job;
};

// Decodes the frames in batches side by side on the work pool: the headers
// of a batch are read and checked in order, its frames decompressed (and
// hashed in whole pieces where they can be) at once, and its content then
// hashed and written in order while the next batch decodes. What is
// reported first is what a frame by frame decode would have reported first.
// The content goes to `memory` (exactly the raw size) when it is given,
// else to `file` at its offsets.
Result<CodecSummary> decode_body_wide(Reader& in, const Header& header, ByteView prefix,
                                      std::uint32_t frame_limit, std::uint32_t window_log,
                                      std::span<std::uint8_t> memory, int file,
                                      WriteWatch* watch = nullptr) {
  kestrin::base::WorkPool& pool = kestrin::base::WorkPool::shared();
  const std::size_t width = std::min<std::size_t>(kMaxLanes, pool.workers() + 1);
  const bool to_memory = file < 0;
  const std::size_t per_batch = to_memory ? width * kMemoryBatch : width;
  const Blake3 fresh;  // read by the workers only
  Blake3 hasher;
  std::uint64_t produced = 0;
  std::uint64_t consumed = header.length();

  auto decode = [&](Batch& batch, std::size_t j) {
    Lane& lane = batch.lanes[j];
    const Frame& f = lane.frame;
    if (f.type == kFrameZstd) {
      // A frame never needs a larger window than its own content and the
      // prefix span, which is what the encoder gives it.
      auto needed = frame_window_log(f.raw_len, prefix.size());
      if (!needed) {
        lane.decoded = std::unexpected(needed.error());
        return;
      }
      lane.decoded = decompress_into(lane.dctx, std::span(lane.dest, f.raw_len), f.stored, prefix,
                                     std::min(window_log, *needed));
      if (!lane.decoded) return;
    } else if (lane.dest != nullptr) {
      std::copy(f.stored.begin(), f.stored.end(), lane.dest);
    }
    if (Blake3::is_piece(f.offset, f.raw_len)) lane.piece = fresh.piece(lane.content(), f.offset);
  };

  // Reads the next batch's headers and starts decoding it.
  auto start = [&](Batch& batch) -> Result<void> {
    batch.count = 0;
    batch.ahead = {};
    std::uint64_t bytes = 0;
    if (batch.lanes.size() < per_batch) batch.lanes.resize(per_batch);
    while (batch.count < per_batch && produced < header.raw_size &&
           (to_memory || batch.count == 0 || bytes < kWindowBytes)) {
      auto frame = read_frame(in, header, frame_limit, produced, consumed);
      if (!frame) {
        batch.ahead = std::unexpected(frame.error());
        break;
      }
      Lane& lane = batch.lanes[batch.count++];
      lane.frame = *frame;
      lane.decoded = {};
      lane.piece.reset();
      lane.dest = nullptr;
      if (to_memory) lane.dest = memory.data() + frame->offset;
      bytes += frame->raw_len;
    }
    if (!to_memory) {
      // Zstd frames are decoded into the room, in the batch's order.
      if (auto g = grow(batch.room, bytes); !g) return g;
      std::uint64_t at = 0;
      for (std::size_t j = 0; j < batch.count; ++j) {
        Lane& lane = batch.lanes[j];
        if (lane.frame.type == kFrameZstd) lane.dest = batch.room.data() + at;
        at += lane.frame.raw_len;
      }
    }
    if (batch.count > 0) {
      batch.job = pool.start(batch.count, static_cast<unsigned>(std::min(batch.count, width)),
                             [&decode, &batch](std::size_t j) { decode(batch, j); });
    }
    return {};
  };

  Batch batches[2];
  // Whatever happens, no batch is left decoding once this returns.
  struct Settle {
    kestrin::base::WorkPool& pool;
    Batch* batches;
    ~Settle() {
      for (int i = 0; i < 2; ++i) {
        if (batches[i].job) pool.wait(batches[i].job);
      }
    }
  } settle{pool, batches};

  Batch* current = &batches[0];
  Batch* next = &batches[1];
  if (auto s = start(*current); !s) return std::unexpected(s.error());
  while (current->count > 0 || !current->ahead) {
    if (current->job) {
      pool.wait(current->job);
      current->job.reset();
    }
    next->count = 0;
    next->ahead = {};
    if (current->ahead && produced < header.raw_size) {
      if (auto s = start(*next); !s) return std::unexpected(s.error());
    }
    for (std::size_t j = 0; j < current->count; ++j) {
      const Lane& lane = current->lanes[j];
      if (!lane.decoded) return std::unexpected(lane.decoded.error());
      if (!lane.piece || !hasher.join(*lane.piece)) hasher.update(lane.content());
      if (!to_memory) {
        if (auto w = write_frame(file, lane.content(), lane.frame.offset); !w)
          return std::unexpected(w.error());
        if (watch) watch->written(lane.frame.offset, lane.frame.raw_len);
      }
    }
    if (!current->ahead) return std::unexpected(current->ahead.error());
    std::swap(current, next);
  }
  if (in.remaining() != 0) return std::unexpected(CodecError::corrupt("trailing data"));
  if (hasher.finalize() != header.content_hash) {
    return std::unexpected(CodecError::corrupt("original BLAKE3 mismatch"));
  }
  return CodecSummary{header.content_hash, header.raw_size, consumed, header.codec_id,
                      kCodecVersion};
}

Result<CodecSummary> decode_body_to_file(Reader& in, int file, const Header& header,
                                         ByteView prefix, std::uint32_t frame_limit,
                                         std::uint32_t window_log, WriteWatch* watch) {
  return decode_body_wide(in, header, prefix, frame_limit, window_log, {}, file, watch);
}

// A base read for decoding: its retained tail (in `memory`, not
// zero-filled first) and the hash of all of it, with the checks and texts
// of prepare_base.
struct BaseTail {
  ByteView tail;
  kestrin::base::Hash32 hash;
};

// `memory` is made to hold at least `length` bytes. Growing it starts
// afresh rather than copying what it held, with some room to spare, since
// the bases of a chain differ a little in size.
Result<void> hold(Buffer& memory, std::uint64_t length) {
  if (memory.size() >= length) return {};
  Buffer().swap(memory);
  const std::uint64_t room = std::min(length + length / 16, std::max(length, kMaxPrefix));
  return grow(memory, room);
}

Result<BaseTail> read_base(UniqueFd base_file, std::uint64_t max_size, Buffer& memory) {
  const int fd = base_file.get();
  auto size = base_length(fd, max_size);
  if (!size) return std::unexpected(size.error());
  const std::uint64_t keep = std::min(*size, kMaxPrefix);
  if (auto g = hold(memory, keep); !g) return std::unexpected(g.error());
  std::span<std::uint8_t> tail(memory.data(), static_cast<std::size_t>(keep));
  BaseTail base;
  base.tail = tail;
  Buffer scratch;
  if (*size > keep) {
    if (auto g = grow(scratch, kBasePiece); !g) return std::unexpected(g.error());
  }
  auto hash = read_base_file(fd, *size, scratch, tail);
  if (!hash) return std::unexpected(hash.error());
  base.hash = *hash;
  return base;
}

Result<CodecSummary> decode_full_to_file(ByteView container, int file, const Limits& limits,
                                         WriteWatch* watch) {
  Reader in(container);
  auto header = read_header_of(in, limits, kKindFull);
  if (!header) return std::unexpected(header.error());
  return decode_body_to_file(in, file, *header, {}, limits.frame_limit, limits.window_log, watch);
}

Result<CodecSummary> decode_delta_to_file(UniqueFd base_file, ByteView container, int file,
                                          const Limits& limits, Buffer& memory, WriteWatch* watch) {
  Reader in(container);
  auto header = read_header_of(in, limits, kKindDelta);
  if (!header) return std::unexpected(header.error());
  auto base = read_base(std::move(base_file), limits.max_base_size, memory);
  if (!base) return std::unexpected(base.error());
  if (base->hash != *header->base_hash)
    return std::unexpected(CodecError::corrupt("base BLAKE3 mismatch"));
  return decode_body_to_file(in, file, *header, base->tail, limits.frame_limit, limits.window_log,
                             watch);
}

}  // namespace

Result<CodecSummary> decode_to_file_with_limits(ByteView container, int file, const Limits& limits,
                                                WriteWatch* watch) {
  try {
    return decode_full_to_file(container, file, limits, watch);
  } catch (const std::bad_alloc&) {
    return std::unexpected(CodecError::limit("buffer allocation"));
  }
}

Result<CodecSummary> decode_in_memory(ByteView container, std::span<std::uint8_t> out,
                                      const Limits& limits, const MemoryBase* base) {
  try {
    if (auto v = limits.validate(); !v) return std::unexpected(v.error());
    Reader in(container);
    auto header = Header::read(in, limits);
    if (!header) return std::unexpected(header.error());
    ByteView prefix;
    if (header->kind == kKindDelta) {
      if (base == nullptr)
        return std::unexpected(CodecError::invalid("delta requires decode_delta"));
      auto tail = check_memory_base(*base, *header, limits);
      if (!tail) return std::unexpected(tail.error());
      prefix = *tail;
    } else if (base != nullptr) {
      return std::unexpected(CodecError::invalid("full container requires decode"));
    }
    if (header->raw_size != out.size()) {
      return std::unexpected(
          CodecError::corrupt("raw size differs from the expected revision size"));
    }
    return decode_body_wide(in, *header, prefix, limits.frame_limit, limits.window_log, out, -1);
  } catch (const std::bad_alloc&) {
    return std::unexpected(CodecError::limit("buffer allocation"));
  }
}

struct BaseMemory::Held {
  Buffer tail;
};

BaseMemory::BaseMemory() : held_(std::make_unique<Held>()) {}
BaseMemory::~BaseMemory() = default;

Result<CodecSummary> decode_delta_to_file_with_limits(UniqueFd base_file, ByteView container,
                                                      int file, const Limits& limits,
                                                      BaseMemory* memory, WriteWatch* watch) {
  try {
    Buffer own;
    Buffer& tail = memory ? memory->held_->tail : own;
    return decode_delta_to_file(std::move(base_file), container, file, limits, tail, watch);
  } catch (const std::bad_alloc&) {
    return std::unexpected(CodecError::limit("buffer allocation"));
  }
}

}  // namespace kestrin_codec
