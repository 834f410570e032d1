// The index file: where it lives, its schema versions and the steps between
// them, creating, opening and configuring it.

#include <fcntl.h>
#include <sqlite3.h>

#include <array>
#include <system_error>

#include "base/file.h"
#include "engine/crypto/crypto.h"
#include "engine/index/index.h"

namespace kestrin::index {
namespace {

namespace fs = std::filesystem;

constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
constexpr int kBusyTimeoutMs = 5000;

// Each step takes a schema from the version before it to its own. Old index
// files exist at every version, so a step never changes once released: an
// index made at any version must migrate to the same schema.
constexpr std::array<const char*, kSchemaVersion> kSteps = {
    // 1: the first schema, with a name search over lookup keys.
    R"sql(
CREATE TABLE meta (
  key TEXT PRIMARY KEY,
  value BLOB NOT NULL
);
CREATE TABLE roots (
  id INTEGER PRIMARY KEY,
  root_os BLOB NOT NULL,
  platform INTEGER NOT NULL,
  fs_case_insensitive INTEGER NOT NULL,
  fs_norm_insensitive INTEGER NOT NULL
);
CREATE TABLE nodes (
  id INTEGER PRIMARY KEY,
  root_id INTEGER NOT NULL REFERENCES roots,
  parent_id INTEGER REFERENCES nodes,
  name_os BLOB NOT NULL,
  lookup_key BLOB NOT NULL,
  kind INTEGER NOT NULL,
  file_id BLOB,
  UNIQUE (parent_id, lookup_key)
);
CREATE TABLE revisions (
  id INTEGER PRIMARY KEY,
  node_id INTEGER NOT NULL REFERENCES nodes,
  seq INTEGER NOT NULL,
  captured_ns INTEGER NOT NULL,
  mtime_ns INTEGER NOT NULL,
  size INTEGER NOT NULL,
  blake3 BLOB NOT NULL,
  object_id BLOB NOT NULL,
  base_rev INTEGER REFERENCES revisions,
  chain_depth INTEGER NOT NULL,
  codec INTEGER NOT NULL,
  level INTEGER NOT NULL,
  crypto INTEGER NOT NULL,
  stored_size INTEGER NOT NULL,
  state INTEGER NOT NULL,
  pinned INTEGER NOT NULL DEFAULT 0,
  meta BLOB,
  UNIQUE (node_id, seq)
);
CREATE INDEX rev_base ON revisions(base_rev);
CREATE INDEX rev_age ON revisions(captured_ns);
CREATE TABLE journal (
  id INTEGER PRIMARY KEY,
  node_id INTEGER,
  step INTEGER NOT NULL,
  object_id BLOB,
  created_ns INTEGER NOT NULL,
  attempts INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE tags (
  id INTEGER PRIMARY KEY,
  namespace TEXT NOT NULL,
  name TEXT NOT NULL,
  UNIQUE (namespace, name)
);
CREATE TABLE node_tags (
  node_id INTEGER NOT NULL,
  tag_id INTEGER NOT NULL,
  value BLOB,
  PRIMARY KEY (node_id, tag_id)
);
CREATE TABLE freeze (
  id INTEGER PRIMARY KEY,
  reason TEXT NOT NULL,
  since_ns INTEGER NOT NULL,
  cleared_ns INTEGER,
  cleared_by TEXT
);
CREATE TABLE audit (
  id INTEGER PRIMARY KEY,
  at_ns INTEGER NOT NULL,
  action TEXT NOT NULL,
  detail BLOB
);
CREATE VIEW names_projection AS SELECT id, CAST(lookup_key AS TEXT) AS name FROM nodes;
CREATE VIRTUAL TABLE names_fts USING fts5(name, content='names_projection', content_rowid='id');
CREATE TRIGGER names_insert AFTER INSERT ON nodes BEGIN
  INSERT INTO names_fts(rowid, name) VALUES (new.id, CAST(new.lookup_key AS TEXT));
END;
CREATE TRIGGER names_delete AFTER DELETE ON nodes BEGIN
  INSERT INTO names_fts(names_fts, rowid, name) VALUES ('delete', old.id, CAST(old.lookup_key AS TEXT));
END;
CREATE TRIGGER names_update AFTER UPDATE OF lookup_key ON nodes BEGIN
  INSERT INTO names_fts(names_fts, rowid, name) VALUES ('delete', old.id, CAST(old.lookup_key AS TEXT));
  INSERT INTO names_fts(rowid, name) VALUES (new.id, CAST(new.lookup_key AS TEXT));
END;
)sql",
    // 2: a journal row carries the revision it completes, so replay never
    // needs the source file again.
    R"sql(
ALTER TABLE journal ADD COLUMN seq INTEGER;
ALTER TABLE journal ADD COLUMN record BLOB;
CREATE UNIQUE INDEX journal_node_seq ON journal(node_id, seq)
  WHERE node_id IS NOT NULL AND seq IS NOT NULL;
)sql",
    // 3: small objects live in packs; a packed revision records pack and offset.
    R"sql(
CREATE TABLE packed (
  rev_id INTEGER PRIMARY KEY REFERENCES revisions ON DELETE CASCADE,
  pack TEXT NOT NULL,
  pack_offset INTEGER NOT NULL
);
CREATE INDEX packed_pack ON packed(pack);
ALTER TABLE journal ADD COLUMN pack TEXT;
ALTER TABLE journal ADD COLUMN pack_offset INTEGER;
)sql",
    // 4: names are sealed and lookup keys are keyed tokens, so the name search
    // finds nothing and only costs disk.
    R"sql(
DROP TRIGGER IF EXISTS names_insert;
DROP TRIGGER IF EXISTS names_delete;
DROP TRIGGER IF EXISTS names_update;
DROP TABLE IF EXISTS names_fts;
DROP VIEW IF EXISTS names_projection;
)sql",
    // 5: what happened to a file besides edits.
    R"sql(
