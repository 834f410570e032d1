/*
 * Compaction copies the live entries of small or mostly dead packs into new packs and deletes the
 * old ones. The order of its steps keeps the data reachable: new packs are written first, then one
 * durable transaction points the index rows at them, and only then are old packs without
 * references removed. A stop in between leaves rows that name existing packs, plus perhaps a pack
 * no row names, which sweep_orphans can remove later. The optional shapes carry pack layouts from
 * one run to the next, so that a pack not worth rewriting need not be read again.
 */
#include "engine/upkeep/compact.h"

#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/time.h"
#include "engine/index/journal.h"
#include "engine/storage/pack.h"

namespace kestrin::compact {

namespace {

// Per pack key: entry offset -> the revision stored there.
using LiveMap = std::map<std::string, std::map<std::uint64_t, std::int64_t>>;

// Only packs named by at least one row appear here, so a pack with no live entry at all is not
// considered by compact and is left to sweep_orphans.
Result<LiveMap> live_map(sqlite::Connection& conn) {
  auto st = conn.prepare("SELECT pack, pack_offset, rev_id FROM packed");
  if (!st) return std::unexpected(st.error());
  LiveMap live;
  for (;;) {
    auto more = st->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) return live;
    sqlite::RowReader f(*st);
    std::string pack = f.text(0);
    const std::int64_t offset = f.integer(1);
    const std::int64_t rev = f.integer(2);
    if (auto ok = f.result(true); !ok) return std::unexpected(ok.error());
    // Checked before the cast, which would turn -1 into the largest unsigned offset.
    if (offset < 0) return std::unexpected(Error::invalid_index("negative pack offset"));
    live[std::move(pack)].emplace(static_cast<std::uint64_t>(offset), rev);
  }
}

Result<std::int64_t> count_of(sqlite::Connection& conn, std::string_view sql,
                              std::string_view key) {
  return sqlite::query_one<std::int64_t>(conn, sql, sqlite::first_int, key);
}

// Every distinct text the statement's first column gives.
Result<std::set<std::string>> texts(sqlite::Connection& conn, std::string_view sql) {
  auto all = sqlite::query_all<std::string>(
      conn, sql, [](const sqlite::Statement& row) { return row.get_text(0); });
  if (!all) return std::unexpected(all.error());
  return std::set<std::string>(std::make_move_iterator(all->begin()),
                               std::make_move_iterator(all->end()));
}

// A pack chosen for rewriting, held whole until the rewrite is done.
struct Candidate {
  std::string key;
  base::Bytes bytes;
  std::vector<pack::Entry> entries;
};

// Where one revision's entry now lies. Moves are gathered while packs are written and applied to
// the index together afterwards.
struct Move {
  std::int64_t rev_id = 0;
  std::string pack;
  std::uint64_t offset = 0;
};

// The pack under `key`, read and verified whole with every entry; none when it
// cannot be read or parsed.
std::optional<Candidate> load(const store::ObjectStore& store, const std::string& key) {
  auto bytes = pack::read(store, key);
  if (!bytes) return std::nullopt;
  auto entries = pack::entries(*bytes);
  if (!entries) return std::nullopt;
  return Candidate{key, std::move(*bytes), std::move(*entries)};
}

// Keeps the offset and length of each entry without its content, which is all judge needs and
// little enough to remember between runs.
PackShape shape_of(const Candidate& c) {
  PackShape shape{.length = c.bytes.size(), .entries = {}};
  shape.entries.reserve(c.entries.size());
  for (const pack::Entry& e : c.entries) shape.entries.emplace_back(e.offset, e.len);
  return shape;
}

// Sparse is kept apart from rewrite because one sparse pack is reason enough for a run, while
// packs that are merely small must first add up to kMergeCount.
struct Verdict {
  bool rewrite = false;
  bool sparse = false;
};

// A pack is rewritten when it is small, or when its live entries fill less
// than half of it.
Verdict judge(const PackShape& shape, const std::map<std::uint64_t, std::int64_t>& live) {
  // Counts the header of each live entry along with its payload. In a pack of 1000 bytes, 499 live
  // bytes double to 998 and make it sparse, while 500 double to 1000 and do not. The sums saturate
  // because a wrapped total would look like an almost empty pack.
  std::uint64_t live_bytes = 0;
  for (const auto& [offset, len] : shape.entries)
    if (live.contains(offset))
      live_bytes =
          base::saturating_add(live_bytes, base::saturating_add(pack::kEntryHeaderSize, len));
  const bool sparse = base::saturating_mul(live_bytes, std::uint64_t{2}) < shape.length;
  return {.rewrite = shape.length < kSmallPack || sparse, .sparse = sparse};
}

}  // namespace

