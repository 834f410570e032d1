/*
 * Wraps SQLite's C interface in owning, movable objects that report failures as Result values. A
 * Connection holds the database handle and a bounded cache of prepared statements; it hands out
 * Statements, which are bound, stepped and read by column, and Transactions, which roll back when
 * dropped while still open. A Statement either owns its handle or borrows it from a cache slot,
 * and release tells the two apart. Column reads check the stored type first, so SQLite's silent
 * conversions do not take place.
 */
#include "engine/index/sqlite.h"

#include <sqlite3.h>

#include <functional>
#include <unordered_map>

namespace kestrin::sqlite {
namespace {

const char* type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "an integer";
    case SQLITE_FLOAT:
      return "a real";
    case SQLITE_TEXT:
      return "text";
    case SQLITE_BLOB:
      return "a blob";
    default:
      return "null";
  }
}

Error sql_error(int code, std::string text) { return Error::index({code, std::move(text)}); }

// A run of statements without parameters or results.
Result<void> exec_on(sqlite3* db, const char* sql) {
  // SQLite allocates this message, so it is copied into a string and then given back with
  // sqlite3_free.
  char* message = nullptr;
  int rc = sqlite3_exec(db, sql, nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  std::string text = message ? message : sqlite3_errstr(rc);
  sqlite3_free(message);
  return std::unexpected(sql_error(sqlite3_extended_errcode(db), std::move(text)));
}

// Together with std::equal_to<> this lets the cache be searched by string_view without building a
// string. The standard guarantees that a string and a view of the same characters hash alike.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

}  // namespace

// sqlite3_errmsg describes the connection's most recent failure, so this must be called before
// another call on the same handle. Without a handle only the general text for rc is available.
Error error_of(sqlite3* db, int rc) {
  return sql_error(rc, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
}

// ---- Statement --------------------------------------------------------------

Statement::Statement(Statement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)), slot_(std::exchange(other.slot_, nullptr)) {}

// The statement held so far is released before the new one is taken over. Without the self check,
// release would drop the very statement being assigned.
Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    release();
    stmt_ = std::exchange(other.stmt_, nullptr);
    slot_ = std::exchange(other.slot_, nullptr);
  }
  return *this;
}

Statement::~Statement() { release(); }

// A borrowed statement is reset and its bindings cleared before the slot is marked free, so the
// next user starts without old values or an open cursor. An owned one is finalized. Clearing both
// pointers makes a second call do nothing, which the destructor relies on after a move.
void Statement::release() {
  if (!stmt_) return;
  if (slot_) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    slot_->in_use = false;
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
  slot_ = nullptr;
}

Error Statement::failure(int rc) const { return error_of(sqlite3_db_handle(stmt_), rc); }

Result<void> Statement::checked(int rc) const {
  if (rc == SQLITE_OK) return {};
  return std::unexpected(failure(rc));
}

// The error is made up here with SQLite's own range code; no SQLite call has failed, so the
// connection's message is not consulted.
Error Statement::bind_range_error(int index) const {
  return sql_error(SQLITE_RANGE, "value for parameter " + std::to_string(index) +
                                     " is outside the range of a 64-bit integer");
}

Error Statement::column_range_error(int column) const {
  const char* name = sqlite3_column_name(stmt_, column);
  return sql_error(SQLITE_RANGE, "integer in column " + std::to_string(column) + " (" +
                                     (name ? name : "?") + ") is out of range");
}

Error Statement::count_error(int given) const {
  return sql_error(SQLITE_RANGE, "wrong parameter count: the statement takes " +
                                     std::to_string(sqlite3_bind_parameter_count(stmt_)) + ", " +
                                     std::to_string(given) + " given");
}

Result<void> Statement::bind_int(int index, std::int64_t value) {
  // SQLite numbers parameters from 1, while the column getters below count from 0.
  return checked(sqlite3_bind_int64(stmt_, index, value));
}

Result<void> Statement::bind_blob(int index, base::ByteView value) {
  // A null pointer would bind NULL; an empty blob must stay a blob.
  const void* data = value.empty() ? static_cast<const void*>("") : value.data();
  // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the caller's view need not
  // outlive it.
  return checked(sqlite3_bind_blob64(stmt_, index, data, value.size(), SQLITE_TRANSIENT));
}