CREATE TABLE node_events (
  id INTEGER PRIMARY KEY,
  node_id INTEGER NOT NULL REFERENCES nodes,
  at_ns INTEGER NOT NULL,
  kind INTEGER NOT NULL,
  other_node INTEGER REFERENCES nodes
);
CREATE INDEX node_events_node ON node_events(node_id, id);
)sql",
    // 6: block lists of large files.
    R"sql(
CREATE TABLE block_frames (
  id INTEGER PRIMARY KEY,
  pack TEXT NOT NULL,
  offset INTEGER NOT NULL,
  len INTEGER NOT NULL,
  raw_len INTEGER NOT NULL,
  kind INTEGER NOT NULL
);
CREATE INDEX block_frames_pack ON block_frames(pack, offset);
CREATE TABLE blocks (
  id BLOB PRIMARY KEY,
  frame INTEGER NOT NULL REFERENCES block_frames,
  at INTEGER NOT NULL,
  len INTEGER NOT NULL
) WITHOUT ROWID;
CREATE INDEX blocks_frame ON blocks(frame);
CREATE TABLE block_segments (
  id BLOB PRIMARY KEY,
  entries BLOB NOT NULL
) WITHOUT ROWID;
CREATE TABLE block_revisions (
  rev_id INTEGER PRIMARY KEY REFERENCES revisions ON DELETE CASCADE,
  segments BLOB NOT NULL
);
)sql",
};

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The value of a `meta` row, which must be a blob.
Result<base::Bytes> meta_value(sqlite::Connection& conn, const char* sql, const char* key) {
  auto st = conn.prepare(sql);
  if (!st) return std::unexpected(st.error());
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  if (!*row)
    return std::unexpected(
        Error::index({SQLITE_NOTFOUND, std::string("no meta row '") + key + "'"}));
  return st->get_blob(0);
}

const std::string& schema_version_text() {
  static const std::string text = std::to_string(kSchemaVersion);
  return text;
}

void remove_quietly(const fs::path& p) {
  std::error_code ignored;
  fs::remove(p, ignored);
}

}  // namespace

Result<std::int64_t> check_version(sqlite::Connection& conn) {
  auto st = conn.prepare("PRAGMA user_version");
  if (!st) return std::unexpected(st.error());
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(Error::index({SQLITE_NOTFOUND, "user_version gave no row"}));
  auto version = st->get_int(0);
  if (!version) return std::unexpected(version.error());
  if (*version > kSchemaVersion)
    return std::unexpected(Error::index_schema_newer(*version, kSchemaVersion));
  if (*version < 0) return std::unexpected(Error::invalid_index("negative schema version"));
  return *version;
}

