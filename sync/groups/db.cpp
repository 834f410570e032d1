/*
 * Keeps a group's state in SQLite and answers lookups from it, out of memory where a range of
 * paths has been read ahead. A member's walk replaces its scan rows, hashes are then attached to
 * them from cache and base, and the distinct paths of all tables are gathered and handed out page
 * by page. Decisions are staged in temporary tables until one transaction moves them into base and
 * agreed. Those staging and path tables belong to the connection, so reset_settle must precede
 * staging and prepare_paths must precede paths_after. The rows read ahead share the lookups with
 * the stored tables, so a method that writes stored rows drops them or changes them alike.
 */
#include "sync/groups/db.h"

#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <unordered_map>

#include "engine/index/sqlite.h"

namespace kestrin_sync::groups::db {

namespace sq = kestrin::sqlite;

Error sql(std::string_view text) { return other("relation database: " + std::string(text)); }

namespace {

// Prefers the text SQLite itself gave and falls back to the general message; either way the result
// passes through sql() and gets the common prefix.
Error from(const kestrin::error::Error& e) {
  if (const auto* s = e.sql_error()) return sql(s->text);
  return sql(e.message());
}

// Carries a result of the SQLite layer over to this module's error type. The void case needs its
// own branch because there is no value to move out.
template <class T>
Result<T> lift(sq::Result<T> r) {
  if (!r) return std::unexpected(from(r.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

// Runs at each open, so every table and index is created only if absent. The keys start with
// member, which keeps one member's paths together in order and lets read_ahead take a range in one
// pass; base_p serves searches by path alone. A hash may be NULL except in cache, where a row
// without one would have no use.
constexpr const char* kInit =
    "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
    "CREATE TABLE IF NOT EXISTS scan(member TEXT NOT NULL, p TEXT NOT NULL, s INTEGER NOT NULL, "
    "m INTEGER NOT NULL, fid TEXT NOT NULL, cloud INTEGER NOT NULL, h TEXT, PRIMARY KEY(member, "
    "p)) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS base(member TEXT NOT NULL, p TEXT NOT NULL, s INTEGER NOT NULL, "
    "m INTEGER NOT NULL, h TEXT, PRIMARY KEY(member, p)) WITHOUT ROWID;"
    "CREATE INDEX IF NOT EXISTS base_p ON base(p);"
    "CREATE TABLE IF NOT EXISTS agreed(p TEXT PRIMARY KEY, present INTEGER NOT NULL, s INTEGER "
    "NOT NULL, m INTEGER NOT NULL, h TEXT) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS cache(member TEXT NOT NULL, p TEXT NOT NULL, s INTEGER NOT NULL, "
    "m INTEGER NOT NULL, h TEXT NOT NULL, PRIMARY KEY(member, p)) WITHOUT ROWID;";

// Connection settings that touch nothing stored: a page cache that holds a
// large group's tables (SQLite's default is 2 MiB), and the staging and path
// tables in memory rather than in temporary files.
constexpr const char* kTuning = "PRAGMA cache_size=-65536; PRAGMA temp_store=MEMORY;";

// Dropping first discards what an earlier analysis staged and did not commit, so it cannot slip
// into the next commit. present=0 stages the absence of a path rather than leaving it out.
constexpr const char* kReset =
    "DROP TABLE IF EXISTS temp.settle_base; DROP TABLE IF EXISTS temp.settle_agreed;"
    "CREATE TEMP TABLE settle_base(member TEXT NOT NULL, p TEXT NOT NULL, present INTEGER NOT "
    "NULL, s INTEGER NOT NULL, m INTEGER NOT NULL, h TEXT, PRIMARY KEY(member, p)) WITHOUT ROWID;"
    "CREATE TEMP TABLE settle_agreed(p TEXT PRIMARY KEY, present INTEGER NOT NULL, s INTEGER NOT "
    "NULL, m INTEGER NOT NULL, h TEXT) WITHOUT ROWID;";

// The two tables treat absence differently. A staged base row with present=0 deletes the member's
// base row, while a staged agreed row with present=0 is stored as it is, so the group remembers
// that it agreed on the path being gone. Emptying the staging tables inside the same transaction
// makes a second commit change nothing.
constexpr const char* kCommit =
    "INSERT OR REPLACE INTO base(member,p,s,m,h) SELECT member,p,s,m,h FROM settle_base WHERE "
    "present=1;"
    "DELETE FROM base WHERE EXISTS (SELECT 1 FROM settle_base x WHERE x.present=0 AND "
    "x.member=base.member AND x.p=base.p);"
    "INSERT OR REPLACE INTO agreed(p,present,s,m,h) SELECT p,present,s,m,h FROM settle_agreed;"
    "DELETE FROM settle_base; DELETE FROM settle_agreed;";

// A snapshot: a path known to several tables or members appears once, and paths added to scan,
// base or agreed later are missing until this runs again.
constexpr const char* kPaths =
    "DROP TABLE IF EXISTS temp.paths; CREATE TEMP TABLE paths(p TEXT PRIMARY KEY) WITHOUT ROWID;"
    "INSERT OR IGNORE INTO paths SELECT p FROM scan; INSERT OR IGNORE INTO paths SELECT p FROM "
    "base;"
    "INSERT OR IGNORE INTO paths SELECT p FROM agreed;";

// An agreed absence is kept while at least one member still has a base row for the path; after
// that the path counts as never agreed on. NOT IN works here because base.p cannot be NULL, as a
// single NULL in the list would keep it from matching anything. Cached hashes go once their
// member's scan no longer lists the path, so the scan rows must be in place before this runs.
constexpr const char* kTidy =
    "DELETE FROM agreed WHERE present=0 AND p NOT IN (SELECT p FROM base);"
    "DELETE FROM cache WHERE NOT EXISTS (SELECT 1 FROM scan WHERE scan.member=cache.member AND "
    "scan.p=cache.p);";

// present, s, m, h of an optional known state.
struct Bound {
  std::int64_t present;
  std::int64_t s;
  std::int64_t m;
  std::optional<std::string> h;
};
Bound bound(const std::optional<Known>& k) {
  // The zeros only satisfy the NOT NULL columns; readers must look at present before s and m. An
  // empty file is {1, 0, m, h}, an absent one {0, 0, 0, NULL}.
  if (!k) return {0, 0, 0, std::nullopt};
  return {1, k->s, k->m, k->h};
}

// The outcome of a statement whose row count nobody needs.
Result<void> done(const sq::Result<std::int64_t>& r) {
  if (!r) return std::unexpected(from(r.error()));
  return {};
}

// Expects s, m and h in consecutive columns from `first`. The integer reads are not checked singly
// but through r.result at the end, so the values count only once that succeeds; h is read from the
// row directly because it may be NULL.
Result<Known> read_known(const sq::Statement& row, int first) {
  sq::RowReader r(row);
  Known k;
  k.s = r.integer(first);
  k.m = r.integer(first + 1);
  auto h = row.get_opt_text(first + 2);
  if (!h) return std::unexpected(from(h.error()));
  k.h = std::move(*h);
  auto out = r.result(std::move(k));
  if (!out) return std::unexpected(from(out.error()));
  return std::move(*out);
}

}  // namespace

// The rows of one closed range of paths. For a path in the range and a listed member, a missing
// map entry means that no row exists, not that it is unknown, so the maps must hold the whole
// range before lookups may use them.
struct Db::Ahead {
  std::string first;
  std::string last;
  std::vector<std::string> members;
  // By member, in the order of `members`.
  std::vector<std::unordered_map<std::string, Seen>> seen;
  std::vector<std::unordered_map<std::string, Known>> base;
  std::unordered_map<std::string, Agreed> agreed;

  // No index means the member was not read ahead, and the caller then has to ask the database.
  std::optional<std::size_t> member(const std::string& id) const {
    const auto it = std::find(members.begin(), members.end(), id);
    if (it == members.end()) return std::nullopt;
    return static_cast<std::size_t>(it - members.begin());
  }
};

namespace {

// Expects s, m, fid, cloud, h from column `first`: 0 for a single lookup, 1 in read_ahead, whose
// queries put the path in column 0.
Result<Seen> read_seen(const sq::Statement& row, int first) {
  sq::RowReader r(row);
  Seen s;
  s.s = r.integer(first);
  s.m = r.integer(first + 1);
  s.fid = r.text(first + 2);
  s.cloud = r.boolean(first + 3);
  auto h = row.get_opt_text(first + 4);
  if (!h) return std::unexpected(from(h.error()));
  s.h = std::move(*h);
  auto out = r.result(std::move(s));
  if (!out) return std::unexpected(from(out.error()));
  return std::move(*out);
}

// Yields Present or Absent only; Nothing stands for a missing row and is supplied by the callers.
// For an absence the stored zeros are not read, so `known` keeps its defaults.
Result<Agreed> read_agreed(const sq::Statement& row, int first) {
  Agreed out;
  auto present = row.get_bool(first);
  if (!present) return std::unexpected(from(present.error()));
  if (!*present) {
    out.state = Agreed::State::Absent;
    return out;
  }
  auto k = read_known(row, first + 1);
  if (!k) return std::unexpected(k.error());
  out.state = Agreed::State::Present;
  out.known = std::move(*k);
  return out;
}

// Runs a prepared range query and hands each row's path (column 0) and row.
template <class F>
Result<void> each_in_range(sq::Connection& conn, const char* query, F&& take, const auto&... args) {
  // The extra arguments fill ?1, ?2 and so on in the order given.
  auto st = conn.cached(query);
  if (!st) return std::unexpected(from(st.error()));
  if (auto b = st->bind_all(args...); !b) return std::unexpected(from(b.error()));
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(from(row.error()));
    if (!*row) return {};
    auto p = st->get_text(0);
    if (!p) return std::unexpected(from(p.error()));
    // `take` must copy what it needs from the row before it returns, since the next step replaces
    // the row. Its error ends the pass at once.
    if (auto r = take(std::move(*p), *st); !r) return r;
  }
}

}  // namespace

Db::Db(std::unique_ptr<sq::Connection> conn) : conn_(std::move(conn)) {}
// The moves and the destructor are defined here because destroying the two unique_ptr members
// needs the full types of Connection and Ahead, which the header only declares.
Db::Db(Db&&) noexcept = default;
Db& Db::operator=(Db&&) noexcept = default;
Db::~Db() = default;

Result<Db> Db::open(const std::string& path) {
  const std::filesystem::path file(path);
  // A bare file name has no parent folder to create. A failure here is a file-system error made
  // from its errno, without the database prefix.
  if (file.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    if (ec) return std::unexpected(Error::from_errno(ec.value()));
  }
  // With SQLITE_OPEN_URI a path beginning with "file:" is read as a URI. SQLITE_OPEN_NOMUTEX
  // leaves out SQLite's own locking of the connection, so two threads must not use one Db at the
  // same time.
  auto conn = sq::Connection::open(
      file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
  if (!conn) return std::unexpected(from(conn.error()));
  // Set before the tables are created, so that this setup too waits up to 5 seconds for another
  // connection's lock instead of failing at once.
  if (auto r = conn->set_busy_timeout(5000); !r) return std::unexpected(from(r.error()));
  if (auto r = conn->exec_batch(kInit); !r) return std::unexpected(from(r.error()));
  if (auto r = conn->exec_batch(kTuning); !r) return std::unexpected(from(r.error()));
  return Db(std::make_unique<sq::Connection>(std::move(*conn)));
}

// Replaces all scan rows of the member in one transaction, so an error from the walk leaves the
// previous scan as it was. The new rows start without a hash, whatever the walk puts in seen.h;
// attach_known fills them in afterwards. The count is of pairs walked: a path delivered twice
// counts twice but leaves one row, the later one.
Result<std::uint64_t> Db::put_scan(const std::string& member, const Walk& walk) {
  ahead_.reset();
  if (auto r = conn_->exec_batch("BEGIN DEFERRED"); !r) return std::unexpected(from(r.error()));
  // As a lambda, the work has one exit for all its errors, and the insert statement is destroyed
  // before COMMIT or ROLLBACK runs.
  auto work = [&]() -> Result<std::uint64_t> {
    if (auto r = done(conn_->execute("DELETE FROM scan WHERE member=?1", member)); !r) {
      return std::unexpected(r.error());
    }
    auto st = conn_->prepare(
        "INSERT OR REPLACE INTO scan(member,p,s,m,fid,cloud,h) VALUES(?1,?2,?3,?4,?5,?6,?7)");
    if (!st) return std::unexpected(from(st.error()));
    std::uint64_t count = 0;
    // Both are reused from file to file, so the walk has to set every field each time; a cloud
    // flag left alone would carry over from the file before.
    std::string p;
    Seen seen;
    for (;;) {
      auto more = walk(p, seen);
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      // SQLite refuses to bind a statement that has run and was not reset.
      st->reset();
      if (auto b = st->bind_all(member, p, seen.s, seen.m, seen.fid, seen.cloud ? 1 : 0,
                                std::optional<std::string>());
          !b) {
        return std::unexpected(from(b.error()));
      }
      if (auto r = st->run(); !r) return std::unexpected(from(r.error()));
      ++count;
    }
    return count;
  };
  auto count = work();
  if (count) {
    if (auto r = conn_->exec_batch("COMMIT"); r)
      return count;
    else
      count = std::unexpected(from(r.error()));
  }
  // SQLite ends the transaction itself on some errors, and a further ROLLBACK would then fail. Its
  // outcome is dropped so that the caller gets the first error.
  if (conn_->in_transaction()) (void)conn_->exec_batch("ROLLBACK");
  return count;
}

// Gives each scan row the hash of a known copy with the same s and m, from cache first and then
// from base. For a row with s=10, m=5, a cache entry of 10, 4 does not match and a base row of 10,
// 5 supplies its hash; if neither matches, h becomes NULL, even where it was set. Returns how many
// rows have a hash afterwards.
Result<std::uint64_t> Db::attach_known(const std::string& member) {
  ahead_.reset();
  auto st = conn_->prepare(
      "UPDATE scan SET h = COALESCE( (SELECT c.h FROM cache c WHERE c.member=scan.member AND "
      "c.p=scan.p AND c.s=scan.s AND c.m=scan.m), (SELECT b.h FROM base b WHERE "
      "b.member=scan.member AND b.p=scan.p AND b.s=scan.s AND b.m=scan.m)) WHERE member=?1");
  if (!st) return std::unexpected(from(st.error()));
  if (auto b = st->bind_all(member); !b) return std::unexpected(from(b.error()));
  if (auto r = st->run(); !r) return std::unexpected(from(r.error()));
  auto q = conn_->prepare("SELECT count(*) FROM scan WHERE member=?1 AND h IS NOT NULL");
  if (!q) return std::unexpected(from(q.error()));
  if (auto b = q->bind_all(member); !b) return std::unexpected(from(b.error()));
  auto row = q->step();
  if (!row) return std::unexpected(from(row.error()));
  auto n = q->get_int(0);
  if (!n) return std::unexpected(from(n.error()));
  return static_cast<std::uint64_t>(*n);
}

// std::string compares bytes as unsigned values, just as SQLite's default collation orders text,
// so the range means the same here as in the queries. With "b" to "d" read ahead, "c/x" is
// answered from memory, but "d/x" sorts after "d" and goes to the database.
const Db::Ahead* Db::ahead_for(const std::string& p) const {
  if (!ahead_ || p < ahead_->first || p > ahead_->last) return nullptr;
  return ahead_.get();
}

// Builds the new range aside and installs it only when every query has succeeded. After a failure
// nothing is read ahead, and lookups go to the database rather than take half-filled maps for
// missing rows.
Result<void> Db::read_ahead(const std::vector<std::string>& members, const std::string& first,
                            const std::string& last) {
  ahead_.reset();
  auto a = std::make_unique<Ahead>();
  a->first = first;
  a->last = last;
  a->members = members;
  a->seen.resize(members.size());
  a->base.resize(members.size());
  for (std::size_t i = 0; i < members.size(); ++i) {
    auto scanned = each_in_range(
        *conn_, "SELECT p,s,m,fid,cloud,h FROM scan WHERE member=?1 AND p>=?2 AND p<=?3",
        [&](std::string p, const sq::Statement& row) -> Result<void> {
          auto seen = read_seen(row, 1);
          if (!seen) return std::unexpected(seen.error());
          a->seen[i].emplace(std::move(p), std::move(*seen));
          return {};
        },
        members[i], first, last);
    if (!scanned) return scanned;
    auto based = each_in_range(
        *conn_, "SELECT p,s,m,h FROM base WHERE member=?1 AND p>=?2 AND p<=?3",
        [&](std::string p, const sq::Statement& row) -> Result<void> {
          auto k = read_known(row, 1);
          if (!k) return std::unexpected(k.error());
          a->base[i].emplace(std::move(p), std::move(*k));
          return {};
        },
        members[i], first, last);
    if (!based) return based;
  }
  // Agreed rows belong to no member, so a single pass serves them all.
  auto agreed = each_in_range(
      *conn_, "SELECT p,present,s,m,h FROM agreed WHERE p>=?1 AND p<=?2",
      [&](std::string p, const sq::Statement& row) -> Result<void> {
        auto g = read_agreed(row, 1);
        if (!g) return std::unexpected(g.error());
        a->agreed.emplace(std::move(p), std::move(*g));
        return {};
      },
      first, last);
  if (!agreed) return agreed;
  ahead_ = std::move(a);
  return {};
}

Result<std::optional<Seen>> Db::seen(const std::string& member, const std::string& p) {
  if (const Ahead* a = ahead_for(p)) {
    // A member that was not read ahead falls through to the query below, even for a path in the
    // range.
    if (const auto i = a->member(member)) {
      const auto it = a->seen[*i].find(p);
      if (it == a->seen[*i].end()) return std::nullopt;
      return it->second;
    }
  }
  auto st = conn_->cached("SELECT s,m,fid,cloud,h FROM scan WHERE member=?1 AND p=?2");
  if (!st) return std::unexpected(from(st.error()));
  if (auto b = st->bind_all(member, p); !b) return std::unexpected(from(b.error()));
  auto row = st->step();
  if (!row) return std::unexpected(from(row.error()));
  if (!*row) return std::nullopt;
  return read_seen(*st, 0);
}

Result<std::optional<Known>> Db::base(const std::string& member, const std::string& p) {
  if (const Ahead* a = ahead_for(p)) {
    if (const auto i = a->member(member)) {
      const auto it = a->base[*i].find(p);
      if (it == a->base[*i].end()) return std::nullopt;
      return it->second;
    }
  }
  auto st = conn_->cached("SELECT s,m,h FROM base WHERE member=?1 AND p=?2");
  if (!st) return std::unexpected(from(st.error()));
  if (auto b = st->bind_all(member, p); !b) return std::unexpected(from(b.error()));
  auto row = st->step();
  if (!row) return std::unexpected(from(row.error()));
  if (!*row) return std::nullopt;
  return read_known(*st, 0);
}

Result<Agreed> Db::agreed(const std::string& p) {
  if (const Ahead* a = ahead_for(p)) {
    const auto it = a->agreed.find(p);
    // No member check is needed, since all agreed rows of the range were read. A path without a
    // row gives the default state Nothing, which differs from an agreed Absent.
    return it == a->agreed.end() ? Agreed{} : it->second;
  }
  auto st = conn_->cached("SELECT present,s,m,h FROM agreed WHERE p=?1");
  if (!st) return std::unexpected(from(st.error()));
  if (auto b = st->bind_all(p); !b) return std::unexpected(from(b.error()));
  auto row = st->step();
  if (!row) return std::unexpected(from(row.error()));
  if (!*row) return Agreed{};
  return read_agreed(*st, 0);
}

Result<std::uint64_t> Db::base_count(const std::string& member) {
  auto n = sq::query_one<std::int64_t>(*conn_, "SELECT count(*) FROM base WHERE member=?1",
                                       sq::first_int, member);
  if (!n) return std::unexpected(from(n.error()));
  return static_cast<std::uint64_t>(*n);
}

// Without a state the row is deleted, because base has no present column: a missing row is how it
// says that the member held nothing.
Result<void> Db::set_base(const std::string& member, const std::string& p,
                          const std::optional<Known>& k) {
  ahead_.reset();
  if (k) {
    return done(conn_->execute("INSERT OR REPLACE INTO base(member,p,s,m,h) VALUES(?1,?2,?3,?4,?5)",
                               member, p, k->s, k->m, k->h));
  }
  return done(conn_->execute("DELETE FROM base WHERE member=?1 AND p=?2", member, p));
}

// Unlike set_base this writes a row for an absence too, with present=0, so that agreed() can tell
// Absent from Nothing.
Result<void> Db::set_agreed(const std::string& p, const std::optional<Known>& k) {
  ahead_.reset();
  const Bound b = bound(k);
  return done(
      conn_->execute("INSERT OR REPLACE INTO agreed(p,present,s,m,h) VALUES(?1,?2,?3,?4,?5)", p,
                     b.present, b.s, b.m, b.h));
}

// Leaves the rows read ahead in place, since only a staging table changes; `base` keeps answering
// with the stored state until commit_settle. Staging the same member and path again replaces the
// earlier decision.
Result<void> Db::settle_base(const std::string& member, const std::string& p,
                             const std::optional<Known>& k) {
  const Bound b = bound(k);
  return done(
      conn_->execute("INSERT OR REPLACE INTO settle_base(member,p,present,s,m,h) "
                     "VALUES(?1,?2,?3,?4,?5,?6)",
                     member, p, b.present, b.s, b.m, b.h));
}

Result<void> Db::settle_agreed(const std::string& p, const std::optional<Known>& k) {
  const Bound b = bound(k);
  return done(
      conn_->execute("INSERT OR REPLACE INTO settle_agreed(p,present,s,m,h) VALUES(?1,?2,?3,?4,?5)",
                     p, b.present, b.s, b.m, b.h));
}

// Withdraws the member's staged base rows only. Staged agreed rows carry no member and stay.
Result<void> Db::unsettle_member(const std::string& member) {
  auto st = conn_->prepare("DELETE FROM settle_base WHERE member=?1");
  if (!st) return std::unexpected(from(st.error()));
  if (auto b = st->bind_all(member); !b) return std::unexpected(from(b.error()));
  if (auto r = st->run(); !r) return std::unexpected(from(r.error()));
  return {};
}

Result<void> Db::reset_settle() { return lift(conn_->exec_batch(kReset)); }

// Moves all staged rows in one transaction. If a statement of the batch fails, the rollback also
// brings back the staging rows, because temporary tables take part in the transaction.
Result<void> Db::commit_settle() {
  ahead_.reset();
  if (auto r = conn_->exec_batch("BEGIN"); !r) return std::unexpected(from(r.error()));
  if (auto r = conn_->exec_batch(kCommit); !r) {
    (void)conn_->exec_batch("ROLLBACK");
    return std::unexpected(from(r.error()));
  }
  return lift(conn_->exec_batch("COMMIT"));
}

// Returns the paths that equal another one except for case, which would collide in a folder that
// ignores case. The two may come from different members. SQLite's built-in lower() folds ASCII
// letters only: "A.txt" and "a.txt" are both returned, "É" and "é" are not.
Result<std::set<std::string>> Db::prepare_paths() {
  if (auto r = conn_->exec_batch(kPaths); !r) return std::unexpected(from(r.error()));
  auto st = conn_->prepare(
      "SELECT p FROM paths WHERE lower(p) IN (SELECT lower(p) FROM paths GROUP BY lower(p) "
      "HAVING count(*) > 1)");
  if (!st) return std::unexpected(from(st.error()));
  std::set<std::string> out;
  auto r = sq::each_row(*st, [&](const sq::Statement& row) -> sq::Result<void> {
    auto p = row.get_text(0);
    if (!p) return std::unexpected(p.error());
    out.insert(std::move(*p));
    return {};
  });
  if (!r) return std::unexpected(from(r.error()));
  return out;
}

// Pages by the last path seen instead of an offset: with a, b, c and a limit of 2, the page after
// "b" holds just c. The order is the byte order read_ahead expects, so a page's first and last
// path can serve as its range.
Result<std::vector<std::string>> Db::paths_after(const std::string& after, std::int64_t limit) {
  return lift(sq::query_all<std::string>(*conn_,
                                         "SELECT p FROM paths WHERE p > ?1 ORDER BY p LIMIT ?2",
                                         sq::first_text, after, limit));
}

// Caches the hash in any case, but sets it on the scan row only if s and m still match, so that a
// hash of older content does not end up on a file scanned since. It opens no transaction, so many
// calls can be grouped under begin or batch.
Result<void> Db::put_hash(const std::string& member, const std::string& p, std::int64_t s,
                          std::int64_t m, const std::string& h) {
  if (auto r = conn_->execute("INSERT OR REPLACE INTO cache(member,p,s,m,h) VALUES(?1,?2,?3,?4,?5)",
                              member, p, s, m, h);
      !r) {
    return std::unexpected(from(r.error()));
  }
  if (auto r = done(conn_->execute(
          "UPDATE scan SET h=?5 WHERE member=?1 AND p=?2 AND s=?3 AND m=?4", member, p, s, m, h));
      !r) {
    return r;
  }
  // The row read ahead changes as the stored one does.
  if (const Ahead* a = ahead_for(p)) {
    if (const auto i = a->member(member)) {
      const auto it = ahead_->seen[*i].find(p);
      // The same test as in the UPDATE above, so that memory and table agree on whether the hash
      // was taken.
      if (it != ahead_->seen[*i].end() && it->second.s == s && it->second.m == m) it->second.h = h;
    }
  }
  return {};
}

Result<void> Db::tidy() {
  ahead_.reset();
  return lift(conn_->exec_batch(kTidy));
}

// SQLite does not nest BEGIN, so put_scan, commit_settle and batch, which start their own
// transaction, fail between this and commit.
Result<void> Db::begin() { return lift(conn_->exec_batch("BEGIN")); }

Result<void> Db::commit() { return lift(conn_->exec_batch("COMMIT")); }

void Db::rollback() {
  // Does nothing when no transaction is open, so it can be called on any error path.
  if (conn_->in_transaction()) (void)conn_->exec_batch("ROLLBACK");
}

// The unit must not call methods that begin or end a transaction themselves. When it fails, its
// own error is returned, not the outcome of the rollback.
Result<void> Db::batch(const std::function<Result<void>(Db&)>& unit) {
  if (auto r = conn_->exec_batch("BEGIN"); !r) return std::unexpected(from(r.error()));
  auto done = unit(*this);
  if (!done) {
    (void)conn_->exec_batch("ROLLBACK");
    return done;
  }
  return lift(conn_->exec_batch("COMMIT"));
}

Result<void> Db::exec(const char* sql_text) {
  // The text may change any table, so the rows read ahead can no longer be relied on.
  ahead_.reset();
  return lift(conn_->exec_batch(sql_text));
}

Result<std::int64_t> Db::count(const std::string& query) {
  return lift(sq::query_one<std::int64_t>(*conn_, query, sq::first_int));
}

}  // namespace kestrin_sync::groups::db
