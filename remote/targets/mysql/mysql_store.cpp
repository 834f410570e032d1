#include "remote/targets/mysql/mysql_store.h"

#include <mysql.h>

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <functional>
#include <mutex>

#include "base/bytes.h"
#include "base/secret.h"
#include "remote/store/check.h"
#include "remote/targets/blocking.h"
#include "remote/targets/mysql/mysql_tls.h"

namespace kestrin_remote::db {

std::string_view mysql_error_word(unsigned code) {
  switch (code) {
    case 1044:
    case 1045:
      return "denied";
    case 1049:
      return "db_missing";
    case 1142:
    case 1227:
      return "not_allowed";
    case 1146:
      return "table_missing";
    // The client's failures of the connection itself: no socket, unknown
    // host, refused, gone, lost, a broken handshake.
    case 2001:
    case 2002:
    case 2003:
    case 2004:
    case 2005:
    case 2006:
    case 2011:
    case 2012:
    case 2013:
    case 2055:
    // A TLS error on a connection that was up: the server went away under
    // it (connecting maps its own TLS failures first).
    case 2026:
      return "network";
    default:
      break;
  }
  // 2000 to 2999 are the client's own errors; everything else came from the
  // server.
  if (code == 0 || (code >= 2000 && code < 3000)) return "failed";
  return "server_error";
}

std::expected<Target, TargetFailure> target(const profile::Profile& profile,
                                            const secrets::JobSecrets& secrets,
                                            std::uint16_t default_port,
                                            const secrets::Source& source) {
  const auto field = [&](std::string_view name) {
    const auto v = profile.value(name);
    return std::string(check::trim_blanks(v ? std::string_view(*v) : std::string_view()));
  };
  Target t;
  t.host = field("host");
  t.port = check::port_number(field("port")).value_or(default_port);
  t.database = field("database");
  t.table = field("table");
  t.user = field("user");
  auto password = secrets::resolve(profile, secrets, "password", source);
  if (!password) return std::unexpected(TargetFailure{"signin", "secret_store"});
  if (*password) t.password = std::move(**password);
  if (!check::is_identifier(t.database) || !check::is_identifier(t.table)) {
    return std::unexpected(TargetFailure{"database", "bad_identifier"});
  }
  // TLS unless the profile turns it off; a pin in either form and case.
  const std::string tls = field("tls");
  if (tls == "off") {
    t.tls = false;
  } else if (!tls.empty() && tls != "required") {
    return std::unexpected(TargetFailure{"tls", "config_invalid"});
  }
  const std::string pin = field("tls_pin");
  if (!pin.empty()) {
    auto digest = check::tls_pin_digest(pin);
    if (!digest) return std::unexpected(TargetFailure{"tls", "config_invalid"});
    t.pin = *digest;
  }
  return t;
}

}  // namespace kestrin_remote::db

