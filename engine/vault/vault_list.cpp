// The read side of a vault: file lists, history and statistics.

#include <sqlite3.h>
#include <algorithm>
#include <array>
#include <unordered_map>

#include "base/path.h"
#include "engine/index/pathid.h"
#include "engine/restore/restore.h"
#include "engine/vault/vault.h"
#include "engine/vault/vault_detail.h"
#include "engine/vault/vault_state.h"

namespace kestrin::vault {

namespace {

// A node's row with its name already opened. An empty parent marks a node directly in its folder,
// which is where the upward walk in files() stops.
struct NodeName {
  std::int64_t root_id = 0;
  std::optional<std::int64_t> parent;
  base::Bytes name;
};

// A stored name that cannot stand as one component of a path.
bool unusable_name(base::ByteView name) {
  // files() appends each name with /=, so a name must be exactly one component. An absolute name
  // would replace the folder path, ".." would climb out of it, and a NUL would cut the path short
  // in system calls.
  if (name.empty()) return true;
  const std::string_view text = base::as_text(name);
  return text == "." || text == ".." || text.find('/') != std::string_view::npos ||
         text.find('\0') != std::string_view::npos;
}

// Every node with its opened name.
Result<std::unordered_map<std::int64_t, NodeName>> read_nodes(sqlite::Connection& conn,
                                                              const names::NameCipher& names) {
  // The whole table is read in one pass, so files() can walk from a node to its parents in memory
  // without a query per step. One name that fails to open fails the whole read.
  auto st = conn.cached("SELECT id, root_id, parent_id, name_os, lookup_key FROM nodes");
  if (!st) return std::unexpected(st.error());
  std::unordered_map<std::int64_t, NodeName> nodes;
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    auto id = st->get_int(0);
    auto root_id = st->get_int(1);
    auto parent = st->get_opt_int(2);
    auto sealed = st->get_blob(3);
    auto lookup = st->get_blob(4);
    if (!id) return std::unexpected(id.error());
    if (!root_id) return std::unexpected(root_id.error());
    if (!parent) return std::unexpected(parent.error());
    if (!sealed) return std::unexpected(sealed.error());
    if (!lookup) return std::unexpected(lookup.error());
    // The token is what the name was sealed under; any other length cannot open it.
    if (lookup->size() != names::Token{}.size()) return std::unexpected(Error(Error::KeyMismatch));
    // The token has a fixed size, so this copy stays in bounds only because the length was checked
    // above.
    names::Token token;
    std::copy(lookup->begin(), lookup->end(), token.begin());
    auto name = names.open_name(token, *sealed);
    if (!name) return std::unexpected(name.error());
    if (unusable_name(*name))
      return std::unexpected(Error::invalid_index("node name is not a file name"));
    nodes.emplace(*id, NodeName{*root_id, *parent, std::move(*name)});
  }
  return nodes;
}

// Steps to the first row; a statement without one is an index failure.
Result<void> first_row(sqlite::Statement& st) {
  // On success the statement stays on that row, and callers read its columns without stepping
  // again.
  auto row = st.step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(Error::index({SQLITE_DONE, "query returned no row"}));
  return {};
}

// Runs a single-row statement with its parameters and reads N integers.
template <std::size_t N, class... Args>
Result<std::array<std::int64_t, N>> single_row(sqlite::Connection& conn, std::string_view sql,
                                               const Args&... args) {
  // The arguments bind to ?1, ?2 and so on in the order given, and N must not exceed the columns
  // the query selects, since columns 0 to N-1 are read.
  auto st = conn.cached(sql);
  if (!st) return std::unexpected(st.error());
  if (auto b = st->bind_all(args...); !b) return std::unexpected(b.error());
  if (auto r = first_row(*st); !r) return std::unexpected(r.error());
  std::array<std::int64_t, N> out{};
  for (std::size_t i = 0; i < N; ++i) {
    auto v = st->get_int(static_cast<int>(i));
    if (!v) return std::unexpected(v.error());
    out[i] = *v;
  }
  return out;
}

// A plain cast would turn -1 into 18446744073709551615, so a negative figure from the index is
// reported as 0.
std::uint64_t clamped(std::int64_t v) { return v < 0 ? 0 : static_cast<std::uint64_t>(v); }

}  // namespace

