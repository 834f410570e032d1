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

#include "base/time.h"
#include "engine/blocks/blocks.h"
#include "engine/index/journal.h"

namespace kestrin::blocks {

namespace {

constexpr std::size_t kBatchBlocks = 128;
constexpr std::size_t kBatchBytes = 2097152;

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

// Cuts the file and hands every block not yet known to the pack writer, in
// batches; the last pack is flushed.
Result<Cut> cut_and_store(sqlite::Connection& conn, int fd, Cutter& cutter, PackWriter& writer,
                          std::unordered_set<BlockId>& known, std::uint64_t size,
                          std::uint64_t avg) {
  Cut cut;
  cut.list.reserve(static_cast<std::size_t>(size / avg + 16));
  base::Blake3 whole;
  Batch batch;
  std::size_t batch_bytes = 0;
  FileCutter blocks(fd, cutter);
  for (;;) {
    auto next = blocks.next();
    if (!next) return std::unexpected(next.error());
    if (!*next) break;
    const base::ByteView block = **next;
    const BlockId id = base::blake3(block);
    whole.update(block);
    cut.total += block.size();
    if (block.size() > std::numeric_limits<std::uint32_t>::max())
      return std::unexpected(Error::TooLarge);
    cut.list.push_back(Entry{id, static_cast<std::uint32_t>(block.size())});
    if (!known.insert(id).second) continue;
    batch.emplace_back(id, base::Bytes(block.begin(), block.end()));
    batch_bytes += block.size();
    if (batch.size() >= kBatchBlocks || batch_bytes >= kBatchBytes) {
      batch_bytes = 0;
      if (auto s = store_new(conn, writer, batch); !s) return std::unexpected(s.error());
    }
  }
  if (auto s = store_new(conn, writer, batch); !s) return std::unexpected(s.error());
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
  PackWriter writer(store, args.generation, args.level, args.compress);
  DiscardUnlessKept guard{writer};
  auto cut = cut_and_store(conn, fd, *cutter, writer, known->blocks, start.size, args.params.avg);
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
