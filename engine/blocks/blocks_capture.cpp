// Capture of a large file as a block revision: the file is cut once,
// sequentially; blocks already known (from the previous revision, earlier in
// the file, or anywhere in the vault) are not stored again; the new ones go
// into block packs that are read back before one durable transaction records
// frames, blocks, segments and the revision.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>

#include "base/pool.h"
#include "base/time.h"
#include "engine/blocks/blocks.h"
#include "engine/index/journal.h"
#include "engine/storage/store.h"

namespace kestrin::blocks {

namespace {

struct Facts {
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  bool operator==(const Facts&) const = default;
};

// Size and modification time of an open regular file.
Result<Facts> facts_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(Error::io(base::IoError::last()));
  if (!S_ISREG(st.st_mode)) return std::unexpected(Error::InvalidPath);
  return Facts{
      static_cast<std::uint64_t>(st.st_size),
      base::saturating_add(base::saturating_mul(static_cast<std::int64_t>(st.st_mtim.tv_sec),
                                                std::int64_t{1000000000}),
                           static_cast<std::int64_t>(st.st_mtim.tv_nsec))};
}

bool same_hash(const base::Bytes& stored, const base::Hash32& h) {
  return stored.size() == 32 && std::equal(stored.begin(), stored.end(), h.bytes.begin());
}

// Packs written while cutting go when the capture fails or ends early.
struct DiscardUnlessKept {
  PackWriter& writer;
  bool keep = false;
  ~DiscardUnlessKept() {
    if (!keep) writer.discard();
  }
};

}  // namespace

Result<std::unordered_set<BlockId>> present(sqlite::Connection& conn,
                                            std::span<const BlockId> ids) {
  std::unordered_set<BlockId> out;
  out.reserve(ids.size());
  auto walked =
      detail::select_by_ids(conn, "SELECT id FROM blocks", ids,
                            [&](const BlockId& id, const sqlite::Statement&) -> Result<void> {
                              out.insert(id);
                              return {};
                            });
  if (!walked) return std::unexpected(walked.error());
  return out;
}

Result<void> store_new(sqlite::Connection& conn, PackWriter& writer, Batch& batch) {
  if (batch.empty()) return {};
  Batch taken = std::move(batch);
  batch.clear();
  std::vector<BlockId> ids;
  ids.reserve(taken.size());
  for (const auto& [id, bytes] : taken) ids.push_back(id);
  auto known = present(conn, ids);
  if (!known) return std::unexpected(known.error());
  for (const auto& [id, bytes] : taken) {
    if (known->contains(id)) continue;  // another revision stored it already
    if (auto a = writer.add_block(id, bytes); !a) return std::unexpected(a.error());
  }
  return {};
}

Result<std::int64_t> commit(sqlite::Connection& conn, const PackWriter& writer,
                            const NewRevision& revision, std::span<const Entry> list) {
  if (auto r = writer.read_back(); !r) return std::unexpected(r.error());

  const std::vector<Segment> segs = segments(list);
  base::Bytes segment_list;
  segment_list.reserve(segs.size() * 32);
  for (const Segment& s : segs) base::append(segment_list, s.id.bytes);

  if (revision.size < 0 || writer.stored() >= (std::uint64_t{1} << 63)) {
    return std::unexpected(Error::TooLarge);
  }
  const base::Hash32 object_id = base::blake3(base::ByteView(segment_list));
  const index::RevisionInput row{
      .node_id = revision.node_id,
      .seq = revision.seq,
      .captured_ns = revision.captured_ns,
      .mtime_ns = revision.mtime_ns,
      .size = revision.size,
      .blake3 = base::Bytes(revision.blake3.bytes.begin(), revision.blake3.bytes.end()),
      .object_id = base::Bytes(object_id.bytes.begin(), object_id.bytes.end()),
      .base_rev = std::nullopt,
      .chain_depth = 0,
      .codec = index::kCodecBlocks,
      .level = revision.level,
      .crypto = writer.store().content() ? index::kCryptoSealed : index::kCryptoPlain,
      .stored_size = static_cast<std::int64_t>(writer.stored()),
      .state = index::kStateCommitted,
      .pinned = false,
      .meta = std::nullopt,
  };

  std::vector<BlockId> distinct;
  distinct.reserve(list.size());
  for (const Entry& e : list) distinct.push_back(e.id);
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());

  return journal::durable(conn, [&](sqlite::Connection& c) -> Result<std::int64_t> {
    if (auto f = insert_frames(c, writer.written()); !f) return std::unexpected(f.error());
    for (const Segment& s : segs) {
      auto r = c.execute("INSERT OR IGNORE INTO block_segments(id, entries) VALUES (?1, ?2)",
                         s.id.bytes, s.entries);
      if (!r) return std::unexpected(r.error());
    }
    auto found = present(c, distinct);
    if (!found) return std::unexpected(found.error());
    if (found->size() != distinct.size()) {
      return std::unexpected(Error::damaged("a block of the revision is not in the vault"));
    }
    auto id = index::insert_revision_on(c, row);
    if (!id) return std::unexpected(id.error());
    auto r = c.execute("INSERT INTO block_revisions(rev_id, segments) VALUES (?1, ?2)", *id,
                       segment_list);
    if (!r) return std::unexpected(r.error());
    return *id;
  });
}

