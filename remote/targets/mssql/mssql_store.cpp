/*
 * Keeps values in one SQL Server table, cutting a large value into several rows that share a key
 * and differ in a "#" number. Each operation checks its key or prefix, then hands a blocking body
 * to frame, which runs it on the store's lane with the single client and a time limit. A failed or
 * timed-out operation costs the store its client, and later operations report a connect error.
 * connect_store builds the signed-in client on a separate lane, and open_lazy passes that function
 * to a LazyStore.
 */
#include "remote/targets/mssql/mssql_store.h"

#include <algorithm>
#include <charconv>

#include "remote/store/check.h"
#include "remote/targets/blocking.h"

namespace kestrin_remote::mssql {

namespace {

using store::StoreError;

// The pattern must contain "{}", and only the first one is replaced. The table goes in as text
// because a bound parameter cannot stand for an identifier.
std::string with_table(std::string_view pattern, std::string_view table) {
  std::string out;
  const std::size_t at = pattern.find("{}");
  out.append(pattern.substr(0, at)).append(table).append(pattern.substr(at + 2));
  return out;
}

// @P2 comes from parts_pattern, so one statement fetches the first piece and the numbered ones.
// HOLDLOCK gives the read serializable locking, so the rows of one value are not mixed with those
// of a concurrent put.
constexpr std::string_view kGet =
    "SELECT k,v FROM {} WITH (HOLDLOCK) WHERE k=@P1 OR k LIKE @P2 ESCAPE '\\'";
// XACT_ABORT makes a run-time error roll back the whole transaction, so a failed insert cannot
// leave the delete behind to be committed.
constexpr std::string_view kBegin = "SET XACT_ABORT ON; BEGIN TRANSACTION";
constexpr std::string_view kDelete = "DELETE FROM {} WHERE k=@P1 OR k LIKE @P2 ESCAPE '\\'";
constexpr std::string_view kInsert =
    "INSERT INTO {} (k,v,created) VALUES (@P1,@P2,SYSUTCDATETIME())";
constexpr std::string_view kCommit = "COMMIT TRANSACTION";
// CHARINDEX leaves out the numbered pieces: a value stored in three rows is listed once, under its
// plain key.
constexpr std::string_view kList =
    "SELECT k FROM {} WHERE k LIKE @P1 ESCAPE '\\' AND CHARINDEX('#',k)=0 ORDER BY k";

// The UTF-16 code units of UTF-8 text, as the key column counts them: one
// for each character, two for one above U+FFFF (a four-byte sequence).
std::size_t utf16_units(std::string_view text) {
  std::size_t n = 0;
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    // Continuation bytes (10xxxxxx) add nothing: C3 A9 counts 1, and F0 9F 98 80 counts 1 here and
    // 1 more below.
    if ((b & 0xC0) != 0x80) ++n;
    if (b >= 0xF0) ++n;
  }
  return n;
}

// The code points of UTF-8 text; an invalid byte stands for itself.
template <class F>
void each_code_point(std::string_view s, F f) {
  for (std::size_t i = 0; i < s.size();) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    std::size_t n = b0 < 0x80             ? 1
                    : (b0 & 0xE0) == 0xC0 ? 2
                    : (b0 & 0xF0) == 0xE0 ? 3
                    : (b0 & 0xF8) == 0xF0 ? 4
                                          : 1;
    // A sequence cut off by the end of the text is read as a single byte, which keeps s[i + k] in
    // bounds.
    if (i + n > s.size()) n = 1;
    // The mask keeps the payload bits of the lead byte. For C2 85, n is 2 and the mask 0x1F, so 2
    // << 6 | 5 gives 0x85, a control character that key_ok refuses.
    char32_t cp = n == 1 ? b0 : (b0 & (0x7F >> n));
    for (std::size_t k = 1; k < n; ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    f(cp);
    i += n;
  }
}

// Only the final % is a wildcard, as like escapes those in the key: a_b becomes a\_b#%.
std::string parts_pattern(std::string_view key) { return like(key) + "#%"; }

}  // namespace

