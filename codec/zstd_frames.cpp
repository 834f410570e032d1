// One chunk to one zstd frame and back, with the checks that keep a frame
// within its declared lengths.

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <algorithm>
#include <iterator>
#include <span>
#include <vector>

#include "codec/detail.h"

namespace kestrin_codec::detail {

using kestrin::base::IoKind;

void CCtxDeleter::operator()(ZSTD_CCtx_s* c) const { ZSTD_freeCCtx(c); }
void DCtxDeleter::operator()(ZSTD_DCtx_s* d) const { ZSTD_freeDCtx(d); }

namespace {

constexpr std::uint32_t kZstdMagic = 0xFD2FB528;

CodecError zstd_failure(std::size_t code) {
  return CodecError::io(IoError::custom(IoKind::Other, ZSTD_getErrorName(code)));
}

// A context with no parameters set: made the first time, reset after.
Result<void> fresh(CCtxPtr& ctx) {
  if (!ctx) {
    ctx.reset(ZSTD_createCCtx());
    if (!ctx) return std::unexpected(CodecError::limit("zstd context allocation"));
  } else if (auto r = ZSTD_CCtx_reset(ctx.get(), ZSTD_reset_session_and_parameters);
             ZSTD_isError(r)) {
    return std::unexpected(zstd_failure(r));
  }
  return {};
}

// The window a zstd frame declares in its header (RFC 8878): the window
// descriptor, or for a single-segment frame its content size. None when the
// header is not that of a zstd frame; zstd itself refuses those.
std::optional<std::uint64_t> declared_window(ByteView frame) {
  if (frame.size() < 6 || kestrin::base::load_le32(frame.data()) != kZstdMagic) return std::nullopt;
  const std::uint8_t descriptor = frame[4];
  if ((descriptor & 0x20) == 0) {
    const std::uint8_t w = frame[5];
    const std::uint64_t base = 1ull << (10 + (w >> 3));
    return base + (base / 8) * (w & 7);
  }
  static constexpr std::size_t kDictIdLen[] = {0, 1, 2, 4};
  static constexpr std::size_t kSizeLen[] = {1, 2, 4, 8};
  const std::size_t at = 5 + kDictIdLen[descriptor & 3];
  const std::size_t len = kSizeLen[descriptor >> 6];
  if (frame.size() < at + len) return std::nullopt;
  std::uint64_t size = 0;
  for (std::size_t i = 0; i < len; ++i) size |= std::uint64_t{frame[at + i]} << (8 * i);
  if (len == 2) size += 256;
  return size;
}

}  // namespace

Result<std::uint32_t> frame_window_log(std::uint64_t raw_len, std::uint64_t prefix_len) {
  auto total = add_size(raw_len, prefix_len);
  if (!total) return std::unexpected(total.error());
  if (*total < 2) return 10u;
  const auto log = static_cast<std::uint32_t>(64 - __builtin_clzll(*total - 1));
  return std::clamp(log, 10u, 30u);
}

Result<std::optional<std::size_t>> compress(CCtxPtr& ctx, Buffer& room, ByteView chunk, int level,
                                            const ByteView* prefix) {
  const std::size_t len = chunk.size();
  // Room for zstd's worst case lets it compress straight into the buffer
  // instead of through its own staging; a frame longer than len - 1 bytes is
  // then dropped all the same.
  const std::size_t bound = ZSTD_compressBound(len);
  if (auto g = grow(room, bound, "compression buffer allocation"); !g)
    return std::unexpected(g.error());
  if (auto r = fresh(ctx); !r) return std::unexpected(r.error());
  auto window = frame_window_log(len, prefix ? prefix->size() : 0);
  if (!window) return std::unexpected(window.error());

  ZSTD_CCtx* c = ctx.get();
  auto check = [](std::size_t r) -> Result<void> {
    if (ZSTD_isError(r)) return std::unexpected(zstd_failure(r));
    return {};
  };
  if (auto r = check(ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, level)); !r) {
    return std::unexpected(r.error());
  }
  if (auto r = check(ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, static_cast<int>(*window))); !r) {
    return std::unexpected(r.error());
  }
  if (prefix) {
    if (auto r = check(ZSTD_CCtx_setParameter(c, ZSTD_c_enableLongDistanceMatching, 1)); !r) {
      return std::unexpected(r.error());
    }
    if (auto r = check(ZSTD_CCtx_refPrefix(c, prefix->data(), prefix->size())); !r) {
      return std::unexpected(r.error());
    }
  }
  if (auto r = check(ZSTD_CCtx_setPledgedSrcSize(c, len)); !r) return std::unexpected(r.error());

  // A frame that does not fit (only possible if zstd broke its own bound)
  // still runs to its end, into a scratch buffer that is dropped.
  ZSTD_inBuffer in{chunk.data(), len, 0};
  ZSTD_outBuffer out{room.data(), bound, 0};
  bool fits = true;
  Buffer scratch;
  for (;;) {
    if (fits && out.pos == out.size) {
      fits = false;
      scratch.resize(kCopyPiece);
      out = ZSTD_outBuffer{scratch.data(), scratch.size(), 0};
    } else if (!fits) {
      out.pos = 0;
    }
    const std::size_t in_before = in.pos;
    const std::size_t out_before = out.pos;
    const std::size_t remaining = ZSTD_compressStream2(c, &out, &in, ZSTD_e_end);
    if (ZSTD_isError(remaining)) return std::unexpected(zstd_failure(remaining));
    if (remaining == 0) {
      if (in.pos != len)
        return std::unexpected(CodecError::invalid("zstd did not consume the complete chunk"));
      // Only a frame shorter than its chunk is kept.
      if (!fits || out.pos > len - 1) return std::optional<std::size_t>{};
      return std::optional<std::size_t>{out.pos};
    }
    if (in.pos == in_before && out.pos == out_before) {
      return std::unexpected(CodecError::invalid("zstd compression made no progress"));
    }
  }
}

