/*
 * Cuts excluded files out of an index snapshot and writes the keep list of the storage that the
 * remaining revisions need. The vault's files are matched against the patterns, the node ids of
 * the matches go into a temporary table, and one SQL batch deletes what hangs on them. The object,
 * pack and block pack names are then read back from the reduced snapshot, so the deletion has to
 * come first. These steps share one connection, because a temporary table exists only on the
 * connection that created it.
 */
#include "worker/backup_exclude.h"

#include <sqlite3.h>

#include <set>

#include "base/bytes.h"
#include "base/file.h"
#include "base/json.h"
#include "engine/blocks/blocks.h"
#include "engine/capture/schedule.h"
#include "engine/index/index.h"
#include "engine/index/sqlite.h"
#include "engine/vault/vault.h"
#include "worker/backup.h"

namespace kestrin_worker::backup {

namespace fs = std::filesystem;
namespace base = kestrin::base;
namespace json = kestrin::json;
namespace sqlite = kestrin::sqlite;
using kestrin::error::Error;
using kestrin::error::Result;

// A path is excluded as soon as one of its components matches, so a matching folder name takes
// everything below it. If the patterns match "cache", "a/cache/b.txt" is excluded through its
// second component. The matcher is handed single names, never a joined path.
bool excluded(const fs::path& relative, const std::vector<std::string>& patterns) {
  if (patterns.empty()) return false;
  for (const fs::path& part : relative) {
    const std::string name = part.string();
    // Iterating a path yields "/" for a root and an empty component after a trailing slash;
    // neither is a name to match.
    if (name.empty() || name == "/") continue;
    if (kestrin::schedule::is_ignored(name, patterns)) return true;
  }
  return false;
}

namespace {

// Every revision of a file that stays, and every revision one of them is
// stored as a delta against, down the whole chain; the rest of the excluded
// files' revisions, their nodes and what hangs on them leave the snapshot.
constexpr const char* kDropSql = R"sql(
CREATE TEMP TABLE keep_revs(id INTEGER PRIMARY KEY);
WITH RECURSIVE need(id) AS (
  SELECT id FROM revisions WHERE node_id NOT IN (SELECT id FROM drop_nodes)
  UNION
  SELECT r.base_rev FROM revisions r JOIN need ON r.id = need.id WHERE r.base_rev IS NOT NULL
)
INSERT INTO keep_revs SELECT id FROM need;
DELETE FROM packed WHERE rev_id NOT IN (SELECT id FROM keep_revs);
DELETE FROM block_revisions WHERE rev_id NOT IN (SELECT id FROM keep_revs);
DELETE FROM revisions WHERE id NOT IN (SELECT id FROM keep_revs);
DELETE FROM drop_nodes WHERE id IN (SELECT node_id FROM revisions);
DELETE FROM node_events WHERE node_id IN (SELECT id FROM drop_nodes);
UPDATE node_events SET other_node = NULL WHERE other_node IN (SELECT id FROM drop_nodes);
DELETE FROM node_tags WHERE node_id IN (SELECT id FROM drop_nodes);
DELETE FROM journal WHERE node_id IN (SELECT id FROM drop_nodes);
DELETE FROM nodes WHERE id IN (SELECT id FROM drop_nodes);
DROP TABLE keep_revs;
DROP TABLE drop_nodes;
)sql";

std::string lower_hex(base::ByteView bytes) { return base::to_hex(bytes); }

// Sets drop duplicates and iterate in sorted order, so the same snapshot contents give the same
// lists.
struct Kept {
  std::set<std::string> objects;
  std::set<std::string> packs;
  std::set<std::string> bpacks;
};

// What the revisions left in the snapshot are stored in.
Result<Kept> kept_storage(sqlite::Connection& conn) {
  Kept kept;
  // This includes revisions that survive only as delta bases of others, since restoring those
  // others needs their objects too.
  auto objects = sqlite::query_all<base::Bytes>(conn, "SELECT DISTINCT object_id FROM revisions",
                                                sqlite::first_blob);
  if (!objects) return std::unexpected(objects.error());
  for (const base::Bytes& id : *objects) kept.objects.insert(lower_hex(id));
  auto packs =
      sqlite::query_all<std::string>(conn, "SELECT DISTINCT pack FROM packed", sqlite::first_text);
  if (!packs) return std::unexpected(packs.error());
  kept.packs.insert(packs->begin(), packs->end());

  // A large file's blocks lie in block packs, found through its block list.
  struct BlockRev {
    std::int64_t id;
    base::Bytes object_id;
    std::int64_t size;
  };
  auto block_revs = sqlite::query_all<BlockRev>(
      conn,
      "SELECT r.id, r.object_id, r.size FROM revisions r JOIN block_revisions b ON b.rev_id = r.id",
      [](const sqlite::Statement& row) -> Result<BlockRev> {
        auto id = row.get_int(0);
        auto object = row.get_blob(1);
        auto size = row.get_int(2);
        if (!id || !object || !size) return std::unexpected(Error::invalid_index("bad revision"));
        return BlockRev{*id, std::move(*object), *size};
      });
  if (!block_revs) return std::unexpected(block_revs.error());
  std::set<base::Hash32> seen;
  for (const BlockRev& b : *block_revs) {
    // Only these three fields are filled in. If the block list lookup comes to depend on another
    // one, the query above must select it as well.
    kestrin::index::Revision revision;
    revision.id = b.id;
    revision.object_id = b.object_id;
    revision.size = b.size;
    auto list = kestrin::blocks::block_list(conn, revision);
    if (!list) return std::unexpected(list.error());
    for (const kestrin::blocks::Entry& e : *list) {
      // Revisions can share blocks, so each block id is looked up once across all of them.
      if (!seen.insert(e.id).second) continue;
      auto pack = sqlite::query_first<std::string>(
          conn, "SELECT f.pack FROM blocks b JOIN block_frames f ON f.id = b.frame WHERE b.id = ?1",
          sqlite::first_text, e.id.view());
      if (!pack) return std::unexpected(pack.error());
      // A block for which the query finds no row adds no pack and is not an error.
      if (*pack) kept.bpacks.insert(std::move(**pack));
    }
  }
  return kept;
}

json::Value texts(const std::set<std::string>& set) {
  json::Array out;
  out.reserve(set.size());
  for (const std::string& s : set) out.emplace_back(s);
  return json::Value(std::move(out));
}

}  // namespace