// ---- statistics queries --------------------------------------------------------------

Result<RevisionTotals> revision_totals(sqlite::Connection& conn) {
  // sum() over no rows is NULL, so coalesce keeps an empty table at 0. The comparison yields 1 or
  // 0 per row, so its sum counts the revisions not in the committed state. Two revisions of node 7
  // and one of node 9 give 2 files and 3 revisions. The column order must match the fields of
  // RevisionTotals.
  auto r = single_row<5>(conn,
                         "SELECT count(DISTINCT node_id), count(*), coalesce(sum(size), 0), "
                         "coalesce(sum(stored_size), 0),\n"
                         "                    coalesce(sum(state != ?1), 0) FROM revisions",
                         index::kStateCommitted);
  if (!r) return std::unexpected(r.error());
  return RevisionTotals{(*r)[0], (*r)[1], (*r)[2], (*r)[3], (*r)[4]};
}

// The second figure counts a node only when its event with the highest id is a deletion or a move
// away. A node deleted by event 5 that has a later event 8 of another kind is not counted.
Result<EventTotals> event_totals(sqlite::Connection& conn) {
  auto r = single_row<2>(conn,
                         "SELECT (SELECT count(*) FROM node_events),\n"
                         "                    (SELECT count(*) FROM node_events e\n"
                         "                      WHERE e.kind IN (?1, ?2)\n"
                         "                        AND e.id = (SELECT max(id) FROM node_events "
                         "WHERE node_id = e.node_id))",
                         index::kEventDeleted, index::kEventMovedAway);
  if (!r) return std::unexpected(r.error());
  return EventTotals{(*r)[0], (*r)[1]};
}

// EXISTS yields one row holding 0 or 1 even when the table is empty, so first_row does not fail
// for lack of revisions.
Result<bool> has_encrypted_content(sqlite::Connection& conn) {
  auto r = single_row<1>(conn, "SELECT EXISTS(SELECT 1 FROM revisions WHERE crypto != 0)");
  if (!r) return std::unexpected(r.error());
  return (*r)[0] != 0;
}

// SQLite answers with the single row "ok" when it finds no problem, and otherwise with rows
// describing problems. Only the first row is returned, and a problem comes back as a successful
// result, so the caller has to compare the text.
Result<std::string> quick_check(sqlite::Connection& conn) {
  auto st = conn.prepare("PRAGMA quick_check");
  if (!st) return std::unexpected(st.error());
  if (auto r = first_row(*st); !r) return std::unexpected(r.error());
  return st->get_text(0);
}

// The folder count covers active roots only, while the other figures cover the whole index,
// including what retired folders left behind. Files are nodes with at least one revision.
Result<VaultStats> Vault::stats() const {
  auto revisions = revision_totals(s_->index_.connection());
  if (!revisions) return std::unexpected(revisions.error());
  auto events = event_totals(s_->index_.connection());
  if (!events) return std::unexpected(events.error());
  return VaultStats{
      .folders = static_cast<std::uint64_t>(std::count_if(s_->roots_.begin(), s_->roots_.end(),
                                                          [](const Root& r) { return r.active; })),
      .files = clamped(revisions->files),
      .revisions = clamped(revisions->revisions),
      .raw_bytes = clamped(revisions->raw_bytes),
      .stored_bytes = clamped(revisions->stored_bytes),
      .unhealthy = clamped(revisions->uncommitted),
      .events = clamped(events->events),
      .gone = clamped(events->gone),
  };
}

// ---- files and history ------------------------------------------------------------------