namespace {
constexpr std::uint64_t kMatchMin = 3;  // the shortest match zstd can say
}  // namespace

Result<std::optional<std::size_t>> copy_frame(CCtxPtr& ctx, Buffer& room, ByteView chunk,
                                              std::uint64_t prefix_len, std::uint64_t distance) {
  if (chunk.size() < kMatchMin || distance < 1 || distance > (1ull << 31) - 4) {
    return std::unexpected(CodecError::invalid("copy frame out of range"));
  }
  // One match and no literals: the level only sizes tables nothing fills,
  // so the smallest do.
  const CopyRun whole{0, chunk.size()};
  return compress_around_copies(ctx, room, chunk, 1, prefix_len, std::span(&whole, 1), distance);
}

Result<std::optional<std::size_t>> compress_around_copies(CCtxPtr& ctx, Buffer& room,
                                                          ByteView chunk, int level,
                                                          std::uint64_t prefix_len,
                                                          std::span<const CopyRun> runs,
                                                          std::uint64_t distance) {
  const std::size_t len = chunk.size();
  const std::size_t bound = ZSTD_compressBound(len);
  if (auto g = grow(room, bound, "compression buffer allocation"); !g)
    return std::unexpected(g.error());
  auto window = frame_window_log(len, prefix_len);
  if (!window) return std::unexpected(window.error());
  auto check = [](std::size_t r) -> Result<void> {
    if (ZSTD_isError(r)) return std::unexpected(zstd_failure(r));
    return {};
  };

  // The sequences of the whole chunk, in order: a copy for each run, and
  // between runs what zstd finds in those bytes alone. Literals not followed
  // by a match within the chunk trail after the last sequence.
  std::vector<ZSTD_Sequence> seqs;
  std::vector<ZSTD_Sequence> found;
  CCtxPtr finder;           // freed before `found`
  std::size_t pending = 0;  // literals not yet put in front of a match
  auto between = [&](std::size_t from, std::size_t to) -> Result<void> {
    const std::size_t n = to - from;
    if (n == 0) return {};
    if (n < 64) {
      pending += n;
      return {};
    }
    // A context that has collected sequences goes on writing them to the
    // buffer it was given, whatever it is used for next: it serves this
    // call alone.
    if (!finder) {
      finder.reset(ZSTD_createCCtx());
      if (!finder) return std::unexpected(CodecError::limit("zstd context allocation"));
    }
    if (auto r = check(ZSTD_CCtx_setParameter(finder.get(), ZSTD_c_compressionLevel, level)); !r)
      return r;
    found.resize(ZSTD_sequenceBound(n));
    const std::size_t made =
        ZSTD_generateSequences(finder.get(), found.data(), found.size(), chunk.data() + from, n);
    if (auto r = check(made); !r) return r;
    const std::size_t kept = ZSTD_mergeBlockDelimiters(found.data(), made);
    std::size_t covered = 0;
    for (std::size_t i = 0; i < kept; ++i) {
      ZSTD_Sequence q = found[i];
      covered += q.litLength + q.matchLength;
      q.litLength += static_cast<unsigned>(pending);
      q.rep = 0;
      pending = 0;
      seqs.push_back(q);
    }
    if (covered > n)
      return std::unexpected(CodecError::invalid("zstd sequences overrun the chunk"));
    pending += n - covered;
    return {};
  };
  std::size_t at = 0;
  for (const CopyRun& run : runs) {
    if (run.at < at || run.len < kMatchMin || run.at + run.len > len) {
      return std::unexpected(CodecError::invalid("copy run out of range"));
    }
    if (auto r = between(at, run.at); !r) return std::unexpected(r.error());
    seqs.push_back(ZSTD_Sequence{static_cast<unsigned>(distance), static_cast<unsigned>(pending),
                                 static_cast<unsigned>(run.len), 0});
    pending = 0;
    at = run.at + run.len;
  }
  if (auto r = between(at, len); !r) return std::unexpected(r.error());

  if (auto r = fresh(ctx); !r) return std::unexpected(r.error());
  ZSTD_CCtx* c = ctx.get();
  for (const auto& [param, value] :
       {std::pair{ZSTD_c_compressionLevel, level},
        std::pair{ZSTD_c_windowLog, static_cast<int>(*window)}, std::pair{ZSTD_c_minMatch, 3},
        std::pair{ZSTD_c_blockDelimiters, static_cast<int>(ZSTD_sf_noBlockDelimiters)}}) {
    if (auto r = check(ZSTD_CCtx_setParameter(c, param, value)); !r)
      return std::unexpected(r.error());
  }
  const std::size_t n =
      ZSTD_compressSequences(c, room.data(), bound, seqs.data(), seqs.size(), chunk.data(), len);
  if (ZSTD_isError(n)) return std::unexpected(zstd_failure(n));
  // Only a frame shorter than its chunk is kept.
  if (n > len - 1) return std::optional<std::size_t>{};
  return std::optional<std::size_t>{n};
}

