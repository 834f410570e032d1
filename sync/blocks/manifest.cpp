#include "sync/blocks/manifest.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <limits>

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

// One stretch of a file being cut: what the stretch before left uncut, then
// as much of the file as fits; where its blocks end, and their hashes once
// the hashing job is done.
struct CutPiece {
  Bytes bytes;
  std::size_t filled = 0;
  std::size_t cut = 0;
  std::vector<std::uint32_t> ends;
  std::vector<kestrin::base::Hash32> ids;
  kestrin::base::WorkPool::Handle job;

  ByteView block(std::size_t i) const {
    const std::uint32_t at = i == 0 ? 0 : ends[i - 1];
    return ByteView(bytes.data() + at, ends[i] - at);
  }
};

// Blocks hashed per item of a hashing job: about 1 MiB.
constexpr std::size_t kHashGroup = 16;

// Hashes the piece's blocks, and feeds what was cut of it to the hash of
// the whole file, on the work pool; the piece before must be settled.
void start_hashing(CutPiece& piece, kestrin::base::Blake3& whole, unsigned threads) {
  piece.ids.resize(piece.ends.size());
  const std::size_t groups = (piece.ends.size() + kHashGroup - 1) / kHashGroup;
  auto work = [&piece, &whole, groups](std::size_t item) {
    if (item == 0) {
      // The whole-file hash goes first: it is the longest item.
      whole.update(ByteView(piece.bytes.data(), piece.cut));
      return;
    }
    const std::size_t first = (item - 1) * kHashGroup;
    const std::size_t last = std::min(piece.ends.size(), first + kHashGroup);
    for (std::size_t i = first; i < last; ++i) piece.ids[i] = kestrin::base::blake3(piece.block(i));
  };
  if (threads < 2) {
    for (std::size_t i = 0; i <= groups; ++i) work(i);
    return;
  }
  piece.job = kestrin::base::WorkPool::shared().start(groups + 1, threads, work);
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

}  // namespace

unsigned cut_threads() { return std::min(kestrin::base::WorkPool::shared().workers() + 1, 8u); }

Result<Manifest> of_fd(int fd, unsigned threads, std::size_t piece_bytes) {
  auto cutter = kestrin::blocks::Cutter::create(kMinBlock, kAvgBlock, kMaxBlock);
  if (!cutter) return std::unexpected(IoError::custom(IoKind::Other, cutter.error().message()));
  threads = std::max(threads, 1u);
  piece_bytes = std::max<std::size_t>(piece_bytes, 2 * kMaxBlock);
  // Two pieces take turns: while one is hashed, the next is read and cut.
  // What a piece leaves uncut (less than the largest block) begins the
  // next, so the cut points are those of one pass over the file.
  std::array<CutPiece, 2> pieces;
  struct Settle {
    std::array<CutPiece, 2>& pieces;
    ~Settle() {
      for (auto& p : pieces) {
        if (p.job) kestrin::base::WorkPool::shared().wait(p.job);
      }
    }
  } guard{pieces};
  kestrin::base::Blake3 whole;
  Manifest m;
  CutPiece* prev = nullptr;
  bool eof = false;
  for (std::size_t k = 0; !eof; ++k) {
    CutPiece& cur = pieces[k % 2];
    if (cur.bytes.size() < piece_bytes) cur.bytes.resize(piece_bytes);
    cur.filled = 0;
    if (prev != nullptr) {
      std::copy(prev->bytes.begin() + static_cast<std::ptrdiff_t>(prev->cut),
                prev->bytes.begin() + static_cast<std::ptrdiff_t>(prev->filled), cur.bytes.begin());
      cur.filled = prev->filled - prev->cut;
    }
    while (cur.filled < piece_bytes) {
      auto n = kestrin::base::read_full(fd, std::span(cur.bytes).subspan(cur.filled));
      if (!n) return std::unexpected(n.error());
      if (*n == 0) {
        eof = true;
        break;
      }
      cur.filled += *n;
    }
    cur.ends.clear();
    cur.cut = cutter->cut_all(ByteView(cur.bytes.data(), cur.filled), eof, threads, cur.ends);
    if (prev != nullptr) settle(*prev, m);
    start_hashing(cur, whole, threads);
    prev = &cur;
  }
  if (prev != nullptr) settle(*prev, m);
  m.h = whole.finalize().hex();
  return m;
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
