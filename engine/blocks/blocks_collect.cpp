// Block collection: rows no block revision needs any more leave the index,
// the live blocks of sparse or small packs move into new packs, and pack
// files that no frame row names are deleted. The index never names a pack
// that is not fully written and read back, and a pack file goes only after
// the index stopped naming it.

#include <algorithm>
#include <limits>
#include <map>

#include "base/time.h"
#include "engine/blocks/blocks.h"
#include "engine/index/journal.h"
#include "engine/storage/store.h"

namespace kestrin::blocks {

namespace {

// Reclaims block storage in three stages that collect runs in order: sweep deletes index rows no
// revision leads to, rewrite copies live blocks out of chosen packs, and sweep_orphans clears
// leftover files. The sweep has to come first, since pack_stats takes the block rows still present
// in a frame as its live bytes. Liveness flows from revisions to segments to blocks, as sorted id
// lists in memory that merge_walk compares with ordered queries. Index changes run inside
// journal::durable, and old files are removed once that has succeeded.
constexpr std::uint64_t kSmallPack = 4194303;
// Size alone makes packs candidates once this many small ones exist: with seven, a small pack is
// left alone unless it is sparse; with eight, each of them qualifies.
constexpr std::size_t kSmallPacksNeeded = 8;
constexpr std::uint64_t kMaxBatchLive = 536870912;

std::uint64_t non_negative(std::int64_t v) { return v < 0 ? 0 : static_cast<std::uint64_t>(v); }
// Negative stored values make every later range check fail.
std::uint64_t or_huge(std::int64_t v) {
  return v < 0 ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(v);
}

// merge_walk needs ascending ids. Dropping duplicates matters too: sweep compares the number of
// segments found with the size of this list, and a segment shared by two revisions must count
// once.
void sort_unique(std::vector<BlockId>& ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
}

// Walks the rows of `sql` (one 32-byte id first, in ascending order) against
// the sorted `live` ids; `row` is called for each with whether it is live.
template <class OnRow>
Result<void> merge_walk(sqlite::Connection& conn, std::string_view sql,
                        const std::vector<BlockId>& live, OnRow&& row) {
  // The cursor only moves forward, so both sequences are passed once. The query must return ids in
  // the order that BlockId's comparison uses; otherwise a live id could be skipped and its row
  // taken for dead.
  std::size_t i = 0;
  return sqlite::query_each(conn, sql, [&](const sqlite::Statement& found) -> Result<void> {
    auto blob = found.get_blob(0);
    if (!blob) return std::unexpected(blob.error());
    if (blob->size() != 32) return {};  // not an id this module wrote; kept
    const BlockId id = detail::id_from(*blob);
    while (i < live.size() && live[i] < id) ++i;
    return row(found, id, i < live.size() && live[i] == id);
  });
}

// Raw and live sizes both count bytes before compression, so their difference is what dead blocks
// take up; stored is the size of the frames as they lie in the file, without padding.
Result<std::map<std::string, PackStats>> pack_stats(sqlite::Connection& conn) {
  std::map<std::string, PackStats> stats;
  auto walked = sqlite::query_each(
      conn,
      "SELECT f.pack, f.raw_len, f.len, coalesce((SELECT sum(len) FROM blocks b WHERE b.frame = "
      "f.id), 0)\n"
      "             FROM block_frames f",
      [&](const sqlite::Statement& row) -> Result<void> {
        sqlite::RowReader r(row);
        const std::string pack = r.text(0);
        const std::int64_t raw = r.integer(1);
        const std::int64_t len = r.integer(2);
        const std::int64_t live = r.integer(3);
        if (auto read = r.result(true); !read) return std::unexpected(read.error());
        PackStats& s = stats[pack];
        s.raw = base::saturating_add(s.raw, non_negative(raw));
        s.stored = base::saturating_add(s.stored, non_negative(len));
        s.live = base::saturating_add(s.live, non_negative(live));
        return {};
      });
  if (!walked) return std::unexpected(walked.error());
  return stats;
}

// A pack is sparse when more than a fifth of its raw bytes are dead. For raw 1000 and live 800,
// dead is 200 and 20000 > 20000 fails; with live 799 it is 20100 > 20000, and the pack qualifies.
bool sparse(const PackStats& s) {
  const std::uint64_t dead = s.live > s.raw ? 0 : s.raw - s.live;
  // (raw - live) * 100 > raw * 20, in 128 bits so that nothing wraps.
  return s.raw > 0 &&
         static_cast<unsigned __int128>(dead) * 100 > static_cast<unsigned __int128>(s.raw) * 20;
}

// The live blocks of one old pack, appended to the writer; their ids go to `moved`.
Result<void> copy_pack(sqlite::Connection& conn, const store::ObjectStore& store,
                       const std::string& key, PackWriter& writer, std::vector<BlockId>& moved) {
  auto bytes = read_pack(store.backend(), key);
  if (!bytes) return std::unexpected(bytes.error());

  struct Frame {
    std::int64_t id;
    std::uint64_t offset, len, raw_len;
    std::int64_t kind;
  };
  auto frames = sqlite::query_all<Frame>(
      conn,
      "SELECT id, offset, len, raw_len, kind FROM block_frames WHERE pack = ?1 ORDER BY offset",
      [](const sqlite::Statement& row) {
        sqlite::RowReader r(row);
        Frame f{r.integer(0), or_huge(r.integer(1)), or_huge(r.integer(2)), or_huge(r.integer(3)),
                r.integer(4)};
        return r.result(f);
      },
      key);
  if (!frames) return std::unexpected(frames.error());

  for (const Frame& f : *frames) {
    auto stored = slice(*bytes, f.offset, f.len);
    if (!stored) return std::unexpected(stored.error());
    FrameBuffer raw;
    if (auto o = open_frame_into(store, *stored, f.kind, f.raw_len, raw); !o) {
      return std::unexpected(o.error());
    }

    auto copied = sqlite::query_each(
        conn, "SELECT id, at, len FROM blocks WHERE frame = ?1 ORDER BY at",
        [&](const sqlite::Statement& row) -> Result<void> {
          auto id = row.get_blob(0);
          if (!id) return std::unexpected(id.error());
          auto at = row.get_int_as<std::uint32_t>(1);
          if (!at) return std::unexpected(at.error());
          auto len = row.get_int_as<std::uint32_t>(2);
          if (!len) return std::unexpected(len.error());
          if (id->size() != 32) return std::unexpected(Error::invalid_index("malformed block id"));
          const BlockId block = detail::id_from(*id);
          if (auto c = check_block(raw.view(), *at, *len, block); !c)
            return std::unexpected(c.error());
          // The copying add_block is needed here: raw lasts for one pass of the loop, while the
          // writer may keep its frame open across several old frames and packs.
          if (auto a = writer.add_block(block, raw.view().subspan(*at, *len)); !a) {
            return std::unexpected(a.error());
          }
          moved.push_back(block);
          return {};
        },
        f.id);
    if (!copied) return copied;
  }
  return {};
}

}  // namespace

// Marks everything in memory before deleting anything, so a malformed row ends the call with the
// index untouched. The counters are raised only after the deletes succeeded.
Result<void> sweep(sqlite::Connection& conn, std::uint64_t& blocks_removed,
                   std::uint64_t& segments_removed) {
  std::vector<BlockId> live_segments;
  auto listed =
      sqlite::query_each(conn, "SELECT segments FROM block_revisions",
                         [&](const sqlite::Statement& row) -> Result<void> {
                           auto list = row.get_blob(0);
                           if (!list) return std::unexpected(list.error());
                           if (list->size() % 32 != 0)
                             return std::unexpected(Error::invalid_index("malformed segment list"));
                           for (std::size_t at = 0; at < list->size(); at += 32) {
                             BlockId id;
                             std::copy_n(list->data() + at, 32, id.bytes.begin());
                             live_segments.push_back(id);
                           }
                           return {};
                         });
  if (!listed) return listed;
  sort_unique(live_segments);

  std::vector<BlockId> dead_segments;
  std::vector<Entry> entries;
  std::vector<BlockId> live_blocks;
  std::size_t found = 0;
  auto walked =
      merge_walk(conn, "SELECT id, entries FROM block_segments ORDER BY id", live_segments,
                 [&](const sqlite::Statement& row, const BlockId& id, bool live) -> Result<void> {
                   if (!live) {
                     // The entries of a dead segment are not read, so blocks named only there stay
                     // unmarked and go in the same sweep.
                     dead_segments.push_back(id);
                     return {};
                   }
                   auto blob = row.get_blob(1);
                   if (!blob) return std::unexpected(blob.error());
                   entries.clear();
                   if (auto d = decode_entries(*blob, entries); !d) return d;
                   for (const Entry& e : entries) live_blocks.push_back(e.id);
                   ++found;
                   return {};
                 });
  if (!walked) return walked;
  // Fewer rows found than ids listed means a revision names a segment whose blocks cannot be
  // known. Going on would delete those blocks as dead.
  if (found != live_segments.size()) {
    return std::unexpected(Error::invalid_index("a block list segment is missing"));
  }
  sort_unique(live_blocks);

  std::vector<BlockId> dead_blocks;
  walked = merge_walk(conn, "SELECT id FROM blocks ORDER BY id", live_blocks,
                      [&](const sqlite::Statement&, const BlockId& id, bool live) -> Result<void> {
                        if (!live) dead_blocks.push_back(id);
                        return {};
                      });
  if (!walked) return walked;

  auto done = journal::durable(conn, [&](sqlite::Connection& c) -> Result<void> {
    for (const BlockId& id : dead_segments) {
      if (auto r = c.execute("DELETE FROM block_segments WHERE id = ?1", id.bytes); !r) {
        return std::unexpected(r.error());
      }
    }
    for (const BlockId& id : dead_blocks) {
      if (auto r = c.execute("DELETE FROM blocks WHERE id = ?1", id.bytes); !r) {
        return std::unexpected(r.error());
      }
    }
    // Has to follow the block deletes: a frame goes when no block row names it any more. A frame
    // with one live block left keeps its row, and its dead bytes count in pack_stats.
    auto st =
        c.prepare("DELETE FROM block_frames WHERE id NOT IN (SELECT DISTINCT frame FROM blocks)");
    if (!st) return std::unexpected(st.error());
    if (auto r = st->run(); !r) return std::unexpected(r.error());
    return {};
  });
  if (!done) return done;
  blocks_removed += dead_blocks.size();
  segments_removed += dead_segments.size();
  return {};
}

// Copies the batch into new packs, switches the index rows, then removes the old files. A failure
// up to and including the switch discards the new files; after it the new packs must stay, as the
// index names them.
Result<void> rewrite(sqlite::Connection& conn, const store::ObjectStore& store,
                     std::uint64_t& generation, std::int32_t level,
                     std::span<const std::pair<std::string, PackStats>> batch,
                     CollectCounts& counts) {
  if (batch.empty()) return {};
  // The generation is part of a pack's key, so a new pack with the very bytes of an old one still
  // gets another name. Under the same name, the removal at the end would delete the new pack.
  generation += 1;
  // Rewritten frames are always offered to compression.
  PackWriter writer(store, generation, level, true);
  std::vector<BlockId> moved;
  // Run at once as a lambda so that each failure reaches the one discard below. The order is
  // fixed: close the open frame, write the last pack, then read all of them back.
  auto copied = [&]() -> Result<void> {
    for (const auto& [key, stats] : batch) {
      if (auto c = copy_pack(conn, store, key, writer, moved); !c) return c;
    }
    if (auto s = writer.seal_frame(); !s) return s;
    if (auto f = writer.flush_pack(); !f) return f;
    return writer.read_back();
  }();
  if (!copied) {
    writer.discard();
    return copied;
  }

  auto moved_rows = journal::durable(conn, [&](sqlite::Connection& c) -> Result<void> {
    // Old rows go before the new ones come in, because insert_frames skips an id that already has
    // a row; the block would go on pointing into the old pack.
    for (const BlockId& id : moved) {
      if (auto r = c.execute("DELETE FROM blocks WHERE id = ?1", id.bytes); !r) {
        return std::unexpected(r.error());
      }
    }
    if (auto f = insert_frames(c, writer.written()); !f) return f;
    for (const auto& [key, stats] : batch) {
      // A block row that was not among the moved ones would lose its frame with the delete below.
      // A count above zero therefore fails the whole step.
      auto n = sqlite::query_one<std::int64_t>(
          c,
          "SELECT count(*) FROM blocks b JOIN block_frames f ON b.frame = f.id WHERE f.pack = ?1",
          sqlite::first_int, key);
      if (!n) return std::unexpected(n.error());
      if (*n != 0)
        return std::unexpected(Error::invalid_index("a rewritten pack still holds blocks"));
      if (auto r = c.execute("DELETE FROM block_frames WHERE pack = ?1", key); !r) {
        return std::unexpected(r.error());
      }
    }
    return {};
  });
  if (!moved_rows) {
    writer.discard();
    return moved_rows;
  }

  for (const auto& [key, stats] : batch) {
    // If a removal fails, the files left over have no frame rows any more, and the orphan sweep of
    // a later run deletes them.
    if (auto r = store.backend().remove(key); !r) return r;
    counts.packs_deleted += 1;
  }
  std::uint64_t live = 0;
  for (const auto& [key, stats] : batch) live = base::saturating_add(live, stats.live);
  counts.packs_rewritten += batch.size();
  counts.bytes_copied = base::saturating_add(counts.bytes_copied, live);
  return {};
}

Result<CollectCounts> collect(sqlite::Connection& conn, const store::ObjectStore& store,
                              std::uint64_t& generation, std::int32_t level, bool frozen) {
  if (frozen) return std::unexpected(Error::Frozen);
  CollectCounts counts;

  auto has_frames = sqlite::query_one<bool>(conn, "SELECT EXISTS(SELECT 1 FROM block_frames)",
                                            sqlite::first_bool);
  if (!has_frames) return std::unexpected(has_frames.error());

  if (*has_frames) {
    if (auto s = sweep(conn, counts.blocks_removed, counts.segments_removed); !s) {
      return std::unexpected(s.error());
    }
    auto stats = pack_stats(conn);
    if (!stats) return std::unexpected(stats.error());

    std::size_t small = 0;
    for (const auto& [key, s] : *stats) small += s.stored <= kSmallPack ? 1 : 0;
    std::vector<std::pair<std::string, PackStats>> batch;
    std::uint64_t batch_live = 0;
    for (const auto& [key, s] : *stats) {
      const bool candidate = sparse(s) || (small >= kSmallPacksNeeded && s.stored <= kSmallPack);
      if (!candidate) continue;
      // The first pack that does not fit ends the batch; the rest wait.
      if (!batch.empty() && batch_live + s.live > kMaxBatchLive) break;
      batch.emplace_back(key, s);
      batch_live = base::saturating_add(batch_live, s.live);
    }
    if (auto r = rewrite(conn, store, generation, level, batch, counts); !r) {
      return std::unexpected(r.error());
    }
  }

  // Packs whose last frame row went in sweep do not appear in the statistics; this call removes
  // their files. Those removed by rewrite are no longer listed, so none is counted twice.
  auto orphans = sweep_orphans(conn, store);
  if (!orphans) return std::unexpected(orphans.error());
  counts.packs_deleted += *orphans;
  return counts;
}

// Must not run while a writer has stored packs whose rows are still to be inserted, since those
// files look like orphans. Files whose names parse_key refuses are left alone.
Result<std::uint64_t> sweep_orphans(sqlite::Connection& conn, const store::ObjectStore& store) {
  std::unordered_set<std::string> named;
  auto listed = sqlite::query_each(conn, "SELECT DISTINCT pack FROM block_frames",
                                   [&](const sqlite::Statement& row) -> Result<void> {
                                     auto key = row.get_text(0);
                                     if (!key) return std::unexpected(key.error());
                                     named.insert(std::move(*key));
                                     return {};
                                   });
  if (!listed) return std::unexpected(listed.error());
  auto keys = store.backend().list("bpacks/");
  if (!keys) return std::unexpected(keys.error());
  std::uint64_t deleted = 0;
  for (const std::string& key : *keys) {
    if (!parse_key(key) || named.contains(key)) continue;
    if (auto r = store.backend().remove(key); !r) return std::unexpected(r.error());
    ++deleted;
  }
  return deleted;
}

}  // namespace kestrin::blocks