// Adds the rows of both tables, so a pack named only by a journal row still counts as in use. Zero
// is what allows compact to delete it.
Result<std::uint64_t> references(const index::Index& index, std::string_view pack) {
  sqlite::Connection& conn = index.connection();
  auto packed = count_of(conn, "SELECT count(*) FROM packed WHERE pack = ?1", pack);
  if (!packed) return std::unexpected(packed.error());
  auto journalled = count_of(conn, "SELECT count(*) FROM journal WHERE pack = ?1", pack);
  if (!journalled) return std::unexpected(journalled.error());
  return static_cast<std::uint64_t>(*packed) + static_cast<std::uint64_t>(*journalled);
}

// Generation is raised in the caller's variable before each write, so a number is not used again
// even if that write fails. Shapes may be null, and then every pack with live rows is read.
Result<Counts> compact(const index::Index& index, const store::ObjectStore& store,
                       std::uint64_t& generation, PackShapes* shapes) {
  sqlite::Connection& conn = index.connection();
  auto live = live_map(conn);
  if (!live) return std::unexpected(live.error());

  std::vector<Candidate> candidates;
  std::size_t sparse = 0;
  for (const auto& [key, offsets] : *live) {
    std::optional<Candidate> read;
    const PackShape* shape = nullptr;
    if (shapes) {
      if (auto it = shapes->find(key); it != shapes->end()) shape = &it->second;
    }
    // Declared outside the branch because shape may point at it until the verdict is reached.
    PackShape fresh;
    if (!shape) {
      // A pack that cannot be read or parsed is left as it is; restore reports it.
      read = load(store, key);
      if (!read) continue;
      fresh = shape_of(*read);
      shape = &fresh;
    }
    Verdict verdict = judge(*shape, offsets);
    // Only a remembered shape gets here without bytes, so shapes is not null. If the pack can no
    // longer be read, its shape is forgotten and the next run has to look at the file again.
    if (verdict.rewrite && !read) {
      read = load(store, key);
      if (!read) {
        shapes->erase(key);
        continue;
      }
      // Judged again from the bytes just verified, not from memory.
      fresh = shape_of(*read);
      verdict = judge(fresh, offsets);
    }
    if (shapes && read) (*shapes)[key] = std::move(fresh);
    if (!verdict.rewrite) continue;
    if (verdict.sparse) ++sparse;
    candidates.push_back(std::move(*read));
  }
  // Forgets packs that no longer have live rows, so the memory does not grow with every pack ever
  // seen.
  if (shapes) std::erase_if(*shapes, [&](const auto& kv) { return !live->contains(kv.first); });
  Counts counts;
  // Once a single pack is sparse, the small ones are rewritten along with it, however few they
  // are.
  if (sparse == 0 && candidates.size() < kMergeCount) return counts;

  std::vector<Move> moves;
  std::vector<pack::PackEntry> pending;
  std::vector<std::int64_t> pending_revs;
  std::uint64_t pending_payload = 0;
  // Writes the waiting entries as one pack and empties the batch. With nothing waiting it does
  // nothing and uses up no generation.
  auto flush = [&]() -> Result<void> {
    if (pending.empty()) return {};
    ++generation;
    auto written = pack::write(store, generation, pending);
    if (!written) return std::unexpected(written.error());
    ++counts.packs_written;
    // The pack was read back whole and verified by the write; its length is
    // exactly what was encoded.
    std::uint64_t length = pack::kHeaderSize;
    for (const pack::PackEntry& e : pending) length += pack::kEntryHeaderSize + e.bytes.size();
    counts.bytes_written = base::saturating_add(counts.bytes_written, length);
    // Entry i of the batch, revision i and layout i belong together, so the two pending lists must
    // grow and be cleared as a pair.
    for (std::size_t i = 0; i < pending.size(); ++i)
      moves.push_back({pending_revs[i], written->key, written->layout[i].offset});
    pending.clear();
    pending_revs.clear();
    pending_payload = 0;
    return {};
  };

  for (const Candidate& c : candidates) {
    const auto& offsets = live->at(c.key);
    for (const pack::Entry& e : c.entries) {
      auto rev = offsets.find(e.offset);
      // No row points at this entry, so it is not copied; this is where the space is won back.
      if (rev == offsets.end()) continue;
      // With a limit of 100, payloads of 60, 30 and 20 give one pack of 90 and start the next with
      // 20. The test for an empty batch lets an entry larger than the limit have a pack of its
      // own.
      if (!pending.empty() && pending_payload + e.len > kMaxPackPayload) {
        if (auto r = flush(); !r) return std::unexpected(r.error());
      }
      // A view past the entry's header, not a copy. It stays valid because candidates is no longer
      // changed once this loop starts.
      const base::ByteView payload =
          base::ByteView(c.bytes).subspan(e.offset + pack::kEntryHeaderSize, e.len);
      pending.push_back({payload, e.object_id, e.node_id, e.seq});
      pending_revs.push_back(rev->second);
      pending_payload += e.len;
    }
  }
  if (auto r = flush(); !r) return std::unexpected(r.error());

  // All rows move or none do. This must come after the last flush, so that each new pack exists
  // before a row names it.
  auto moved = journal::durable(conn, [&](sqlite::Connection& tx) -> Result<void> {
    auto st = tx.prepare("UPDATE packed SET pack = ?1, pack_offset = ?2 WHERE rev_id = ?3");
    if (!st) return std::unexpected(st.error());
    for (const Move& m : moves) {
      // The column holds signed 64-bit integers, so a larger offset would be stored as a negative
      // one.
      if (m.offset > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return std::unexpected(Error(Error::TooLarge));
      if (auto b = st->bind_all(m.pack, static_cast<std::int64_t>(m.offset), m.rev_id); !b)
        return std::unexpected(b.error());
      if (auto r = st->run(); !r) return std::unexpected(r.error());
      st->reset();
    }
    return {};
  });
  if (!moved) return std::unexpected(moved.error());

  // References are counted afresh after the move, so a pack that a journal row still names is
  // kept. If a removal fails, the index is already right and only an unused file remains.
  for (const Candidate& c : candidates) {
    auto refs = references(index, c.key);
    if (!refs) return std::unexpected(refs.error());
    if (*refs != 0) continue;
    if (auto r = store.backend().remove(c.key); !r) return std::unexpected(r.error());
    if (shapes) shapes->erase(c.key);
    ++counts.packs_removed;
    counts.bytes_removed =
        base::saturating_add(counts.bytes_removed, std::uint64_t{c.bytes.size()});
  }
  return counts;
}

Result<std::uint64_t> sweep_orphans(const index::Index& index, const store::ObjectStore& store) {
  sqlite::Connection& conn = index.connection();
  auto referenced = texts(conn, "SELECT DISTINCT pack FROM packed");
  if (!referenced) return std::unexpected(referenced.error());
  auto journalled = texts(conn, "SELECT DISTINCT pack FROM journal WHERE pack IS NOT NULL");
  if (!journalled) return std::unexpected(journalled.error());
  // Moves over the journal's names that are not there yet, which leaves referenced as the union of
  // both tables.
  referenced->merge(*journalled);

  std::set<std::pair<std::int64_t, std::int64_t>> in_flight;
  {
    auto st = conn.prepare("SELECT node_id, seq FROM journal WHERE step = 1");
    if (!st) return std::unexpected(st.error());
    for (;;) {
      auto more = st->step();
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      auto node = st->get_opt_int(0);
      if (!node) return std::unexpected(node.error());
      auto seq = st->get_opt_int(1);
      if (!seq) return std::unexpected(seq.error());
      // A row lacking either number cannot be matched to a pack entry, so it protects nothing.
      if (*node && *seq) in_flight.emplace(**node, **seq);
    }
  }

  auto packs = pack::list(store);
  if (!packs) return std::unexpected(packs.error());
  std::uint64_t deleted = 0;
  for (const auto& [gen, key] : packs->packs) {
    if (referenced->contains(key)) continue;
    // Packs are opened only while such rows exist; otherwise the names alone decide and nothing is
    // read.
    if (!in_flight.empty()) {
      // A batch writes its pack before it records the pack on its rows.
      auto bytes = pack::read(store, key);
      auto entries = bytes ? pack::entries(*bytes)
                           : Result<std::vector<pack::Entry>>(std::unexpected(bytes.error()));
      if (entries && std::any_of(entries->begin(), entries->end(), [&](const pack::Entry& e) {
            return in_flight.contains({e.node_id, e.seq});
          })) {
        // One entry that belongs to a row in flight is enough to keep the whole pack.
        continue;
      }
    }
    // The first failed removal ends the sweep. Packs removed before it stay removed, and a later
    // call goes on with the rest.
    if (auto r = store.backend().remove(key); !r) return std::unexpected(r.error());
    ++deleted;
  }
  return deleted;
}

}  // namespace kestrin::compact
