#include "sync/blocks/manifest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>

#include "base/blake3.h"
#include "base/file.h"
#include "base/pool.h"
#include "codec/detail.h"
#include "engine/blocks/blocks.h"
#include "sync/blocks/paths.h"

namespace kestrin_sync::blocks {

using kestrin::base::IoKind;

namespace {

std::unexpected<IoError> invalid(const char* text) {
  return std::unexpected(IoError::custom(IoKind::InvalidData, text));
}

void put_le32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_le64(Bytes& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
std::uint32_t get_le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

// A block hash that closes its group: its first byte is below 4.
bool closes_group(std::string_view h) {
  return h.size() >= 2 && h[0] == '0' && h[1] >= '0' && h[1] <= '3';
}

}  // namespace

std::string hex(const std::array<std::uint8_t, 32>& bytes) { return kestrin::base::to_hex(bytes); }

namespace {

// One piece of a file being cut: what the piece before left uncut, then as
// much of the file as fits; where its blocks end, and their hashes once the
// hashing job is done.
struct CutPiece {
  // Not cleared when made: a small file touches only the pages it fills.
  std::unique_ptr<std::uint8_t[]> bytes;
  std::size_t filled = 0;
  std::size_t cut = 0;
  std::vector<std::uint32_t> ends;
  std::vector<kestrin::base::Hash32> ids;
  kestrin::base::WorkPool::Handle job;