Result<void> Statement::bind_text(int index, std::string_view value) {
  // As with blobs, a null pointer would bind NULL, so an empty view is bound as empty text.
  const char* data = value.empty() ? "" : value.data();
  return checked(
      sqlite3_bind_text64(stmt_, index, data, value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

Result<void> Statement::bind_null(int index) { return checked(sqlite3_bind_null(stmt_, index)); }

// True means a row is ready for the getters, false that the statement has finished.
Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(failure(rc));
}

Result<std::int64_t> Statement::run() {
  sqlite3* db = sqlite3_db_handle(stmt_);
  // sqlite3_changes64 keeps the count of the last INSERT, UPDATE or DELETE, even an earlier one.
  // If the running total has not moved, this statement changed nothing and 0 is answered;
  // otherwise a SELECT run after a DELETE of 3 rows would report 3. Rows the statement returns are
  // stepped over and dropped.
  const std::int64_t before = sqlite3_total_changes64(db);
  for (;;) {
    auto more = step();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
  }
  return sqlite3_total_changes64(db) == before ? 0 : sqlite3_changes64(db);
}

// Bindings survive a reset, so a repeated run needs only the changed parameters bound again. The
// code sqlite3_reset returns merely repeats a failure that step has already reported.
void Statement::reset() { sqlite3_reset(stmt_); }

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

int Statement::parameter_count() const { return sqlite3_bind_parameter_count(stmt_); }

int Statement::column_type(int column) const { return sqlite3_column_type(stmt_, column); }

Result<void> Statement::expect_type(int column, int type, const char* wanted) const {
  // sqlite3_data_count is 0 when there is no current row, so this also refuses reads before the
  // first step and after the last row.
  if (column < 0 || column >= sqlite3_data_count(stmt_))
    return std::unexpected(
        sql_error(SQLITE_RANGE, "no column " + std::to_string(column) + " in the current row"));
  // The type must be read before the value, since SQLite's column functions convert a value of
  // another type instead of failing, turning the text "abc" into the integer 0, for example.
  const int found = sqlite3_column_type(stmt_, column);
  if (found == type) return {};
  const char* name = sqlite3_column_name(stmt_, column);
  return std::unexpected(sql_error(SQLITE_MISMATCH, "column " + std::to_string(column) + " (" +
                                                        (name ? name : "?") + ") holds " +
                                                        type_name(found) + ", not " + wanted));
}

Result<std::int64_t> Statement::get_int(int column) const {
  if (auto t = expect_type(column, SQLITE_INTEGER, type_name(SQLITE_INTEGER)); !t)
    return std::unexpected(t.error());
  return sqlite3_column_int64(stmt_, column);
}

Result<bool> Statement::get_bool(int column) const {
  auto v = get_int(column);
  if (!v) return std::unexpected(v.error());
  // Any integer other than 0 counts as true; NULL is refused by get_int.
  return *v != 0;
}

Result<base::Bytes> Statement::get_blob(int column) const {
  if (auto t = expect_type(column, SQLITE_BLOB, type_name(SQLITE_BLOB)); !t)
    return std::unexpected(t.error());
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, column));
  const int n = sqlite3_column_bytes(stmt_, column);
  // SQLite returns a null pointer for a zero-length blob, which is answered as empty bytes; a real
  // NULL has already failed the type check.
  if (!p || n <= 0) return base::Bytes{};
  return base::Bytes(p, p + n);
}

Result<std::string> Statement::get_text(int column) const {
  if (auto t = expect_type(column, SQLITE_TEXT, type_name(SQLITE_TEXT)); !t)
    return std::unexpected(t.error());
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  const int n = sqlite3_column_bytes(stmt_, column);
  if (!p || n <= 0) return std::string{};
  // The length comes from SQLite rather than from a terminator, so text with embedded zero bytes
  // is kept whole.
  return std::string(p, static_cast<std::size_t>(n));
}

Result<std::optional<std::int64_t>> Statement::get_opt_int(int column) const {
  // Only a NULL in an existing column of the current row gives none. A column out of range falls
  // through to get_int, which reports it as an error.
  if (column >= 0 && column < sqlite3_data_count(stmt_) &&
      sqlite3_column_type(stmt_, column) == SQLITE_NULL)
    return std::nullopt;
  return get_int(column);
}

Result<std::optional<base::Bytes>> Statement::get_opt_blob(int column) const {
  if (column >= 0 && column < sqlite3_data_count(stmt_) &&
      sqlite3_column_type(stmt_, column) == SQLITE_NULL)
    return std::nullopt;
  return get_blob(column);
}

Result<std::optional<std::string>> Statement::get_opt_text(int column) const {
  if (column >= 0 && column < sqlite3_data_count(stmt_) &&
      sqlite3_column_type(stmt_, column) == SQLITE_NULL)
    return std::nullopt;
  return get_text(column);
}

// ---- Transaction ------------------------------------------------------------

Transaction::Transaction(Transaction&& other) noexcept
    : db_(other.db_), open_(std::exchange(other.open_, false)) {}

Transaction::~Transaction() {
  // SQLite ends a transaction by itself after some failures, such as a full disk. Autocommit is
  // then on again, and a ROLLBACK would only fail. A moved-from object has open_ false and does
  // nothing.
  if (open_ && !sqlite3_get_autocommit(db_)) (void)exec_on(db_, "ROLLBACK");
}

Result<void> Transaction::commit() {
  // A failed COMMIT (a busy database, say) leaves the transaction open for
  // the rollback when this is dropped.
  auto r = exec_on(db_, "COMMIT");
  if (r) open_ = false;
  return r;
}

