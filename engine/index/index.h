#pragma once
// The vault's index: one SQLite database beside the object store that
// catalogues protected folders (roots), the tree of names (nodes), every
// revision and where its bytes lie, node events, journal rows, pack placement
// and the block tables of large files.
//
// `Index` owns one read-write connection. Opening brings any older schema up
// to the current one; a newer schema is refused before anything is changed.
// Other modules (journal, blocks, eviction, compaction, statistics) run their
// own statements on the same connection through `connection()`.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "engine/core/error.h"

// Only code that runs statements needs the connection's own header.
namespace kestrin::sqlite {
class Connection;
class Statement;
}  // namespace kestrin::sqlite

namespace kestrin::index {

using error::Error;
using error::Result;

inline constexpr std::int64_t kSchemaVersion = 6;

// Integer codes stored in the index.
inline constexpr std::int64_t kNodeFile = 1;        // nodes.kind: the last name of a queued path
inline constexpr std::int64_t kNodeFolder = 2;      // nodes.kind: a folder on the way to it
inline constexpr std::int64_t kEventDeleted = 1;    // node_events.kind
inline constexpr std::int64_t kEventMovedAway = 2;  // other_node is where it went
inline constexpr std::int64_t kEventBack = 3;       // the file exists again
inline constexpr std::int64_t kStateCommitted = 1;  // revisions.state
inline constexpr std::int64_t kStateDamaged = 2;
inline constexpr std::int64_t kStateEvicting = 3;
inline constexpr std::int64_t kCodecFull = 1;    // revisions.codec: full container, no base
inline constexpr std::int64_t kCodecDelta = 2;   // delta against base_rev
inline constexpr std::int64_t kCodecBlocks = 3;  // block list in block_revisions
inline constexpr std::int64_t kCryptoPlain = 0;  // revisions.crypto
inline constexpr std::int64_t kCryptoSealed = 1;
// roots.platform: names as UTF-16 units (unpaired surrogates are real names),
// or as byte strings (what this build records for every folder it protects).
inline constexpr std::int64_t kPlatformWide = 1;
inline constexpr std::int64_t kPlatformBytes = 2;

// The values of a revision: what is inserted, and a `Revision` without its id.
// The byte columns are returned at whatever length they hold; callers check
// lengths where they matter.
struct RevisionInput {
  std::int64_t node_id = 0;
  std::int64_t seq = 0;
  std::int64_t captured_ns = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t size = 0;
  base::Bytes blake3;
  base::Bytes object_id;
  std::optional<std::int64_t> base_rev;
  std::int64_t chain_depth = 0;
  std::int64_t codec = 0;
  std::int64_t level = 0;
  std::int64_t crypto = 0;
  std::int64_t stored_size = 0;
  std::int64_t state = 0;
  bool pinned = false;
  std::optional<base::Bytes> meta;
  bool operator==(const RevisionInput&) const = default;
};

// One `revisions` row.
struct Revision : RevisionInput {
  std::int64_t id = 0;
  bool operator==(const Revision&) const = default;
};

// One `node_events` row.
struct NodeEvent {
  std::int64_t id = 0;
  std::int64_t node_id = 0;
  std::int64_t at_ns = 0;
  std::int64_t kind = 0;
  std::optional<std::int64_t> other_node;
  bool operator==(const NodeEvent&) const = default;
};

// One `roots` row.
struct RootRow {
  std::int64_t id = 0;
  base::Bytes root_os;  // the folder's path, sealed
  std::int64_t platform = 0;
  bool fs_case_insensitive = false;
  bool fs_norm_insensitive = false;
  bool operator==(const RootRow&) const = default;
};

// A name to find or add under a root (parent absent) or under a folder node.
struct NodeInput {
  std::int64_t root_id = 0;
  std::optional<std::int64_t> parent_id;
  base::Bytes name_os;     // the sealed name
  base::Bytes lookup_key;  // the name's lookup token
  std::int64_t kind = 0;
};

// Where a revision stored in a small-object pack lies.
struct Packed {
  std::string pack;  // the pack's storage key
  std::uint64_t offset = 0;
  bool operator==(const Packed&) const = default;
};

// ---- where the index file lives --------------------------------------------

// ---- the index ---------------------------------------------------------------

class Index {
 public:
  Index(Index&&) noexcept;
  Index& operator=(Index&&) noexcept;
  ~Index();

  // Makes a new index file at `path` for the vault id; the parent folder must
  // exist. An existing file is never touched; a failure after the file was
  // made removes it again.
  static Result<Index> create(const std::filesystem::path& path, std::string_view vault_id);
  // Opens an existing index file and brings it to the current schema.
  static Result<Index> open(const std::filesystem::path& path);
  // Opens an existing index file for reading only: nothing in the file is
  // changed, and it opens on a disk or in a folder this process may not
  // write to. Where the write-ahead log's shared memory cannot be made
  // there, the file is read as it lies (`immutable`), which is sound only
  // while nothing writes to it. An index of an older schema is brought up
  // to date as `open` does, which needs write access.
  static Result<Index> open_read_only(const std::filesystem::path& path);

