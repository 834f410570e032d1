// Writing a container: the source is read once in chunks, each chunk framed
// (compressed or stored) into a body spool, and the header, which needs the
// content hash and size, is put in front once the source is exhausted.

#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <mutex>
#include <new>
#include <optional>
#include <vector>

#include "base/pool.h"

#include "codec/detail.h"

namespace kestrin_codec {

using kestrin::base::Blake3;
using kestrin::base::IoKind;
using namespace detail;

namespace {

// Chunks compressed at once, at most.
constexpr std::size_t kMaxLanes = 8;

// Lanes held by all the encodings of the process together. A lane holds a
// chunk, the frame made of it and a zstd context: about three chunks, 12 MiB
// at the vault's chunk size. Encodings that run side by side share this many
// instead of taking a full set each; an encoding that finds none free still
// takes one, so none ever waits. Their number changes nothing in a container.
class LaneStock {
 public:
  static LaneStock& shared() {
    static LaneStock stock;
    return stock;
  }

  // Between 1 and `want` lanes: those still free, at least one.
  std::size_t take(std::size_t want) {
    std::lock_guard lock(mutex_);
    const std::size_t free = out_ < kMaxLanes ? kMaxLanes - out_ : 0;
    const std::size_t n = std::max<std::size_t>(1, std::min(want, free));
    out_ += n;
    return n;
  }
  void give(std::size_t n) {
    std::lock_guard lock(mutex_);
    out_ -= std::min(out_, n);
  }

 private:
  std::mutex mutex_;
  std::size_t out_ = 0;
};

// The lanes of one encoding, given back when it ends however it ends.
class HeldLanes {
 public:
  explicit HeldLanes(std::size_t want) : n_(LaneStock::shared().take(want)) {}
  ~HeldLanes() { LaneStock::shared().give(n_); }
  HeldLanes(const HeldLanes&) = delete;
  HeldLanes& operator=(const HeldLanes&) = delete;
  std::size_t count() const { return n_; }

 private:
  std::size_t n_;
};
// Files from this long on have their body framed in place; the room
// reserved for one is then mapped apart from the heap, and what the frames
// leave untouched costs no memory.
constexpr std::uint64_t kMinInPlace = std::uint64_t{32} << 20;
// The most room reserved ahead for an output built in place.
constexpr std::uint64_t kMaxReserve = std::uint64_t{1} << 30;

Result<void> validate_opts(const EncodeOptions& options) {
  if (options.chunk_size < 1 || options.chunk_size > kMaxChunkSize) {
    return std::unexpected(CodecError::limit("chunk size must be in 1..=64 MiB"));
  }
  if (options.compress && (options.level < ZSTD_minCLevel() || options.level > ZSTD_maxCLevel())) {
    return std::unexpected(CodecError::unsupported("zstd compression level"));
  }
  return {};
}

// The next chunk of at most chunk_size bytes (fewer only at the end of the
// source, none there): a file is read into `buffer`, allocated on first use;
// content in memory is framed where it lies.
Result<ByteView> next_chunk(Source& source, Buffer& buffer, std::uint64_t chunk_size) {
  if (auto view = SourceAccess::take(source, static_cast<std::size_t>(chunk_size))) return *view;
  if (auto g = grow(buffer, chunk_size); !g) return std::unexpected(g.error());
  std::size_t done = 0;
  while (done < chunk_size) {
    auto n = source.read(std::span<std::uint8_t>(buffer.data() + done, chunk_size - done));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    done += *n;
  }
  return ByteView(buffer.data(), done);
}

// Where the framed body goes until the header can be written: memory of
// its own when the source is in memory and small, a spool file for any
// other source in memory, and for a file, whose body may be large, the
// output itself, after room left for the header, which is written over
// that room once the body is done: its body is neither written to a file
// nor copied again.
class Body {
 public:
  static Body held() { return Body(); }
  static Result<Body> spooled(const std::filesystem::path& spool_dir) {
    Body b;
    auto spool = Spool::create(spool_dir);
    if (!spool) return std::unexpected(spool.error());
    auto fd = spool->file();
    if (!fd) return std::unexpected(fd.error());
    b.fd_ = *fd;
    b.spool_.emplace(std::move(*spool));
    return b;
  }
  static Body after_header(Bytes& out, std::size_t header_len) {
    Body b;
    b.out_ = &out;
    b.header_at_ = out.size();
    out.resize(out.size() + header_len);
    return b;
  }

