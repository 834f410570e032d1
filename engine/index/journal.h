#pragma once
// The vault's write-ahead journal.
//
// A revision whose content is stored as one object (loose, or inside a
// small-object pack) never reaches `revisions` before its object is safely
// stored. The capture first writes a `journal` row stating its intent (every
// value of the revision, and the object it is about to store), then stores
// the object, marks the row stored, writes the commit marker, marks the row
// committed, and finally inserts the revision row in the same transaction
// that deletes the journal row. A batch of small captures writes all its
// intents, one pack, marks the rows packed, and inserts all revisions
// together. Every step is its own durable index transaction, so a crash at
// any point leaves either nothing or a row that `replay` finishes, discards
// or leaves for a later capture, without ever reading the source file again.
//
// Everything here runs on the vault's one index connection, on the thread
// that owns the vault.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/blake3.h"
#include "base/bytes.h"
#include "engine/core/error.h"
#include "engine/index/index.h"
#include "engine/index/sqlite.h"
#include "engine/storage/pack.h"

namespace kestrin::store {
class ObjectStore;
}

namespace kestrin::journal {

using error::Error;
using error::Result;

// The `step` column.
enum class Step : std::uint8_t {
  Intent = 1,     // row and record written; the object may or may not be stored
  Stored = 2,     // stored as a loose object and verified
  Committed = 3,  // commit marker written
  Indexed = 4,    // never written; refused by replay
  Packed = 5,     // written into a small-object pack; `pack` and `pack_offset` set
};

// One journal row as the engine works with it.
struct Row {
  index::RevisionInput revision;  // decoded from `record`
  std::int64_t id = 0;
  std::int64_t node_id = 0;  // equal to the record's, which parsing checks
  std::int64_t seq = 0;
  std::uint64_t generation = 0;  // of the commit marker or pack, from the record
  Step step = Step::Intent;
  bool operator==(const Row&) const = default;
};

// The five columns as read, before any check.
struct RawRow {
  std::int64_t id = 0;
  std::optional<std::int64_t> node_id;
  std::optional<std::int64_t> seq;
  std::int64_t step = 0;
  std::optional<std::string> record;
};

// A row that did not parse: its id, node_id and seq (-1 for NULL).
struct Unreadable {
  std::int64_t id = 0;
  std::int64_t node_id = -1;
  std::int64_t seq = -1;
  bool operator==(const Unreadable&) const = default;
};
using Listed = std::variant<Row, Unreadable>;

// What the `record` text holds.
struct Record {
  index::RevisionInput revision;
  std::uint64_t generation = 0;
};

// One capture handed to the journal.
struct PendingCapture {
  // The revision to insert; its object_id and stored_size are replaced by
  // the BLAKE3 and the length of `bytes`.
  index::RevisionInput revision;
  // The object exactly as it will be stored (already sealed when crypto is 1).
  base::Bytes bytes;
  // The generation of the commit marker of a loose capture.
  std::uint64_t generation = 0;
  // Written into the row's created_ns.
  std::int64_t created_ns = 0;
};

// Where a packed row's object lies.
struct PackLocation {
  std::string pack;
  std::int64_t offset = 0;
  bool operator==(const PackLocation&) const = default;
};
// By journal row id.
using PackLocations = std::map<std::int64_t, PackLocation>;

using NodeSeq = std::pair<std::int64_t, std::int64_t>;

struct ReplayReport {
  std::vector<NodeSeq> completed;  // now indexed, journal row gone
  std::vector<NodeSeq> unstored;   // intents whose object was found nowhere
  std::vector<NodeSeq> failed;     // left in place with attempts raised
  bool operator==(const ReplayReport&) const = default;
};

// ---- crash injection ---------------------------------------------------------

// The points a capture passes, each right after a step has become durable.
enum class After : std::uint8_t {
  Intent,           // the intent row is committed
  ObjectStored,     // the loose object is written and verified
  MarkedStored,     // the row is at step 2
  MarkerWritten,    // the commit marker is written
  MarkedCommitted,  // the row is at step 3
  Finished,         // the revision row is in, the journal row gone
  BatchIntents,     // a batch's new intents are committed
  PackWritten,      // the batch's pack is written and read back
  MarkedPacked,     // the batch's rows are at step 5
  BatchFinished,    // the batch's revisions are in, its rows gone
};

// Consulted at every point; a failure stops the capture there and is
// returned as it stands, as if the process had died at that point. Tests
// pass one that answers Error::InjectedCrash at a chosen point.
class CrashSeam {
 public:
  virtual ~CrashSeam() = default;
  virtual Result<void> reached(After point) = 0;
};

// ---- rows and records --------------------------------------------------------

// Even length, only 0-9 and a-f, else Damaged "journal record hex".
Result<base::Bytes> hex_decode(std::string_view text);

// The compact JSON text of a revision and its generation.
std::string encode_record(const index::RevisionInput& revision, std::uint64_t generation);
Result<Record> decode_record(std::string_view text);

// Reads columns id, node_id, seq, step, record of the current row; a value
// of another type is an index error.
Result<RawRow> raw_row(const sqlite::Statement& row);
Result<Row> parse_row(const RawRow& raw);

// The row of one revision, or none.
Result<std::optional<Row>> load_row(sqlite::Connection& conn, std::int64_t node_id,
                                    std::int64_t seq);
// Every row in ascending id; rows that do not parse come as Unreadable.
Result<std::vector<Listed>> all_rows(sqlite::Connection& conn);
// Each is one durable transaction; an id that matches nothing succeeds.
Result<void> set_step(sqlite::Connection& conn, std::int64_t id, Step step);
Result<void> bump_attempts(sqlite::Connection& conn, std::int64_t id);
// The id of the revision (node_id, seq), seen from inside any open transaction.
Result<std::optional<std::int64_t>> revision_id(sqlite::Connection& conn, std::int64_t node_id,
                                                std::int64_t seq);
// The pack and offset a row names (the offset as stored), or none.
Result<std::optional<PackLocation>> pack_of(sqlite::Connection& conn, std::int64_t id);

// ---- durable transactions ----------------------------------------------------

namespace detail {
Result<void> set_synchronous_full(sqlite::Connection& conn);
Result<void> set_synchronous_normal(sqlite::Connection& conn);
}  // namespace detail

// Runs `body(conn)` inside one deferred transaction with `synchronous` raised
// to FULL, so that its commit is on stable storage when this returns; rolls
// back on any failure of the body or the commit, and puts `synchronous` back
// to NORMAL after every outcome. The body returns a Result<T>; so does this:
// the body's value, or the first failure (that of raising the setting, the
// begin, the body or the commit, then that of restoring the setting).
template <class Body>
auto durable(sqlite::Connection& conn, Body&& body)
    -> std::invoke_result_t<Body&, sqlite::Connection&> {
  using R = std::invoke_result_t<Body&, sqlite::Connection&>;
  if (auto full = detail::set_synchronous_full(conn); !full)
    return R(std::unexpected(full.error()));
  R result = [&]() -> R {
    auto tx = conn.begin();
    if (!tx) return R(std::unexpected(tx.error()));
    R value = body(conn);
    if (value) {
      auto committed = tx->commit();
      if (committed) return value;
      value = R(std::unexpected(committed.error()));
    }
    (void)tx->rollback();  // only while a transaction is still open; a failure is ignored
    return value;
  }();
  auto normal = detail::set_synchronous_normal(conn);
  if (result && !normal) return R(std::unexpected(normal.error()));
  return result;
}

// ---- capture -----------------------------------------------------------------

// The captures below take, beside the pending captures, the BLAKE3 of each
// one's bytes when the caller has hashed exactly those bytes already (one
// per capture, in the same order; an empty list has them hashed here). The
// intents record those ids instead of hashing every object once more on the
// vault's thread; the read-back of what is stored still checks the bytes.

// Commits one capture as a loose object with its commit marker and answers
// the revision id; a revision already indexed is answered as it is.
Result<std::int64_t> capture(sqlite::Connection& conn, const store::ObjectStore& store,
                             const PendingCapture& pending, CrashSeam* seam = nullptr,
                             std::span<const base::Hash32> hashed = {});
// Commits many captures as loose objects, each with its commit marker,
// taking them through every step together: one durable transaction per step
// for all of them. Answers one revision id per capture, in input order; an
// item indexed already, or left in the journal by an earlier attempt, is
// answered or completed as `capture` would. A failure leaves every row where
// it stands, for `capture` or replay to complete.
Result<std::vector<std::int64_t>> capture_loose(sqlite::Connection& conn,
                                                const store::ObjectStore& store,
                                                std::span<const PendingCapture> pending,
                                                CrashSeam* seam = nullptr,
                                                std::span<const base::Hash32> hashed = {});
// Commits many small captures (each at most 64 KiB) in one small-object pack
// under `generation`; answers one revision id per capture, in input order.
// `written`, when given, receives the pack this call wrote and read back (it
// is left alone when the call wrote none).
Result<std::vector<std::int64_t>> capture_batch(sqlite::Connection& conn,
                                                const store::ObjectStore& store,
                                                std::span<const PendingCapture> pending,
                                                std::uint64_t generation, CrashSeam* seam = nullptr,
                                                std::span<const base::Hash32> hashed = {},
                                                pack::Written* written = nullptr);

// Writes the commit marker of a row whose loose object is present and intact.
Result<void> commit_marker(const store::ObjectStore& store, const Row& row);
// The same for several rows, the markers synced side by side.
Result<void> commit_markers(const store::ObjectStore& store, std::span<const Row> rows);
// Inserts the row's revision (unless indexed already) and deletes the row.
Result<std::int64_t> finish(sqlite::Connection& conn, const Row& row);
// The same for packed rows, each with its `packed` row; one transaction.
Result<std::vector<std::int64_t>> finish_packed(sqlite::Connection& conn, std::span<const Row> rows,
                                                const PackLocations& locations);

// Sealing draws a fresh nonce, so an encrypted intent left by an earlier
// attempt of the same revision names other bytes than a new attempt. Such a
// stale intent makes this run `replay`, which completes or discards it.
Result<void> refresh_encrypted_intent(sqlite::Connection& conn, const store::ObjectStore& store,
                                      const PendingCapture& pending);
// Settles any intent of the pending revision that names other bytes than
// the pending ones, plain or sealed: completed when its object or pack entry
// is stored and verifies, else discarded. Without this, a plain intent left
// by a crash would refuse every later capture of a changed file.
Result<void> refresh_stale_intent(sqlite::Connection& conn, const store::ObjectStore& store,
                                  const PendingCapture& pending);

// ---- replay ------------------------------------------------------------------

// Finishes, discards or leaves in place every journal row, as the vault's
// writable open needs before anything else touches the store.
Result<ReplayReport> replay(sqlite::Connection& conn, const store::ObjectStore& store);

}  // namespace kestrin::journal