Result<CaptureOutcome> capture(const index::Index& index, const store::ObjectStore& store,
                               const fs::path& path, const CaptureArgs& args) {
  auto fd = base::open_fd(path, O_RDONLY);
  if (!fd) return std::unexpected(Error::io(fd.error()));
  return capture_opened(index, store, std::move(*fd), args);
}

namespace {

// The newest committed revision of the list (oldest first), if any.
const index::Revision* newest_committed(const std::vector<index::Revision>& revisions) {
  for (auto it = revisions.rbegin(); it != revisions.rend(); ++it) {
    if (it->state == index::kStateCommitted) return &*it;
  }
  return nullptr;
}

// What the previous revision tells before the file is cut: the blocks it
// already has, or that the file is unchanged (same size and hash).
struct Known {
  std::unordered_set<BlockId> blocks;
  bool unchanged = false;
};

Result<Known> known_from(sqlite::Connection& conn, int fd, const index::Revision* previous,
                         const Facts& start) {
  Known known;
  if (previous && previous->codec == index::kCodecBlocks) {
    // A damaged earlier list only costs sharing, never the capture.
    if (auto list = block_list(conn, *previous)) {
      known.blocks.reserve(list->size() * 2);
      for (const Entry& e : *list) known.blocks.insert(e.id);
    }
  } else if (previous && previous->size >= 0 &&
             static_cast<std::uint64_t>(previous->size) == start.size) {
    auto whole = hash_reader(fd);
    if (!whole) return std::unexpected(whole.error());
    if (::lseek(fd, 0, SEEK_SET) != 0) return std::unexpected(Error::io(base::IoError::last()));
    auto again = facts_of(fd);
    if (!again) return std::unexpected(again.error());
    if (*again != start) return std::unexpected(Error::SourceChanged);
    known.unchanged = same_hash(previous->blake3, whole->hash);
  }
  return known;
}

// The file cut into blocks: its list, the hash and length of what was read.
struct Cut {
  std::vector<Entry> list;
  base::Hash32 hash;
  std::uint64_t total = 0;
};

// A run of whole blocks read from the file: their bytes, where each ends,
// and (once hashed) their ids.
// The bytes are shared with the pack writer's frames that hold its blocks.
struct Piece {
  std::shared_ptr<base::Bytes> bytes;
  std::vector<std::uint32_t> ends;
  std::vector<BlockId> ids;
  base::WorkPool::Handle job;  // hashing, while it runs

  base::ByteView block(std::size_t i) const {
    const std::uint32_t at = i == 0 ? 0 : ends[i - 1];
    return base::ByteView(bytes->data() + at, ends[i] - at);
  }
  base::ByteView cut() const {
    return base::ByteView(bytes->data(), ends.empty() ? 0 : ends.back());
  }
};

// Reads the file sequentially a piece at a time; what a piece's last cut
// leaves over begins the next one.
class PieceReader {
 public:
  PieceReader(int fd, const Cutter& cutter)
      : fd_(fd), size_(std::max<std::size_t>(kPieceBytes, 2 * cutter.max())) {}

