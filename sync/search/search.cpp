/*
 * Keeps a SQLite database of the user's files, their indexed words and what other devices hold,
 * and answers searches over it. `files` maps a path to a content hash, `words` maps a hash to its
 * word list, and `fts` holds one full-text row per file under that file's rowid, so a change to a
 * path or to a word list must rewrite the matching `fts` row in the same transaction. A query is
 * split into words the full-text index can match and words checked row by row after folding, then
 * the filter drops what does not fit. `held` and `held_seen` stand apart: they store each device's
 * last listing and when it was recorded, and differences between devices are worked out from them.
 * SQL failures go through err() to become an IoError.
 */
#include "sync/search/search.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <iterator>
#include <limits>
#include <optional>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/file.h"
#include "engine/index/sqlite.h"
#include "sync/search/search_json.h"
#include "sync/words/words.h"

namespace kestrin_sync::search {

namespace sql = kestrin::sqlite;
using kestrin::base::IoKind;

namespace {

// The schema, run on every open.
constexpr const char* kSchema =
    "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
    "CREATE TABLE IF NOT EXISTS files(p TEXT PRIMARY KEY, h TEXT NOT NULL, s INTEGER NOT NULL,"
    " m INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS words(h TEXT PRIMARY KEY, w TEXT NOT NULL);"
    "CREATE VIRTUAL TABLE IF NOT EXISTS fts USING fts5(p UNINDEXED, name, body,"
    " tokenize='unicode61 remove_diacritics 2');"  // kTokenizer with kTokenizerArgs
    "CREATE TABLE IF NOT EXISTS held(d TEXT NOT NULL, p TEXT NOT NULL, h TEXT NOT NULL,"
    " s INTEGER NOT NULL, m INTEGER NOT NULL, PRIMARY KEY(d, p));"
    "CREATE TABLE IF NOT EXISTS held_seen(d TEXT PRIMARY KEY, seen INTEGER NOT NULL);"
    "CREATE INDEX IF NOT EXISTS files_h ON files(h);";

// The full-text table's tokenizer and its options, as the schema names them.
constexpr const char* kTokenizer = "unicode61";
constexpr const char* kTokenizerArgs[] = {"remove_diacritics", "2"};

// `PRAGMA user_version` from which every full-text row has its file's rowid.
constexpr std::int64_t kRowidsTied = 1;

// Counts every piece of the query, whether the normaliser accepts or refuses it. The ninth piece
// and those after it are ignored, not treated as an error.
constexpr std::size_t kMaxQueryWords = 8;
// The least number of full-text candidates read when hits are dropped afterwards: a limit of 10
// would give 10 * 20 = 200, which is raised to 2000, while a limit of 500 gives 10000.
constexpr std::size_t kMinCandidates = 2000;

// Sizes are unsigned 64-bit; SQLite keeps them in a signed column, bit for bit.
std::int64_t size_in(std::uint64_t s) { return static_cast<std::int64_t>(s); }
// A size of 2^63 or more is negative in the column, so sizes must not be ordered or compared by
// magnitude in SQL. Filter::keeps compares them after this conversion.
std::uint64_t size_out(std::int64_t s) { return static_cast<std::uint64_t>(s); }

// The stored word list of a hash, or the empty text.
Result<std::string> body_of(sql::Connection& c, std::string_view h) {
  auto w = sql::query_first<std::string>(c, "SELECT w FROM words WHERE h=?1", sql::first_text, h);
  if (!w) return std::unexpected(err(w.error()));
  return w->value_or(std::string());
}

// Writes the full-text row of a file under the file's rowid; `replaces`
// when the file's row was already there, and so its full-text row.
Result<void> write_fts(sql::Connection& c, std::int64_t rowid, std::string_view p,
                       std::string_view body, bool replaces) {
  // Inserting over a rowid that is still in the table would fail, so the old row goes first. The
  // row is always rewritten whole, since the path's name words and the body sit in it together.
  if (replaces) {
    if (auto r = c.execute("DELETE FROM fts WHERE rowid=?1", rowid); !r) {
      return std::unexpected(err(r.error()));
    }
  }
  if (auto r = c.execute("INSERT INTO fts(rowid,p,name,body) VALUES(?1,?2,?3,?4)", rowid, p,
                         name_words(p), body);
      !r) {
    return std::unexpected(err(r.error()));
  }
  return {};
}

// Rewrites the full-text index from `files` and `words` with the rowids of
// `files`, once, for a database whose rows were not tied that way yet.
Result<void> tie_rowids(sql::Connection& c) {
  // This first look takes no write lock, so opening a database that is already tied costs one
  // read.
  auto version = sql::query_one<std::int64_t>(c, "PRAGMA user_version", sql::first_int);
  if (!version) return std::unexpected(err(version.error()));
  if (*version >= kRowidsTied) return {};
  auto tx = c.begin(sql::TxKind::Immediate);
  if (!tx) return std::unexpected(err(tx.error()));
  // Another connection may have done the rewrite while this one waited for the write lock, so the
  // version is read again now that no one else can write.
  version = sql::query_one<std::int64_t>(c, "PRAGMA user_version", sql::first_int);
  if (!version) return std::unexpected(err(version.error()));
  if (*version >= kRowidsTied) return {};
  if (auto r = c.execute("DELETE FROM fts"); !r) return std::unexpected(err(r.error()));
  struct Row {
    std::int64_t rowid;
    std::string p;
    std::string w;
  };
  // The LEFT JOIN keeps files whose hash has no word list yet; they get an empty body and can
  // still be found by name. All rows are collected before the first insert.
  auto rows = sql::query_all<Row>(
      c, "SELECT f.rowid, f.p, COALESCE(w.w, '') FROM files f LEFT JOIN words w ON w.h = f.h",
      [](const sql::Statement& row) {
        sql::RowReader r(row);
        return r.result(Row{r.integer(0), r.text(1), r.text(2)});
      });
  if (!rows) return std::unexpected(err(rows.error()));
  for (const auto& row : *rows) {
    if (auto r = c.execute("INSERT INTO fts(rowid,p,name,body) VALUES(?1,?2,?3,?4)", row.rowid,
                           row.p, name_words(row.p), row.w);
        !r) {
      return std::unexpected(err(r.error()));
    }
  }
  // The version is stored in the same transaction as the rows, so a rewrite that fails partway is
  // started again at the next open. The literal has to stay equal to kRowidsTied.
  if (auto r = c.exec_batch("PRAGMA user_version=1"); !r) return std::unexpected(err(r.error()));
  if (auto r = tx->commit(); !r) return std::unexpected(err(r.error()));
  return {};
}

// Text folded as the full-text index folds it, by the index's own tokenizer
// on the connection: case and accents go, and so do the characters it does
// not take as parts of words.
class IndexFold {
 public:
  // Gets FTS5's own interface by binding a pointer that `SELECT fts5(?1)` fills in, then creates a
  // tokenizer with the options the schema uses. If the options differed from the schema's, folded
  // query words would no longer line up with the indexed ones.
  static Result<IndexFold> open(sqlite3* db) {
    fts5_api* api = nullptr;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &st, nullptr) == SQLITE_OK) {
      sqlite3_bind_pointer(st, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
      (void)sqlite3_step(st);
    }
    sqlite3_finalize(st);
    IndexFold fold;
    void* context = nullptr;
    // `api` is still null when the statement could not be prepared or did not fill it, so it is
    // tested before it is used.
    if (api == nullptr ||
        api->xFindTokenizer(api, kTokenizer, &context, &fold.calls_) != SQLITE_OK ||
        fold.calls_.xCreate(context, const_cast<const char**>(kTokenizerArgs),
                            static_cast<int>(std::size(kTokenizerArgs)), &fold.tok_) != SQLITE_OK) {
      return std::unexpected(
          IoError::custom(IoKind::Other, "the full-text index's tokenizer is not available"));
    }
    return fold;
  }
  // The source gives up its tokenizer, so that exactly one object deletes it. open() relies on
  // this when it moves its local `fold` into the result.
  IndexFold(IndexFold&& o) noexcept : calls_(o.calls_), tok_(std::exchange(o.tok_, nullptr)) {}
  IndexFold& operator=(IndexFold&&) = delete;
  ~IndexFold() {
    if (tok_ != nullptr) calls_.xDelete(tok_);
  }

