#pragma once
// A thin layer over SQLite for the engine's modules that share the vault's
// index connection: a connection with a cache of prepared statements keyed by
// their SQL text, statements with typed binding and checked column reads, and
// explicit transactions that roll back when dropped unfinished.
//
// Every value reaches SQL through a bound parameter; no statement text is ever
// built from data. Failures are engine errors of kind Index carrying SQLite's
// extended result code and message; a column holding another type than the
// one asked for is such a failure too (code SQLITE_MISMATCH).
//
// A connection, its statements and its transactions belong to one thread at a
// time, and no statement or transaction may outlive its connection.

#include <array>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "engine/core/error.h"

// SQLite's own handles; their header stays with the modules that call SQLite
// themselves.
struct sqlite3;
struct sqlite3_stmt;

namespace kestrin::sqlite {

using error::Error;
using error::Result;

// The engine error for result code `rc` of a call on `db` (null when there is
// no connection), with SQLite's own description.
Error error_of(sqlite3* db, int rc);

class Connection;

namespace detail {
// One entry of a connection's statement cache.
struct StatementSlot {
  sqlite3_stmt* stmt = nullptr;
  bool in_use = false;
  std::uint64_t last_used = 0;
};
}  // namespace detail

class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  // A cached statement is reset, its bindings cleared and handed back to its
  // connection's cache; a one-use statement is finalised.
  ~Statement();

  // Parameters are numbered from 1.
  Result<void> bind_int(int index, std::int64_t value);
  Result<void> bind_blob(int index, base::ByteView value);
  Result<void> bind_text(int index, std::string_view value);
  Result<void> bind_null(int index);

  // Binds every argument in order to ?1, ?2 ... after checking that the
  // statement takes exactly that many parameters. Integers (and bool) bind as
  // INTEGER, byte strings as BLOB, texts as TEXT, nullopt as NULL, an
  // optional as its value or NULL.
  template <class... Args>
  Result<void> bind_all(const Args&... args);

  // Steps once: true when a row is ready, false when the statement is done.
  Result<bool> step();
  // Steps until done and answers the number of rows the statement changed.
  Result<std::int64_t> run();
  // Ready for the next run with the same bindings.
  void reset();

  int column_count() const;
  int parameter_count() const;
  // SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB or SQLITE_NULL.
  int column_type(int column) const;

  // Column readers of the current row; each insists on the column's type.
  Result<std::int64_t> get_int(int column) const;
  // An integer that must fit in T (for example std::uint32_t).
  template <std::integral T>
  Result<T> get_int_as(int column) const;
  Result<bool> get_bool(int column) const;  // any non-zero integer is true
  Result<base::Bytes> get_blob(int column) const;
  Result<std::string> get_text(int column) const;
  // NULL reads as none; any other value must have the named type.
  Result<std::optional<std::int64_t>> get_opt_int(int column) const;
  Result<std::optional<base::Bytes>> get_opt_blob(int column) const;
  Result<std::optional<std::string>> get_opt_text(int column) const;

  sqlite3_stmt* raw() const { return stmt_; }

 private:
  friend class Connection;
  using Slot = detail::StatementSlot;
  Statement(sqlite3_stmt* stmt, Slot* slot) : stmt_(stmt), slot_(slot) {}
  void release();
  Error failure(int rc) const;
  Result<void> checked(int rc) const;
  Result<void> expect_type(int column, int type, const char* wanted) const;

  Result<void> bind_value(int i, std::nullopt_t) { return bind_null(i); }
  Result<void> bind_value(int i, std::nullptr_t) { return bind_null(i); }
  Result<void> bind_value(int i, base::ByteView v) { return bind_blob(i, v); }
  Result<void> bind_value(int i, const base::Bytes& v) { return bind_blob(i, v); }
  template <std::size_t N>
  Result<void> bind_value(int i, const std::array<std::uint8_t, N>& v) {
    return bind_blob(i, v);
  }
  Result<void> bind_value(int i, std::string_view v) { return bind_text(i, v); }
  Result<void> bind_value(int i, const std::string& v) { return bind_text(i, v); }
  Result<void> bind_value(int i, const char* v) { return bind_text(i, v); }
  template <std::integral T>
  Result<void> bind_value(int i, T v) {
    if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(std::int64_t)) {
      if (v > static_cast<T>(std::numeric_limits<std::int64_t>::max()))
        return std::unexpected(bind_range_error(i));
    }
    return bind_int(i, static_cast<std::int64_t>(v));
  }
  template <class T>
  Result<void> bind_value(int i, const std::optional<T>& v) {
    if (!v) return bind_null(i);
    return bind_value(i, *v);
  }
  Error bind_range_error(int index) const;
  Error column_range_error(int column) const;
  Error count_error(int given) const;

  sqlite3_stmt* stmt_ = nullptr;
  Slot* slot_ = nullptr;  // the cache slot it came from; null for a one-use statement
};

