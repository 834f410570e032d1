/*
 * Deletes chosen revisions in two phases, so that an interruption leaves work that can be picked
 * up again. The candidates are judged against a snapshot of the index, and those that pass are
 * marked in one transaction; a second routine then takes each marked row, removes its files,
 * deletes the row and lastly drops a pack that has lost its final reference. The state column is
 * the only record of unfinished work, so the files must go while the row still exists. The caller
 * has to consult the frozen flag through the entry point, as the completing routine does not look
 * at it.
 */
#include "engine/upkeep/evict.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "base/time.h"
#include "engine/index/journal.h"
#include "engine/storage/pack.h"
#include "engine/upkeep/compact.h"

namespace kestrin::evict {

namespace {

// Without a Stops object this succeeds at once, so callers need no null check of their own.
Result<void> reach(Stops* stops, Point point) {
  if (!stops) return {};
  return stops->reached(point);
}

Result<std::int64_t> count(sqlite::Connection& conn, std::string_view sql, const auto&... args) {
  return sqlite::query_one<std::int64_t>(conn, sql, sqlite::first_int, args...);
}

// A revision in state 3, as the completion reads it.
struct Evicting {
  std::int64_t id = 0;
  std::int64_t node_id = 0;
  std::int64_t seq = 0;
  base::Bytes object_id;
  std::int64_t stored_size = 0;
  // Sort key in resume: a higher value is handled earlier.
  std::int64_t chain_depth = 0;
};

// Collects the rows into a vector before any is deleted, so resume does not walk a table it is
// changing.
Result<std::vector<Evicting>> evicting_rows(sqlite::Connection& conn) {
  return sqlite::query_all<Evicting>(
      conn,
      "SELECT id, node_id, seq, object_id, stored_size, chain_depth FROM revisions WHERE state = "
      "?1",
      [](const sqlite::Statement& row) {
        sqlite::RowReader f(row);
        return f.result(Evicting{.id = f.integer(0),
                                 .node_id = f.integer(1),
                                 .seq = f.integer(2),
                                 .object_id = f.blob(3),
                                 .stored_size = f.integer(4),
                                 .chain_depth = f.integer(5)});
      },
      index::kStateEvicting);
}

// A plain cast would turn -1 into the largest 64-bit value and swamp every sum it enters; a
// negative size counts as 0 instead.
std::uint64_t non_negative(std::int64_t v) { return v < 0 ? 0 : static_cast<std::uint64_t>(v); }

}  // namespace

Result<std::vector<retention::RevInfo>> planner_input(const index::Index& index) {
  auto st = index.connection().prepare(
      "SELECT id, node_id, seq, captured_ns, stored_size, base_rev, pinned, state FROM revisions "
      "ORDER BY id");
  if (!st) return std::unexpected(st.error());
  std::vector<retention::RevInfo> out;
  for (;;) {
    auto more = st->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    sqlite::RowReader f(*st);
    retention::RevInfo r{.id = f.integer(0),
                         .node_id = f.integer(1),
                         .seq = f.integer(2),
                         .captured_ns = f.integer(3),
                         .stored_size = non_negative(f.integer(4)),
                         .base_rev = f.opt_integer(5),
                         .pinned = f.boolean(6),
                         .committed = f.integer(7) == index::kStateCommitted};
    // The field readers return plain values, so a column that could not be read shows up here,
    // before the row is used.
    auto read = f.result(r);
    if (!read) return std::unexpected(read.error());
    out.push_back(*read);
  }
  return out;
}

// Starts from the requested ids that pass the per-revision tests, then takes back those that a
// staying revision is built on. What is left over from the request is the refused list.
Result<Recheck> recheck(const index::Index& index, std::span<const std::int64_t> ids) {
  const std::set<std::int64_t> requested(ids.begin(), ids.end());
  auto snapshot = planner_input(index);
  if (!snapshot) return std::unexpected(snapshot.error());

  // Points into the snapshot, which must not grow or move while this map is in use.
  std::map<std::int64_t, const retention::RevInfo*> by_id;
  // Per file: the highest seq of any revision, and of a committed one.
  std::map<std::int64_t, std::int64_t> newest, newest_committed;
  for (const retention::RevInfo& r : *snapshot) {
    by_id.emplace(r.id, &r);
    auto [it, fresh] = newest.emplace(r.node_id, r.seq);
    if (!fresh) it->second = std::max(it->second, r.seq);
    if (r.committed) {
      auto [c, first] = newest_committed.emplace(r.node_id, r.seq);
      if (!first) c->second = std::max(c->second, r.seq);
    }
  }

  std::set<std::int64_t> accepted;
  for (std::int64_t id : requested) {
    auto it = by_id.find(id);
    // An id the index does not know is not accepted, and so ends up among the refused.
    if (it == by_id.end()) continue;
    const retention::RevInfo& r = *it->second;
    // The two newest tests differ when the last revision is not committed: with seq 4 committed
    // and seq 5 not, 5 is refused as uncommitted and 4 as the newest committed.
    if (!r.committed || r.pinned || r.seq == newest.at(r.node_id) ||
        r.seq == newest_committed.at(r.node_id)) {
      continue;
    }
    accepted.insert(id);
  }
  // Repeats because each refusal can expose another base. Say 3 is a delta against 2, 2 against 1,
  // and 1 and 2 are requested: the first round refuses 2 because 3 stays, the second refuses 1
  // because 2 now stays. The set shrinks each round, so the loop ends.
  for (;;) {
    std::set<std::int64_t> needed;
    for (const retention::RevInfo& r : *snapshot) {
      if (!accepted.contains(r.id) && r.base_rev && accepted.contains(*r.base_rev))
        needed.insert(*r.base_rev);
    }
    if (needed.empty()) break;
    for (std::int64_t id : needed) accepted.erase(id);
  }

  Recheck out;
  out.accepted.assign(accepted.begin(), accepted.end());
  // Both inputs are ordered sets, as set_difference requires, which also makes the output
  // ascending.
  std::set_difference(requested.begin(), requested.end(), accepted.begin(), accepted.end(),
                      std::back_inserter(out.refused));
  return out;
}

Result<EvictReport> resume(const index::Index& index, const store::ObjectStore& store,
                           Stops* stops) {
  sqlite::Connection& conn = index.connection();
  EvictReport report;
  auto rows = evicting_rows(conn);
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return report;
  // Deltas before the revisions they are deltas against.
  std::sort(rows->begin(), rows->end(), [](const Evicting& a, const Evicting& b) {
    // With base 5 at depth 0 and its delta 9 at depth 1, 9 goes first. The other way round, 5
    // would still count a dependent and be left for a later call.
    if (a.chain_depth != b.chain_depth) return a.chain_depth > b.chain_depth;
    return a.id < b.id;
  });
  // Whether a marker's object is still there does not matter to a revision
  // that is going.
  auto markers = store.markers_by_revision();
  if (!markers) return std::unexpected(markers.error());

  for (const Evicting& row : *rows) {
    auto dependents = count(conn, "SELECT count(*) FROM revisions WHERE base_rev = ?1", row.id);
    if (!dependents) return std::unexpected(dependents.error());
    if (*dependents > 0) continue;  // stays in state 3 until its dependents are gone

    // Markers are found by file and seq, which are known only as long as the row exists. A
    // revision with no markers passes straight through.
    if (auto named = markers->extract({row.node_id, row.seq})) {
      for (const store::MarkerKey& marker : named.mapped()) {
        if (auto r = store.backend().remove(marker.key); !r) return std::unexpected(r.error());
        ++report.markers_removed;
      }
    }

    // Read before the row is deleted, since the pack itself is judged only afterwards.
    std::optional<std::string> pack;
    {
      auto st = conn.cached("SELECT pack FROM packed WHERE rev_id = ?1");
      if (!st) return std::unexpected(st.error());
      if (auto b = st->bind_all(row.id); !b) return std::unexpected(b.error());
      auto found = st->step();
      if (!found) return std::unexpected(found.error());
      if (*found) {
        auto text = st->get_text(0);
        if (!text) return std::unexpected(text.error());
        pack = std::move(*text);
      }
    }

    // The length test also guards the unchecked dereference of from_bytes below. With any other
    // length the object step is skipped and the row still goes.
    if (!pack && row.object_id.size() == 32) {
      // The object file is shared by every loose revision with the same
      // bytes, and by a journal row still on its way to becoming one.
      auto sharing = count(conn,
                           "SELECT count(*) FROM revisions WHERE object_id = ?1 AND id != ?2\n"
                           "                 AND id NOT IN (SELECT rev_id FROM packed)",
                           row.object_id, row.id);
      if (!sharing) return std::unexpected(sharing.error());
      auto journalled =
          count(conn, "SELECT count(*) FROM journal WHERE object_id = ?1", row.object_id);
      if (!journalled) return std::unexpected(journalled.error());
      if (*sharing == 0 && *journalled == 0) {
        const std::string key = store::object_key(*store::ObjectId::from_bytes(row.object_id));
        // The empty range only asks whether the object exists, so a rerun after an interruption
        // does not count its removal again.
        auto present = store.backend().read_range(key, 0, 0);
        if (!present) return std::unexpected(present.error());
        if (*present) {
          if (auto r = store.backend().remove(key); !r) return std::unexpected(r.error());
          ++report.files_removed;
          report.bytes_freed =
              base::saturating_add(report.bytes_freed, non_negative(row.stored_size));
        }
      }
    }
    // Reached for each row handled, even when it had no files to remove.
    if (auto r = reach(stops, Point::FilesRemoved); !r) return std::unexpected(r.error());

    auto deleted = journal::durable(conn, [&](sqlite::Connection& c) -> Result<void> {
      auto r = c.execute("DELETE FROM revisions WHERE id = ?1 AND state = ?2", row.id,
                         index::kStateEvicting);
      if (!r) return std::unexpected(r.error());
      return {};
    });
    if (!deleted) return std::unexpected(deleted.error());
    // Recorded only once the deletion is durable.
    report.evicted.push_back(row.id);

    if (pack) {
      // A pack goes with its last reference; a journal row that still names
      // it counts, or the capture it carries would be lost.
      auto refs = compact::references(index, *pack);
      if (!refs) return std::unexpected(refs.error());
      // The row is already gone here, so a later resume would not come back to this pack; if the
      // process dies now, the orphan sweep in compact.h has to collect it.
      if (*refs == 0) {
        // Read whole because its length goes into bytes_freed; a pack already absent adds nothing.
        auto bytes = store.backend().read(*pack);
        if (!bytes) return std::unexpected(bytes.error());
        if (*bytes) {
          if (auto r = store.backend().remove(*pack); !r) return std::unexpected(r.error());
          ++report.files_removed;
          report.bytes_freed =
              base::saturating_add(report.bytes_freed, std::uint64_t{(*bytes)->size()});
        }
      }
    }
  }
  return report;
}

Result<EvictReport> execute(const index::Index& index, const store::ObjectStore& store,
                            std::span<const std::int64_t> ids, bool frozen, Stops* stops) {
  // Tested before the first resume, so a frozen vault keeps its leftover evictions untouched as
  // well.
  if (frozen) return std::unexpected(Error(Error::Frozen));
  // Has to run before recheck: a leftover delta in state 3 is not among the accepted, so it would
  // count as staying and cause its requested base to be refused.
  auto first = resume(index, store, stops);
  if (!first) return std::unexpected(first.error());
  auto checked = recheck(index, ids);
  if (!checked) return std::unexpected(checked.error());
  first->skipped = checked->refused;
  if (checked->accepted.empty()) return first;

  // One transaction marks all accepted revisions or none, which matters because recheck approved
  // them as a set: a base may go only because its delta goes too.
  auto marked = journal::durable(index.connection(), [&](sqlite::Connection& c) -> Result<void> {
    auto st = c.prepare("UPDATE revisions SET state = ?1 WHERE id = ?2 AND state = ?3");
    if (!st) return std::unexpected(st.error());
    for (std::int64_t id : checked->accepted) {
      if (auto b = st->bind_all(index::kStateEvicting, id, index::kStateCommitted); !b)
        return std::unexpected(b.error());
      if (auto r = st->run(); !r) return std::unexpected(r.error());
      // A stepped statement must be reset before it takes the next id.
      st->reset();
    }
    return {};
  });
  if (!marked) return std::unexpected(marked.error());
  if (auto r = reach(stops, Point::Marked); !r) return std::unexpected(r.error());

  auto second = resume(index, store, stops);
  if (!second) return std::unexpected(second.error());
  // Carries the skipped list along, which was stored in the first report.
  EvictReport out = std::move(*first);
  out.evicted.insert(out.evicted.end(), second->evicted.begin(), second->evicted.end());
  std::sort(out.evicted.begin(), out.evicted.end());
  out.markers_removed = base::saturating_add(out.markers_removed, second->markers_removed);
  out.files_removed = base::saturating_add(out.files_removed, second->files_removed);
  out.bytes_freed = base::saturating_add(out.bytes_freed, second->bytes_freed);
  return out;
}

}  // namespace kestrin::evict