  // Has the pages of the output that the next `n` bytes of body will fill
  // faulted in on the pool, when the output holds the body in room reserved
  // for it: the frames are then copied there without a page fault each.
  void ready_for(std::uint64_t n, kestrin::base::WorkPool& pool) {
    if (out_ == nullptr || n > out_->capacity() - out_->size()) return;
    kestrin::base::populate_wide(out_->data() + out_->size(), static_cast<std::size_t>(n), pool);
  }

  Result<void> write(ByteView data) {
    if (spool_) {
      if (auto w = kestrin::base::write_all(fd_, data); !w)
        return std::unexpected(CodecError::io(w.error()));
      return {};
    }
    try {
      kestrin::base::append(out_ != nullptr ? *out_ : memory_, data);
    } catch (const std::bad_alloc&) {
      return std::unexpected(CodecError::limit("buffer allocation"));
    } catch (const std::length_error&) {
      return std::unexpected(CodecError::limit("buffer allocation"));
    }
    return {};
  }

  // Completes `out` with the header and the `length` bytes of the body:
  // the header over the room left for it, or header and body appended.
  Result<void> finish(Bytes& out, const Header& header, std::uint64_t length) {
    if (out_ != nullptr) {
      Bytes written;
      header.write(written);
      std::copy(written.begin(), written.end(),
                out.begin() + static_cast<std::ptrdiff_t>(header_at_));
      return {};
    }
    const std::size_t start = out.size();
    try {
      kestrin::base::reserve_large(out, start + header.length() + static_cast<std::size_t>(length));
    } catch (const std::bad_alloc&) {
      return std::unexpected(CodecError::limit("buffer allocation"));
    } catch (const std::length_error&) {
      return std::unexpected(CodecError::limit("buffer allocation"));
    }
    header.write(out);
    if (auto c = copy_to(out, length); !c) {
      out.resize(start);  // no half-written container is left behind
      return std::unexpected(c.error());
    }
    return {};
  }

 private:
  Body() = default;

  // Appends the `length` bytes written to `out`.
  Result<void> copy_to(Bytes& out, std::uint64_t length) {
    if (!spool_) {
      out.insert(out.end(), memory_.begin(), memory_.end());
      return {};
    }
    if (::lseek(fd_, 0, SEEK_SET) < 0) return std::unexpected(CodecError::io(IoError::last()));
    for (std::uint64_t left = length; left > 0;) {
      const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(left, kCopyPiece));
      const std::size_t at = out.size();
      out.resize(at + piece);
      auto n = fill(fd_, std::span<std::uint8_t>(out.data() + at, piece));
      if (!n) return std::unexpected(n.error());
      if (*n != piece) {
        return std::unexpected(
            CodecError::io(IoError::custom(IoKind::UnexpectedEof, "spool ended early")));
      }
      left -= piece;
    }
    return {};
  }