Result<Names> names(const profile::Profile& profile) {
  Names n;
  n.database = profile.value("database").value_or("");
  n.schema = profile.value("schema").value_or("dbo");
  n.table = profile.value("table").value_or("kestrin_backup");
  // Schema and table later become part of the SQL text, so anything but an identifier is refused
  // before a connection is tried.
  if (!check::is_identifier(n.database) || !check::is_identifier(n.schema) ||
      !check::is_identifier(n.table)) {
    return std::unexpected(StoreError::other("bad_identifier"));
  }
  return n;
}

Result<void> key_ok(std::string_view key) {
  if (utf16_units(key) > kMaxKeyUnits) return std::unexpected(StoreError::Kind::too_large);
  // SQL Server ignores trailing spaces when it compares strings with =, so "a" and "a " would meet
  // in the same rows. The empty test comes first because back() needs a character.
  bool bad = key.empty() || key.back() == ' ';
  each_code_point(key, [&](char32_t c) {
    // "#" separates a key from its piece number; a key containing it could pass for a piece of
    // another key, and kList would hide it.
    if (c == '#' || c < 0x20 || (c >= 0x7F && c <= 0x9F)) bad = true;
  });
  if (bad) return std::unexpected(StoreError::other("bad_key"));
  return {};
}

// Escapes the characters LIKE treats specially, to match ESCAPE '\' in the statements. The
// backslash is escaped too, or it would act on the character after it: 5%_a becomes 5\%\_a.
std::string like(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '%' || c == '_' || c == '[' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::vector<std::pair<std::string, Bytes>> chunks(const std::string& key, const Bytes& value) {
  std::vector<std::pair<std::string, Bytes>> rows;
  // An empty value still gets a row, which lets get tell it from a missing key.
  if (value.empty()) {
    rows.emplace_back(key, Bytes{});
    return rows;
  }
  // A value of 2 * kPiece + 1 bytes gives key, key#1 and key#2, the last with one byte. An exact
  // multiple of kPiece adds no empty piece at the end. assemble relies on this layout.
  for (std::size_t at = 0, i = 0; at < value.size(); at += kPiece, ++i) {
    const std::size_t n = std::min(kPiece, value.size() - at);
    rows.emplace_back(i == 0 ? key : key + "#" + std::to_string(i),
                      Bytes(value.begin() + static_cast<std::ptrdiff_t>(at),
                            value.begin() + static_cast<std::ptrdiff_t>(at + n)));
  }
  return rows;
}

// Reverses chunks for rows in any order: names become indexes, which are sorted and checked before
// the bytes are joined. No rows means no value; an inconsistent set is "bad_parts" rather than a
// partial value.
Result<std::optional<Bytes>> assemble(std::string_view key,
                                      std::vector<std::pair<std::string, Bytes>> rows) {
  if (rows.empty()) return std::optional<Bytes>{};
  const auto bad = std::unexpected(StoreError::other("bad_parts"));
  // These pointers refer into rows, which must not change until the bytes are copied out.
  std::vector<std::pair<std::uint64_t, Bytes*>> parts;
  for (auto& [name, bytes] : rows) {
    const std::string_view n = name;
    if (n == key) {
      parts.emplace_back(0, &bytes);
      continue;
    }
    // The size test comes first so that n[key.size()] and digits.front() have a character to read.
    // The comparison is byte for byte, so a row matched by a looser collation is refused.
    if (n.size() <= key.size() + 1 || n.substr(0, key.size()) != key || n[key.size()] != '#')
      return bad;
    std::string_view digits = n.substr(key.size() + 1);
    if (digits.front() == '+') digits.remove_prefix(1);
    std::uint64_t index = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
    // The whole rest must be a number, so "1x" fails. Index 0 is reserved for the row under the
    // plain key.
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || index == 0) {
      return bad;
    }
    parts.emplace_back(index, &bytes);
  }
  std::stable_sort(parts.begin(), parts.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::size_t total = 0;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::size_t size = parts[i].second->size();
    // After sorting, position i must hold index i: both 0, 1, 3 and 0, 1, 1 fail at i = 2.
    if (parts[i].first != i || size > kPiece) return bad;
    // Only the last piece may be short, as chunks cuts them; a short one earlier means lost bytes.
    if (i + 1 < parts.size() && size != kPiece) return bad;
    total += size;
  }
  Bytes out;
  out.reserve(total);
  for (const auto& p : parts) out.insert(out.end(), p.second->begin(), p.second->end());
  return std::optional<Bytes>(std::move(out));
}