namespace kestrin_remote::store {

namespace {

using Rows = std::vector<std::pair<std::string, Bytes>>;

StoreError failure(std::string_view word) { return reason(word); }
StoreError mysql_failure(unsigned code) { return reason(db::mysql_error_word(code)); }

std::string table_sql(std::string_view pattern, std::string_view table) {
  std::string out;
  const std::size_t at = pattern.find("{}");
  out.append(pattern.substr(0, at)).append(table).append(pattern.substr(at + 2));
  return out;
}

// The table: names compared byte for byte (a binary collation, so case and
// accents matter), in a transactional engine.
constexpr std::string_view kCreate =
    "CREATE TABLE IF NOT EXISTS `{}` (k VARCHAR(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin "
    "PRIMARY KEY, v LONGBLOB NOT NULL, created DATETIME(6) NOT NULL DEFAULT "
    "CURRENT_TIMESTAMP(6)) ENGINE=InnoDB";
// The rows of one object: the key's row and those whose names start with the
// key and "#" (a LIKE pattern from `starts_with`). A pattern with a fixed
// start lets the server read just that range of the primary key; any other
// test of the names reads every row of the table, and a DELETE or a SELECT of
// OCTET_LENGTH(v) then reads every other object's value as well.
constexpr std::string_view kSizes =
    "SELECT k, OCTET_LENGTH(v) FROM `{}` WHERE k = ? OR k LIKE ? ESCAPE '!' LIMIT 1000001";
constexpr std::string_view kRead = "SELECT SUBSTRING(v, 1, ?) FROM `{}` WHERE k = ?";
constexpr std::string_view kDelete = "DELETE FROM `{}` WHERE k = ? OR k LIKE ? ESCAPE '!'";
constexpr std::string_view kInsert =
    "INSERT INTO `{}` (k, v, created) VALUES (?, ?, CURRENT_TIMESTAMP(6))";
constexpr std::string_view kList =
    "SELECT k FROM `{}` WHERE LEFT(k, CHAR_LENGTH(?)) = ? AND LOCATE('#', k) = 0 LIMIT 1000001";

// Longest row name: a 255-character VARCHAR of utf8mb4.
constexpr std::size_t kNameBuffer = 1024;
static_assert(kNameBuffer >= kMysqlKeyColumn * 4);

struct MysqlClose {
  void operator()(MYSQL* m) const { mysql_close(m); }
};
using MysqlPtr = std::unique_ptr<MYSQL, MysqlClose>;

Result<void> query(MYSQL* m, std::string_view sql) {
  if (mysql_real_query(m, sql.data(), sql.size()) != 0) {
    return std::unexpected(mysql_failure(mysql_errno(m)));
  }
  // Statements without a result set leave nothing to read.
  if (MYSQL_RES* res = mysql_store_result(m)) mysql_free_result(res);
  if (mysql_errno(m) != 0) return std::unexpected(mysql_failure(mysql_errno(m)));
  return {};
}

Result<std::uint64_t> packet_limit(MYSQL* m) {
  constexpr std::string_view sql = "SELECT @@max_allowed_packet";
  if (mysql_real_query(m, sql.data(), sql.size()) != 0) {
    return std::unexpected(mysql_failure(mysql_errno(m)));
  }
  std::unique_ptr<MYSQL_RES, decltype(&mysql_free_result)> res(mysql_store_result(m),
                                                               &mysql_free_result);
  if (!res) {
    if (mysql_errno(m) != 0) return std::unexpected(mysql_failure(mysql_errno(m)));
    return std::unexpected(StoreError::other("packet_limit"));
  }
  MYSQL_ROW row = mysql_fetch_row(res.get());
  unsigned long* lengths = row ? mysql_fetch_lengths(res.get()) : nullptr;
  if (!row || !row[0] || !lengths) return std::unexpected(StoreError::other("packet_limit"));
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(row[0], row[0] + lengths[0], v);
  if (ec != std::errc() || end != row[0] + lengths[0]) {
    return std::unexpected(StoreError::other("packet_limit"));
  }
  return v;
}

// The LIKE pattern (escape character "!") of the names that start with
// `prefix`: keys may hold "%" and "_", which must match only themselves.
std::string starts_with(std::string_view prefix) {
  std::string out;
  out.reserve(prefix.size() + 8);
  for (const char c : prefix) {
    if (c == '!' || c == '%' || c == '_') out += '!';
    out += c;
  }
  out += '%';
  return out;
}

MYSQL_BIND text_param(std::string_view s) {
  MYSQL_BIND b{};
  b.buffer_type = MYSQL_TYPE_STRING;
  b.buffer = const_cast<char*>(s.data());
  b.buffer_length = static_cast<unsigned long>(s.size());
  return b;
}

// A prepared statement, closed when dropped.
class Statement {
 public:
  explicit Statement(MYSQL* m) : m_(m), s_(mysql_stmt_init(m)) {}
  ~Statement() {
    if (s_) mysql_stmt_close(s_);
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Result<void> prepare(std::string_view sql) {
    if (!s_) return std::unexpected(mysql_failure(mysql_errno(m_)));
    if (mysql_stmt_prepare(s_, sql.data(), sql.size()) != 0) return fail();
    return {};
  }
  Result<void> execute(std::vector<MYSQL_BIND>& params) {
    if (mysql_stmt_bind_param(s_, params.data()) != 0) return fail();
    if (mysql_stmt_execute(s_) != 0) return fail();
    return {};
  }
  Result<void> bind_result(std::vector<MYSQL_BIND>& cols) {
    if (mysql_stmt_bind_result(s_, cols.data()) != 0) return fail();
    return {};
  }
  // 0 a row, MYSQL_NO_DATA the end, MYSQL_DATA_TRUNCATED a row that did not
  // fit the bound buffers; a failure otherwise.
  Result<int> fetch() {
    const int r = mysql_stmt_fetch(s_);
    if (r == 1) return std::unexpected(fail().error());
    return r;
  }
  Result<void> fetch_column(MYSQL_BIND& b, unsigned col) {
    if (mysql_stmt_fetch_column(s_, &b, col, 0) != 0) return fail();
    return {};
  }
  std::unexpected<StoreError> fail() const {
    return std::unexpected(mysql_failure(s_ ? mysql_stmt_errno(s_) : mysql_errno(m_)));
  }

 private:
  MYSQL* m_;
  MYSQL_STMT* s_;
};

void init_library() {
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

}  // namespace

struct MysqlStore::Connection {
  MysqlPtr mysql;
  std::size_t chunk = 0;
};

Result<std::size_t> chunk_size(std::uint64_t max_allowed_packet) {
  if (max_allowed_packet <= kMysqlPacketReserve)
    return std::unexpected(StoreError::Kind::too_large);
  return static_cast<std::size_t>(
      std::min<std::uint64_t>(max_allowed_packet - kMysqlPacketReserve, kMysqlMaxChunk));
}

std::size_t char_count(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

std::vector<std::pair<std::string, Bytes>> mysql_rows(const std::string& key, const Bytes& value,
                                                      std::size_t chunk) {
  std::vector<std::pair<std::string, Bytes>> rows;
  if (value.empty() || chunk == 0) {
    rows.emplace_back(key, value);
    return rows;
  }
  for (std::size_t at = 0, i = 0; at < value.size(); at += chunk, ++i) {
    const std::size_t n = std::min(chunk, value.size() - at);
    rows.emplace_back(i == 0 ? key : key + "#" + std::to_string(i),
                      Bytes(value.begin() + static_cast<std::ptrdiff_t>(at),
                            value.begin() + static_cast<std::ptrdiff_t>(at + n)));
  }
  return rows;
}

Result<std::optional<Bytes>> reassemble(std::string_view key, Rows rows) {
  if (rows.empty()) return std::optional<Bytes>{};
  const auto invalid = std::unexpected(StoreError::other("invalid_parts"));
  std::vector<std::pair<std::uint64_t, Bytes*>> parts;
  parts.reserve(rows.size());
  for (auto& [name, bytes] : rows) {
    std::string_view n = name;
    if (n == key) {
      parts.emplace_back(0, &bytes);
      continue;
    }
    if (n.size() <= key.size() + 1 || n.substr(0, key.size()) != key || n[key.size()] != '#') {
      return invalid;
    }
    std::string_view digits = n.substr(key.size() + 1);
    if (digits.front() == '+') digits.remove_prefix(1);
    std::uint64_t index = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || index == 0) {
      return invalid;
    }
    parts.emplace_back(index, &bytes);
  }
  std::stable_sort(parts.begin(), parts.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::size_t total = 0;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (parts[i].first != i) return invalid;
    total += parts[i].second->size();
    if (total > kMysqlMaxValue) return std::unexpected(StoreError::Kind::too_large);
  }
  Bytes out;
  out.reserve(total);
  for (const auto& p : parts) out.insert(out.end(), p.second->begin(), p.second->end());
  return std::optional<Bytes>(std::move(out));
}

namespace {

// The watcher of the connection the lane thread is making, if any.
thread_local const std::function<void(int)>* watching = nullptr;

// The client library's wait on its socket: the same as its own, but the
// socket is shown to the connection's watcher first.
int wait_on(my_socket fd, my_bool is_read, int timeout_ms) {
  if (watching != nullptr && *watching) (*watching)(fd);
  pollfd p{fd, static_cast<short>(is_read ? POLLIN : POLLOUT), 0};
  int r = 0;
  do {
    r = ::poll(&p, 1, timeout_ms);
  } while (r < 0 && errno == EINTR);
  return r;
}

}  // namespace

MysqlStore::MysqlStore(db::Target target, Duration timeout)
    : target_(std::move(target)),
      timeout_(timeout),
      spare_(std::make_unique<targets::SpareSocket>()),
      lane_(std::make_unique<targets::Lane>("kestrin-mysql")) {
  init_library();
}

MysqlStore::~MysqlStore() {
  // The lane ends its queued jobs before the connection goes.
  lane_.reset();
  drop();
}

void MysqlStore::drop() {
  cached_.reset();
  spare_->release();
}

StoreError MysqlStore::refuse(StoreError error, const std::array<std::uint8_t, 32>& sha256) {
  std::lock_guard lock(seen_mutex_);
  seen_ = check::tls_fingerprint(sha256);
  return error;
}

std::optional<std::string> MysqlStore::seen_fingerprint() const {
  std::lock_guard lock(seen_mutex_);
  return seen_;
}

template <class T>
Result<T> MysqlStore::finish(Result<T> result) {
  // A failed operation leaves a connection whose state is not known: drop it
  // after whatever still runs on the lane, so the next operation connects
  // anew.
  if (!result) lane_->post([this] { drop(); });
  return result;
}

template <class T>
asio::awaitable<Result<T>> MysqlStore::on_lane(std::function<Result<T>()> body) {
  // A body that failed drops the connection before anything else runs on
  // it: an open transaction then ends without effect instead of being
  // committed by the next statement.
  // Abandoned while it runs (its deadline passed, or the job was
  // cancelled), the statement's connection is ended under it: a server
  // that stopped answering would keep it waiting for the whole read
  // time-out.
  return lane_->run<T>(
      [this, body = std::move(body)]() -> Result<T> {
        severed_ = false;
        auto r = body();
        if (!r) drop();
        return r;
      },
      [this] {
        severed_ = true;
        spare_->sever();
      });
}

Result<MysqlStore::Connection*> MysqlStore::connection() {
  if (cached_) return cached_.get();
  const auto seconds = static_cast<unsigned>(
      std::max<long long>(1, std::chrono::ceil<std::chrono::seconds>(timeout_).count()));

  // Every socket this makes is kept where an abandoned operation can end it,
  // from the moment it is connected: a server that stops answering while it
  // greets or shakes hands would keep the lane for the whole time-out.
  const std::function<void(int)> watch = [this](int fd) {
    if (!spare_->same(fd)) spare_->keep(fd);
    if (severed_.load()) spare_->sever();
  };

  // The certificate is checked before the client library connects, so the
  // login never reaches a server the pin or the trusted roots refuse.
  std::string fingerprint;
  if (target_.tls) {
    auto cert =
        db::server_certificate(target_.host, target_.port, std::chrono::seconds(seconds), watch);
    spare_->release();
    if (!cert) return std::unexpected(failure(cert.error()));
    if (target_.pin) {
      if (!std::equal(target_.pin->begin(), target_.pin->end(), cert->sha256.begin())) {
        return std::unexpected(refuse(StoreError::other("tls_untrusted"), cert->sha256));
      }
    } else if (!cert->trusted) {
      return std::unexpected(refuse(StoreError::Kind::no_pin, cert->sha256));
    }
    fingerprint = kestrin::base::to_hex(cert->sha1);
  }

  MysqlPtr m(mysql_init(nullptr));
  if (!m) return std::unexpected(failure("failed"));
  const unsigned int protocol = MYSQL_PROTOCOL_TCP;
  const unsigned long max_packet = kMysqlClientPacket;
  const my_bool off = 0;
  const my_bool on = 1;
  mysql_optionsv(m.get(), MYSQL_OPT_PROTOCOL, &protocol);
  mysql_optionsv(m.get(), MYSQL_OPT_CONNECT_TIMEOUT, &seconds);
  mysql_optionsv(m.get(), MYSQL_OPT_READ_TIMEOUT, &seconds);
  mysql_optionsv(m.get(), MYSQL_OPT_WRITE_TIMEOUT, &seconds);
  mysql_optionsv(m.get(), MYSQL_OPT_MAX_ALLOWED_PACKET, &max_packet);
  mysql_optionsv(m.get(), MYSQL_SET_CHARSET_NAME, "utf8mb4");
  mysql_optionsv(m.get(), MYSQL_OPT_LOCAL_INFILE, &off);
  if (target_.tls) {
    mysql_optionsv(m.get(), MYSQL_OPT_SSL_ENFORCE, &on);
    mysql_optionsv(m.get(), MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &off);
    mysql_optionsv(m.get(), MARIADB_OPT_TLS_PEER_FP, fingerprint.c_str());
  }
  mysql_optionsv(m.get(), MARIADB_OPT_IO_WAIT, reinterpret_cast<void*>(&wait_on));
  watching = &watch;
  const bool connected = mysql_real_connect(m.get(), target_.host.c_str(), target_.user.c_str(),
                                            target_.password.data(), target_.database.c_str(),
                                            target_.port, nullptr, 0) != nullptr;
  watching = nullptr;
  // The client library keeps a copy of the password for reconnects, which
  // are off: wipe it at once instead of leaving it in memory until close.
  if (m->passwd) kestrin::base::wipe(m->passwd, std::strlen(m->passwd));
  if (!connected) {
    const unsigned code = mysql_errno(m.get());
    // A certificate other than the one just checked (error 2026 with TLS on):
    // the server changed it between the two handshakes.
    if (target_.tls && code == 2026) return std::unexpected(StoreError::other("tls_untrusted"));
    return std::unexpected(mysql_failure(code));
  }
  if (auto r = query(m.get(), table_sql(kCreate, target_.table)); !r) {
    return std::unexpected(r.error());
  }
  auto limit = packet_limit(m.get());
  if (!limit) return std::unexpected(limit.error());
  auto chunk = chunk_size(*limit);
  if (!chunk) return std::unexpected(chunk.error());
  if (!spare_->keep(mysql_get_socket(m.get()))) return std::unexpected(failure("failed"));
  cached_ = std::make_unique<Connection>(Connection{std::move(m), *chunk});
  return cached_.get();
}

namespace {

Result<void> check_key(std::string_view key) {
  if (auto k = valid_key(key); !k) return k;
  if (char_count(key) > kMysqlMaxKeyChars) return std::unexpected(StoreError::Kind::too_large);
  return {};
}

}  // namespace

asio::awaitable<Result<void>> MysqlStore::put(std::string key, Bytes bytes) {
  if (auto k = check_key(key); !k) co_return k;
  if (bytes.size() > kMysqlMaxValue) co_return std::unexpected(StoreError::Kind::too_large);
  auto body = [this, key = std::move(key), bytes = std::move(bytes)]() -> Result<void> {
    auto c = connection();
    if (!c) return std::unexpected(c.error());
    MYSQL* m = (*c)->mysql.get();
    const std::string parts = key + "#";
    const std::string pattern = starts_with(parts);
    if (auto r = query(m, "START TRANSACTION"); !r) return r;
    {
      Statement del(m);
      if (auto r = del.prepare(table_sql(kDelete, target_.table)); !r) return r;
      std::vector<MYSQL_BIND> params{text_param(key), text_param(pattern)};
      if (auto r = del.execute(params); !r) return r;
    }
    Statement ins(m);
    if (auto r = ins.prepare(table_sql(kInsert, target_.table)); !r) return r;
    static const std::uint8_t kNothing = 0;
    const std::size_t chunk = (*c)->chunk;
    std::size_t at = 0;
    std::size_t index = 0;
    do {
      const std::size_t n = std::min(chunk, bytes.size() - at);
      const std::string name = index == 0 ? key : parts + std::to_string(index);
      MYSQL_BIND value{};
      value.buffer_type = MYSQL_TYPE_LONG_BLOB;
      value.buffer = const_cast<std::uint8_t*>(n ? bytes.data() + at : &kNothing);
      value.buffer_length = static_cast<unsigned long>(n);
      std::vector<MYSQL_BIND> params{text_param(name), value};
      if (auto r = ins.execute(params); !r) return r;
      at += n;
      ++index;
    } while (at < bytes.size());
    return query(m, "COMMIT");
  };
  // Named locals: GCC 12 may destroy a temporary of a co_await expression twice.
  auto work = on_lane<void>(std::move(body));
  co_return finish(co_await within(timeout_, std::move(work)));
}

asio::awaitable<Result<std::optional<Bytes>>> MysqlStore::get(std::string key) {
  if (auto k = check_key(key); !k) co_return std::unexpected(k.error());
  auto body = [this, key = std::move(key)]() -> Result<std::optional<Bytes>> {
    auto c = connection();
    if (!c) return std::unexpected(c.error());
    MYSQL* m = (*c)->mysql.get();
    const std::string pattern = starts_with(key + "#");
    std::vector<std::pair<std::string, std::uint64_t>> sizes;
    {
      Statement st(m);
      if (auto r = st.prepare(table_sql(kSizes, target_.table)); !r)
        return std::unexpected(r.error());
      std::vector<MYSQL_BIND> params{text_param(key), text_param(pattern)};
      if (auto r = st.execute(params); !r) return std::unexpected(r.error());
      std::array<char, kNameBuffer> name{};
      unsigned long name_length = 0;
      unsigned long long length = 0;
      std::vector<MYSQL_BIND> cols(2);
      cols[0].buffer_type = MYSQL_TYPE_STRING;
      cols[0].buffer = name.data();
      cols[0].buffer_length = name.size();
      cols[0].length = &name_length;
      cols[1].buffer_type = MYSQL_TYPE_LONGLONG;
      cols[1].buffer = &length;
      cols[1].is_unsigned = 1;
      if (auto r = st.bind_result(cols); !r) return std::unexpected(r.error());
      std::uint64_t total = 0;
      while (true) {
        auto f = st.fetch();
        if (!f) return std::unexpected(f.error());
        if (*f == MYSQL_NO_DATA) break;
        if (*f == MYSQL_DATA_TRUNCATED) return std::unexpected(StoreError::other("invalid_parts"));
        if (sizes.size() == kMysqlMaxRows) return std::unexpected(StoreError::Kind::too_large);
        if (length > kMysqlMaxValue || total + length > kMysqlMaxValue) {
          return std::unexpected(StoreError::Kind::too_large);
        }
        total += length;
        sizes.emplace_back(std::string(name.data(), name_length), length);
      }
    }
    if (sizes.empty()) return std::optional<Bytes>{};
    Statement read(m);
    if (auto r = read.prepare(table_sql(kRead, target_.table)); !r)
      return std::unexpected(r.error());
    Rows rows;
    std::size_t total = 0;
    for (const auto& [name, expected] : sizes) {
      long long cap = static_cast<long long>(kMysqlMaxValue) + 1;
      MYSQL_BIND limit{};
      limit.buffer_type = MYSQL_TYPE_LONGLONG;
      limit.buffer = &cap;
      std::vector<MYSQL_BIND> params{limit, text_param(name)};
      if (auto r = read.execute(params); !r) return std::unexpected(r.error());
      unsigned long length = 0;
      my_bool is_null = 0;
      std::vector<MYSQL_BIND> cols(1);
      cols[0].buffer_type = MYSQL_TYPE_LONG_BLOB;
      cols[0].length = &length;
      cols[0].is_null = &is_null;
      if (auto r = read.bind_result(cols); !r) return std::unexpected(r.error());
      bool found = false;
      Bytes value;
      while (true) {
        auto f = read.fetch();
        if (!f) return std::unexpected(f.error());
        if (*f == MYSQL_NO_DATA) break;
        if (found || is_null) return std::unexpected(StoreError::other("invalid_parts"));
        found = true;
        if (length > kMysqlMaxValue || total + length > kMysqlMaxValue) {
          return std::unexpected(StoreError::Kind::too_large);
        }
        value.resize(length);
        if (length > 0) {
          MYSQL_BIND whole{};
          whole.buffer_type = MYSQL_TYPE_LONG_BLOB;
          whole.buffer = value.data();
          whole.buffer_length = length;
          if (auto r = read.fetch_column(whole, 0); !r) return std::unexpected(r.error());
        }
        total += length;
      }
      // The row vanished since the sizes were read.
      if (!found) return std::unexpected(StoreError::other("invalid_parts"));
      rows.emplace_back(name, std::move(value));
    }
    return reassemble(key, std::move(rows));
  };
  // Named locals: GCC 12 may destroy a temporary of a co_await expression twice.
  auto work = on_lane<std::optional<Bytes>>(std::move(body));
  co_return finish(co_await within(timeout_, std::move(work)));
}

asio::awaitable<Result<std::vector<std::string>>> MysqlStore::list(std::string prefix) {
  if (auto k = valid_prefix(prefix); !k) co_return std::unexpected(k.error());
  auto body = [this, prefix = std::move(prefix)]() -> Result<std::vector<std::string>> {
    auto c = connection();
    if (!c) return std::unexpected(c.error());
    Statement st((*c)->mysql.get());
    if (auto r = st.prepare(table_sql(kList, target_.table)); !r) return std::unexpected(r.error());
    std::vector<MYSQL_BIND> params{text_param(prefix), text_param(prefix)};
    if (auto r = st.execute(params); !r) return std::unexpected(r.error());
    std::array<char, kNameBuffer> name{};
    unsigned long name_length = 0;
    std::vector<MYSQL_BIND> cols(1);
    cols[0].buffer_type = MYSQL_TYPE_STRING;
    cols[0].buffer = name.data();
    cols[0].buffer_length = name.size();
    cols[0].length = &name_length;
    if (auto r = st.bind_result(cols); !r) return std::unexpected(r.error());
    std::vector<std::string> names;
    while (true) {
      auto f = st.fetch();
      if (!f) return std::unexpected(f.error());
      if (*f == MYSQL_NO_DATA) break;
      if (*f == MYSQL_DATA_TRUNCATED) return std::unexpected(StoreError::Kind::too_large);
      if (names.size() == kMysqlMaxRows) return std::unexpected(StoreError::Kind::too_large);
      std::string n(name.data(), name_length);
      if (auto k = valid_key(n); !k) return std::unexpected(k.error());
      if (char_count(n) > kMysqlMaxKeyChars) return std::unexpected(StoreError::Kind::too_large);
      names.push_back(std::move(n));
    }
    return names;
  };
  // Named locals: GCC 12 may destroy a temporary of a co_await expression twice.
  auto work = on_lane<std::vector<std::string>>(std::move(body));
  co_return finish(co_await within(timeout_, std::move(work)));
}

asio::awaitable<Result<void>> MysqlStore::remove(std::string key) {
  if (auto k = check_key(key); !k) co_return k;
  auto body = [this, key = std::move(key)]() -> Result<void> {
    auto c = connection();
    if (!c) return std::unexpected(c.error());
    const std::string pattern = starts_with(key + "#");
    Statement del((*c)->mysql.get());
    if (auto r = del.prepare(table_sql(kDelete, target_.table)); !r) return r;
    std::vector<MYSQL_BIND> params{text_param(key), text_param(pattern)};
    return del.execute(params);
  };
  // Named locals: GCC 12 may destroy a temporary of a co_await expression twice.
  auto work = on_lane<void>(std::move(body));
  co_return finish(co_await within(timeout_, std::move(work)));
}

Result<StorePtr> open_mysql(const profile::Profile& profile, const secrets::JobSecrets& secrets,
                            const secrets::Source& source) {
  profile::Profile copy = profile;
  if (!copy.fields.contains("table")) copy.fields["table"] = "kestrin_backup";
  auto t = db::target(copy, secrets, 3306, source);
  if (!t) {
    return std::unexpected(
        StoreError::other(t.error().reason == "secret_store" ? "secret_store" : "config_invalid"));
  }
  return StorePtr(std::make_unique<MysqlStore>(
      std::move(*t), std::chrono::duration_cast<Duration>(profile.timeout())));
}

Result<StorePtr> open_mysql(const profile::Profile& profile, const secrets::JobSecrets& secrets) {
  return open_mysql(profile, secrets, secrets::system_source());
}

}  // namespace kestrin_remote::store