  std::optional<Spool> spool_;
  int fd_ = -1;
  Bytes* out_ = nullptr;
  std::size_t header_at_ = 0;
  Bytes memory_;
};

// Chunks shorter than this are compressed even when they repeat the base.
constexpr std::size_t kMinCopy = 64;

// A chunk that repeats the base where it stood (the same offset, within the
// prefix) becomes a frame that copies it from the prefix: that frame is the
// shortest there is, and making it spares indexing the whole prefix, which
// compressing against it costs for every chunk. None for any other chunk.
std::optional<Result<std::optional<std::size_t>>> copy_of_base(CCtxPtr& ctx, Buffer& room,
                                                               ByteView piece, std::uint64_t at,
                                                               ByteView prefix,
                                                               std::uint64_t before) {
  if (piece.size() < kMinCopy || at < before) return std::nullopt;
  const std::uint64_t in_prefix = at - before;
  if (in_prefix > prefix.size() || prefix.size() - in_prefix < piece.size()) return std::nullopt;
  if (std::memcmp(piece.data(), prefix.data() + in_prefix, piece.size()) != 0) return std::nullopt;
  return copy_frame(ctx, room, piece, prefix.size(), prefix.size() - in_prefix);
}

// Equal stretches are looked for in blocks of this many bytes.
constexpr std::size_t kRunBlock = 4096;

// The stretches of a chunk at offset `at` that equal the prefix at the same
// place, each at least kRunBlock bytes: whole equal blocks, joined and then
// widened byte by byte.
std::vector<CopyRun> runs_in_place(ByteView piece, std::uint64_t at, ByteView prefix,
                                   std::uint64_t before) {
  std::vector<CopyRun> runs;
  if (at < before || at - before >= prefix.size()) return runs;
  const std::uint8_t* base = prefix.data() + (at - before);
  const std::size_t overlap = static_cast<std::size_t>(
      std::min<std::uint64_t>(piece.size(), prefix.size() - (at - before)));
  const std::uint8_t* src = piece.data();
  for (std::size_t i = 0; i + kRunBlock <= overlap; i += kRunBlock) {
    if (std::memcmp(src + i, base + i, kRunBlock) != 0) continue;
    if (!runs.empty() && runs.back().at + runs.back().len == i) {
      runs.back().len += kRunBlock;
    } else {
      runs.push_back({i, kRunBlock});
    }
  }
  std::size_t floor = 0;
  for (std::size_t r = 0; r < runs.size(); ++r) {
    CopyRun& run = runs[r];
    while (run.at > floor && src[run.at - 1] == base[run.at - 1]) {
      --run.at;
      ++run.len;
    }
    const std::size_t ceiling = r + 1 < runs.size() ? runs[r + 1].at : overlap;
    while (run.at + run.len < ceiling && src[run.at + run.len] == base[run.at + run.len]) ++run.len;
    floor = run.at + run.len;
  }
  return runs;
}

// A sparse index of the prefix: where its 32-byte windows start, at every
// `stride`-th byte, so that any stretch of at least stride + 31 bytes that
// repeats the prefix somewhere shows one of them. Built at most once per
// encoding, the first time a chunk asks, and read by every lane.
class PrefixIndex {
 public:
  static constexpr std::size_t kWindow = 32;
  static constexpr std::size_t kMaxEntries = 512u << 10;
  static constexpr std::size_t kProbes = 16;  // slots looked at for one window

  explicit PrefixIndex(ByteView prefix) : prefix_(prefix) {
    while (prefix.size() / stride_ > kMaxEntries) stride_ *= 2;
    const std::size_t entries = prefix.size() / stride_ + 1;
    std::size_t slots = 1;
    while (slots < 2 * entries) slots *= 2;
    slots_.assign(slots, Slot{});
    for (std::size_t at = 0; at + kWindow <= prefix.size(); at += stride_) insert(at);
  }

  std::size_t stride() const { return stride_; }

  // True when the window at `p` equals a window of the prefix that starts
  // anywhere but at `own` (the window's own place in the base).
  bool holds(const std::uint8_t* p, std::uint64_t own) const {
    const std::uint64_t h = hash(p);
    const auto tag = static_cast<std::uint32_t>(h >> 32);
    for (std::size_t i = 0; i < kProbes; ++i) {
      const Slot& e = slots_[(h + i) & (slots_.size() - 1)];
      if (e.at == 0) return false;
      if (e.tag == tag && e.at - 1 != own &&
          std::memcmp(prefix_.data() + (e.at - 1), p, kWindow) == 0)
        return true;
    }
    return false;
  }

 private:
  struct Slot {
    std::uint32_t at = 0;  // window start + 1; 0 for none
    std::uint32_t tag = 0;
  };

  static std::uint64_t hash(const std::uint8_t* p) {
    std::uint64_t h = 0;
    for (std::size_t i = 0; i < kWindow; i += 8) {
      std::uint64_t w;
      std::memcpy(&w, p + i, 8);
      h = (h ^ w) * 0x9E3779B97F4A7C15ull;
      h ^= h >> 29;
    }
    return h;
  }

  // Repeated windows are kept once, and a window whose slots are all taken
  // is left out: the index stays bounded on content that repeats itself.
  void insert(std::size_t at) {
    const std::uint8_t* p = prefix_.data() + at;
    const std::uint64_t h = hash(p);
    const auto tag = static_cast<std::uint32_t>(h >> 32);
    for (std::size_t i = 0; i < kProbes; ++i) {
      Slot& e = slots_[(h + i) & (slots_.size() - 1)];
      if (e.at == 0) {
        e = Slot{static_cast<std::uint32_t>(at + 1), tag};
        return;
      }
      if (e.tag == tag && std::memcmp(prefix_.data() + (e.at - 1), p, kWindow) == 0) return;
    }
  }

