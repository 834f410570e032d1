#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <functional>
#include <map>

#include "base/file.h"
#include "engine/core/manifest.h"
#include "engine/index/index.h"
#include "engine/index/tests/index_fixture.h"

namespace kestrin::index {
namespace {

using testing::column_texts;
using testing::kVaultId;
using testing::one_text;
using testing::raw_open;
using testing::TempDirTest;
namespace fs = std::filesystem;

// Everything about a schema that matters to its readers, one line per fact,
// independent of how the CREATE statements were spelled.
std::vector<std::string> schema_shape(sqlite::Connection& conn) {
  std::vector<std::string> lines;
  auto objects = column_texts(conn,
                              "SELECT type || ' ' || name || ' on ' || tbl_name FROM sqlite_master "
                              "WHERE name NOT LIKE 'sqlite_%' ORDER BY type, name");
  lines.insert(lines.end(), objects.begin(), objects.end());
  for (const auto& table : column_texts(
           conn,
           "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'")) {
    // Prefixes each result row with the table and a tag, so that equal facts about two tables stay
    // apart after the final sort.
    auto add = [&](std::string sql, std::string tag) {
      for (auto& l : column_texts(conn, sql)) lines.push_back(table + " " + tag + " " + l);
    };
    const std::string q = "'" + table + "'";  // names from sqlite_master, not outside input
    // The cid is part of the line, so column order counts: journal's seq gives "journal column
    // 6:seq:INTEGER:0:-:0". A migration that appends columns in another order than the fresh
    // schema declares them would show up here.
    add("SELECT cid || ':' || name || ':' || type || ':' || \"notnull\" || ':' || "
        "coalesce(dflt_value, '-') || ':' || pk FROM pragma_table_info(" +
            q + ")",
        "column");
    add("SELECT wr FROM pragma_table_list(" + q + ")", "without_rowid");
    // "to" is NULL when REFERENCES names no column, and joining NULL with || would turn the whole
    // line into NULL, hence the coalesce. The reference from packed reads
    // "revisions:-:rev_id:CASCADE".
    add("SELECT \"table\" || ':' || coalesce(\"to\", '-') || ':' || \"from\" || ':' || on_delete "
        "FROM pragma_foreign_key_list(" +
            q + ") ORDER BY \"from\"",
        "references");
    // origin tells CREATE INDEX (c), UNIQUE (u) and PRIMARY KEY (pk) apart, and partial is 1 for
    // an index with a WHERE clause. The partial index on journal reads "journal_node_seq:1:c:1".
    for (const auto& index :
         column_texts(conn,
                      "SELECT name || ':' || \"unique\" || ':' || origin || ':' || partial "
                      "FROM pragma_index_list(" +
                          q + ") ORDER BY name")) {
      // The name ends at the first colon, which holds as long as no index name contains one.
      const std::string index_name = index.substr(0, index.find(':'));
      std::string columns;
      for (auto& c :
           column_texts(conn, "SELECT coalesce(name, '<rowid>') FROM pragma_index_info('" +
                                  index_name + "') ORDER BY seqno"))
        columns += c + ",";
      // Automatic index names depend on creation order, so they are left out.
      const bool automatic = index_name.rfind("sqlite_autoindex_", 0) == 0;
      // For an automatic index only the part from the first colon stays:
      // "sqlite_autoindex_nodes_1:1:u:0" becomes "nodes index :1:u:0 (parent_id,lookup_key,)". The
      // uniqueness rule is still compared, just not its number.
      lines.push_back(table + " index " + (automatic ? index.substr(index.find(':')) : index) +
                      " (" + columns + ")");
    }
  }
  // Sorting removes the order in which objects were created. Duplicates stay, so a table with one
  // index too many still differs.
  std::sort(lines.begin(), lines.end());
  return lines;
}

// An index as the release with schema 3 wrote it.
void write_schema3_fixture(const fs::path& path) {
  // The database is built with plain SQL and not through Index, so later changes to the current
  // schema cannot leak into the old one.
  auto conn = raw_open(path, true);
  // WAL is set before BEGIN because SQLite cannot switch to it inside a transaction. The later
  // journal columns come from ALTER TABLE and so stand last, in the order seq, record, pack,
  // pack_offset. The names_ view, search table and triggers belong to this schema and are gone in
  // the current one. One row each in roots, nodes, revisions, packed and journal gives the
  // migration something to keep.
  ASSERT_TRUE(conn.exec_batch(R"sql(
PRAGMA journal_mode = WAL;
BEGIN;
CREATE TABLE meta (key TEXT PRIMARY KEY, value BLOB NOT NULL);
CREATE TABLE roots (id INTEGER PRIMARY KEY, root_os BLOB NOT NULL, platform INTEGER NOT NULL,
  fs_case_insensitive INTEGER NOT NULL, fs_norm_insensitive INTEGER NOT NULL);
CREATE TABLE nodes (id INTEGER PRIMARY KEY, root_id INTEGER NOT NULL REFERENCES roots,
  parent_id INTEGER REFERENCES nodes, name_os BLOB NOT NULL, lookup_key BLOB NOT NULL,
  kind INTEGER NOT NULL, file_id BLOB, UNIQUE(parent_id, lookup_key));
CREATE TABLE revisions (id INTEGER PRIMARY KEY, node_id INTEGER NOT NULL REFERENCES nodes,
  seq INTEGER NOT NULL, captured_ns INTEGER NOT NULL, mtime_ns INTEGER NOT NULL,
  size INTEGER NOT NULL, blake3 BLOB NOT NULL, object_id BLOB NOT NULL,
  base_rev INTEGER REFERENCES revisions, chain_depth INTEGER NOT NULL, codec INTEGER NOT NULL,
  level INTEGER NOT NULL, crypto INTEGER NOT NULL, stored_size INTEGER NOT NULL,
  state INTEGER NOT NULL, pinned INTEGER NOT NULL DEFAULT 0, meta BLOB, UNIQUE(node_id, seq));
CREATE INDEX rev_base ON revisions(base_rev);
CREATE INDEX rev_age ON revisions(captured_ns);
CREATE TABLE journal (id INTEGER PRIMARY KEY, node_id INTEGER, step INTEGER NOT NULL,
  object_id BLOB, created_ns INTEGER NOT NULL, attempts INTEGER NOT NULL DEFAULT 0);
CREATE TABLE tags (id INTEGER PRIMARY KEY, namespace TEXT NOT NULL, name TEXT NOT NULL,
  UNIQUE(namespace, name));
CREATE TABLE node_tags (node_id INTEGER NOT NULL, tag_id INTEGER NOT NULL, value BLOB,
  PRIMARY KEY(node_id, tag_id));
CREATE TABLE freeze (id INTEGER PRIMARY KEY, reason TEXT NOT NULL, since_ns INTEGER NOT NULL,
  cleared_ns INTEGER, cleared_by TEXT);
CREATE TABLE audit (id INTEGER PRIMARY KEY, at_ns INTEGER NOT NULL, action TEXT NOT NULL,
  detail BLOB);
CREATE VIEW names_projection AS SELECT id, CAST(lookup_key AS TEXT) AS name FROM nodes;
CREATE VIRTUAL TABLE names_fts USING fts5(name, content='names_projection', content_rowid='id');
CREATE TRIGGER names_insert AFTER INSERT ON nodes BEGIN
  INSERT INTO names_fts(rowid, name) VALUES (new.id, CAST(new.lookup_key AS TEXT)); END;
CREATE TRIGGER names_delete AFTER DELETE ON nodes BEGIN
  INSERT INTO names_fts(names_fts, rowid, name) VALUES ('delete', old.id, CAST(old.lookup_key AS TEXT)); END;
CREATE TRIGGER names_update AFTER UPDATE OF lookup_key ON nodes BEGIN
  INSERT INTO names_fts(names_fts, rowid, name) VALUES ('delete', old.id, CAST(old.lookup_key AS TEXT));
  INSERT INTO names_fts(rowid, name) VALUES (new.id, CAST(new.lookup_key AS TEXT)); END;
ALTER TABLE journal ADD COLUMN seq INTEGER;
ALTER TABLE journal ADD COLUMN record BLOB;
CREATE UNIQUE INDEX journal_node_seq ON journal(node_id, seq)
  WHERE node_id IS NOT NULL AND seq IS NOT NULL;
CREATE TABLE packed (rev_id INTEGER PRIMARY KEY REFERENCES revisions ON DELETE CASCADE,
  pack TEXT NOT NULL, pack_offset INTEGER NOT NULL);
CREATE INDEX packed_pack ON packed(pack);
ALTER TABLE journal ADD COLUMN pack TEXT;
ALTER TABLE journal ADD COLUMN pack_offset INTEGER;
INSERT INTO roots VALUES (1, x'0102', 2, 1, 1);
INSERT INTO nodes VALUES (1, 1, NULL, x'aa', x'6e616d65', 1, NULL);
INSERT INTO revisions VALUES (1, 1, 1, 100, 90, 3, zeroblob(32), zeroblob(32), NULL, 0, 1, 3, 0,
  40, 1, 0, NULL);
INSERT INTO packed VALUES (1, 'packs/00000000000000000001/ab.p', 56);
INSERT INTO journal(node_id, step, object_id, created_ns, seq, record, pack, pack_offset)
  VALUES (1, 5, zeroblob(32), 100, 2, x'7b7d', 'packs/x.p', 0);
PRAGMA user_version = 3;
COMMIT;
)sql"));
  // Bound as bytes so that SQLite stores a blob. A BLOB column does not convert text, and a vault
  // id stored as text is refused on opening, as a case further down shows.
  ASSERT_TRUE(conn.execute("INSERT INTO meta(key, value) VALUES ('vault_id', ?1)",
                           base::as_bytes(kVaultId)));
  // The version is stored a second time, as the digit's byte rather than as a number. A migration
  // has to move both this row and user_version.
  ASSERT_TRUE(conn.execute("INSERT INTO meta(key, value) VALUES ('schema_version', ?1)",
                           base::as_bytes("3")));
}

// All tests here work on one database path inside the temporary folder, which lets them spoil the
// file first and then hand the same path to Index.
class IndexSchemaTest : public TempDirTest {
 protected:
  fs::path path() const { return dir_ / "live.sqlite"; }
  // Needs a path with no file yet, since Index::create refuses an existing one. EXPECT is used
  // because gtest's ASSERT macros only work in functions that return void.
  Index create() {
    auto index = Index::create(path(), kVaultId);
    EXPECT_TRUE(index.has_value()) << (index ? "" : index.error().message());
    return std::move(*index);
  }
};

// Written out by hand instead of being derived from the code under test, so a schema change has to
// be repeated here on purpose, together with a new version number.
TEST_F(IndexSchemaTest, FreshIndexHasTheCurrentSchemaAndNothingElse) {
  auto index = create();
  auto& conn = index.connection();
  // Sorting by type puts indexes before tables. A view or trigger would add a line and fail the
  // test, so this also proves that the old names_ objects are not created.
  EXPECT_EQ(column_texts(conn,
                         "SELECT type || ' ' || name FROM sqlite_master "
                         "WHERE name NOT LIKE 'sqlite_%' ORDER BY type, name"),
            (std::vector<std::string>{"index block_frames_pack",
                                      "index blocks_frame",
                                      "index journal_node_seq",
                                      "index node_events_node",
                                      "index packed_pack",
                                      "index rev_age",
                                      "index rev_base",
                                      "table audit",
                                      "table block_frames",
                                      "table block_revisions",
                                      "table block_segments",
                                      "table blocks",
                                      "table freeze",
                                      "table journal",
                                      "table meta",
                                      "table node_events",
                                      "table node_tags",
                                      "table nodes",
                                      "table packed",
                                      "table revisions",
                                      "table roots",
                                      "table tags"}));

  // Columns as name:type:notnull:default:pk, in declaration order.
  const std::map<std::string, std::string> columns = {
      {"meta", "key:TEXT:0:-:1 value:BLOB:1:-:0"},
      {"roots",
       "id:INTEGER:0:-:1 root_os:BLOB:1:-:0 platform:INTEGER:1:-:0 "
       "fs_case_insensitive:INTEGER:1:-:0 fs_norm_insensitive:INTEGER:1:-:0"},
      {"nodes",
       "id:INTEGER:0:-:1 root_id:INTEGER:1:-:0 parent_id:INTEGER:0:-:0 name_os:BLOB:1:-:0 "
       "lookup_key:BLOB:1:-:0 kind:INTEGER:1:-:0 file_id:BLOB:0:-:0"},
      {"revisions",
       "id:INTEGER:0:-:1 node_id:INTEGER:1:-:0 seq:INTEGER:1:-:0 captured_ns:INTEGER:1:-:0 "
       "mtime_ns:INTEGER:1:-:0 size:INTEGER:1:-:0 blake3:BLOB:1:-:0 object_id:BLOB:1:-:0 "
       "base_rev:INTEGER:0:-:0 chain_depth:INTEGER:1:-:0 codec:INTEGER:1:-:0 "
       "level:INTEGER:1:-:0 crypto:INTEGER:1:-:0 stored_size:INTEGER:1:-:0 "
       "state:INTEGER:1:-:0 pinned:INTEGER:1:0:0 meta:BLOB:0:-:0"},
      {"journal",
       "id:INTEGER:0:-:1 node_id:INTEGER:0:-:0 step:INTEGER:1:-:0 object_id:BLOB:0:-:0 "
       "created_ns:INTEGER:1:-:0 attempts:INTEGER:1:0:0 seq:INTEGER:0:-:0 record:BLOB:0:-:0 "
       "pack:TEXT:0:-:0 pack_offset:INTEGER:0:-:0"},
      {"packed", "rev_id:INTEGER:0:-:1 pack:TEXT:1:-:0 pack_offset:INTEGER:1:-:0"},
      {"node_events",
       "id:INTEGER:0:-:1 node_id:INTEGER:1:-:0 at_ns:INTEGER:1:-:0 kind:INTEGER:1:-:0 "
       "other_node:INTEGER:0:-:0"},
      {"block_frames",
       "id:INTEGER:0:-:1 pack:TEXT:1:-:0 offset:INTEGER:1:-:0 len:INTEGER:1:-:0 "
       "raw_len:INTEGER:1:-:0 kind:INTEGER:1:-:0"},
      {"blocks", "id:BLOB:1:-:1 frame:INTEGER:1:-:0 at:INTEGER:1:-:0 len:INTEGER:1:-:0"},
      {"block_segments", "id:BLOB:1:-:1 entries:BLOB:1:-:0"},
      {"block_revisions", "rev_id:INTEGER:0:-:1 segments:BLOB:1:-:0"},
      {"tags", "id:INTEGER:0:-:1 namespace:TEXT:1:-:0 name:TEXT:1:-:0"},
      {"node_tags", "node_id:INTEGER:1:-:1 tag_id:INTEGER:1:-:2 value:BLOB:0:-:0"},
      {"freeze",
       "id:INTEGER:0:-:1 reason:TEXT:1:-:0 since_ns:INTEGER:1:-:0 cleared_ns:INTEGER:0:-:0 "
       "cleared_by:TEXT:0:-:0"},
      {"audit", "id:INTEGER:0:-:1 at_ns:INTEGER:1:-:0 action:TEXT:1:-:0 detail:BLOB:0:-:0"},
  };
  // A new table needs an entry in this map as well as in the list of names above, because a table
  // missing from the map gets no check of its columns. The last number is the position in the
  // primary key: node_tags has 1 for node_id and 2 for tag_id.
  for (const auto& [table, expected] : columns) {
    // Columns are joined with single spaces into one string, so a missing, extra or moved column
    // shows up in one comparison.
    std::string found;
    for (auto& c : column_texts(conn,
                                "SELECT name || ':' || type || ':' || \"notnull\" || ':' || "
                                "coalesce(dflt_value, '-') || ':' || pk "
                                "FROM pragma_table_info('" +
                                    table + "')"))
      found += (found.empty() ? "" : " ") + c;
    EXPECT_EQ(found, expected) << table;
  }
  // These two are keyed by a blob id. In a WITHOUT ROWID table SQLite forbids NULL in the primary
  // key, which fits the notnull of 1 for both ids above, while the key of meta has 0.
  EXPECT_EQ(column_texts(conn, "SELECT name FROM pragma_table_list WHERE wr = 1 ORDER BY name"),
            (std::vector<std::string>{"block_segments", "blocks"}));
  EXPECT_EQ(column_texts(conn,
                         "SELECT m.name || '.' || f.\"from\" || '>' || f.\"table\" || ':' || "
                         "f.on_delete FROM sqlite_master m, pragma_foreign_key_list(m.name) f "
                         "WHERE m.type = 'table' ORDER BY 1"),
            (std::vector<std::string>{
                "block_revisions.rev_id>revisions:CASCADE", "blocks.frame>block_frames:NO ACTION",
                "node_events.node_id>nodes:NO ACTION", "node_events.other_node>nodes:NO ACTION",
                "nodes.parent_id>nodes:NO ACTION", "nodes.root_id>roots:NO ACTION",
                "packed.rev_id>revisions:CASCADE", "revisions.base_rev>revisions:NO ACTION",
                "revisions.node_id>nodes:NO ACTION"}));
  // Automatic indexes have NULL in the sql column, so this keeps the ones made by CREATE INDEX.
  // The order inside each list matters: journal_node_seq can find rows by node_id alone, but not
  // by seq alone.
  EXPECT_EQ(
      column_texts(conn,
                   "SELECT m.name || ':' || group_concat(i.name, ',') FROM sqlite_master m, "
                   "pragma_index_info(m.name) i WHERE m.type = 'index' AND m.sql IS NOT NULL "
                   "GROUP BY m.name ORDER BY m.name"),
      (std::vector<std::string>{"block_frames_pack:pack,offset", "blocks_frame:frame",
                                "journal_node_seq:node_id,seq", "node_events_node:node_id,id",
                                "packed_pack:pack", "rev_age:captured_ns", "rev_base:base_rev"}));
  // Uniqueness: named partial index, and the table constraints.
  EXPECT_EQ(column_texts(conn,
                         "SELECT m.name || ':' || l.name || ':' || l.partial FROM sqlite_master m, "
                         "pragma_index_list(m.name) l WHERE m.type = 'table' AND l.\"unique\" = 1 "
                         "AND l.origin != 'pk' AND l.name NOT LIKE 'sqlite_autoindex_meta%' "
                         "ORDER BY 1"),
            (std::vector<std::string>{
                "journal:journal_node_seq:1", "nodes:sqlite_autoindex_nodes_1:0",
                "revisions:sqlite_autoindex_revisions_1:0", "tags:sqlite_autoindex_tags_1:0"}));
  // The automatic name says nothing about columns, so they are checked here: a lookup key occurs
  // once under a parent. SQLite treats NULLs in a unique index as distinct, so the constraint does
  // not cover nodes without a parent.
  EXPECT_EQ(column_texts(conn,
                         "SELECT group_concat(name, ',') FROM "
                         "pragma_index_info('sqlite_autoindex_nodes_1')"),
            (std::vector<std::string>{"parent_id,lookup_key"}));

  // Must agree with the schema_version row in meta, checked at the end of this test.
  EXPECT_EQ(one_text(conn, "PRAGMA user_version"), "6");
  // SQLite takes this setting from before the first table is created. Later it would need a full
  // VACUUM, so the order of steps in creation matters.
  EXPECT_EQ(one_text(conn, "PRAGMA auto_vacuum"), "2");  // incremental
  // WAL mode is kept in the file itself, unlike the next two settings, which belong to the
  // connection.
  EXPECT_EQ(one_text(conn, "PRAGMA journal_mode"), "wal");
  // SQLite normally starts a connection with foreign keys off, and without them the CASCADE rules
  // above would do nothing. This has to be read on the connection that Index opened.
  EXPECT_EQ(one_text(conn, "PRAGMA foreign_keys"), "1");
  EXPECT_EQ(one_text(conn, "PRAGMA synchronous"), "1");  // NORMAL
  // length counts bytes for a blob: 1 for the digit of the version and 36 for a UUID with its four
  // dashes. typeof guards against values written as text or integer.
  EXPECT_EQ(column_texts(conn,
                         "SELECT key || ':' || typeof(value) || ':' || length(value) "
                         "FROM meta ORDER BY key"),
            (std::vector<std::string>{"schema_version:blob:1", "vault_id:blob:36"}));
  // The cast is needed because a blob would not come back as plain text, and it leaves the bytes
  // as they are.
  EXPECT_EQ(one_text(conn, "SELECT CAST(value AS TEXT) FROM meta WHERE key = 'vault_id'"),
            kVaultId);
  EXPECT_EQ(one_text(conn, "SELECT CAST(value AS TEXT) FROM meta WHERE key = 'schema_version'"),
            "6");
}

// Covers every step from schema 3 to the current one in a single open, first on the rows and then
// on the shape of the schema.
TEST_F(IndexSchemaTest, SchemaThreeFixtureMigratesAndKeepsItsVaultIdAndRows) {
  write_schema3_fixture(path());
  // No vault id is passed in, so the one already in meta has to be found and kept.
  auto opened = Index::open(path());
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  auto& conn = opened->connection();
  EXPECT_EQ(one_text(conn, "PRAGMA user_version"), "6");
  // An update that wrote the new version as text or as a number would give another typeof, and the
  // next open would refuse the file.
  EXPECT_EQ(one_text(conn,
                     "SELECT typeof(value) || ':' || CAST(value AS TEXT) FROM meta "
                     "WHERE key = 'schema_version'"),
            "blob:6");
  EXPECT_EQ(one_text(conn, "SELECT CAST(value AS TEXT) FROM meta WHERE key = 'vault_id'"),
            kVaultId);
  // The pattern matches the view, the search table with the shadow tables FTS5 keeps beside it,
  // and the three triggers. Dropping only some of them would leave a count above 0.
  EXPECT_EQ(one_text(conn, "SELECT count(*) FROM sqlite_master WHERE name LIKE 'names%'"), "0");

  // The rows written by the old release are still there and readable.
  auto rev = opened->revision(1);
  // There are two layers: the outer one is empty on a database error, the inner one when no such
  // revision exists. Both must hold a value before the row is read.
  ASSERT_TRUE(rev.has_value() && rev->has_value());
  EXPECT_EQ((*rev)->size, 3);
  // Pack name and offset are the ones the fixture inserted, so the migration may not rebuild or
  // shift them.
  EXPECT_EQ(opened->packed(1).value(), (Packed{"packs/00000000000000000001/ab.p", 56}));
  // The arguments are root 1, no parent and the lookup key, which the fixture stored as a hex
  // blob.
  EXPECT_EQ(opened->find_node(1, std::nullopt, base::as_bytes("name")).value(), 1);
  // Joining the blob record with text yields text. The unfinished journal row has to survive,
  // since it describes a capture still to be completed.
  EXPECT_EQ(one_text(conn, "SELECT record || ':' || pack FROM journal"), "{}:packs/x.p");

  // And its schema is the one a new index gets.
  auto fresh = Index::create(dir_ / "fresh.sqlite", kVaultId);
  // A second file name in the same folder is used because the first one is taken by the migrated
  // index.
  ASSERT_TRUE(fresh.has_value());
  // Column positions are part of the shape, so the fresh schema has to declare the journal columns
  // in the order in which the migrations append them.
  EXPECT_EQ(schema_shape(conn), schema_shape(fresh->connection()));
}

TEST_F(IndexSchemaTest, CurrentIndexOpensWithoutSchemaChanges) {
  std::string cookie;
  {
    // The inner block closes the first connection before the file is opened again.
    auto index = create();
    cookie = one_text(index.connection(), "PRAGMA schema_version");
  }
  auto again = Index::open(path());
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(one_text(again->connection(), "PRAGMA schema_version"), cookie);
  // The setting is not stored in the file, so opening has to switch it on again and not just
  // creating.
  EXPECT_EQ(one_text(again->connection(), "PRAGMA foreign_keys"), "1");
}

// The journal-mode bytes of the database header: 1 for a rollback journal, 2 for WAL.
int header_journal_mode(const fs::path& p) {
  auto bytes = base::read_file(p).value();
  // The two version bytes stand at offsets 18 and 19, so 20 bytes are enough to hold both. A
  // shorter file, such as an empty one, gives -1, which equals neither mode.
  return bytes.size() >= 20 ? bytes[18] : -1;
}

// Each case prepares a file in its own way and then runs the same open. Refusals that Index words
// itself are compared by text, the others by error kind.
TEST_F(IndexSchemaTest, OpenRefusesNewerDamagedOrForeignFiles) {
  using Setup = std::function<void(const fs::path&)>;
  // Turns a change into a setup step: make a valid index, close it, then apply the change over a
  // raw connection. Only the changed part is wrong, so the refusal can be traced to it.
  auto with_index = [this](std::function<void(sqlite::Connection&)> change) {
    return [this, change](const fs::path& p) {
      { (void)create(); }
      auto conn = raw_open(p);
      change(conn);
    };
  };
  auto sql = [](const char* text) {
    // Keeps just the pointer, which is enough for the string literals passed in below.
    return [text](sqlite::Connection& c) { ASSERT_TRUE(c.exec_batch(text)) << text; };
  };
  struct Case {
    // Shown as the trace when a case fails.
    const char* what;
    Setup setup;
    std::optional<std::string> message;  // none: a database error of any wording
  };
  const Case cases[] = {
      {"a newer schema",
       [](const fs::path& p) {
         // This file has no meta table at all. Getting the message about the version therefore
         // shows that user_version is looked at before any metadata is read.
         auto c = raw_open(p, true);
         ASSERT_TRUE(c.exec_batch("CREATE TABLE later (x); PRAGMA user_version = 7;"));
       },
       "index schema 7 is newer than supported schema 6"},
      {"a negative schema version", with_index(sql("PRAGMA user_version = -1")),
       "invalid index: negative schema version"},
      {"an empty database", [](const fs::path& p) { std::ofstream{p}; },
       "invalid index: a new index needs the manifest vault id"},
      {"schema version spelled 06", with_index([](sqlite::Connection& c) {
         // Read as a number this would equal 6. It is still refused, so the stored spelling has to
         // match exactly.
         ASSERT_TRUE(c.execute("UPDATE meta SET value = ?1 WHERE key = 'schema_version'",
                               base::as_bytes("06")));
       }),
       "invalid index: invalid index metadata"},
      {"an empty vault id", with_index([](sqlite::Connection& c) {
         // meta.value is NOT NULL, so this update passes only when empty bytes are bound as a blob
         // of length zero and not as NULL.
         ASSERT_TRUE(c.execute("UPDATE meta SET value = ?1 WHERE key = 'vault_id'", base::Bytes{}));
       }),
       "invalid index: invalid index metadata"},
      {"schema version stored as text",
       with_index(sql("UPDATE meta SET value = '6' WHERE key = 'schema_version'")), std::nullopt},
      {"vault id stored as text",
       with_index(sql("UPDATE meta SET value = CAST(value AS TEXT) WHERE key = 'vault_id'")),
       std::nullopt},
      {"no schema version row", with_index(sql("DELETE FROM meta WHERE key = 'schema_version'")),
       std::nullopt},
      {"not a database", [](const fs::path& p) { std::ofstream{p} << std::string(4096, 'x'); },
       std::nullopt},
      {"no file at all", [](const fs::path&) {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The folder is cleared as well as the database, because SQLite may leave -wal and -shm files
    // beside it, and because the setups that call create() need the path to be free.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    c.setup(path());
    auto opened = Index::open(path());
    ASSERT_FALSE(opened.has_value());
    // Errors that come from the database carry SQLite's wording, which may change between
    // versions, so only their kind is pinned.
    if (c.message) {
      EXPECT_EQ(opened.error().message(), *c.message);
    } else {
      EXPECT_EQ(opened.error().kind(), Error::Index) << opened.error().message();
    }
  }
}

// A program with a later schema may rely on how its file is set up, so a refusal has to come
// before the switch to WAL, which would be written into the file.
TEST_F(IndexSchemaTest, NewerSchemaIsRefusedBeforeAnySettingChanges) {
  {
    auto c = raw_open(path(), true);
    ASSERT_TRUE(c.exec_batch("CREATE TABLE later (x); PRAGMA user_version = 7;"));
  }
  // Checks the starting point. Were the file in WAL mode already, the same check after the failed
  // open would prove nothing.
  ASSERT_EQ(header_journal_mode(path()), 1);
  ASSERT_FALSE(Index::open(path()).has_value());
  EXPECT_EQ(header_journal_mode(path()), 1);  // still a rollback journal, not WAL
  // The version is read over a raw connection because Index refuses this file.
  auto c = raw_open(path());
  EXPECT_EQ(one_text(c, "PRAGMA user_version"), "7");
}

// SQLite accepts a file of zero bytes as an empty database, so the refusal has to come from Index.
// Leaving no tables and user_version 0 means that the file still counts as new afterwards.
TEST_F(IndexSchemaTest, EmptyDatabaseWithoutVaultIdIsLeftWithoutTables) {
  { std::ofstream{path()}; }
  ASSERT_FALSE(Index::open(path()).has_value());
  auto c = raw_open(path());
  // Tables created before the missing vault id was noticed would be counted here, unless the
  // failed open had rolled them back.
  EXPECT_EQ(one_text(c, "SELECT count(*) FROM sqlite_master"), "0");
  EXPECT_EQ(one_text(c, "PRAGMA user_version"), "0");
}

// SQLite does not report an error when it cannot switch to WAL; it answers with the mode still in
// force. configure therefore has to compare the answer, and an in-memory database is a simple way
// to get a different one.
TEST_F(IndexSchemaTest, WalMustBeGranted) {
  auto memory = sqlite::Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_TRUE(memory);
  auto r = configure(*memory);  // an in-memory database answers "memory"
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "invalid index: WAL mode unavailable");
}

TEST_F(IndexSchemaTest, CreateNeverTouchesAnExistingFile) {
  { std::ofstream{path()} << "keep me"; }
  auto made = Index::create(path(), kVaultId);
  ASSERT_FALSE(made.has_value());
  // The kind is Io and not Index: making the file fails because it exists, before its content
  // matters as a database.
  EXPECT_EQ(made.error().kind(), Error::Io);
  EXPECT_EQ(base::read_file(path()).value(), base::to_bytes("keep me"));
}

TEST_F(IndexSchemaTest, CreateRemovesTheFileItMadeWhenSetupFails) {
  // A folder where SQLite wants its write-ahead log makes setting up fail
  // after the database file was made.
  fs::create_directory(path().string() + "-wal");
  // The path itself is free, so making the file succeeds and the failure comes later, when WAL
  // needs its log.
  auto made = Index::create(path(), kVaultId);
  ASSERT_FALSE(made.has_value());
  // The Index kind shows that the failure came from the database stage, unlike the Io error for an
  // existing file.
  EXPECT_EQ(made.error().kind(), Error::Index) << made.error().message();
  // A leftover file would make the next attempt fail too, as create refuses any path that exists.
  EXPECT_FALSE(fs::exists(path()));
}

// The id becomes a folder name in two of the three locations, so its form is checked before it
// reaches the file system. Both ways in are covered: creating an index and working out its path.
TEST_F(IndexSchemaTest, MalformedVaultIdsNeverReachAFile) {
  const char* bad[] = {
      "0F8FAD5B-D9CB-469F-A165-70867728950E",   // upper-case hex
      "0f8fad5b-d9cb-469f-a165-70867728950",    // 35 bytes
      "0f8fad5b-d9cb-469f-a165-70867728950e0",  // 37 bytes
      "0f8fad5bd-9cb-469f-a165-70867728950e",   // '-' moved
      "0f8fad5b-d9cb-469f-a165-70867728950g",   // not hex
      "../../../../tmp/x-a165-70867728950e00",  // a path
      "",
  };
  for (const char* id : bad) {
    SCOPED_TRACE(id);
    auto made = Index::create(path(), id);
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error().message(), "invalid index: vault id is not a lowercase UUID");
    // A check made after creating the file would still return the error but could leave the file
    // behind.
    EXPECT_FALSE(fs::exists(path()));
    using manifest::IndexLocation;
    // The location beside the vault does not use the id in its path, yet it refuses a bad one as
    // well.
    for (auto where : {IndexLocation::Beside, IndexLocation::Central, IndexLocation::Folder}) {
      manifest::IndexHeader header;
      header.location = where;
      // An absolute folder rules out the other refusal, so the error can only be about the id.
      header.folder = "/x";
      // index_path has no folder argument and would refuse the Folder location for that reason.
      // The message about vault_id shows that the id is looked at first.
      for (auto p : {manifest::index_path(where, "/v", "/", id), header.path("/v", "/", id)}) {
        ASSERT_FALSE(p.has_value());
        EXPECT_EQ(p.error().message(), "invalid manifest field: vault_id");
      }
    }
  }
}

// Beside uses the vault's folder, Central the disk's, and Folder the one named in the header. The
// last two add the vault id, so that several vaults can share one place.
TEST(IndexPath, EachLocationHasItsPlace) {
  using manifest::IndexLocation;
  const std::string id(kVaultId);
  // Leaves the other header fields at their defaults, as the cases differ in location and folder
  // alone.
  auto header = [](IndexLocation where, std::optional<std::string> folder) {
    manifest::IndexHeader h;
    h.location = where;
    h.folder = std::move(folder);
    return h;
  };
  struct Case {
    manifest::IndexHeader header;
    std::optional<fs::path> path;  // none: refused with "index.folder"
  };
  // A folder is ignored where the location does not ask for one. Where it does, it has to be
  // present, not empty and absolute: "/srv/idx" is taken and "srv/idx" refused.
  const Case cases[] = {
      {header(IndexLocation::Beside, std::nullopt), "/data/vault/index/live.sqlite"},
      {header(IndexLocation::Beside, "/ignored"), "/data/vault/index/live.sqlite"},
      {header(IndexLocation::Central, std::nullopt),
       "/mnt/disk/.kestrin/indexes/" + id + "/index.sqlite"},
      {header(IndexLocation::Folder, "/srv/idx"), "/srv/idx/" + id + "/index.sqlite"},
      {header(IndexLocation::Folder, std::nullopt), std::nullopt},
      {header(IndexLocation::Folder, "srv/idx"), std::nullopt},
      {header(IndexLocation::Folder, ""), std::nullopt},
  };
  for (const auto& c : cases) {
    auto p = c.header.path("/data/vault", "/mnt/disk", id);
    if (c.path) {
      EXPECT_EQ(p.value(), *c.path);
      // index_path cannot be told a folder, so the two functions are compared for the other two
      // locations only.
      if (c.header.location != IndexLocation::Folder) {
        EXPECT_EQ(manifest::index_path(c.header.location, "/data/vault", "/mnt/disk", id).value(),
                  *c.path);
      }
    } else {
      ASSERT_FALSE(p.has_value());
      EXPECT_EQ(p.error().message(), "invalid manifest field: index.folder");
    }
  }
  // Without the header's folder, "folder" cannot be answered.
  auto bare = manifest::index_path(IndexLocation::Folder, "/data/vault", "/mnt/disk", id);
  // The id is valid here, so the refusal is about the folder and not about the id as in the test
  // above.
  ASSERT_FALSE(bare.has_value());
  EXPECT_EQ(bare.error().message(), "invalid manifest field: index.folder");
}

}  // namespace
}  // namespace kestrin::index