namespace {

// Makes the context ready for one frame against `prefix`.
Result<void> ready(DCtxPtr& ctx, ByteView stored, ByteView prefix, std::uint32_t window_log) {
  if (!ctx) {
    ctx.reset(ZSTD_createDCtx());
    if (!ctx) return std::unexpected(CodecError::limit("zstd context allocation"));
  } else if (ZSTD_isError(ZSTD_DCtx_reset(ctx.get(), ZSTD_reset_session_and_parameters))) {
    return std::unexpected(CodecError::limit("zstd context allocation"));
  }
  ZSTD_DCtx* const d = ctx.get();
  if (ZSTD_isError(ZSTD_DCtx_setParameter(d, ZSTD_d_windowLogMax, static_cast<int>(window_log)))) {
    return std::unexpected(CodecError::limit("zstd window policy"));
  }
  if (ZSTD_isError(ZSTD_DCtx_refPrefix(d, prefix.data(), prefix.size()))) {
    return std::unexpected(CodecError::corrupt("invalid zstd prefix"));
  }
  // zstd skips its own window check when a whole frame fits the output
  // buffer, so the declared window is judged here as well.
  if (auto window = declared_window(stored); window && *window > (1ull << window_log)) {
    return std::unexpected(CodecError::corrupt("invalid zstd frame or excessive window"));
  }
  return {};
}

}  // namespace

Result<void> decompress(DCtxPtr& ctx, Buffer& buf, ByteView stored, std::uint64_t raw_len,
                        ByteView prefix, std::uint32_t window_log) {
  if (raw_len == UINT64_MAX) return std::unexpected(CodecError::limit("frame size overflow"));
  const std::uint64_t wanted = raw_len + 1;
  const std::uint64_t n = stored.size();
  const std::uint64_t four_n = n > UINT64_MAX / 4 ? UINT64_MAX : 4 * n;
  // Room grows with what the frame really yields, up to one byte past its
  // declared length, which is how an overlong frame shows itself.
  std::uint64_t room = std::min<std::uint64_t>(std::max<std::uint64_t>(kCopyPiece, four_n), wanted);
  if (auto r = grow(buf, room); !r) return r;
  if (auto r = ready(ctx, stored, prefix, window_log); !r) return r;
  ZSTD_DCtx* d = ctx.get();

  ZSTD_inBuffer in{stored.data(), stored.size(), 0};
  std::size_t produced = 0;
  for (;;) {
    ZSTD_outBuffer out{buf.data(), static_cast<std::size_t>(room), produced};
    const std::size_t in_before = in.pos;
    const std::size_t remaining = ZSTD_decompressStream(d, &out, &in);
    if (ZSTD_isError(remaining)) {
      return std::unexpected(CodecError::corrupt("invalid zstd frame or excessive window"));
    }
    const bool moved = in.pos != in_before || out.pos != produced;
    produced = out.pos;
    if (produced > raw_len)
      return std::unexpected(CodecError::corrupt("zstd frame exceeds declared length"));
    if (remaining == 0) {
      if (produced != raw_len || in.pos != stored.size()) {
        return std::unexpected(CodecError::corrupt("zstd length mismatch or trailing payload"));
      }
      buf.resize(produced);
      return {};
    }
    if (!moved) return std::unexpected(CodecError::corrupt("truncated zstd frame"));
    if (produced == room && room < wanted) {
      room += std::min<std::uint64_t>(std::max<std::uint64_t>(kCopyPiece, room), wanted - room);
      if (auto r = grow(buf, room); !r) return r;
    }
  }
}