  ByteView prefix_;
  std::size_t stride_ = 32;
  std::vector<Slot> slots_;
};

// Whether some of the bytes [from, to) of a chunk whose place in the prefix
// is `own` may repeat the prefix elsewhere: up to a few stretches spread
// over them are looked up at every offset within one stride.
bool moved_from_base(const PrefixIndex& index, const std::uint8_t* chunk, std::size_t from,
                     std::size_t to, std::uint64_t own) {
  const std::size_t span = index.stride() + PrefixIndex::kWindow - 1;
  if (to - from < span) return false;
  const std::size_t room = to - from - span;
  constexpr std::size_t kStretches = 16;
  const std::size_t step = std::max<std::size_t>(span, room / kStretches + 1);
  for (std::size_t s = from; s <= from + room; s += step) {
    for (std::size_t j = 0; j < index.stride(); ++j) {
      if (index.holds(chunk + s + j, own + s + j)) return true;
    }
  }
  return false;
}

// A chunk that repeats the base in place but for a few stretches (at most a
// quarter of it) becomes a frame of copies from the prefix and of those
// stretches compressed on their own: the frame compressing against the
// prefix would give, without indexing the whole prefix for it. A chunk
// whose other stretches seem to come from elsewhere in the base is left to
// that compression, which finds them. None for any chunk left to it.
std::optional<Result<std::optional<std::size_t>>> copies_around_edits(
    CCtxPtr& ctx, Buffer& room, ByteView piece, std::uint64_t at, ByteView prefix,
    std::uint64_t before, int level, const std::function<const PrefixIndex&()>& index) {
  const std::vector<CopyRun> runs = runs_in_place(piece, at, prefix, before);
  std::size_t copied = 0;
  for (const CopyRun& run : runs) copied += run.len;
  if (runs.empty() || piece.size() - copied > piece.size() / 4) return std::nullopt;
  const std::uint64_t own = at - before;
  std::size_t from = 0;
  for (std::size_t r = 0; r <= runs.size(); ++r) {
    const std::size_t to = r < runs.size() ? runs[r].at : piece.size();
    if (to > from && moved_from_base(index(), piece.data(), from, to, own)) return std::nullopt;
    if (r < runs.size()) from = runs[r].at + runs[r].len;
  }
  auto framed =
      compress_around_copies(ctx, room, piece, level, prefix.size(), runs, prefix.size() - own);
  // Whatever zstd refuses here is left to the compression that never
  // needed it.
  if (!framed) return std::nullopt;
  return framed;
}

// None when `give_up_at` is given and the container has reached that many
// bytes: the encoding is then abandoned at the end of a round of chunks.
Result<std::optional<CodecSummary>> encode_unguarded(
    Source& source, Bytes& out, const EncodeOptions& options, const MemoryBase* base,
    const std::filesystem::path& spool_dir, bool in_memory = false,
    const std::atomic<std::uint64_t>* give_up_at = nullptr) {
  if (auto v = validate_opts(options); !v) return std::unexpected(v.error());

  Blake3 hasher;
  std::uint64_t raw_total = 0;
  std::uint64_t body_len = 0;
  ByteView prefix;
  // Bytes of the base that lie before its prefix: a chunk at offset `at`
  // stands at `at - before` in the prefix when the base kept its place.
  std::uint64_t before = 0;
  if (base) {
    prefix = tail_of(base->bytes);
    before = base->bytes.size() - prefix.size();
  }
  const std::uint64_t header_len = base ? kDeltaHeaderLen : kFullHeaderLen;
  std::optional<Body> body_out;
  // A large file fills every lane's chunk buffer from its first round on.
  bool large_file = false;
  if (in_memory) {
    body_out.emplace(Body::held());
  } else {
    // A large file's body goes into the output: room for the whole file,
    // stored, is reserved, and what the frames do not fill is never
    // touched. Any other body is spooled, so that a small container is
    // held in a buffer of its own length.
    const std::optional<std::uint64_t> left =
        SourceAccess::is_file(source) ? SourceAccess::left(source) : std::nullopt;
    if (left && *left >= kMinInPlace) {
      const std::uint64_t frames = *left / options.chunk_size + 1;
      const std::uint64_t most = *left + header_len + frames * kFrameHeaderLen;
      if (most <= kMaxReserve) {
        try {
          kestrin::base::reserve_large(out, out.size() + static_cast<std::size_t>(most));
        } catch (const std::exception&) {
          // Only a hint: the output grows as it is written instead.
        }
      }
      body_out.emplace(Body::after_header(out, header_len));
      large_file = true;
    } else {
      auto spooled = Body::spooled(spool_dir);
      if (!spooled) return std::unexpected(spooled.error());
      body_out.emplace(std::move(*spooled));
    }
  }
  auto too_long = [&] {
    return give_up_at != nullptr &&
           header_len + body_len >= give_up_at->load(std::memory_order_acquire);
  };

  // Chunks are compressed each on its own, a few at a time on the work
  // pool, and framed in source order: the container is the same whatever
  // the number of lanes.
  kestrin::base::WorkPool& pool = kestrin::base::WorkPool::shared();
  // A source that fits one chunk needs one lane only.
  const std::optional<std::uint64_t> left_now = SourceAccess::left(source);
  const bool one_chunk = left_now && *left_now <= options.chunk_size;
  const HeldLanes held(
      options.compress && !one_chunk ? std::min<std::size_t>(kMaxLanes, pool.workers() + 1) : 1);
  const std::size_t width = held.count();
  struct Lane {
    Buffer chunk;  // a file's chunk
    ByteView piece;
    std::uint64_t at = 0;  // the piece's offset in the source
    CCtxPtr cctx;
    Buffer room;
    Result<std::optional<std::size_t>> packed = std::optional<std::size_t>{};
    std::optional<kestrin::base::Blake3Piece> hashed;  // the piece's part of the content hash
  };
  std::vector<Lane> lanes(width);
  if (large_file && width > 1) {
    // The chunks of a round are read one after the other: their fresh
    // buffers are faulted in side by side first instead of page by page
    // as each is read.
    Result<void> grown;
    for (Lane& lane : lanes) {
      if (grown) grown = grow(lane.chunk, options.chunk_size);
    }
    if (!grown) return std::unexpected(grown.error());
    pool.run(width, static_cast<unsigned>(width), [&](std::size_t j) {
      kestrin::base::populate(lanes[j].chunk.data(), lanes[j].chunk.size());
    });
  }
  std::once_flag index_built;
  std::optional<PrefixIndex> index;
  const std::function<const PrefixIndex&()> prefix_index = [&]() -> const PrefixIndex& {
    std::call_once(index_built, [&] { index.emplace(prefix); });
    return *index;
  };

  for (bool more = true; more;) {
    std::size_t taken = 0;
    while (taken < width) {
      auto next = next_chunk(source, lanes[taken].chunk, options.chunk_size);
      if (!next) return std::unexpected(next.error());
      if (next->empty()) {
        more = false;
        break;
      }
      lanes[taken].piece = *next;
      lanes[taken].at =
          taken == 0 ? raw_total : lanes[taken - 1].at + lanes[taken - 1].piece.size();
      ++taken;
    }
    if (taken == 0) break;

    auto pack = [&](std::size_t j) {
      Lane& lane = lanes[j];
      // A whole aligned piece is hashed here too, and taken into the
      // content hash in order once the round is over.
      lane.hashed.reset();
      if (taken > 1 && Blake3::is_piece(lane.at, lane.piece.size()))
        lane.hashed = hasher.piece(lane.piece, lane.at);
      if (base) {
        if (auto copied = copy_of_base(lane.cctx, lane.room, lane.piece, lane.at, prefix, before)) {
          lane.packed = std::move(*copied);
          return;
        }
        if (auto edited = copies_around_edits(lane.cctx, lane.room, lane.piece, lane.at, prefix,
                                              before, options.level, prefix_index)) {
          lane.packed = std::move(*edited);
          return;
        }
      }
      lane.packed =
          compress(lane.cctx, lane.room, lane.piece, options.level, base ? &prefix : nullptr);
    };
    kestrin::base::WorkPool::Handle job;
    if (options.compress) {
      if (taken == 1)
        pack(0);
      else
        job = pool.start(taken, static_cast<unsigned>(taken), pack);
    }
    std::uint64_t raw_after = raw_total;
    Result<void> sized;
    for (std::size_t j = 0; j < taken && sized; ++j) {
      auto total = add_size(raw_after, lanes[j].piece.size());
      if (!total) {
        sized = std::unexpected(total.error());
      } else if (*total > kMaxRawTotal) {
        sized = std::unexpected(CodecError::limit("raw size"));
      } else {
        raw_after = *total;
      }
    }
    if (job) pool.wait(job);
    if (!sized) return std::unexpected(sized.error());
    if (large_file) {
      std::uint64_t round_bytes = 0;
      for (std::size_t j = 0; j < taken; ++j) {
        const Lane& lane = lanes[j];
        const std::uint64_t stored =
            options.compress && lane.packed && *lane.packed ? **lane.packed : lane.piece.size();
        round_bytes += kFrameHeaderLen + stored;
      }
      body_out->ready_for(round_bytes, pool);
    }
    for (std::size_t j = 0; j < taken; ++j) {
      const Lane& lane = lanes[j];
      if (!options.compress || !lane.hashed || !hasher.join(*lane.hashed))
        hasher.update(lane.piece);
    }
    raw_total = raw_after;

    for (std::size_t j = 0; j < taken; ++j) {
      const Lane& lane = lanes[j];
      const ByteView piece = lane.piece;
      std::uint8_t type = kFrameStored;
      ByteView stored = piece;
      if (options.compress) {
        if (!lane.packed) return std::unexpected(lane.packed.error());
        if (*lane.packed) {
          type = kFrameZstd;
          stored = ByteView(lane.room.data(), **lane.packed);
        }
      }
      if (piece.size() > UINT32_MAX || stored.size() > UINT32_MAX) {
        return std::unexpected(CodecError::limit("frame size"));
      }
      std::uint8_t frame[kFrameHeaderLen];
      frame[0] = type;
      kestrin::base::store_le32(frame + 1, static_cast<std::uint32_t>(piece.size()));
      kestrin::base::store_le32(frame + 5, static_cast<std::uint32_t>(stored.size()));
      if (auto w = body_out->write(ByteView(frame, kFrameHeaderLen)); !w)
        return std::unexpected(w.error());
      if (auto w = body_out->write(stored); !w) return std::unexpected(w.error());
      auto body = add_size(body_len, stored.size() + kFrameHeaderLen);
      if (!body) return std::unexpected(body.error());
      body_len = *body;
    }
    if (too_long()) return std::optional<CodecSummary>();
  }

  Header header;
  header.content_hash = hasher.finalize();
  header.raw_size = raw_total;
  if (base) {
    header.codec_id = kCodecDelta;
    header.kind = kKindDelta;
    header.base_hash = base->hash;
  }
  auto container_len = add_size(header.length(), body_len);
  if (!container_len) return std::unexpected(container_len.error());
  if (too_long()) return std::optional<CodecSummary>();

  if (auto f = body_out->finish(out, header, body_len); !f) return std::unexpected(f.error());
  return CodecSummary{header.content_hash, raw_total, *container_len, header.codec_id,
                      kCodecVersion};
}

// Runs the encoder, leaving `out` as it was on every failure.
Result<std::optional<CodecSummary>> encode_guarded(Source& source, Bytes& out,
                                                   const EncodeOptions& options,
                                                   const MemoryBase* base,
                                                   const std::filesystem::path& spool_dir,
                                                   bool in_memory,
                                                   const std::atomic<std::uint64_t>* give_up_at) {
  const std::size_t start = out.size();
  try {
    auto r = encode_unguarded(source, out, options, base, spool_dir, in_memory, give_up_at);
    if ((!r || !*r) && out.size() > start) out.resize(start);
    return r;
  } catch (const std::bad_alloc&) {
    if (out.size() > start) out.resize(start);
    return std::unexpected(CodecError::limit("buffer allocation"));
  }
}

// The result of an encoding that cannot give up.
Result<CodecSummary> whole(Result<std::optional<CodecSummary>> r) {
  if (!r) return std::unexpected(r.error());
  return **r;
}

}  // namespace