  // Reads the next piece into `piece`, in a buffer no frame holds any
  // more: what the last cut left over, then as much of the file as fits.
  // Answers the bytes in hand; none at the end.
  Result<std::size_t> read(Piece& piece) {
    piece.bytes.reset();
    piece.bytes = free_buffer();
    piece.ends.clear();
    base::Bytes& bytes = *piece.bytes;
    std::size_t end = carry_.size();
    std::copy(carry_.begin(), carry_.end(), bytes.begin());
    while (!eof_ && end < size_) {
      auto n = base::read_full(fd_, std::span(bytes).subspan(end));
      if (!n) return std::unexpected(Error::io(n.error()));
      if (*n == 0) eof_ = true;
      end += *n;
    }
    return end;
  }
  // True once the file's end has been read.
  bool at_end() const { return eof_; }
  // What the piece's last cut (at `pos` of `end` bytes) leaves for the next.
  void leave(const Piece& piece, std::size_t pos, std::size_t end) {
    carry_.assign(piece.bytes->begin() + static_cast<std::ptrdiff_t>(pos),
                  piece.bytes->begin() + static_cast<std::ptrdiff_t>(end));
  }

 private:
  static constexpr std::size_t kPieceBytes = 4u << 20;

  // Buffers are reused once nothing else holds them; as many exist as
  // pieces whose blocks wait in frames: two for each frame at most, and
  // mostly a handful, since a frame's blocks are neighbours.
  std::shared_ptr<base::Bytes> free_buffer() {
    for (const auto& b : buffers_) {
      if (b.use_count() == 1) return b;
    }
    buffers_.push_back(std::make_shared<base::Bytes>(size_));
    return buffers_.back();
  }

  int fd_;
  std::size_t size_;
  base::Bytes carry_;
  std::vector<std::shared_ptr<base::Bytes>> buffers_;
  bool eof_ = false;
};

// Hashes every block of the piece and feeds the piece to the hash of the
// whole file, on up to `threads` threads; the piece before must be done.
void start_hashing(Piece& piece, base::Blake3& whole, unsigned threads) {
  piece.ids.resize(piece.ends.size());
  // Groups of blocks of about 1 MiB each, and the whole-file hash beside them.
  constexpr std::size_t kGroup = 64;
  const std::size_t groups = (piece.ends.size() + kGroup - 1) / kGroup;
  auto work = [&piece, &whole, groups](std::size_t item) {
    if (item == groups) {
      whole.update(piece.cut());
      return;
    }
    const std::size_t last = std::min(piece.ends.size(), (item + 1) * kGroup);
    for (std::size_t i = item * kGroup; i < last; ++i) piece.ids[i] = base::blake3(piece.block(i));
  };
  if (threads < 2) {
    for (std::size_t i = 0; i <= groups; ++i) work(i);
    return;
  }
  piece.job = base::WorkPool::shared().start(groups + 1, threads, work);
}

void finish_hashing(Piece& piece) {
  if (!piece.job) return;
  base::WorkPool::shared().wait(piece.job);
  piece.job.reset();
}

// Waits for the hashing of both pieces before either goes away.
struct SettleHashing {
  Piece& a;
  Piece& b;
  ~SettleHashing() {
    finish_hashing(a);
    finish_hashing(b);
  }
};

// Lists the piece's blocks and hands those the vault does not hold yet to
// the pack writer, in file order.
Result<void> store_piece(sqlite::Connection& conn, const Piece& piece, PackWriter& writer,
                         std::unordered_set<BlockId>& known, Cut& cut) {
  std::vector<std::size_t> fresh;
  std::vector<BlockId> fresh_ids;
  for (std::size_t i = 0; i < piece.ends.size(); ++i) {
    const BlockId& id = piece.ids[i];
    const base::ByteView block = piece.block(i);
    cut.total += block.size();
    cut.list.push_back(Entry{id, static_cast<std::uint32_t>(block.size())});
    if (!known.insert(id).second) continue;
    fresh.push_back(i);
    fresh_ids.push_back(id);
  }
  if (fresh.empty()) return {};
  auto held = present(conn, fresh_ids);
  if (!held) return std::unexpected(held.error());
  for (std::size_t i : fresh) {
    if (held->contains(piece.ids[i])) continue;  // another revision stored it already
    if (auto a = writer.add_held_block(piece.ids[i], piece.block(i), piece.bytes); !a) {
      return std::unexpected(a.error());
    }
  }
  return {};
}

// Cuts the file and hands every block not yet known to the pack writer; the
// last pack is flushed. While one piece is hashed (beside the whole-file
// hash) the next is read, and while that one is searched for cut points the
// hashed one is stored.
Result<Cut> cut_and_store(sqlite::Connection& conn, int fd, Cutter& cutter, PackWriter& writer,
                          std::unordered_set<BlockId>& known, std::uint64_t size, std::uint64_t avg,
                          unsigned threads) {
  Cut cut;
  cut.list.reserve(static_cast<std::size_t>(size / avg + 16));
  base::Blake3 whole;
  PieceReader reader(fd, cutter);
  Piece pieces[2];
  SettleHashing settle{pieces[0], pieces[1]};
  Piece* hashing = nullptr;  // the piece whose hashes are being computed
  for (std::size_t n = 0;; ++n) {
    Piece& piece = pieces[n % 2];
    auto end = reader.read(piece);
    if (!end) return std::unexpected(end.error());
    // Where blocks may end is searched while the piece before is stored.
    CutSearch search(cutter, base::ByteView(piece.bytes->data(), *end), threads);
    if (hashing) {
      finish_hashing(*hashing);
      if (auto s = store_piece(conn, *hashing, writer, known, cut); !s) {
        return std::unexpected(s.error());
      }
    }
    // A cut looks at most `max` bytes ahead: it is final only with that
    // much in hand, or the rest of the file.
    const std::size_t pos = search.cut(reader.at_end(), piece.ends);
    reader.leave(piece, pos, *end);
    if (piece.ends.empty()) break;
    start_hashing(piece, whole, threads);
    hashing = &piece;
  }
  if (auto s = writer.seal_frame(); !s) return std::unexpected(s.error());
  if (auto f = writer.flush_pack(); !f) return std::unexpected(f.error());
  cut.hash = whole.finalize();
  return cut;
}

// Reads the committed revision back and compares it with what was cut.
Result<void> check_committed(const index::Index& index, std::int64_t id, const Cut& cut) {
  auto row = index.revision(id);
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(Error::damaged("captured revision is missing from the index"));
  auto back = block_list(index.connection(), **row);
  if (!back) return std::unexpected(back.error());
  if (*back != cut.list || !same_hash((*row)->blake3, cut.hash) ||
      (*row)->state != index::kStateCommitted) {
    return std::unexpected(Error::damaged("index row differs from the capture"));
  }
  return {};
}

}  // namespace

