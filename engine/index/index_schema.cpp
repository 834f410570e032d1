// The index file: where it lives, its schema versions and the steps between
// them, creating, opening and configuring it.

#include <fcntl.h>
#include <sqlite3.h>

#include <array>
#include <chrono>
#include <system_error>
#include <thread>

#include "base/file.h"
#include "engine/crypto/crypto.h"
#include "engine/index/index.h"
#include "engine/index/sqlite.h"

namespace kestrin::index {
namespace {

namespace fs = std::filesystem;

constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
constexpr int kReadOnlyFlags = SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX;
constexpr int kBusyTimeoutMs = 5000;
// Between two attempts at an open that found the file busy.
constexpr std::chrono::milliseconds kBusyPause{20};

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

// Both meta rows are present, the schema version is the current one and the
// vault id is not empty.
Result<void> check_metadata(sqlite::Connection& conn) {
  auto schema =
      meta_value(conn, "SELECT value FROM meta WHERE key = 'schema_version'", "schema_version");
  if (!schema) return std::unexpected(schema.error());
  auto id = meta_value(conn, "SELECT value FROM meta WHERE key = 'vault_id'", "vault_id");
  if (!id) return std::unexpected(id.error());
  if (base::as_text(*schema) != schema_version_text() || id->empty())
    return std::unexpected(Error::invalid_index("invalid index metadata"));
  return {};
}

// The connection keeps the write-ahead log when it is the last to close.
// Removing it would make the next opener rebuild the shared-memory index
// while others open beside it, and a reader that may not create files
// could not open the database at all.
void keep_wal(sqlite::Connection& conn) {
  int on = 1;
  (void)sqlite3_file_control(conn.raw(), "main", SQLITE_FCNTL_PERSIST_WAL, &on);
}

// The journal mode the file is in now, read without changing it.
Result<std::string> journal_mode(sqlite::Connection& conn) {
  auto st = conn.prepare("PRAGMA journal_mode");
  if (!st) return std::unexpected(st.error());
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::string();
  return st->get_text(0);
}

bool sql_code_is(const Error& e, int primary) {
  const error::SqlError* sql = e.sql_error();
  return e.is(Error::Index) && sql != nullptr && (sql->code & 0xff) == primary;
}

// SQLite answers "busy" at once from a few steps of an open (a connection
// that closes last and checkpoints, the rebuild of the shared-memory index),
// without waiting on the busy handler. Such an open is tried again, within
// the same budget a locked statement waits.
template <class Attempt>
auto retry_busy(Attempt&& attempt) -> std::invoke_result_t<Attempt&> {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
  for (;;) {
    auto r = attempt();
    if (r || !(sql_code_is(r.error(), SQLITE_BUSY) || sql_code_is(r.error(), SQLITE_LOCKED)) ||
        std::chrono::steady_clock::now() + kBusyPause >= deadline) {
      return r;
    }
    std::this_thread::sleep_for(kBusyPause);
  }
}

// A URI that names the file as it is, for opening it with parameters.
std::string file_uri(const fs::path& path) {
  std::string uri = "file:";
  for (unsigned char c : path.native()) {
    if (c == '%' || c == '?' || c == '#' || c < 0x20 || c >= 0x7f) {
      static constexpr char kHex[] = "0123456789ABCDEF";
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 15];
    } else {
      uri += static_cast<char>(c);
    }
  }
  return uri;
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
  keep_wal(conn);
  // The log a writer leaves behind is emptied, not kept full of pages the
  // main file already holds: the main file alone is the database.
  if (auto r = conn.exec_batch("PRAGMA journal_size_limit = 0"); !r) return r;
  // Asking for WAL again where it is set already would still take the
  // file's locks; only a file not yet in WAL is switched.
  auto current = journal_mode(conn);
  if (!current) return std::unexpected(current.error());
  if (!ascii_iequals(*current, "wal")) {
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

  return check_metadata(conn);
}

Result<Index> Index::create(const fs::path& path, std::string_view vault_id) {
  if (!crypto::is_vault_id(vault_id))
    return std::unexpected(Error::invalid_index("vault id is not a lowercase UUID"));
  {
    // The index holds the vault's names and sizes: its owner's only. SQLite
    // gives its journal files the mode of the database.
    auto fd = base::open_fd(path, O_WRONLY | O_CREAT | O_EXCL, 0600);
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
  return retry_busy([&]() -> Result<Index> {
    auto conn = sqlite::Connection::open(path, kOpenFlags);
    if (!conn) return std::unexpected(conn.error());
    // The first statement below already takes the file's locks.
    if (auto r = conn->set_busy_timeout(kBusyTimeoutMs); !r) return std::unexpected(r.error());
    // Refuse a newer schema before any setting of the file is touched.
    if (auto v = check_version(*conn); !v) return std::unexpected(v.error());
    if (auto r = configure(*conn); !r) return std::unexpected(r.error());
    if (auto r = migrate(*conn, std::nullopt); !r) return std::unexpected(r.error());
    return Index(std::move(*conn));
  });
}

namespace {

// One read-only open of the file, under the name SQLite is given; none when
// the schema is older than this build's and needs a writer.
Result<std::optional<sqlite::Connection>> open_for_reading(const std::string& name, int flags) {
  auto conn = sqlite::Connection::open(name, flags);
  if (!conn) return std::unexpected(conn.error());
  if (auto r = conn->set_busy_timeout(kBusyTimeoutMs); !r) return std::unexpected(r.error());
  keep_wal(*conn);
  auto version = check_version(*conn);
  if (!version) return std::unexpected(version.error());
  if (*version < kSchemaVersion) return std::nullopt;
  if (auto r = conn->exec_batch("PRAGMA foreign_keys = ON"); !r) return std::unexpected(r.error());
  if (auto r = check_metadata(*conn); !r) return std::unexpected(r.error());
  return std::optional<sqlite::Connection>(std::move(*conn));
}

// The file or the folder may not be written by this process: the shared
// memory of the write-ahead log cannot be made.
bool cannot_share(const Error& e) {
  return sql_code_is(e, SQLITE_READONLY) || sql_code_is(e, SQLITE_CANTOPEN);
}

}  // namespace

Result<Index> Index::open_read_only(const fs::path& path) {
  auto shared = retry_busy([&] { return open_for_reading(path.native(), kReadOnlyFlags); });
  if (shared && *shared) return Index(std::move(**shared), false);
  if (shared) return open(path);  // an older schema: only a writer brings it up to date
  if (!cannot_share(shared.error())) return std::unexpected(shared.error());
  // On a disk or in a folder this process may only read, the file is read
  // as it lies; nothing may change it meanwhile.
  auto still = retry_busy([&] {
    return open_for_reading(file_uri(path) + "?immutable=1", kReadOnlyFlags | SQLITE_OPEN_URI);
  });
  if (!still) return std::unexpected(shared.error());
  if (!*still) return std::unexpected(shared.error());
  return Index(std::move(**still), true);
}

}  // namespace kestrin::index