  // The words of `text` as the index holds them, in order.
  std::vector<std::string> words(std::string_view text, int flags = FTS5_TOKENIZE_DOCUMENT) const {
    std::vector<std::string> out;
    // The tokenizer takes its length as an int. Longer text gives no words at all, rather than the
    // words of a cut-off part.
    if (text.empty() || text.size() > static_cast<std::size_t>(INT_MAX)) return out;
    (void)calls_.xTokenize(tok_, &out, flags, text.data(), static_cast<int>(text.size()),
                           [](void* to, int, const char* token, int n, int, int) {
                             // The token is not null-terminated and belongs to the tokenizer, so
                             // it is copied with its length before the callback returns.
                             static_cast<std::vector<std::string>*>(to)->emplace_back(
                                 token, static_cast<std::size_t>(n));
                             return SQLITE_OK;
                           });
    return out;
  }
  // One piece of a path or query as one word: its folded words run together,
  // as the normaliser drops the marks between letters.
  std::string piece(std::string_view text, int flags = FTS5_TOKENIZE_DOCUMENT) const {
    // For example "Don't" is folded to the tokens "don" and "t", which come back as "dont". Text
    // made only of separators gives the empty string.
    std::string out;
    for (const auto& w : words(text, flags)) out += w;
    return out;
  }