Result<std::size_t> detail::fill(int fd, std::span<std::uint8_t> buffer) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    auto n = read_retry(fd, buffer.subspan(done));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    done += *n;
  }
  return done;
}

Result<std::uint64_t> detail::base_length(int fd, std::uint64_t max_size) {
  const off_t end = ::lseek(fd, 0, SEEK_END);
  if (end < 0) return std::unexpected(CodecError::io(IoError::last()));
  const auto size = static_cast<std::uint64_t>(end);
  if (size > max_size) return std::unexpected(CodecError::limit("base size"));
  if (::lseek(fd, 0, SEEK_SET) < 0) return std::unexpected(CodecError::io(IoError::last()));
  return size;
}

Result<kestrin::base::Hash32> detail::read_base_file(int fd, std::uint64_t length,
                                                     std::span<std::uint8_t> scratch,
                                                     std::span<std::uint8_t> tail) {
  Blake3 hasher;
  auto read_exactly = [&](std::span<std::uint8_t> into) -> Result<void> {
    auto n = fill(fd, into);
    if (!n) return std::unexpected(n.error());
    if (*n != into.size()) return std::unexpected(CodecError::corrupt("truncated input"));
    hasher.update(ByteView(into.data(), into.size()));
    return {};
  };
  for (std::uint64_t left = length - tail.size(); left > 0;) {
    const std::size_t piece =
        static_cast<std::size_t>(std::min<std::uint64_t>(left, scratch.size()));
    if (auto r = read_exactly(scratch.first(piece)); !r) return std::unexpected(r.error());
    left -= piece;
  }
  if (auto r = read_exactly(tail); !r) return std::unexpected(r.error());
  std::uint8_t extra = 0;
  auto more = read_retry(fd, std::span<std::uint8_t>(&extra, 1));
  if (!more) return std::unexpected(more.error());
  if (*more != 0) return std::unexpected(CodecError::corrupt("trailing data"));
  return hasher.finalize();
}

