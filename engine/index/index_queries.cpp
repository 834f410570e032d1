// The reads and writes of the index that the vault operations share.

#include <sqlite3.h>
#include <string>

#include "engine/index/index.h"
#include "engine/index/revision_fields.h"
#include "engine/index/sqlite.h"

namespace kestrin::index {

// The connection lives on the heap, so its address stays the same when the Index is moved, and
// references from `connection()` remain valid as long as the new owner lives.
Index::Index(sqlite::Connection conn, bool immutable)
    : conn_(std::make_unique<sqlite::Connection>(std::move(conn))), immutable_(immutable) {}
// The moves and the destructor are defined here because the header only forward-declares
// Connection, and unique_ptr needs the complete type to destroy it. A moved-from Index holds no
// connection and must not be queried.
Index::Index(Index&&) noexcept = default;
Index& Index::operator=(Index&&) noexcept = default;
Index::~Index() = default;

namespace {

// The names of the revision's values, joined by ", ".
std::string revision_names() {
  // The separator is added only once `out` holds something, so names a and b give "a, b". The
  // order is that of `kRevisionFields`, which also drives the row reader and the insert, keeping
  // the three in step.
  std::string out;
  std::apply([&](const auto&... f) { ((out += (out.empty() ? "" : ", "), out += f.name), ...); },
             kRevisionFields);
  return out;
}

// `id` comes first and the other values follow from column 1, as `revision_from_row` expects.
// `rest` must begin with a space, as it is appended straight after the table name.
std::string select_revisions(std::string_view rest) {
  return "SELECT id, " + revision_names() + " FROM revisions" + std::string(rest);
}

constexpr std::string_view kEventColumns =
    "SELECT id, node_id, at_ns, kind, other_node FROM node_events";

using Fields = sqlite::RowReader;

// Positions follow the SELECT in `roots()`; change both together. The single reads are not checked
// one by one, so an error can surface only through `result`.
Result<RootRow> root_from_row(const sqlite::Statement& row) {
  Fields f(row);
  RootRow r{
      .id = f.integer(0),
      .root_os = f.blob(1),
      .platform = f.integer(2),
      .fs_case_insensitive = f.boolean(3),
      .fs_norm_insensitive = f.boolean(4),
  };
  return f.result(std::move(r));
}

using sqlite::query_all;
using sqlite::query_first;

// Overload resolution picks the reader from the type of the record's member, so a revision field
// of a new type needs an overload here.
void read_column(Fields& f, int c, std::int64_t& out) { out = f.integer(c); }
void read_column(Fields& f, int c, bool& out) { out = f.boolean(c); }
void read_column(Fields& f, int c, base::Bytes& out) { out = f.blob(c); }
void read_column(Fields& f, int c, std::optional<std::int64_t>& out) { out = f.opt_integer(c); }
void read_column(Fields& f, int c, std::optional<base::Bytes>& out) { out = f.opt_blob(c); }

}  // namespace

Result<Revision> revision_from_row(const sqlite::Statement& row) {
  Fields f(row);
  Revision r;
  r.id = f.integer(0);
  int column = 1;
  // A comma fold runs left to right, so `column++` gives the first field column 1, the second
  // column 2, and so on, matching the list built by `revision_names`.
  std::apply([&](const auto&... field) { (read_column(f, column++, r.*field.member), ...); },
             kRevisionFields);
  return f.result(std::move(r));
}

Result<NodeEvent> event_from_row(const sqlite::Statement& row) {
  Fields f(row);
  NodeEvent e{
      .id = f.integer(0),
      .node_id = f.integer(1),
      .at_ns = f.integer(2),
      .kind = f.integer(3),
      .other_node = f.opt_integer(4),
  };
  return f.result(std::move(e));
}

Result<std::vector<RootRow>> Index::roots() const {
  return query_all<RootRow>(
      *conn_,
      "SELECT id, root_os, platform, fs_case_insensitive, fs_norm_insensitive FROM roots "
      "ORDER BY id",
      root_from_row);
}

Result<std::int64_t> Index::add_root(base::ByteView root_os, std::int64_t platform,
                                     bool fs_case_insensitive, bool fs_norm_insensitive) const {
  auto r = conn_->execute(
      "INSERT INTO roots(root_os, platform, fs_case_insensitive, fs_norm_insensitive) "
      "VALUES (?1, ?2, ?3, ?4)",
      root_os, platform, fs_case_insensitive, fs_norm_insensitive);
  // The rowid belongs to the connection's latest insert, so it is read before any other statement
  // can run on it.
  if (!r) return std::unexpected(r.error());
  return conn_->last_insert_rowid();
}

Result<std::optional<std::int64_t>> Index::find_node(std::int64_t root_id,
                                                     std::optional<std::int64_t> parent_id,
                                                     base::ByteView lookup_key) const {
  // `IS` lets an absent parent, bound as NULL, match top-level rows, which `=` would not. The root
  // is compared only in that case: with parent 7 given, `root_id` plays no part in the match.
  return query_first<std::int64_t>(*conn_, kFindNodeSql, sqlite::first_int, root_id, parent_id,
                                   lookup_key);
}

// Looks the key up first and inserts only when no row is found. Both statements must belong to the
// same connection, and the caller decides on commit or rollback.
Result<std::int64_t> insert_node(sqlite::Statement& find, sqlite::Statement& insert,
                                 const NodeInput& node) {
  // SQLite refuses new bindings on a statement that has been stepped and not reset, and the caller
  // may reuse these for many nodes.
  find.reset();
  if (auto b = find.bind_all(node.root_id, node.parent_id, node.lookup_key); !b)
    return std::unexpected(b.error());
  auto row = find.step();
  if (!row) return std::unexpected(row.error());
  if (*row) {
    // Columns can be read only while the statement stands on its row, so both are fetched before
    // the reset.
    auto id = find.get_int(0);
    if (!id) return std::unexpected(id.error());
    auto name = find.get_blob(1);
    if (!name) return std::unexpected(name.error());
    find.reset();
    // Compares sealed bytes, not the names inside them. `kind` is not compared, so an existing
    // folder node is answered even when the input asks for a file.
    if (*name != node.name_os) return std::unexpected(Error::name_collision(*id));
    return *id;
  }
  find.reset();
  insert.reset();
  if (auto b =
          insert.bind_all(node.root_id, node.parent_id, node.name_os, node.lookup_key, node.kind);
      !b)
    return std::unexpected(b.error());
  if (auto r = insert.run(); !r) return std::unexpected(r.error());
  // The function is given no Connection, so the handle is taken from the insert statement itself.
  return sqlite3_last_insert_rowid(sqlite3_db_handle(insert.raw()));
}

Result<std::int64_t> Index::upsert_node(const NodeInput& node) const {
  auto tx = conn_->begin();
  if (!tx) return std::unexpected(tx.error());
  // The lambda gathers each failure into one result, so a single check below decides between
  // rollback and commit.
  Result<std::int64_t> id = [&]() -> Result<std::int64_t> {
    auto find = conn_->cached(kFindNodeSql);
    if (!find) return std::unexpected(find.error());
    auto insert = conn_->cached(kInsertNodeSql);
    if (!insert) return std::unexpected(insert.error());
    return insert_node(*find, *insert, node);
  }();
  if (!id) return id;  // `tx` rolls back
  // A failed commit must replace the id, which would otherwise name a row that was not stored.
  if (auto c = tx->commit(); !c) return std::unexpected(c.error());
  return id;
}

// The latest event is the one with the highest id, whatever its `at_ns` says.
Result<std::optional<NodeEvent>> Index::latest_event(std::int64_t node_id) const {
  static const std::string sql =
      std::string(kEventColumns) + " WHERE node_id = ?1 ORDER BY id DESC LIMIT 1";
  return query_first<NodeEvent>(*conn_, sql, event_from_row, node_id);
}

Result<std::vector<NodeEvent>> Index::all_events() const {
  static const std::string sql = std::string(kEventColumns) + " ORDER BY node_id, id";
  return query_all<NodeEvent>(*conn_, sql, event_from_row);
}

// `at_ns` stays as it was, so the event keeps its original time. Once its kind is no longer
// "deleted", `deleted_with_content` passes it over, and `new_with_content` skips `other_node` as a
// destination already taken.
Result<void> Index::set_moved(std::int64_t event_id, std::int64_t other_node) const {
  auto r = conn_->execute("UPDATE node_events SET kind = ?2, other_node = ?3 WHERE id = ?1",
                          event_id, kEventMovedAway, other_node);
  if (!r) return std::unexpected(r.error());
  return {};
}

// The node's first capture must be recent, not just its newest: with captures at 100 and 300 and
// `since_ns` 200, it is refused because 100 is too early. A node without events counts as
// existing, since coalesce puts "back" in place of the missing kind. Among several matches the
// latest capture wins.
Result<std::optional<std::int64_t>> Index::new_with_content(base::ByteView blake3,
                                                            std::int64_t since_ns,
                                                            std::int64_t exclude) const {
  return query_first<std::int64_t>(
      *conn_,
      "SELECT r.node_id FROM revisions r WHERE r.blake3 = ?1 AND r.node_id != ?3 "
      "AND r.seq = (SELECT max(seq) FROM revisions WHERE node_id = r.node_id) "
      "AND (SELECT min(captured_ns) FROM revisions WHERE node_id = r.node_id) >= ?2 "
      "AND NOT EXISTS (SELECT 1 FROM node_events WHERE other_node = r.node_id) "
      "AND coalesce((SELECT kind FROM node_events WHERE node_id = r.node_id "
      "ORDER BY id DESC LIMIT 1), ?4) = ?4 "
      "ORDER BY r.captured_ns DESC LIMIT 1",
      sqlite::first_int, blake3, since_ns, exclude, kEventBack);
}

// The deletion must be the node's last event: if event 5 deleted it and event 8 brought it back,
// the highest id is 8 and event 5 does not match. A node without revisions yields NULL for its
// hash and never equals the one sought. Equal times are settled by the higher id.
Result<std::optional<NodeEvent>> Index::deleted_with_content(base::ByteView blake3,
                                                             std::int64_t since_ns,
                                                             std::int64_t exclude) const {
  return query_first<NodeEvent>(
      *conn_,
      "SELECT e.id, e.node_id, e.at_ns, e.kind, e.other_node FROM node_events e "
      "WHERE e.kind = ?1 AND e.at_ns >= ?2 AND e.node_id != ?4 "
      "AND e.id = (SELECT max(id) FROM node_events WHERE node_id = e.node_id) "
      "AND (SELECT blake3 FROM revisions WHERE node_id = e.node_id ORDER BY seq DESC LIMIT 1) "
      "= ?3 "
      "ORDER BY e.at_ns DESC, e.id DESC LIMIT 1",
      event_from_row, kEventDeleted, since_ns, blake3, exclude);
}

// A later return of the file is not considered, so true is only a hint that a search may pay off.
// False is decisive, because `deleted_with_content` demands the same kind and time.
Result<bool> Index::deleted_since(std::int64_t since_ns) const {
  auto found = query_first<std::int64_t>(
      *conn_, "SELECT 1 FROM node_events WHERE kind = ?1 AND at_ns >= ?2 LIMIT 1",
      sqlite::first_int, kEventDeleted, since_ns);
  if (!found) return std::unexpected(found.error());
  return found->has_value();
}

Result<std::optional<Revision>> Index::revision(std::int64_t id) const {
  static const std::string sql = select_revisions(" WHERE id = ?1");
  return query_first<Revision>(*conn_, sql, revision_from_row, id);
}

Result<std::vector<Revision>> Index::revisions_for(std::int64_t node_id) const {
  static const std::string sql = select_revisions(" WHERE node_id = ?1 ORDER BY seq");
  return query_all<Revision>(*conn_, sql, revision_from_row, node_id);
}

Result<std::vector<Revision>> Index::all_revisions() const {
  static const std::string sql = select_revisions(" ORDER BY node_id, seq");
  return query_all<Revision>(*conn_, sql, revision_from_row);
}

Result<std::optional<Packed>> Index::packed(std::int64_t revision_id) const {
  auto convert = [](const sqlite::Statement& row) -> Result<Packed> {
    Fields f(row);
    std::string pack = f.text(0);
    const std::int64_t offset = f.integer(1);
    // Read errors are reported before the value is judged, so a failed read is not mistaken for a
    // bad offset.
    auto checked = f.result(offset);
    if (!checked) return std::unexpected(checked.error());
    // Without this check the cast would wrap: -1 would become 18446744073709551615.
    if (offset < 0) return std::unexpected(Error::invalid_index("negative pack offset"));
    return Packed{std::move(pack), static_cast<std::uint64_t>(offset)};
  };
  return query_first<Packed>(*conn_, "SELECT pack, pack_offset FROM packed WHERE rev_id = ?1",
                             convert, revision_id);
}

Result<void> Index::reclaim() const {
  auto st = conn_->prepare("PRAGMA incremental_vacuum");
  if (!st) return std::unexpected(st.error());
  if (auto r = st->run(); !r) return std::unexpected(r.error());
  return {};
}

Result<std::int64_t> insert_revision_on(sqlite::Connection& conn, const RevisionInput& rev) {
  static const std::string sql = [] {
    std::string values;
    // SQLite numbers parameters from 1, so three fields would give "?1, ?2, ?3".
    for (std::size_t i = 1; i <= std::tuple_size_v<decltype(kRevisionFields)>; ++i)
      values += (i == 1 ? "?" : ", ?") + std::to_string(i);
    return "INSERT INTO revisions(" + revision_names() + ") VALUES (" + values + ")";
  }();
  // Expands the members in the same tuple order as the column names, so the nth value meets the
  // nth placeholder. A field added to `kRevisionFields` reaches the names, placeholders and values
  // together.
  auto r = std::apply([&](const auto&... field) { return conn.execute(sql, rev.*field.member...); },
                      kRevisionFields);
  if (!r) return std::unexpected(r.error());
  return conn.last_insert_rowid();
}

}  // namespace kestrin::index