 private:
  IndexFold() = default;
  fts5_tokenizer calls_{};
  Fts5Tokenizer* tok_ = nullptr;
};

// The words of a query. The pieces the normaliser accepts are searched in
// the full-text index. The ones it refuses (numbers, single letters) are
// never indexed words themselves, so they are looked for in the file's path
// and in its indexed words: each must start one of the path's pieces or one
// of its name or body words, all folded as the index folds its words, as a
// prefix phrase starts an indexed word.
struct QueryWords {
  // Already normalised, and matched in SQL through match_text().
  std::vector<std::string> indexed;
  // Folded by `fold` and never empty, since query_words() leaves out empty ones; an empty word
  // would be a prefix of anything.
  std::vector<std::string> in_path;
  // Set when `in_path` is not empty.
  std::optional<IndexFold> fold;

  // True when each word of `in_path` starts some folded piece of the path, some name word or some
  // body word. Different words may match in different places. With `in_path` empty it returns
  // before touching `fold`, which is then not set.
  bool holds(std::string_view p, std::string_view name, std::string_view body) const {
    if (in_path.empty()) return true;
    // Folded as far as a word needs: the path's pieces, then the name words,
    // then the body words.
    std::vector<std::string> seen;
    // `seen` and `stage` are shared by all the words of the query, so a text is folded at most
    // once per row, and the body, likely the longest, only when the path and name did not settle a
    // word.
    std::size_t stage = 0;
    // Adds the next source to `seen` and says whether there was one: calls 0, 1 and 2 add the
    // path's pieces, the name words and the body words, and from the fourth call on it returns
    // false.
    const auto more = [&] {
      const std::size_t now = stage++;
      if (now == 0) {
        for (std::string_view piece : kestrin_sync::words::pieces(p)) {
          seen.push_back(fold->piece(piece));
        }
      } else if (now <= 2) {
        for (auto& w : fold->words(now == 1 ? name : body)) seen.push_back(std::move(w));
      }
      return now <= 2;
    };
    return std::all_of(in_path.begin(), in_path.end(), [&](const std::string& w) {
      // `at` lives outside the inner loop, so after more() has added words the scan goes on with
      // the new ones only. A later query word starts from 0 again over everything folded so far.
      std::size_t at = 0;
      do {
        for (; at < seen.size(); ++at) {
          if (seen[at].starts_with(w)) return true;
        }
      } while (more());
      return false;
    });
  }
};

// Sorts the pieces of the query into those for the full-text index and those for
// QueryWords::holds(). The pieces are views into `text`, which must outlive the call; what is
// returned owns its strings.
Result<QueryWords> query_words(sqlite3* db, std::string_view text) {
  QueryWords out;
  std::vector<std::string_view> refused;
  std::size_t taken = 0;
  for (std::string_view piece : kestrin_sync::words::pieces(text)) {
    if (taken == kMaxQueryWords) break;
    ++taken;
    if (auto n = kestrin_sync::words::normalise(piece)) {
      out.indexed.push_back(std::move(*n));
    } else {
      refused.push_back(piece);
    }
  }
  // Queries without refused pieces end here and never create a tokenizer.
  if (refused.empty()) return out;
  auto fold = IndexFold::open(db);
  if (!fold) return std::unexpected(fold.error());
  for (std::string_view piece : refused) {
    // A piece the index would keep nothing of asks for nothing.
    std::string w = fold->piece(piece, FTS5_TOKENIZE_QUERY);
    if (!w.empty()) out.in_path.push_back(std::move(w));
  }
  // The tokenizer is kept only if a word is left to check. Otherwise it is deleted on return, and
  // holds() accepts each row.
  if (!out.in_path.empty()) out.fold.emplace(std::move(*fold));
  return out;
}

// Builds an FTS5 expression in which each word is a quoted prefix and all must match: "red" and
// "car" become "red"* AND "car"*. No words give an empty text, so find() calls it only when there
// are some.
std::string match_text(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += " AND ";
    out.push_back('"');
    for (char c : w) {
      // A double quote would end the quoted phrase early and let the rest be read as query syntax.
      if (c != '"') out.push_back(c);
    }
    out += "\"*";
  }
  return out;
}

// Expects the columns in the order p, s, m, h, which both queries in find() select. Read errors
// stay in the reader, so the caller has to check r.result() before using the hit.
Hit hit_of(sql::RowReader& r) {
  Hit h;
  h.p = r.text(0);
  h.s = size_out(r.integer(1));
  h.m = r.integer(2);
  h.h = r.text(3);
  return h;
}

}  // namespace