Result<void> configure(sqlite::Connection& conn) {
  if (auto r = conn.set_busy_timeout(kBusyTimeoutMs); !r) return r;
  {
    auto st = conn.prepare("PRAGMA journal_mode = WAL");
    if (!st) return std::unexpected(st.error());
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    std::string mode;
    if (*row) {
      auto text = st->get_text(0);
      if (!text) return std::unexpected(text.error());
      mode = std::move(*text);
    }
    if (!ascii_iequals(mode, "wal"))
      return std::unexpected(Error::invalid_index("WAL mode unavailable"));
  }
  if (auto r = conn.exec_batch("PRAGMA foreign_keys = ON"); !r) return r;
  return conn.exec_batch("PRAGMA synchronous = NORMAL");
}

Result<void> migrate(sqlite::Connection& conn, std::optional<std::string_view> vault_id) {
  auto found = check_version(conn);
  if (!found) return std::unexpected(found.error());
  const std::int64_t version = *found;

  if (version < kSchemaVersion) {
    // Dropping `tx` on any failure below rolls the whole upgrade back, so the
    // file keeps its old version.
    auto tx = conn.begin(sqlite::TxKind::Deferred);
    if (!tx) return std::unexpected(tx.error());
    for (std::int64_t step = version + 1; step <= kSchemaVersion; ++step)
      if (auto r = conn.exec_batch(kSteps[static_cast<std::size_t>(step - 1)]); !r) return r;
    if (version == 0) {
      if (!vault_id)
        return std::unexpected(Error::invalid_index("a new index needs the manifest vault id"));
      auto r = conn.execute("INSERT INTO meta(key, value) VALUES ('vault_id', ?1)",
                            base::as_bytes(*vault_id));
      if (!r) return std::unexpected(r.error());
    }
    auto r = conn.execute("INSERT OR REPLACE INTO meta(key, value) VALUES ('schema_version', ?1)",
                          base::as_bytes(schema_version_text()));
    if (!r) return std::unexpected(r.error());
    const std::string set_version = "PRAGMA user_version = " + schema_version_text();
    if (auto v = conn.exec_batch(set_version.c_str()); !v) return v;
    if (auto c = tx->commit(); !c) return c;
  }

  auto schema =
      meta_value(conn, "SELECT value FROM meta WHERE key = 'schema_version'", "schema_version");
  if (!schema) return std::unexpected(schema.error());
  auto id = meta_value(conn, "SELECT value FROM meta WHERE key = 'vault_id'", "vault_id");
  if (!id) return std::unexpected(id.error());
  if (base::as_text(*schema) != schema_version_text() || id->empty())
    return std::unexpected(Error::invalid_index("invalid index metadata"));
  return {};
}

Result<Index> Index::create(const fs::path& path, std::string_view vault_id) {
  if (!crypto::is_vault_id(vault_id))
    return std::unexpected(Error::invalid_index("vault id is not a lowercase UUID"));
  {
    auto fd = base::open_fd(path, O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (!fd) return std::unexpected(Error::io(fd.error().context("create " + path.string())));
  }
  auto made = [&]() -> Result<Index> {
    auto conn = sqlite::Connection::open(path, kOpenFlags);
    if (!conn) return std::unexpected(conn.error());
    // Only takes effect before the first table exists.
    if (auto r = conn->exec_batch("PRAGMA auto_vacuum = INCREMENTAL"); !r)
      return std::unexpected(r.error());
    if (auto r = configure(*conn); !r) return std::unexpected(r.error());
    if (auto r = migrate(*conn, vault_id); !r) return std::unexpected(r.error());
    return Index(std::move(*conn));
  }();
  // The connection is closed by now; take away the file we made.
  if (!made) remove_quietly(path);
  return made;
}

Result<Index> Index::open(const fs::path& path) {
  auto conn = sqlite::Connection::open(path, kOpenFlags);
  if (!conn) return std::unexpected(conn.error());
  // Refuse a newer schema before any setting of the file is touched.
  if (auto v = check_version(*conn); !v) return std::unexpected(v.error());
  if (auto r = configure(*conn); !r) return std::unexpected(r.error());
  if (auto r = migrate(*conn, std::nullopt); !r) return std::unexpected(r.error());
  return Index(std::move(*conn));
}

}  // namespace kestrin::index