Result<CodecSummary> encode_inner(Source source, Bytes& out, const EncodeOptions& options,
                                  const PreparedBase* base,
                                  const std::filesystem::path& spool_dir) {
  std::optional<MemoryBase> held;
  if (base) held = MemoryBase{base->tail, base->hash};
  return whole(
      encode_guarded(source, out, options, held ? &*held : nullptr, spool_dir, false, nullptr));
}

Result<std::optional<CodecSummary>> encode_delta_against(
    Source source, Bytes& out, const EncodeOptions& options, const MemoryBase& base,
    const std::filesystem::path& spool_dir, const std::atomic<std::uint64_t>* give_up_at) {
  if (auto v = validate_opts(options); !v) return std::unexpected(v.error());
  if (base.bytes.size() > kMaxBaseSize) return std::unexpected(CodecError::limit("base size"));
  return encode_guarded(source, out, options, &base, spool_dir, false, give_up_at);
}

Result<std::optional<CodecSummary>> encode_full_until(Source source, Bytes& out,
                                                      const EncodeOptions& options,
                                                      const std::atomic<std::uint64_t>& give_up_at,
                                                      const std::filesystem::path& spool_dir) {
  return encode_guarded(source, out, options, nullptr, spool_dir, false, &give_up_at);
}

Result<PreparedBase> prepare_base(UniqueFd base_file, std::uint64_t max_size) {
  return prepare_base_keeping(std::move(base_file), max_size, kMaxPrefix);
}