// An I/O error passes through unchanged and keeps its kind. SQL errors and the rest become
// IoKind::Other with their text, so callers cannot tell them apart by kind.
IoError err(const kestrin::error::Error& e) {
  if (const auto* s = e.sql_error()) return IoError::custom(IoKind::Other, s->text);
  if (const auto* io = e.io_error()) return *io;
  return IoError::custom(IoKind::Other, e.message());
}

// ---- filter -------------------------------------------------------------------------

bool Filter::keeps(std::string_view p, std::uint64_t s, std::int64_t m) const {
  // An empty list lets all types through. Otherwise the path's extension, as words::ext gives it,
  // must equal one of the entries exactly.
  if (!types.empty()) {
    const std::string e = kestrin_sync::words::ext(p);
    if (std::find(types.begin(), types.end(), e) == types.end()) return false;
  }
  // Both size limits are inclusive. For times, `after` is inclusive and `before` is not: after 100
  // and before 200 keeps 100 to 199.
  if (min_size && s < *min_size) return false;
  if (max_size && s > *max_size) return false;
  if (after && m < *after) return false;
  if (before && m >= *before) return false;
  if (under && !under->empty()) {
    // The path must go on with a slash after the folder: "docs" keeps "docs/a.txt" but neither
    // "docs2/a.txt" nor "docs" itself. The length test comes first so that the character after the
    // prefix exists.
    if (p.size() <= under->size() || !p.starts_with(*under) || p[under->size()] != '/') {
      return false;
    }
  }
  return true;
}

// Tells find() whether the filter can drop a hit. An `under` that is set but empty counts as a
// condition here although keeps() lets all paths pass it, so a search with that and no words lists
// files newest first.
bool Filter::only_words() const {
  return types.empty() && !min_size && !max_size && !after && !before && !under;
}

std::expected<Filter, kestrin::json::Error> filter_from_json(std::string_view text) {
  return kestrin::json::read<Filter>(text, 64);
}

std::expected<Held, kestrin::json::Error> held_from_json(std::string_view text) {
  return kestrin::json::read<Held>(text, 64);
}

std::expected<HeldDiff, kestrin::json::Error> diff_from_json(std::string_view text) {
  return kestrin::json::read<HeldDiff>(text, 64);
}

std::string to_json(const Held& held) { return kestrin::json::to_json(held); }
std::string to_json(const HeldDiff& diff) { return kestrin::json::to_json(diff); }

// ---- names --------------------------------------------------------------------------

std::string name_words(std::string_view path) {
  std::string out;
  for (std::string_view piece : kestrin_sync::words::pieces(path)) {
    auto n = kestrin_sync::words::normalise(piece);
    // Pieces the normaliser refuses, such as numbers, do not enter the index, which is why
    // QueryWords::holds() checks the path itself for them.
    if (!n) continue;
    if (!out.empty()) out.push_back(' ');
    out += *n;
  }
  // The extension is added as words::ext gives it, without going through the normaliser.
  const std::string e = kestrin_sync::words::ext(path);
  if (!e.empty()) {
    if (!out.empty()) out.push_back(' ');
    out += e;
  }
  return out;
}

// ---- the index ----------------------------------------------------------------------

SearchIndex::SearchIndex(std::unique_ptr<sql::Connection> conn) : conn_(std::move(conn)) {}
SearchIndex::SearchIndex(SearchIndex&&) noexcept = default;
SearchIndex& SearchIndex::operator=(SearchIndex&&) noexcept = default;
SearchIndex::~SearchIndex() = default;