Result<void> decompress_into(DCtxPtr& ctx, std::span<std::uint8_t> dest, ByteView stored,
                             ByteView prefix, std::uint32_t window_log) {
  if (auto r = ready(ctx, stored, prefix, window_log); !r) return r;
  ZSTD_DCtx* d = ctx.get();
  const std::size_t raw_len = dest.size();
  ZSTD_inBuffer in{stored.data(), stored.size(), 0};
  std::size_t produced = 0;
  // Once `dest` is full, one more byte of room shows an overlong frame.
  std::uint8_t extra = 0;
  for (;;) {
    const bool full = produced == raw_len;
    ZSTD_outBuffer out =
        full ? ZSTD_outBuffer{&extra, 1, 0} : ZSTD_outBuffer{dest.data(), raw_len, produced};
    const std::size_t in_before = in.pos;
    const std::size_t out_before = out.pos;
    const std::size_t remaining = ZSTD_decompressStream(d, &out, &in);
    if (ZSTD_isError(remaining)) {
      return std::unexpected(CodecError::corrupt("invalid zstd frame or excessive window"));
    }
    const bool moved = in.pos != in_before || out.pos != out_before;
    if (full && out.pos != 0)
      return std::unexpected(CodecError::corrupt("zstd frame exceeds declared length"));
    if (!full) produced = out.pos;
    if (remaining == 0) {
      if (produced != raw_len || in.pos != stored.size()) {
        return std::unexpected(CodecError::corrupt("zstd length mismatch or trailing payload"));
      }
      return {};
    }
    if (!moved) return std::unexpected(CodecError::corrupt("truncated zstd frame"));
  }
}

}  // namespace kestrin_codec::detail

namespace kestrin_codec {

std::optional<Bytes> compress_frame(ByteView data, int level, std::size_t room) {
  detail::CCtxPtr ctx(ZSTD_createCCtx());
  if (!ctx) return std::nullopt;
  ZSTD_CCtx* c = ctx.get();
  if (ZSTD_isError(ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, level))) return std::nullopt;
  Bytes out;
  try {
    out.resize(room);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
  // zstd answers dstSize_tooSmall rather than write past the room it has.
  const std::size_t n = ZSTD_compress2(c, out.data(), out.size(), data.data(), data.size());
  if (ZSTD_isError(n)) return std::nullopt;
  out.resize(n);
  return out;
}

Result<Bytes> decompress_bounded(ByteView stored, std::uint32_t window_log, std::uint64_t limit) {
  if (limit >= SIZE_MAX / 2) return std::unexpected(CodecError::limit("output limit"));
  detail::DCtxPtr ctx;
  if (auto r = detail::ready(ctx, stored, {}, window_log); !r) return std::unexpected(r.error());
  ZSTD_DCtx* d = ctx.get();
  // Room grows with what the stream really yields, up to one byte past the
  // limit, which is how an oversized stream shows itself.
  const std::uint64_t cap = limit + 1;
  Bytes out;
  std::uint64_t room = std::min<std::uint64_t>(std::max<std::uint64_t>(kCopyPiece, stored.size()), cap);
  try {
    out.resize(static_cast<std::size_t>(room));
  } catch (const std::bad_alloc&) {
    return std::unexpected(CodecError::limit("buffer allocation"));
  }
  ZSTD_inBuffer in{stored.data(), stored.size(), 0};
  std::size_t produced = 0;
  std::size_t remaining = 1;
  while (true) {
    ZSTD_outBuffer o{out.data(), out.size(), produced};
    const std::size_t in_before = in.pos;
    remaining = ZSTD_decompressStream(d, &o, &in);
    if (ZSTD_isError(remaining)) {
      return std::unexpected(CodecError::corrupt("invalid zstd frame or excessive window"));
    }
    const bool moved = in.pos != in_before || o.pos != produced;
    produced = o.pos;
    if (produced > limit) return std::unexpected(CodecError::limit(kOverLimitText.data()));
    if (remaining == 0 && in.pos == in.size) break;
    if (produced == out.size()) {
      const std::uint64_t next = std::min<std::uint64_t>(cap, 2 * static_cast<std::uint64_t>(out.size()));
      try {
        out.resize(static_cast<std::size_t>(next));
      } catch (const std::bad_alloc&) {
        return std::unexpected(CodecError::limit("buffer allocation"));
      }
      continue;
    }
    if (!moved) return std::unexpected(CodecError::corrupt("truncated zstd frame"));
  }
  out.resize(produced);
  return out;
}

}  // namespace kestrin_codec