Result<std::vector<FileEntry>> Vault::files() const {
  auto nodes = read_nodes(s_->index_.connection(), s_->names_);
  if (!nodes) return std::unexpected(nodes.error());
  auto revisions = s_->index_.all_revisions();
  if (!revisions) return std::unexpected(revisions.error());
  auto all_events = s_->index_.all_events();
  if (!all_events) return std::unexpected(all_events.error());

  // The ordered map matters: entries are built in ascending node id, and the rule for competing
  // moves below relies on that order.
  std::map<std::int64_t, std::vector<index::Revision>> by_node;
  for (auto& r : *revisions) by_node[r.node_id].push_back(std::move(r));
  std::unordered_map<std::int64_t, std::vector<index::NodeEvent>> events;
  // Each node's events keep the order all_events() delivered them in. The move step takes the last
  // one as the newest, so this grouping must not reorder them.
  for (auto& e : *all_events) events[e.node_id].push_back(std::move(e));

  std::vector<FileEntry> entries;
  std::vector<std::int64_t> entry_nodes;
  entries.reserve(by_node.size());
  // Holds pointers into the nodes map, which must therefore stay unchanged while paths are built.
  std::vector<const base::Bytes*> chain;
  // Only nodes with revisions become entries. A node that has events alone is left out of the
  // list.
  for (auto& [node, node_revisions] : by_node) {
    // Up through the parents to the node directly in the folder. No path of
    // a sound index has more names than there are nodes; more is a cycle.
    chain.clear();
    std::int64_t current = node;
    const NodeName* top = nullptr;
    for (;;) {
      auto it = nodes->find(current);
      if (it == nodes->end())
        return std::unexpected(Error::invalid_index("revision of an unknown node"));
      // Checked before the push, so a path may use every node once: with 3 nodes, three names pass
      // and a fourth step is an error.
      if (chain.size() >= nodes->size()) return std::unexpected(Error::invalid_index("node cycle"));
      chain.push_back(&it->second.name);
      top = &it->second;
      if (!top->parent) break;
      current = *top->parent;
    }
    // The folder is taken from the topmost node of the chain, not from the root id stored on the
    // file's own node.
    auto root = std::find_if(s_->roots_.begin(), s_->roots_.end(),
                             [&](const Root& r) { return r.id == top->root_id; });
    if (root == s_->roots_.end())
      return std::unexpected(Error::invalid_index("node of an unknown root"));

    FileEntry entry;
    entry.folder = root->path;
    // The chain runs from the file upwards, so it is read backwards: "c.txt", "b", "a" becomes
    // a/b/c.txt.
    for (auto name = chain.rbegin(); name != chain.rend(); ++name) {
      entry.relative /= fs::path(std::string(base::as_text(**name)));
    }
    entry.path = entry.folder / entry.relative;
    entry.revisions = std::move(node_revisions);
    if (auto e = events.find(node); e != events.end()) entry.events = std::move(e->second);
    entries.push_back(std::move(entry));
    entry_nodes.push_back(node);
  }

  // Moves: an entry whose newest event moved it away points at where it went,
  // and that entry points back (the highest node id wins).
  std::unordered_map<std::int64_t, std::size_t> position;
  // Maps a node id to its index in entries. It holds only while entries and entry_nodes run in
  // parallel, so the links must be resolved before the sort.
  for (std::size_t i = 0; i < entries.size(); ++i) position.emplace(entry_nodes[i], i);
  std::unordered_map<std::int64_t, fs::path> moved_here_from;
  for (FileEntry& entry : entries) {
    if (entry.events.empty()) continue;
    const index::NodeEvent& newest = entry.events.back();
    // Only the newest event counts, so a move followed by any later event of the node leaves no
    // link.
    if (newest.kind != index::kEventMovedAway || !newest.other_node) continue;
    // A destination without revisions has no entry, and moved_to then stays unset.
    if (auto p = position.find(*newest.other_node); p != position.end()) {
      entry.moved_to = entries[p->second].path;
    }
    // Later entries overwrite earlier ones. If nodes 4 and 9 both moved to node 12, node 12 points
    // back at the path of node 9.
    moved_here_from.insert_or_assign(*newest.other_node, entry.path);
  }
  // Needs a pass of its own, because a source may come after its destination in entries.
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (auto from = moved_here_from.find(entry_nodes[i]); from != moved_here_from.end()) {
      entries[i].moved_from = from->second;
    }
  }

  // From here on entry_nodes no longer matches entries. Entries with equal paths, possible when
  // one folder lies inside another, keep ascending node id.
  std::stable_sort(entries.begin(), entries.end(), [](const FileEntry& a, const FileEntry& b) {
    return base::path_less(a.path, b.path);
  });
  return entries;
}

