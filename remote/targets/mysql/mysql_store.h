#pragma once
// The store of "mysql" targets: every object is kept as rows of one table of
// a MySQL or MariaDB database, reached through one cached connection of the
// MariaDB client library.
//
// A value is cut into rows of at most the chunk size (from the server's
// packet limit, at most 4 MiB): the first under the key itself, the next ones
// under the key, "#" and 1, 2, ... Keys never contain "#", so the rows of one
// object are the key's row and the rows whose name starts with the key and
// "#". The table compares names byte for byte (a binary collation) in a
// transactional engine, so "A/x" and "a/x" are two objects and a failed put
// leaves the earlier value whole.
//
// The connection uses TLS unless the profile's field "tls" says "off": the
// server's certificate must match the profile's "tls_pin" (a SHA-256
// fingerprint) or, without a pin, pass the system's trusted roots and name
// the host. A server that offers no TLS is refused ("tls_required"). A
// refused certificate fails with no_pin (no pin given) or "tls_untrusted"
// (another certificate than the pinned one), and `seen_fingerprint` then
// names it, so a user can check it and pin it.

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "remote/store/profile.h"
#include "remote/store/runtime.h"
#include "remote/store/secrets.h"
#include "remote/store/store.h"
#include "remote/store/target_stores.h"

namespace kestrin_remote::targets {
class Lane;
class SpareSocket;
}  // namespace kestrin_remote::targets

namespace kestrin_remote::db {

using Pin = std::array<std::uint8_t, 32>;

// Where a MySQL store connects, read from the profile.
struct Target {
  std::string host;
  std::uint16_t port = 3306;
  std::string database;
  std::string table;
  std::string user;
  secrets::Secret password;
  bool tls = true;         // false only when the field "tls" reads "off"
  std::optional<Pin> pin;  // field "tls_pin"
};

// Why a target could not be read: a step word and a reason word.
struct TargetFailure {
  std::string_view step;
  std::string_view reason;
  bool operator==(const TargetFailure&) const = default;
};

// The target of the profile: trimmed fields; the port from "port" or the
// default; the password from the secret field "password" (("signin",
// "secret_store") when it cannot be read); database and table names that are
// SQL identifiers (else ("database", "bad_identifier")); "tls" absent,
// "required" or "off", and "tls_pin" a valid fingerprint (else ("tls",
// "config_invalid")).
std::expected<Target, TargetFailure> target(
    const profile::Profile& profile, const secrets::JobSecrets& secrets, std::uint16_t default_port,
    const secrets::Source& source = secrets::system_source());

}  // namespace kestrin_remote::db

namespace kestrin_remote::store {

inline constexpr std::size_t kMysqlMaxValue = 25'165'824;
// The table's key column holds 255 characters. The rows after a value's
// first are named with the key, "#" and the row's number: with rows of at
// least one byte, at most 25,165,823, so nine characters in all. A key may
// have the rest: a backup names a second copy of a vault file (one stored
// again after a verify found it damaged) with 71 characters more than the
// first, 201 characters for a pack.
inline constexpr std::size_t kMysqlKeyColumn = 255;
inline constexpr std::size_t kMysqlMaxKeyChars =
    kMysqlKeyColumn - std::char_traits<char>::length("#25165823");
static_assert(kMysqlMaxValue - 1 == 25'165'823);
inline constexpr std::size_t kMysqlMaxChunk = 4'194'304;
inline constexpr std::uint64_t kMysqlPacketReserve = 65'536;
inline constexpr unsigned long kMysqlClientPacket = 25'231'360;
inline constexpr std::size_t kMysqlMaxRows = 1'000'000;

// The chunk size for a server packet limit; too_large at 65,536 or less.
Result<std::size_t> chunk_size(std::uint64_t max_allowed_packet);

// The rows of a value: (row name, bytes) pieces of at most `chunk` bytes.
std::vector<std::pair<std::string, Bytes>> mysql_rows(const std::string& key, const Bytes& value,
                                                      std::size_t chunk);

// Joins the (row name, bytes) rows read for a key: none without rows; other
// "invalid_parts" unless the names are the key and the key, "#" and 1, 2, ...
// without gap or repeat; too_large above the value limit.
Result<std::optional<Bytes>> reassemble(std::string_view key,
                                        std::vector<std::pair<std::string, Bytes>> rows);

// The number of Unicode scalar values of UTF-8 text.
std::size_t char_count(std::string_view text);

class MysqlStore : public RemoteStore {
 public:
  MysqlStore(db::Target target, Duration timeout);
  // Waits for a running statement to end, then closes the connection.
  ~MysqlStore() override;

  asio::awaitable<Result<void>> put(std::string key, Bytes bytes) override;
  asio::awaitable<Result<std::optional<Bytes>>> get(std::string key) override;
  asio::awaitable<Result<std::vector<std::string>>> list(std::string prefix) override;
  asio::awaitable<Result<void>> remove(std::string key) override;
  std::optional<std::string> seen_fingerprint() const override;

  struct Connection;

 private:
  template <class T>
  Result<T> finish(Result<T> result);
  template <class T>
  asio::awaitable<Result<T>> on_lane(std::function<Result<T>()> body);
  Result<Connection*> connection();
  // Closes the connection (on the lane).
  void drop();

  // The refusal of a certificate, its fingerprint kept for the user.
  StoreError refuse(StoreError error, const std::array<std::uint8_t, 32>& sha256);

  db::Target target_;
  Duration timeout_;
  mutable std::mutex seen_mutex_;
  std::optional<std::string> seen_;
  // Touched only on the lane.
  std::unique_ptr<Connection> cached_;
  // The connection's socket, through which an abandoned statement is ended
  // from the caller's thread.
  std::unique_ptr<targets::SpareSocket> spare_;
  // Set when the running operation was abandoned: a connection still being
  // made for it is ended as soon as its socket is known.
  std::atomic<bool> severed_{false};
  std::unique_ptr<targets::Lane> lane_;
};

// The store of a "mysql" profile (the factory's branch, `open_mysql` of
// target_stores.h, with the system's secret store): the table
// "kestrin_backup" when the profile has no field "table" at all.
Result<StorePtr> open_mysql(const profile::Profile& profile, const secrets::JobSecrets& secrets,
                            const secrets::Source& source);

}  // namespace kestrin_remote::store