// Reads the columns of the current row in turn and keeps the first failure,
// so that a record is filled in one expression and checked once.
class RowReader {
 public:
  explicit RowReader(const Statement& row) : row_(row) {}

  std::int64_t integer(int c) { return take(row_.get_int(c)); }
  bool boolean(int c) { return take(row_.get_bool(c)); }
  base::Bytes blob(int c) { return take(row_.get_blob(c)); }
  std::string text(int c) { return take(row_.get_text(c)); }
  std::optional<std::int64_t> opt_integer(int c) { return take(row_.get_opt_int(c)); }
  std::optional<base::Bytes> opt_blob(int c) { return take(row_.get_opt_blob(c)); }
  std::optional<std::string> opt_text(int c) { return take(row_.get_opt_text(c)); }

  template <class T>
  Result<T> result(T value) {
    if (failure_) return std::unexpected(std::move(*failure_));
    return value;
  }

 private:
  template <class T>
  T take(Result<T> r) {
    if (r) return std::move(*r);
    if (!failure_) failure_ = std::move(r.error());
    return T{};
  }
  const Statement& row_;
  std::optional<Error> failure_;
};

// How a transaction takes its locks: DEFERRED at the first read or write,
// IMMEDIATE the write lock at once, EXCLUSIVE every lock at once.
enum class TxKind { Deferred, Immediate, Exclusive };

class Transaction {
 public:
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  // Rolls back when neither committed nor rolled back and the connection is
  // still inside a transaction (SQLite may already have rolled back after some
  // failures); a failing rollback is ignored.
  ~Transaction();

  Result<void> commit();
  Result<void> rollback();

 private:
  friend class Connection;
  explicit Transaction(sqlite3* db) : db_(db) {}
  sqlite3* db_;
  bool open_ = true;
};

class Connection {
 public:
  // Opens with exactly the given SQLITE_OPEN_* flags; extended result codes
  // are switched on.
  static Result<Connection> open(const std::filesystem::path& path, int flags);

  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();

  // A statement prepared for one use, finalised when dropped.
  Result<Statement> prepare(std::string_view sql);
  // A statement from the connection's cache, prepared on first use. When the
  // cached copy is already in use further up the stack, a one-use statement
  // is handed out instead.
  Result<Statement> cached(std::string_view sql);

  // Runs a batch of statements that take no parameters (schema changes).
  Result<void> exec_batch(const char* sql);

  // Runs one cached statement with the arguments bound (see bind_all) until it
  // is done, and answers the number of rows it changed.
  template <class... Args>
  Result<std::int64_t> execute(std::string_view sql, const Args&... args) {
    auto st = cached(sql);
    if (!st) return std::unexpected(st.error());
    if (auto b = st->bind_all(args...); !b) return std::unexpected(b.error());
    return st->run();
  }

  Result<Transaction> begin(TxKind kind = TxKind::Deferred);

  Result<void> set_busy_timeout(int milliseconds);
  std::int64_t last_insert_rowid() const;
  // True while a transaction is open on the connection.
  bool in_transaction() const;
  sqlite3* raw() const;

  // How many prepared statements the cache keeps at most; the least recently
  // used idle one is finalised to make room.
  static constexpr std::size_t kCacheCapacity = 64;