// Gives the number of files left out. An error can come after rows were already deleted, so a
// failed call does not promise an unchanged snapshot.
Result<std::uint64_t> apply_exclude(const kestrin::vault::Vault& vault, const fs::path& snapshot,
                                    const std::vector<std::string>& patterns) {
  auto files = vault.files();
  if (!files) return std::unexpected(files.error());
  std::set<std::int64_t> drop;
  std::uint64_t left_out = 0;
  for (const auto& f : *files) {
    // A file without revisions offers no node id to drop and is not counted: three matches, one of
    // them without revisions, give 2.
    if (!excluded(f.relative, patterns) || f.revisions.empty()) continue;
    drop.insert(f.revisions.front().node_id);
    ++left_out;
  }

  // Without the create flag, a missing snapshot is an error instead of a new empty database.
  auto conn = sqlite::Connection::open(snapshot, SQLITE_OPEN_READWRITE);
  if (!conn) return std::unexpected(conn.error());
  if (auto r = conn->exec_batch("CREATE TEMP TABLE drop_nodes(id INTEGER PRIMARY KEY)"); !r) {
    return std::unexpected(r.error());
  }
  for (std::int64_t id : drop) {
    if (auto r = conn->execute("INSERT INTO drop_nodes(id) VALUES (?1)", id); !r) {
      return std::unexpected(r.error());
    }
  }
  // Suppose kept revision 9 is a delta against 5, and 5 against 2 of an excluded file. All three
  // stay, and the node of 2 leaves drop_nodes before nodes are deleted. That file still counts in
  // the returned number.
  if (auto r = conn->exec_batch(kDropSql); !r) return std::unexpected(r.error());
  // The pages the excluded rows took are rewritten, so nothing of them
  // travels with the snapshot.
  if (auto r = conn->exec_batch("VACUUM"); !r) return std::unexpected(r.error());
  auto kept = kept_storage(*conn);
  if (!kept) return std::unexpected(kept.error());

  json::Object list{{"objects", texts(kept->objects)},
                    {"packs", texts(kept->packs)},
                    {"bpacks", texts(kept->bpacks)},
                    {"left_out", left_out}};
  base::WriteOptions options;
  options.mode = 0600;
  const std::string text = json::to_string(json::Value(std::move(list)));
  // Written last, so a call that failed earlier writes no keep list.
  if (auto w = base::replace_file(keep_list_path(snapshot), base::as_bytes(text), options); !w) {
    return std::unexpected(Error::io(std::move(w.error())));
  }
  return left_out;
}

}  // namespace kestrin_worker::backup