  void make(std::size_t capacity) {
    if (!bytes) bytes = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
  }
  ByteView block(std::size_t i) const {
    const std::uint32_t at = i == 0 ? 0 : ends[i - 1];
    return ByteView(bytes.get() + at, ends[i] - at);
  }
  // Starts the piece with what `prev` left uncut; answers its length.
  std::size_t carry(const CutPiece* prev) {
    filled = 0;
    if (prev != nullptr) {
      filled = prev->filled - prev->cut;
      std::memcpy(bytes.get(), prev->bytes.get() + prev->cut, filled);
    }
    return filled;
  }
};

// Both pieces' hashing jobs are waited for on every way out.
struct SettleBoth {
  std::array<CutPiece, 2>& pieces;
  ~SettleBoth() {
    for (auto& p : pieces) {
      if (p.job) kestrin::base::WorkPool::shared().wait(p.job);
    }
  }
};

// Blocks hashed per item of a hashing job: about 1 MiB.
constexpr std::size_t kHashGroup = 16;

// Hashes the piece's blocks, and feeds what was cut of it to the hash of
// the whole file when `whole` is given, on the work pool; the piece before
// must be settled.
void start_hashing(CutPiece& piece, kestrin::base::Blake3* whole, unsigned threads) {
  piece.ids.resize(piece.ends.size());
  const std::size_t lead = whole != nullptr ? 1 : 0;
  const std::size_t groups = (piece.ends.size() + kHashGroup - 1) / kHashGroup;
  auto work = [&piece, whole, lead](std::size_t item) {
    if (item < lead) {
      // The whole-file hash goes first: it is the longest item.
      whole->update(ByteView(piece.bytes.get(), piece.cut));
      return;
    }
    const std::size_t first = (item - lead) * kHashGroup;
    const std::size_t last = std::min(piece.ends.size(), first + kHashGroup);
    for (std::size_t i = first; i < last; ++i) piece.ids[i] = kestrin::base::blake3(piece.block(i));
  };
  if (threads < 2) {
    for (std::size_t i = 0; i < lead + groups; ++i) work(i);
    return;
  }
  piece.job = kestrin::base::WorkPool::shared().start(lead + groups, threads, work);
}

// Waits for the piece's hashing and lists its blocks.
void settle(CutPiece& piece, Manifest& m) {
  if (piece.job) {
    kestrin::base::WorkPool::shared().wait(piece.job);
    piece.job.reset();
  }
  for (std::size_t i = 0; i < piece.ends.size(); ++i) {
    const auto n = static_cast<std::uint32_t>(piece.block(i).size());
    m.b.push_back(Block{m.s, n, piece.ids[i].hex()});
    m.s += n;
  }
  piece.ends.clear();
}

// Cuts a file read in order from its position: for one thread, and for a
// file that has no offsets (a pipe). Two pieces take turns: while one is
// hashed, the next is read and cut. What a piece leaves uncut (less than
// the largest block) begins the next, so the cut points are those of one
// pass over the file.
Result<Manifest> cut_in_order(int fd, const kestrin::blocks::Cutter& cutter, unsigned threads,
                              std::size_t piece_bytes) {
  std::array<CutPiece, 2> pieces;
  SettleBoth guard{pieces};
  kestrin::base::Blake3 whole;
  Manifest m;
  CutPiece* prev = nullptr;
  bool eof = false;
  for (std::size_t k = 0; !eof; ++k) {
    CutPiece& cur = pieces[k % 2];
    cur.make(piece_bytes);
    cur.carry(prev);
    while (cur.filled < piece_bytes) {
      auto n = kestrin::base::read_full(
          fd, std::span(cur.bytes.get() + cur.filled, piece_bytes - cur.filled));
      if (!n) return std::unexpected(n.error());
      if (*n == 0) {
        eof = true;
        break;
      }
      cur.filled += *n;
    }
    cur.ends.clear();
    cur.cut = cutter.cut_all(ByteView(cur.bytes.get(), cur.filled), eof, threads, cur.ends);
    if (prev != nullptr) settle(*prev, m);
    start_hashing(cur, &whole, threads);
    prev = &cur;
  }
  if (prev != nullptr) settle(*prev, m);
  m.h = whole.finalize().hex();
  return m;
}

// The bytes of a piece one work item reads, hashes for the whole file and
// searches for cut points: 1 MiB, or the largest power of two at most half
// the piece when that is less. Pieces read a whole number of stretches after what
// the piece before left uncut, so every stretch starts at a multiple of
// its length in the file, and one read whole is a piece of the whole-file
// hash.
constexpr std::size_t kReadStretch = std::size_t{1} << 20;
std::size_t read_stretch(std::size_t piece_bytes) {
  return std::min(kReadStretch, std::bit_floor(piece_bytes / 2));
}

// What one work item did with its stretch.
struct StretchRead {
  std::size_t got = 0;  // less than the stretch only where the file ends
  std::optional<IoError> error;
  kestrin::base::Blake3Piece hash;  // when read whole
};

// Cuts a file read at its offsets from `start` on: every step, except
// choosing the cuts and joining the whole-file hash, runs side by side on
// the work pool. A piece's stretches are read straight into their places,
// hashed for the whole file and searched for cut points, one work item
// each; then its cuts are chosen, and its blocks hashed while the next
// piece is read. The block hashes and the whole-file hash come from the
// same bytes in memory, so the blocks always add up to the hashed file,
// even when the file changes while it is cut.
Result<Manifest> cut_at(int fd, std::uint64_t start, const kestrin::blocks::Cutter& cutter,
                        unsigned threads, std::size_t piece_bytes) {
  const std::size_t stretch = read_stretch(piece_bytes);
  const std::size_t most = piece_bytes / stretch;
  // Where the file ends, as far as is known: no more stretches are read
  // than reach one past it. A file that grows is asked again.
  auto size_from_start = [fd, start]() -> std::uint64_t {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
      return std::numeric_limits<std::uint64_t>::max();
    const auto size = static_cast<std::uint64_t>(st.st_size);
    return size > start ? size - start : 0;
  };
  std::uint64_t known = size_from_start();
  std::array<CutPiece, 2> pieces;
  SettleBoth guard{pieces};
  const kestrin::base::Blake3 mode;
  kestrin::base::Blake3 whole;
  std::vector<StretchRead> reads(most);
  Manifest m;
  std::uint64_t taken = 0;  // file bytes read into pieces
  CutPiece* prev = nullptr;
  bool eof = false;
  for (std::size_t k = 0; !eof; ++k) {
    CutPiece& cur = pieces[k % 2];
    cur.make(kMaxBlock + most * stretch);
    const std::size_t tail = cur.carry(prev);
    if (taken >= known) known = size_from_start();
    const std::uint64_t left = known > taken ? known - taken : 0;
    const std::size_t count =
        static_cast<std::size_t>(std::min<std::uint64_t>(most, left / stretch + 1));
    // The search's first stretch is the carried tail with the first one
    // read: the tail is in place before any item runs.
    kestrin::blocks::CutSearch search(cutter, ByteView(cur.bytes.get(), tail + count * stretch),
                                      tail + stretch, stretch);
    std::uint8_t* fresh = cur.bytes.get() + tail;
    auto read = [&](std::size_t i) {
      StretchRead& r = reads[i];
      r = StretchRead{};
      std::uint8_t* at = fresh + i * stretch;
      const std::uint64_t offset = taken + i * stretch;
      auto got = kestrin::base::pread_full(fd, std::span(at, stretch), start + offset);
      if (!got) {
        r.error = std::move(got.error());
        return;
      }
      r.got = *got;
      if (r.got == stretch) r.hash = mode.piece(ByteView(at, stretch), offset);
      search.scan(i, (i == 0 ? tail : 0) + r.got);
    };
    kestrin::base::WorkPool::shared().run(count, threads, read);
    // The piece holds the stretches up to the first one short, where the
    // file ended; the whole-file hash takes them in, in order.
    std::size_t got = 0;
    for (std::size_t i = 0; i < count && !eof; ++i) {
      const StretchRead& r = reads[i];
      if (r.error) return std::unexpected(*r.error);
      const ByteView bytes(fresh + i * stretch, r.got);
      if (r.got < stretch) {
        eof = true;
        whole.update(bytes);
      } else if (!whole.join(r.hash)) {
        whole.update(bytes);
      }
      got += r.got;
    }
    cur.filled = tail + got;
    taken += got;
    cur.ends.clear();
    cur.cut = search.cut(cur.filled, eof, cur.ends);
    if (prev != nullptr) settle(*prev, m);
    start_hashing(cur, nullptr, threads);
    prev = &cur;
  }
  if (prev != nullptr) settle(*prev, m);
  m.h = whole.finalize().hex();
  // The file is left at its end, as a read in order leaves it.
  if (::lseek(fd, static_cast<off_t>(start + taken), SEEK_SET) < 0) {
    return std::unexpected(IoError::last());
  }
  return m;
}

}  // namespace

unsigned cut_threads() { return std::min(kestrin::base::WorkPool::shared().workers() + 1, 8u); }

Result<Manifest> of_fd(int fd, unsigned threads, std::size_t piece_bytes) {
  auto cutter = kestrin::blocks::Cutter::create(kMinBlock, kAvgBlock, kMaxBlock);
  if (!cutter) return std::unexpected(IoError::custom(IoKind::Other, cutter.error().message()));
  threads = std::max(threads, 1u);
  piece_bytes = std::max<std::size_t>(piece_bytes, 2 * kMaxBlock);
  const off_t start = threads < 2 ? -1 : ::lseek(fd, 0, SEEK_CUR);
  if (start < 0) return cut_in_order(fd, *cutter, threads, piece_bytes);
  return cut_at(fd, static_cast<std::uint64_t>(start), *cutter, threads, piece_bytes);
}

Result<Manifest> of_fd(int fd) { return of_fd(fd, cut_threads(), kCutPiece); }

Result<Manifest> of_file(const std::filesystem::path& path) {
  auto fd = kestrin::base::open_fd(path, O_RDONLY);
  if (!fd) return std::unexpected(fd.error());
  return of_fd(fd->get());
}

Result<void> check(const Manifest& m, std::string_view h, std::uint64_t s) {
  if (m.h != h || h.size() != 64 || m.s != s || !is_hex64(m.h)) {
    return invalid("manifest does not match the file");
  }
  if (m.b.size() > max_blocks(s)) return invalid("too many blocks");
  std::uint64_t at = 0;
  for (std::size_t i = 0; i < m.b.size(); ++i) {
    const Block& b = m.b[i];
    const bool last = i + 1 == m.b.size();
    if (b.o != at || b.n < 1 || b.n > kMaxBlock || (!last && b.n < kMinBlock) || !is_hex64(b.h)) {
      return invalid("bad block list");
    }
    at += b.n;
  }
  if (at != s) return invalid("blocks do not cover the file");
  return {};
}

Result<Bytes> group_entries(const Manifest& m, std::size_t first, std::size_t end) {
  Bytes out;
  out.reserve((end - first) * kEntryRow);
  for (std::size_t i = first; i < end; ++i) {
    const Block& b = m.b[i];
    if (!is_hex64(b.h)) return invalid("bad hash");
    auto raw = kestrin::base::from_hex(b.h);
    if (!raw) return invalid("bad hash");
    out.insert(out.end(), raw->begin(), raw->end());
    put_le32(out, b.n);
  }
  return out;
}

Result<std::vector<GroupRange>> groups(const Manifest& m) {
  std::vector<GroupRange> out;
  std::size_t first = 0;
  std::uint64_t bytes = 0;
  for (std::size_t i = 0; i < m.b.size(); ++i) {
    const Block& b = m.b[i];
    if (!is_hex64(b.h)) return invalid("bad hash");
    bytes += b.n;
    const bool close = closes_group(b.h) || i + 1 - first == kMaxGroupBlocks || i + 1 == m.b.size();
    if (!close) continue;
    auto list = group_entries(m, first, i + 1);
    if (!list) return std::unexpected(list.error());
    GroupRange r;
    r.group.hash = kestrin::base::blake3(*list).bytes;
    r.group.bytes = bytes;
    r.group.count = static_cast<std::uint32_t>(i + 1 - first);
    r.first = first;
    r.end = i + 1;
    out.push_back(r);
    first = i + 1;
    bytes = 0;
  }
  return out;
}

Result<Manifest> from_groups(std::string_view h, std::uint64_t s,
                             const std::vector<std::vector<Entry>>& entries) {
  Manifest m;
  m.h = std::string(h);
  m.s = s;
  std::uint64_t at = 0;
  for (const auto& list : entries) {
    for (const auto& [bh, n] : list) {
      // Checked as soon as the list outgrows what the size allows.
      if (m.b.size() >= max_blocks(s)) return invalid("too many blocks");
      m.b.push_back(Block{at, n, bh});
      at += n;
    }
  }
  if (auto r = check(m, h, s); !r) return std::unexpected(r.error());
  return m;
}

Bytes encode_groups(const std::vector<GroupRange>& groups) {
  Bytes out;
  out.reserve(groups.size() * kGroupRow);
  for (const auto& r : groups) {
    out.insert(out.end(), r.group.hash.begin(), r.group.hash.end());
    put_le32(out, r.group.count);
    put_le64(out, r.group.bytes);
  }
  return out;
}

Result<std::vector<Group>> decode_groups(ByteView table, std::uint64_t s) {
  if (table.size() % kGroupRow != 0) return invalid("malformed group table");
  const std::size_t rows = table.size() / kGroupRow;
  // More rows than blocks the size allows cannot match; refused before
  // anything is built from them.
  if (rows > max_blocks(s)) return invalid("group table does not match the file");
  std::vector<Group> out;
  out.reserve(rows);
  std::uint64_t bytes = 0;
  std::uint64_t count = 0;
  for (std::size_t i = 0; i < rows; ++i) {
    const std::uint8_t* p = table.data() + i * kGroupRow;
    Group g;
    std::copy(p, p + 32, g.hash.begin());
    g.count = get_le32(p + 32);
    g.bytes = kestrin::base::load_le64(p + 36);
    if (g.count < 1 || g.count > kMaxGroupBlocks || g.bytes > std::uint64_t{g.count} * kMaxBlock) {
      return invalid("malformed group");
    }
    bytes = bytes > std::numeric_limits<std::uint64_t>::max() - g.bytes
                ? std::numeric_limits<std::uint64_t>::max()
                : bytes + g.bytes;
    count += g.count;
    out.push_back(g);
  }
  if (bytes != s || count > max_blocks(s)) return invalid("group table does not match the file");
  return out;
}

Result<std::vector<Entry>> decode_group_entries(ByteView list, const Group& group) {
  if (list.size() != std::size_t{group.count} * kEntryRow ||
      kestrin::base::blake3(list).bytes != group.hash) {
    return invalid("group entries do not match the group");
  }
  std::vector<Entry> out;
  out.reserve(group.count);
  std::uint64_t bytes = 0;
  for (std::size_t i = 0; i < group.count; ++i) {
    const std::uint8_t* p = list.data() + i * kEntryRow;
    const std::uint32_t n = get_le32(p + 32);
    out.emplace_back(kestrin::base::to_hex(ByteView(p, 32)), n);
    bytes += n;
  }
  if (bytes != group.bytes) return invalid("group entries do not match the group");
  return out;
}

Encoded encode(ByteView block) {
  Encoded out;
  if (!block.empty()) {
    // One context and buffer a thread, reset for each block: a block
    // server encodes thousands of blocks a file.
    thread_local kestrin_codec::detail::CCtxPtr ctx;
    thread_local kestrin_codec::detail::Buffer room;
    auto len = kestrin_codec::detail::compress(ctx, room, block, 1, nullptr);
    if (len && *len && **len * 100 < block.size() * 97) {
      out.z = true;
      out.bytes.assign(room.begin(), room.begin() + static_cast<std::ptrdiff_t>(**len));
      return out;
    }
  }
  out.bytes.assign(block.begin(), block.end());
  return out;
}

namespace {

// Checks decoded bytes against the block asked for.
Result<Bytes> checked(Bytes out, const Block& block) {
  if (out.size() != block.n || kestrin::base::blake3(out).hex() != block.h) {
    return invalid("block does not match its hash");
  }
  return out;
}

}  // namespace

Result<Bytes> decode(bool z, ByteView bytes, const Block& block) {
  if (!z) return checked(Bytes(bytes.begin(), bytes.end()), block);
  if (block.n > kMaxBlock) return invalid("bad compressed block");
  Bytes out(block.n);
  thread_local kestrin_codec::detail::DCtxPtr ctx;
  // A block is at most 256 KiB: a frame that asks for a larger window is
  // refused rather than given the memory.
  if (!kestrin_codec::detail::decompress_into(ctx, out, bytes, {}, 20)) {
    return invalid("bad compressed block");
  }
  return checked(std::move(out), block);
}

Result<Bytes> decode(bool z, Bytes&& bytes, const Block& block) {
  if (z) return decode(true, ByteView(bytes), block);
  return checked(std::move(bytes), block);
}

Result<Bytes> read_block(int fd, const Block& block) {
  Bytes out(block.n);
  if (auto r = kestrin::base::pread_exact(fd, out, block.o); !r) return std::unexpected(r.error());
  if (kestrin::base::blake3(out).hex() != block.h) {
    return std::unexpected(IoError::custom(IoKind::NotFound, "the file changed"));
  }
  return out;
}

std::string to_json(const Manifest& m) { return kestrin::json::to_json(m); }

Result<Manifest> manifest_from_json(std::string_view text) {
  auto m = kestrin::json::read<Manifest>(text, 8);
  if (!m) return std::unexpected(IoError::custom(IoKind::InvalidData, m.error().message()));
  return std::move(*m);
}

}  // namespace kestrin_sync::blocks