// Walks the path one component at a time, each lookup starting from the node found before it. No
// value means the position is out of range, a component is unknown, or the path names the folder
// itself; errors are kept for forbidden components and failed lookups.
Result<std::optional<std::int64_t>> Vault::resolve_existing(std::size_t position,
                                                            const fs::path& relative) const {
  if (position >= s_->roots_.size()) return std::nullopt;
  const Root& root = s_->roots_[position];
  const pathid::NameRules rules = root.name_rules();
  std::optional<std::int64_t> parent;
  bool any = false;
  for (const fs::path& part : relative) {
    if (part.empty()) continue;  // a trailing separator
    // Checked as each component is reached, so "a/../b" is an error when "a" is known, but yields
    // no value when "a" is not.
    if (part == "." || part == ".." || part.has_root_directory() || part.has_root_name()) {
      return std::unexpected(Error(Error::ParentComponent));
    }
    auto key =
        pathid::lookup_key(pathid::OsName::from_unix_bytes(base::as_bytes(part.native())), rules);
    if (!key) return std::unexpected(key.error());
    // The flag tells whether the id is a parent node or the root. The two kinds of id can be the
    // same number, so root 3 and node 3 must be kept apart.
    const names::Token token =
        s_->names_.token(parent.has_value(), parent.value_or(root.id), base::as_bytes(*key));
    auto found = s_->index_.find_node(root.id, parent, token);
    if (!found) return std::unexpected(found.error());
    if (!*found) return std::nullopt;
    parent = **found;
    any = true;
  }
  if (!any) return std::nullopt;
  return parent;
}

Result<restore::RestoreReport> Vault::restore(std::int64_t revision_id, const fs::path& target,
                                              bool replace) const {
  return restore::restore(s_->index_, s_->store_, revision_id, target, replace);
}

// Asks each folder record, active or retired, that the path lies below. A path no record knows
// gives an empty list, while an error from any one of them fails the whole call.
Result<std::vector<index::Revision>> Vault::history(const fs::path& path) const {
  // A path may lie in several folder records: a folder protected inside
  // another one, then given up, leaves its files to the outer folder, which
  // captures them under nodes of its own. The path's history is all of them.
  std::vector<index::Revision> all;
  std::size_t nodes = 0;
  for (std::size_t i = 0; i < s_->roots_.size(); ++i) {
    auto relative = detail::below(path, s_->roots_[i].path);
    if (!relative) continue;
    auto node = resolve_existing(i, *relative);
    if (!node) return std::unexpected(node.error());
    if (!*node) continue;
    auto revisions = s_->index_.revisions_for(**node);
    if (!revisions) return std::unexpected(revisions.error());
    all.insert(all.end(), std::make_move_iterator(revisions->begin()),
               std::make_move_iterator(revisions->end()));
    ++nodes;
  }
  // The revisions of a single node keep the order the index gave. With several nodes they are
  // merged by capture time, then id: captures at 100 and 300 from one node and 200 from another
  // would otherwise read 100, 300, 200.
  if (nodes > 1) {
    std::stable_sort(
        all.begin(), all.end(), [](const index::Revision& a, const index::Revision& b) {
          return a.captured_ns != b.captured_ns ? a.captured_ns < b.captured_ns : a.id < b.id;
        });
  }
  return all;
}

}  // namespace kestrin::vault