Result<PreparedBase> detail::prepare_base_keeping(UniqueFd base_file, std::uint64_t max_size,
                                                  std::uint64_t keep_at_most) {
  try {
    const int fd = base_file.get();
    auto size = base_length(fd, max_size);
    if (!size) return std::unexpected(size.error());
    auto tail = allocate(std::min(*size, keep_at_most));
    if (!tail) return std::unexpected(tail.error());
    Bytes scratch(kCopyPiece);
    auto hash = read_base_file(fd, *size, scratch, *tail);
    if (!hash) return std::unexpected(hash.error());
    return PreparedBase{std::move(*tail), *hash};
  } catch (const std::bad_alloc&) {
    return std::unexpected(CodecError::limit("buffer allocation"));
  }
}

Result<CodecSummary> encode_in_memory(ByteView content, Bytes& out, const EncodeOptions& options) {
  Source source = Source::memory(content);
  return whole(encode_guarded(source, out, options, nullptr, {}, true, nullptr));
}

Result<CodecSummary> encode_delta(UniqueFd base_file, UniqueFd source_file, Bytes& out,
                                  const EncodeOptions& options,
                                  const std::filesystem::path& spool_dir) {
  if (auto v = validate_opts(options); !v) return std::unexpected(v.error());
  auto base = prepare_base(std::move(base_file), kMaxBaseSize);
  if (!base) return std::unexpected(base.error());
  return encode_inner(Source::file(std::move(source_file)), out, options, &*base, spool_dir);
}

}  // namespace kestrin_codec