MssqlStore::MssqlStore(std::unique_ptr<Client> client, std::string table, store::Duration timeout)
    : table_(std::move(table)),
      timeout_(timeout),
      client_(std::move(client)),
      lane_(std::make_unique<targets::Lane>("kestrin-mssql")) {}

MssqlStore::~MssqlStore() {
  // The lane goes before the client because its jobs use this object and client_.
  lane_.reset();
  client_.reset();
}

template <class T>
asio::awaitable<Result<T>> MssqlStore::frame(std::function<Result<T>(Client&)> body) {
  std::function<Result<T>()> job = [this, body = std::move(body)]() -> Result<T> {
    // The client leaves the slot for the operation and comes back only
    // when it succeeded; after a failure the connection is closed.
    std::unique_ptr<Client> client = std::move(client_);
    // The slot is empty after an earlier failure or time-out, and nothing in this class fills it
    // again.
    if (!client) return std::unexpected(StoreError::Kind::connect);
    auto r = body(*client);
    if (r) {
      client_ = std::move(client);
    } else {
      lost_ = true;
    }
    return r;
  };
  auto work = lane_->run<T>(std::move(job));
  auto result = co_await store::within(timeout_, std::move(work));
  if (!result) {
    // Abandoned at its deadline: the client goes once the body has ended.
    lost_ = true;
    // The reset is queued on the lane because a late job may still hold the client, and puts it
    // back if it succeeds. After an ordinary failure the slot is already empty and the reset
    // changes nothing.
    lane_->post([this] { client_.reset(); });
  }
  co_return result;
}

asio::awaitable<Result<void>> MssqlStore::put(std::string key, Bytes bytes) {
  if (auto k = key_ok(key); !k) co_return k;
  // The body is a named local: GCC 12 destroys a temporary argument of a
  // co_await expression twice.
  std::function<Result<void>(Client&)> body =
      [this, key = std::move(key), bytes = std::move(bytes)](Client& c) -> Result<void> {
    if (auto r = c.batch(kBegin); !r) return std::unexpected(sql_error(r.error()));
    // Old rows go first: if one piece replaced three, key#1 and key#2 would otherwise remain, and
    // get would reject them or join them to the new value.
    if (auto r = c.execute(with_table(kDelete, table_), {key, parts_pattern(key)}); !r) {
      return std::unexpected(sql_error(r.error()));
    }
    const std::string insert = with_table(kInsert, table_);
    for (auto& [name, piece] : chunks(key, bytes)) {
      if (auto r = c.execute(insert, {name, std::move(piece)}); !r) {
        return std::unexpected(sql_error(r.error()));
      }
    }
    // No rollback on failure: the connection is dropped, and the server ends
    // the open transaction without committing it.
    if (auto r = c.batch(kCommit); !r) return std::unexpected(sql_error(r.error()));
    return {};
  };
  co_return co_await frame<void>(std::move(body));
}

asio::awaitable<Result<std::optional<Bytes>>> MssqlStore::get(std::string key) {
  if (auto k = key_ok(key); !k) co_return std::unexpected(k.error());
  std::function<Result<std::optional<Bytes>>(Client&)> body =
      [this, key = std::move(key)](Client& c) -> Result<std::optional<Bytes>> {
    auto r = c.execute(with_table(kGet, table_), {key, parts_pattern(key)});
    if (!r) return std::unexpected(sql_error(r.error()));
    std::vector<std::pair<std::string, Bytes>> rows;
    if (!r->sets.empty()) {
      for (auto& row : r->sets.front().rows) {
        // A default ClientError has kind protocol, so missing columns or wrong types count as an
        // unreadable answer, while a NULL counts as damaged stored data.
        if (row.size() < 2) return std::unexpected(sql_error(ClientError{}));
        if (std::holds_alternative<std::monostate>(row[0]) ||
            std::holds_alternative<std::monostate>(row[1])) {
          return std::unexpected(StoreError::other("bad_parts"));
        }
        auto* k = std::get_if<std::string>(&row[0]);
        auto* v = std::get_if<Bytes>(&row[1]);
        if (!k || !v) return std::unexpected(sql_error(ClientError{}));
        rows.emplace_back(std::move(*k), std::move(*v));
      }
    }
    return assemble(key, std::move(rows));
  };
  co_return co_await frame<std::optional<Bytes>>(std::move(body));
}