Result<CaptureOutcome> capture_opened(const index::Index& index, const store::ObjectStore& store,
                                      base::UniqueFd file, const CaptureArgs& args) {
  sqlite::Connection& conn = index.connection();
  const int fd = file.get();

  auto facts = facts_of(fd);
  if (!facts) return std::unexpected(facts.error());
  const Facts start = *facts;

  auto revisions = index.revisions_for(args.node_id);
  if (!revisions) return std::unexpected(revisions.error());
  const std::int64_t seq = revisions->empty() ? 1 : revisions->back().seq + 1;
  const index::Revision* previous = newest_committed(*revisions);
  auto known = known_from(conn, fd, previous, start);
  if (!known) return std::unexpected(known.error());
  if (known->unchanged) return Unchanged{previous->id};

  auto cutter = Cutter::create(args.params.min, args.params.avg, args.params.max);
  if (!cutter) return std::unexpected(cutter.error());
  PackWriter writer(store, args.generation, args.level, args.compress, args.threads);
  DiscardUnlessKept guard{writer};
  auto cut = cut_and_store(conn, fd, *cutter, writer, known->blocks, start.size, args.params.avg,
                           args.threads);
  if (!cut) return std::unexpected(cut.error());

  if (args.after_cut) args.after_cut();
  auto end = facts_of(fd);
  if (!end) {
    // The packs stay for the orphan sweep: what happened to the file is unknown.
    guard.keep = true;
    return std::unexpected(end.error());
  }
  if (*end != start || cut->total != start.size) return std::unexpected(Error::SourceChanged);

  if (previous && same_hash(previous->blake3, cut->hash) && previous->size >= 0 &&
      static_cast<std::uint64_t>(previous->size) == start.size) {
    return Unchanged{previous->id};
  }

  const NewRevision rev{.node_id = args.node_id,
                        .seq = seq,
                        .captured_ns = args.captured_ns,
                        .mtime_ns = start.mtime_ns,
                        .size = static_cast<std::int64_t>(start.size),
                        .blake3 = cut->hash,
                        .level = args.level};
  auto id = commit(conn, writer, rev, cut->list);
  if (!id) return std::unexpected(id.error());
  guard.keep = true;
  if (auto c = check_committed(index, *id, *cut); !c) return std::unexpected(c.error());
  return Captured{*id, seq, start.size, writer.stored()};
}

}  // namespace kestrin::blocks