  // Opened read as it lies, without the write-ahead log.
  bool immutable() const { return immutable_; }

  // The index's one connection, for modules that run their own statements.
  sqlite::Connection& connection() const { return *conn_; }

  Result<std::vector<RootRow>> roots() const;
  // Answers the new root's id.
  Result<std::int64_t> add_root(base::ByteView root_os, std::int64_t platform,
                                bool fs_case_insensitive, bool fs_norm_insensitive) const;

  // The node with this lookup key among the children of `parent_id`, or, with
  // no parent, among the names directly in root `root_id`.
  Result<std::optional<std::int64_t>> find_node(std::int64_t root_id,
                                                std::optional<std::int64_t> parent_id,
                                                base::ByteView lookup_key) const;
  // The id of the node with this lookup key, added when there is none. An
  // existing node with the same key but other sealed name bytes fails with
  // "name collides with node {}" and nothing is written. Opens a transaction
  // of its own, so none may be open on the connection.
  Result<std::int64_t> upsert_node(const NodeInput& node) const;

  Result<std::optional<NodeEvent>> latest_event(std::int64_t node_id) const;
  Result<std::vector<NodeEvent>> all_events() const;
  // Turns the event into "moved away" to `other_node`; a missing id changes nothing.
  Result<void> set_moved(std::int64_t event_id, std::int64_t other_node) const;
  // A node that appeared at or after `since_ns` whose newest revision has this
  // content: where a file just found deleted has gone.
  Result<std::optional<std::int64_t>> new_with_content(base::ByteView blake3, std::int64_t since_ns,
                                                       std::int64_t exclude) const;
  // The latest deletion at or after `since_ns` of another node whose newest
  // revision has this content: where a new file has come from.
  Result<std::optional<NodeEvent>> deleted_with_content(base::ByteView blake3,
                                                        std::int64_t since_ns,
                                                        std::int64_t exclude) const;
  // Whether any node was deleted at or after `since_ns`: with none, no new
  // file needs to be looked up as a move.
  Result<bool> deleted_since(std::int64_t since_ns) const;

  Result<std::optional<Revision>> revision(std::int64_t id) const;
  Result<std::vector<Revision>> revisions_for(std::int64_t node_id) const;  // oldest first
  Result<std::vector<Revision>> all_revisions() const;                      // by node, oldest first
  // Where a packed revision lies; a negative offset is refused.
  Result<std::optional<Packed>> packed(std::int64_t revision_id) const;
  // Hands every free page of the file back to the file system.
  Result<void> reclaim() const;

 private:
  explicit Index(sqlite::Connection conn, bool immutable = false);
  // Statements run on a shared index, as on SQLite's own handle.
  std::unique_ptr<sqlite::Connection> conn_;
  bool immutable_ = false;
};

// Sets up a freshly opened connection: busy timeout, WAL (which must be
// granted), foreign keys, synchronous NORMAL.
Result<void> configure(sqlite::Connection& conn);
// Brings the schema to the current version in one transaction and checks the
// metadata. A new (version 0) database needs the vault id.
Result<void> migrate(sqlite::Connection& conn, std::optional<std::string_view> vault_id);
// The schema version in the database header; refuses one newer than this
// build knows and a negative one.
Result<std::int64_t> check_version(sqlite::Connection& conn);

// Inserts a revision on the connection (inside whatever transaction is open)
// and answers its id.
Result<std::int64_t> insert_revision_on(sqlite::Connection& conn, const RevisionInput& rev);
// The work of `upsert_node` with statements the caller prepared from
// `kFindNodeSql` and `kInsertNodeSql`, inside the caller's transaction.
Result<std::int64_t> insert_node(sqlite::Statement& find, sqlite::Statement& insert,
                                 const NodeInput& node);
inline constexpr std::string_view kFindNodeSql =
    "SELECT id, name_os FROM nodes WHERE parent_id IS ?2 AND lookup_key = ?3 "
    "AND (?2 IS NOT NULL OR root_id = ?1)";
inline constexpr std::string_view kInsertNodeSql =
    "INSERT INTO nodes(root_id, parent_id, name_os, lookup_key, kind) VALUES (?1, ?2, ?3, ?4, ?5)";

// Row readers, by column position in the order of the records above.
Result<Revision> revision_from_row(const sqlite::Statement& row);
Result<NodeEvent> event_from_row(const sqlite::Statement& row);

}  // namespace kestrin::index