asio::awaitable<Result<std::vector<std::string>>> MssqlStore::list(std::string prefix) {
  // key_ok refuses an empty key, but an empty prefix is valid here: its pattern is just "%", which
  // lists every plain key.
  if (!prefix.empty()) {
    if (auto k = key_ok(prefix); !k) co_return std::unexpected(k.error());
  }
  std::function<Result<std::vector<std::string>>(Client&)> body =
      [this, prefix = std::move(prefix)](Client& c) -> Result<std::vector<std::string>> {
    auto r = c.execute(with_table(kList, table_), {like(prefix) + "%"});
    if (!r) return std::unexpected(sql_error(r.error()));
    std::vector<std::string> keys;
    if (r->sets.empty()) return keys;
    for (auto& row : r->sets.front().rows) {
      if (row.empty()) return std::unexpected(sql_error(ClientError{}));
      if (std::holds_alternative<std::monostate>(row[0])) continue;
      auto* k = std::get_if<std::string>(&row[0]);
      if (!k) return std::unexpected(sql_error(ClientError{}));
      // One stored key that breaks the rules fails the whole listing, so returned keys are ones
      // get and remove accept.
      if (auto ok = key_ok(*k); !ok) return std::unexpected(ok.error());
      keys.push_back(std::move(*k));
    }
    return keys;
  };
  co_return co_await frame<std::vector<std::string>>(std::move(body));
}

asio::awaitable<Result<void>> MssqlStore::remove(std::string key) {
  if (auto k = key_ok(key); !k) co_return k;
  std::function<Result<void>(Client&)> body = [this,
                                               key = std::move(key)](Client& c) -> Result<void> {
    // A single DELETE is atomic, so no explicit transaction is needed. The row count is not
    // examined, so removing an absent key succeeds.
    if (auto r = c.execute(with_table(kDelete, table_), {key, parts_pattern(key)}); !r) {
      return std::unexpected(sql_error(r.error()));
    }
    return {};
  };
  co_return co_await frame<void>(std::move(body));
}

namespace {

// The connect job, made outside the coroutine: it holds copies of all it
// needs, so that an abandoned connect can run to its end on its own.
std::function<Result<std::unique_ptr<Client>>()> connect_job(const profile::Profile& profile,
                                                             const secrets::JobSecrets& secrets,
                                                             const Names& names,
                                                             std::chrono::seconds timeout) {
  return [profile, secrets, names, timeout]() -> Result<std::unique_ptr<Client>> {
    return connect(profile, secrets, names, std::make_shared<Seen>(), timeout);
  };
}

}  // namespace

// Both references are used only before the first co_await, as connect_job copies them; they must
// still be alive when the coroutine starts running.
asio::awaitable<Result<store::StorePtr>> connect_store(const profile::Profile& profile,
                                                       const secrets::JobSecrets& secrets) {
  auto n = names(profile);
  if (!n) co_return std::unexpected(n.error());
  const auto timeout = profile.timeout();
  // The connect blocks, so it runs on a lane of its own.
  targets::Lane lane("kestrin-mssql-c", false);
  auto job = connect_job(profile, secrets, *n, timeout);
  auto made = co_await lane.run<std::unique_ptr<Client>>(std::move(job));
  if (!made) co_return std::unexpected(made.error());
  // The brackets quote the names for with_table: the defaults give [dbo].[kestrin_backup].
  co_return store::StorePtr(
      std::make_unique<MssqlStore>(std::move(*made), "[" + n->schema + "].[" + n->table + "]",
                                   std::chrono::duration_cast<store::Duration>(timeout)));
}

store::StorePtr open_lazy(const profile::Profile& profile, const secrets::JobSecrets& secrets) {
  return std::make_unique<store::LazyStore>(profile, secrets, connect_store);
}

}  // namespace kestrin_remote::mssql

namespace kestrin_remote::store {

// No connection is made here, so a bad name in the profile surfaces when connect_store runs, not
// from this call.
Result<StorePtr> open_mssql(const profile::Profile& profile, const secrets::JobSecrets& secrets) {
  return mssql::open_lazy(profile, secrets);
}

}  // namespace kestrin_remote::store