Result<SearchIndex> SearchIndex::open(const std::filesystem::path& path) {
  if (path.has_parent_path()) {
    if (auto made = kestrin::base::make_private_dirs(path.parent_path()); !made) {
      return std::unexpected(made.error());
    }
  }
  // The database holds file names, hashes and words: it is made the user's
  // alone before the database library creates it with its own mode, which
  // its journals then take over.
  if (auto made = kestrin::base::open_fd(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600)) {
    (void)::fchmod(made->get(), 0600);
  }
  // The file usually exists already, and then the exclusive create above fails and is passed over.
  // With NOMUTEX SQLite does no locking inside the connection, so one index must not be used by
  // two threads at the same time.
  auto c = sql::Connection::open(
      path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
  if (!c) return std::unexpected(err(c.error()));
  // Set before the schema runs, because switching the journal mode and creating tables can already
  // meet another connection's lock. SQLite then retries for up to 5000 ms before it reports busy.
  if (auto r = c->set_busy_timeout(5000); !r) return std::unexpected(err(r.error()));
  if (auto r = c->exec_batch(kSchema); !r) return std::unexpected(err(r.error()));
  if (auto r = tie_rowids(*c); !r) return std::unexpected(r.error());
  return SearchIndex(std::make_unique<sql::Connection>(std::move(*c)));
}

// Makes the index match `entries`, which must be the complete listing: a path that is stored but
// not in it is removed. Word lists are not read from the files here; wanting_words() tells which
// hashes still need one and set_words() supplies it.
Result<void> SearchIndex::update(std::span<const FileEntry> entries) {
  auto& c = *conn_;
  struct Known {
    std::string h;
    bool present = false;
  };
  std::unordered_map<std::string, Known> known;
  auto read = sql::query_each(c, "SELECT p, h FROM files",
                              [&](const sql::Statement& row) -> kestrin::error::Result<void> {
                                sql::RowReader r(row);
                                std::string p = r.text(0);
                                std::string h = r.text(1);
                                if (auto ok = r.result(0); !ok) return std::unexpected(ok.error());
                                known.emplace(std::move(p), Known{std::move(h)});
                                return {};
                              });
  if (!read) return std::unexpected(err(read.error()));

  auto tx = c.begin(sql::TxKind::Deferred);
  if (!tx) return std::unexpected(err(tx.error()));
  for (const auto& e : entries) {
    // An entry without a hash is not marked present, so a path that was indexed before is removed
    // below as if it were gone.
    if (e.h.empty()) continue;
    auto it = known.find(e.p);
    if (it != known.end()) {
      it->second.present = true;
      if (it->second.h == e.h) continue;
    }
    // The words hang on the hash, so a renamed or copied file whose content is known can be found
    // by its body at once. For new content the body is empty until set_words().
    auto body = body_of(c, e.h);
    if (!body) return std::unexpected(body.error());
    // A file keeps its rowid when its path is already there, and its
    // full-text row is found by that rowid. The lookup runs inside the
    // transaction, so that a row another connection wrote since the read
    // above is replaced, not doubled.
    auto existing = sql::query_first<std::int64_t>(c, "SELECT rowid FROM files WHERE p=?1",
                                                   sql::first_int, e.p);
    if (!existing) return std::unexpected(err(existing.error()));
    std::int64_t rowid = 0;
    if (*existing) {
      rowid = **existing;
      if (auto r = c.execute("UPDATE files SET h=?2, s=?3, m=?4 WHERE rowid=?1", rowid, e.h,
                             size_in(e.s), e.m);
          !r) {
        return std::unexpected(err(r.error()));
      }
    } else {
      if (auto r = c.execute("INSERT INTO files(p,h,s,m) VALUES(?1,?2,?3,?4)", e.p, e.h,
                             size_in(e.s), e.m);
          !r) {
        return std::unexpected(err(r.error()));
      }
      // Read before write_fts() runs, since its insert into the full-text table could change the
      // connection's last rowid.
      rowid = c.last_insert_rowid();
    }
    // Keeps the map in step with the table, so that a path listed twice is not inserted twice and
    // a new path is not taken for a removed one in the loop below.
    if (it != known.end()) {
      it->second.h = e.h;
    } else {
      known.emplace(e.p, Known{e.h, true});
    }
    if (auto r = write_fts(c, rowid, e.p, *body, existing->has_value()); !r) return r;
  }
  for (const auto& [p, k] : known) {
    if (k.present) continue;
    // RETURNING gives the rowid needed to find the full-text row, and gives nothing when another
    // connection has already deleted the file.
    auto gone = sql::query_all<std::int64_t>(c, "DELETE FROM files WHERE p=?1 RETURNING rowid",
                                             sql::first_int, p);
    if (!gone) return std::unexpected(err(gone.error()));
    for (std::int64_t rowid : *gone) {
      if (auto r = c.execute("DELETE FROM fts WHERE rowid=?1", rowid); !r) {
        return std::unexpected(err(r.error()));
      }
    }
  }
  // Runs after all changes to `files`, so content that moved from one path to another in this
  // update keeps its words. Words stored for a hash that no file has are dropped here too.
  if (auto r = c.execute("DELETE FROM words WHERE h NOT IN (SELECT h FROM files)"); !r) {
    return std::unexpected(err(r.error()));
  }
  if (auto r = tx->commit(); !r) return std::unexpected(err(r.error()));
  return {};
}

// Returns at most `limit` hits: best match first when the query has indexed words, newest first
// when only the filter or refused words choose. A query that asks for nothing gives an empty list.
Result<std::vector<Hit>> SearchIndex::find(const Filter& filter, std::size_t limit) {
  auto& c = *conn_;
  std::vector<Hit> out;
  if (limit == 0) return out;
  auto query = query_words(c.raw(), filter.words);
  if (!query) return std::unexpected(query.error());
  const QueryWords& words = *query;
  // Whether hits are dropped after the full-text query, which then reads
  // more candidates than it returns.
  const bool filtered = !filter.only_words() || !words.in_path.empty();
  auto take = [&](const sql::Statement& row) -> kestrin::error::Result<void> {
    sql::RowReader r(row);
    Hit h = hit_of(r);
    if (auto ok = r.result(0); !ok) return std::unexpected(ok.error());
    // The name and body words follow the hit's four columns.
    std::string name, body;
    if (!words.in_path.empty()) {
      name = r.opt_text(4).value_or("");
      body = r.opt_text(5).value_or("");
      if (auto ok = r.result(0); !ok) return std::unexpected(ok.error());
    }
    if (out.size() < limit && filter.keeps(h.p, h.s, h.m) && words.holds(h.p, name, body)) {
      out.push_back(std::move(h));
    }
    return {};
  };
  // Rows are read until `limit` hits are retained.
  auto run = [&](sql::Statement& st) -> Result<void> {
    while (out.size() < limit) {
      auto row = st.step();
      if (!row) return std::unexpected(err(row.error()));
      if (!*row) break;
      if (auto t = take(st); !t) return std::unexpected(err(t.error()));
    }
    return {};
  };
  if (!words.indexed.empty()) {
    std::uint64_t bound = limit;
    if (filtered) {
      // The product would overflow for a huge limit, so it stays at the largest value instead.
      const std::uint64_t twenty = limit > std::numeric_limits<std::uint64_t>::max() / 20
                                       ? std::numeric_limits<std::uint64_t>::max()
                                       : std::uint64_t{limit} * 20;
      bound = std::max<std::uint64_t>(twenty, kMinCandidates);
    }
    // SQLite reads a negative LIMIT as no limit, so the bound is held within the signed range.
    const auto sql_bound = static_cast<std::int64_t>(
        std::min<std::uint64_t>(bound, static_cast<std::uint64_t>(INT64_MAX)));
    // The weights follow the table's columns: 0 for the path, 4 for the name and 1 for the body.
    // bm25 gives better matches smaller values, so ascending order puts the best first.
    auto st = c.cached(
        "SELECT f.p, f.s, f.m, f.h, fts.name, fts.body FROM fts JOIN files f ON f.rowid = fts.rowid"
        " WHERE fts MATCH ?1 ORDER BY bm25(fts, 0.0, 4.0, 1.0) LIMIT ?2");
    if (!st) return std::unexpected(err(st.error()));
    if (auto b = st->bind_all(match_text(words.indexed), sql_bound); !b) {
      return std::unexpected(err(b.error()));
    }
    if (auto r = run(*st); !r) return std::unexpected(r.error());
    return out;
  }
  // Without indexed words the files are walked newest first, if anything is
  // left to choose them.
  if (!filtered) return out;
  // No LIMIT is needed, as run() stops stepping once enough hits are kept. The LEFT JOIN supplies
  // the name and body words that holds() may look at.
  auto st = c.cached(
      "SELECT f.p, f.s, f.m, f.h, t.name, t.body FROM files f LEFT JOIN fts t ON t.rowid = f.rowid"
      " ORDER BY f.m DESC");
  if (!st) return std::unexpected(err(st.error()));
  if (auto r = run(*st); !r) return std::unexpected(r.error());
  return out;
}

// No value means that no word list was stored for the hash; an empty string means that one was
// stored and it has no words.
Result<std::optional<std::string>> SearchIndex::words(std::string_view h) {
  auto w =
      sql::query_first<std::string>(*conn_, "SELECT w FROM words WHERE h=?1", sql::first_text, h);
  if (!w) return std::unexpected(err(w.error()));
  return std::move(*w);
}

// Stores the normalised words of a content hash and rewrites the full-text row of each file with
// that content. An empty list is stored as well, and takes the hash out of wanting_words().
Result<void> SearchIndex::set_words(std::string_view h, std::span<const std::string> words) {
  auto& c = *conn_;
  std::string w;
  std::size_t kept = 0;
  for (const auto& word : words) {
    // Only accepted words count towards the limit, so refused ones at the front do not use it up.
    if (kept == kestrin_sync::words::kMaxWords) break;
    auto n = kestrin_sync::words::normalise(word);
    if (!n) continue;
    if (kept > 0) w.push_back(' ');
    w += *n;
    ++kept;
  }
  auto tx = c.begin(sql::TxKind::Deferred);
  if (!tx) return std::unexpected(err(tx.error()));
  if (auto r = c.execute("INSERT OR REPLACE INTO words(h,w) VALUES(?1,?2)", h, w); !r) {
    return std::unexpected(err(r.error()));
  }
  struct Row {
    std::int64_t rowid;
    std::string p;
  };
  auto rows = sql::query_all<Row>(
      c, "SELECT rowid, p FROM files WHERE h=?1",
      [](const sql::Statement& row) {
        sql::RowReader r(row);
        return r.result(Row{r.integer(0), r.text(1)});
      },
      h);
  if (!rows) return std::unexpected(err(rows.error()));
  for (const auto& row : *rows) {
    // A row in `files` has its full-text row, written in the same transaction, so this is always a
    // replacement. The name words are worked out again from the path because the whole row is
    // written anew.
    if (auto r = write_fts(c, row.rowid, row.p, w, true); !r) return r;
  }
  if (auto r = tx->commit(); !r) return std::unexpected(err(r.error()));
  return {};
}

Result<std::vector<std::pair<std::string, std::string>>> SearchIndex::wanting_words(
    std::size_t limit) {
  std::vector<std::pair<std::string, std::string>> out;
  if (limit == 0) return out;
  std::unordered_set<std::string> taken;
  auto st = conn_->cached("SELECT p, h FROM files WHERE h NOT IN (SELECT h FROM words)");
  if (!st) return std::unexpected(err(st.error()));
  while (out.size() < limit) {
    auto row = st->step();
    if (!row) return std::unexpected(err(row.error()));
    if (!*row) break;
    auto p = st->get_text(0);
    auto h = st->get_text(1);
    if (!p) return std::unexpected(err(p.error()));
    if (!h) return std::unexpected(err(h.error()));
    // Tested before the hash is marked as taken, so that a path of an unsuitable kind does not
    // hide another path with the same content.
    if (!kestrin_sync::words::has_words(*p)) continue;
    // One path per hash is enough, since set_words() covers all files that share it.
    if (!taken.insert(*h).second) continue;
    out.emplace_back(std::move(*p), std::move(*h));
  }
  return out;
}

// ---- what other devices hold --------------------------------------------------------

Result<void> SearchIndex::set_held(std::string_view d, std::span<const FileEntry> listing,
                                   std::uint64_t seen) {
  auto& c = *conn_;
  struct Row {
    std::string h;
    std::int64_t s;
    std::int64_t m;
  };
  // Starts with all that is stored for the device. Paths met in the listing are taken out, so what
  // is left at the end is what the device no longer holds.
  std::unordered_map<std::string, Row> rows;
  auto read = sql::query_each(
      c, "SELECT p, h, s, m FROM held WHERE d=?1",
      [&](const sql::Statement& row) -> kestrin::error::Result<void> {
        sql::RowReader r(row);
        std::string p = r.text(0);
        Row v{r.text(1), r.integer(2), r.integer(3)};
        if (auto ok = r.result(0); !ok) return std::unexpected(ok.error());
        rows.insert_or_assign(std::move(p), std::move(v));
        return {};
      },
      d);
  if (!read) return std::unexpected(err(read.error()));

  auto tx = c.begin(sql::TxKind::Deferred);
  if (!tx) return std::unexpected(err(tx.error()));
  for (const auto& e : listing) {
    // Its stored row, if there is one, stays in `rows` and is deleted below: no hash means not
    // held.
    if (e.h.empty()) continue;
    auto it = rows.find(e.p);
    if (it != rows.end()) {
      const bool same = it->second.h == e.h && it->second.s == size_in(e.s) && it->second.m == e.m;
      rows.erase(it);
      if (same) continue;
    }
    if (auto r = c.execute("INSERT OR REPLACE INTO held(d,p,h,s,m) VALUES(?1,?2,?3,?4,?5)", d, e.p,
                           e.h, size_in(e.s), e.m);
        !r) {
      return std::unexpected(err(r.error()));
    }
  }
  for (const auto& [p, row] : rows) {
    if (auto r = c.execute("DELETE FROM held WHERE d=?1 AND p=?2", d, p); !r) {
      return std::unexpected(err(r.error()));
    }
  }
  // Written even for an empty listing, because held_devices() and holders() take their devices
  // from this table.
  if (auto r =
          c.execute("INSERT OR REPLACE INTO held_seen(d, seen) VALUES(?1, ?2)", d, size_in(seen));
      !r) {
    return std::unexpected(err(r.error()));
  }
  if (auto r = tx->commit(); !r) return std::unexpected(err(r.error()));
  return {};
}

// Rebuilds a device's full listing from `base` and its differences, then stores it with
// set_held(). With base a=1, b=2 and a diff of b without a hash and c=3, the listing is a=1, c=3.
Result<void> SearchIndex::set_held_diff(std::string_view d, std::span<const FileEntry> base,
                                        const HeldDiff& diff, std::uint64_t seen) {
  std::vector<FileEntry> listing;
  listing.reserve(base.size() + diff.size());
  for (const auto& e : base) {
    if (!diff.contains(e.p)) listing.push_back(e);
  }
  for (const auto& [p, held] : diff) {
    if (!held.h.empty()) listing.push_back(FileEntry{p, held.h, held.s, held.m});
  }
  return set_held(d, listing, seen);
}

// Compares `current` with the device's stored listing and gives, for each path that differs, what
// the device holds. The flag is true when `limit` left differences out; with a limit of 2 and
// three differences, two come back with true.
Result<std::pair<HeldDiff, bool>> SearchIndex::held_diff(std::string_view d,
                                                         std::span<const FileEntry> current,
                                                         std::size_t limit) {
  std::map<std::string, Held> rows;
  auto read = sql::query_each(
      *conn_, "SELECT p, h, s, m FROM held WHERE d=?1",
      [&](const sql::Statement& row) -> kestrin::error::Result<void> {
        sql::RowReader r(row);
        std::string p = r.text(0);
        Held h;
        h.h = r.text(1);
        h.s = size_out(r.integer(2));
        h.m = r.integer(3);
        if (auto ok = r.result(0); !ok) return std::unexpected(ok.error());
        rows.insert_or_assign(std::move(p), std::move(h));
        return {};
      },
      d);
  if (!read) return std::unexpected(err(read.error()));

  HeldDiff diff;
  bool more = false;
  auto add = [&](const std::string& p, Held h) {
    if (diff.size() < limit) {
      diff.insert_or_assign(p, std::move(h));
    } else {
      more = true;
    }
  };
  std::unordered_set<std::string_view> taken;
  for (const auto& e : current) {
    if (e.h.empty()) continue;
    // Only the first entry of a path counts. Its row is erased below, so a repeat would otherwise
    // look like a file the device lacks.
    if (!taken.insert(e.p).second) continue;
    auto it = rows.find(e.p);
    if (it == rows.end()) {
      // A Held without a hash says that the device does not have the path, which is how
      // set_held_diff() reads it.
      add(e.p, Held{});
      continue;
    }
    // Only the hashes decide; a different time alone is no difference.
    if (it->second.h != e.h) add(e.p, it->second);
    rows.erase(it);
  }
  // These are left over: paths the device holds that `current` does not have, or lists without a
  // hash.
  for (auto& [p, h] : rows) add(p, std::move(h));
  return std::pair{std::move(diff), more};
}

Result<std::optional<std::int64_t>> SearchIndex::held_seen(std::string_view d) {
  auto seen = sql::query_first<std::int64_t>(*conn_, "SELECT seen FROM held_seen WHERE d=?1",
                                             sql::first_int, d);
  if (!seen) return std::unexpected(err(seen.error()));
  return *seen;
}

Result<std::vector<std::pair<std::string, std::uint64_t>>> SearchIndex::held_devices() {
  using Row = std::pair<std::string, std::uint64_t>;
  auto rows = sql::query_all<Row>(*conn_, "SELECT d, seen FROM held_seen ORDER BY d",
                                  [](const sql::Statement& row) {
                                    sql::RowReader r(row);
                                    return r.result(Row{r.text(0), size_out(r.integer(1))});
                                  });
  if (!rows) return std::unexpected(err(rows.error()));
  return std::move(*rows);
}

// Gives one entry for each known device, not only for those that have the path. The path is
// matched in the ON clause, so a device without it stays in the result with an empty hash and
// zeros.
Result<std::vector<Held>> SearchIndex::holders(std::string_view p) {
  auto rows = sql::query_all<Held>(
      *conn_,
      "SELECT s.d, COALESCE(h.h, ''), COALESCE(h.s, 0), COALESCE(h.m, 0), s.seen FROM held_seen s"
      " LEFT JOIN held h ON h.d = s.d AND h.p = ?1 ORDER BY s.d",
      [](const sql::Statement& row) {
        sql::RowReader r(row);
        Held h;
        h.device = r.text(0);
        h.h = r.text(1);
        h.s = size_out(r.integer(2));
        h.m = r.integer(3);
        h.seen = size_out(r.integer(4));
        return r.result(std::move(h));
      },
      p);
  if (!rows) return std::unexpected(err(rows.error()));
  return std::move(*rows);
}

// Once both deletes are done, the device is gone from held_devices() and holders(), and
// held_seen() gives no value for it.
Result<void> SearchIndex::forget_held(std::string_view d) {
  if (auto r = conn_->execute("DELETE FROM held WHERE d=?1", d); !r) {
    return std::unexpected(err(r.error()));
  }
  if (auto r = conn_->execute("DELETE FROM held_seen WHERE d=?1", d); !r) {
    return std::unexpected(err(r.error()));
  }
  return {};
}

}  // namespace kestrin_sync::search