Result<void> Transaction::rollback() {
  // Cleared first, so the destructor does not try again even if the ROLLBACK fails.
  open_ = false;
  if (sqlite3_get_autocommit(db_)) return {};
  return exec_on(db_, "ROLLBACK");
}

// ---- Connection -------------------------------------------------------------

struct Connection::State {
  sqlite3* db = nullptr;
  // Slots are held by pointer because a borrowed Statement keeps the slot's address, which must
  // stay the same when the map rehashes.
  std::unordered_map<std::string, std::unique_ptr<detail::StatementSlot>, TextHash, std::equal_to<>>
      cache;
  // A counter raised at each cache use; the slot with the lowest last_used is the least recently
  // used.
  std::uint64_t clock = 0;

  // Cached statements are finalized before the handle is closed. A Statement borrowed from a slot
  // must be gone by then, as its release writes to that slot. Uncached ones may remain:
  // sqlite3_close_v2 puts off the real close until the last of them is finalized.
  ~State() {
    for (auto& [sql, slot] : cache) sqlite3_finalize(slot->stmt);
    sqlite3_close_v2(db);
  }
};

Connection::Connection(std::unique_ptr<State> state) : state_(std::move(state)) {}
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;

Result<Connection> Connection::open(const std::filesystem::path& path, int flags) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // sqlite3_open_v2 usually returns a handle even when it fails. The error is read from it
    // before the close, which is needed in either case and does nothing on null.
    Error e = error_of(db, db ? sqlite3_extended_errcode(db) : rc);
    sqlite3_close_v2(db);
    return std::unexpected(std::move(e));
  }
  // From here on result codes carry their extended detail, so a test for a primary code such as
  // SQLITE_BUSY has to mask the low byte.
  sqlite3_extended_result_codes(db, 1);
  auto state = std::make_unique<State>();
  state->db = db;
  return Connection(std::move(state));
}

sqlite3* Connection::raw() const { return state_->db; }

Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // Only the first statement in the text is compiled; a run of several belongs in exec_batch.
  int rc = sqlite3_prepare_v2(state_->db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(error_of(state_->db, rc));
  }
  if (!stmt)  // only blanks or comments
    return std::unexpected(sql_error(SQLITE_MISUSE, "empty statement"));
  return Statement(stmt, nullptr);
}

Result<Statement> Connection::cached(std::string_view sql) {
  auto& cache = state_->cache;
  if (auto it = cache.find(sql); it != cache.end()) {
    // The same SQL is already being used further up, for instance in a loop over its rows. A
    // separate uncached statement keeps the two cursors and their bindings apart.
    if (it->second->in_use) return prepare(sql);
    it->second->in_use = true;
    it->second->last_used = ++state_->clock;
    return Statement(it->second->stmt, it->second.get());
  }
  auto fresh = prepare(sql);
  if (!fresh) return fresh;
  // Room is made only after the new SQL has compiled, so faulty SQL never pushes out a cached
  // statement. Slots in use are passed over, since finalizing one would leave its Statement with a
  // dead handle.
  if (cache.size() >= kCacheCapacity) {
    auto oldest = cache.end();
    for (auto it = cache.begin(); it != cache.end(); ++it)
      if (!it->second->in_use &&
          (oldest == cache.end() || it->second->last_used < oldest->second->last_used))
        oldest = it;
    if (oldest == cache.end()) return fresh;  // every cached statement is busy
    sqlite3_finalize(oldest->second->stmt);
    cache.erase(oldest);
  }
  auto slot = std::make_unique<detail::StatementSlot>();
  // Ownership moves to the slot; had fresh kept the pointer, its destructor would finalize the
  // statement now in the cache.
  slot->stmt = std::exchange(fresh->stmt_, nullptr);
  slot->in_use = true;
  slot->last_used = ++state_->clock;
  Statement st(slot->stmt, slot.get());
  cache.emplace(std::string(sql), std::move(slot));
  return st;
}

Result<void> Connection::exec_batch(const char* sql) { return exec_on(state_->db, sql); }

// SQLite does not nest BEGIN, so this fails while a transaction is already open. A deferred one
// takes no lock until its first read or write, whereas an immediate one claims the write lock
// here.
Result<Transaction> Connection::begin(TxKind kind) {
  const char* sql = kind == TxKind::Immediate   ? "BEGIN IMMEDIATE"
                    : kind == TxKind::Exclusive ? "BEGIN EXCLUSIVE"
                                                : "BEGIN DEFERRED";
  if (auto r = exec_on(state_->db, sql); !r) return std::unexpected(r.error());
  return Transaction(state_->db);
}

Result<void> Connection::set_busy_timeout(int milliseconds) {
  int rc = sqlite3_busy_timeout(state_->db, milliseconds);
  if (rc != SQLITE_OK) return std::unexpected(error_of(state_->db, rc));
  return {};
}

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(state_->db); }

bool Connection::in_transaction() const { return !sqlite3_get_autocommit(state_->db); }

Error no_row_error() { return Error::index({SQLITE_DONE, "query returned no row"}); }

}  // namespace kestrin::sqlite