 private:
  struct State;
  explicit Connection(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// ---- queries ---------------------------------------------------------------

// Steps a statement whose arguments are already bound through all its rows,
// handing each to `on_row` (const Statement& -> Result<void>) and stopping at
// the first failure. The rows are not kept: for scans too large to hold.
template <class OnRow>
Result<void> each_row(Statement& st, OnRow&& on_row);
// The same for a cached statement with the arguments bound (see bind_all).
template <class OnRow, class... Args>
Result<void> query_each(Connection& conn, std::string_view sql, OnRow&& on_row,
                        const Args&... args);
// Runs a cached statement with the arguments bound and converts every row
// with `convert` (const Statement& -> Result<T>), stopping at the first
// failure.
template <class T, class Convert, class... Args>
Result<std::vector<T>> query_all(Connection& conn, std::string_view sql, Convert convert,
                                 const Args&... args);
// The same for the first row only; none when there is no row.
template <class T, class Convert, class... Args>
Result<std::optional<T>> query_first(Connection& conn, std::string_view sql, Convert convert,
                                     const Args&... args);
// The same for a query that always yields a row (an aggregate, a count): no
// row is an Index failure "query returned no row".
template <class T, class Convert, class... Args>
Result<T> query_one(Connection& conn, std::string_view sql, Convert convert, const Args&... args);

// The value in the first column of a row, for the queries above.
inline Result<std::int64_t> first_int(const Statement& row) { return row.get_int(0); }
inline Result<bool> first_bool(const Statement& row) { return row.get_bool(0); }
inline Result<base::Bytes> first_blob(const Statement& row) { return row.get_blob(0); }
inline Result<std::string> first_text(const Statement& row) { return row.get_text(0); }

Error no_row_error();

// ---- implementation of the templates -------------------------------------

template <class... Args>
Result<void> Statement::bind_all(const Args&... args) {
  constexpr int count = static_cast<int>(sizeof...(Args));
  if (parameter_count() != count) return std::unexpected(count_error(count));
  Result<void> r;
  int index = 0;
  [[maybe_unused]] auto one = [&](const auto& arg) {
    ++index;
    if (r) r = bind_value(index, arg);
  };
  (one(args), ...);
  return r;
}

namespace detail {
// A cached statement with the arguments bound.
template <class... Args>
Result<Statement> bound(Connection& conn, std::string_view sql, const Args&... args) {
  auto st = conn.cached(sql);
  if (!st) return std::unexpected(st.error());
  if (auto b = st->bind_all(args...); !b) return std::unexpected(b.error());
  return st;
}
}  // namespace detail

template <class OnRow>
Result<void> each_row(Statement& st, OnRow&& on_row) {
  for (;;) {
    auto row = st.step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
    if (auto r = on_row(std::as_const(st)); !r) return r;
  }
}

template <class OnRow, class... Args>
Result<void> query_each(Connection& conn, std::string_view sql, OnRow&& on_row,
                        const Args&... args) {
  auto st = detail::bound(conn, sql, args...);
  if (!st) return std::unexpected(st.error());
  return each_row(*st, on_row);
}

template <class T, class Convert, class... Args>
Result<std::vector<T>> query_all(Connection& conn, std::string_view sql, Convert convert,
                                 const Args&... args) {
  std::vector<T> out;
  auto walked = query_each(
      conn, sql,
      [&](const Statement& row) -> Result<void> {
        auto value = convert(row);
        if (!value) return std::unexpected(value.error());
        out.push_back(std::move(*value));
        return {};
      },
      args...);
  if (!walked) return std::unexpected(walked.error());
  return out;
}

template <class T, class Convert, class... Args>
Result<std::optional<T>> query_first(Connection& conn, std::string_view sql, Convert convert,
                                     const Args&... args) {
  auto st = detail::bound(conn, sql, args...);
  if (!st) return std::unexpected(st.error());
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<T>{};
  auto value = convert(*st);
  if (!value) return std::unexpected(value.error());
  return std::optional<T>(std::move(*value));
}

template <class T, class Convert, class... Args>
Result<T> query_one(Connection& conn, std::string_view sql, Convert convert, const Args&... args) {
  auto first = query_first<T>(conn, sql, std::move(convert), args...);
  if (!first) return std::unexpected(first.error());
  if (!*first) return std::unexpected(no_row_error());
  return std::move(**first);
}

template <std::integral T>
Result<T> Statement::get_int_as(int column) const {
  auto v = get_int(column);
  if (!v) return std::unexpected(v.error());
  if (!std::in_range<T>(*v)) return std::unexpected(column_range_error(column));
  return static_cast<T>(*v);
}

}  // namespace kestrin::sqlite
