#pragma once
// The store of "mssql" targets: every object is kept as rows of one table of
// an MS SQL Server database, reached through the connection of client.h. The
// table is the user's, made beforehand (see `kTableHint`); the store never
// creates or alters it.
//
// A value is cut into rows of 4 MiB: the first under the key, the next ones
// under the key, "#" and 1, 2, ... The key rules are the store's own
// (`key_ok`); LIKE patterns escape their wildcards.
//
// The store keeps the one connection it was made with while operations
// succeed; the first failure drops it, and the store then reports itself lost
// so that the lazy store around it connects anew for the next operation.

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "remote/store/lazy.h"
#include "remote/store/profile.h"
#include "remote/store/runtime.h"
#include "remote/store/secrets.h"
#include "remote/store/store.h"
#include "remote/store/target_stores.h"
#include "remote/targets/mssql/client.h"

namespace kestrin_remote::targets {
class Lane;
}

namespace kestrin_remote::mssql {

using store::Bytes;
template <class T>
using Result = store::Result<T>;

inline constexpr std::size_t kPiece = 4'194'304;
// The table's key column, NVARCHAR(255), holds 255 UTF-16 code units. The
// rows after a value's first are named with the key, "#" and the row's
// number; "#999" leaves room for values of up to 4 GB. A key may have the
// rest: a backup names a second copy of a vault file (one stored again
// after a verify found it damaged) with 71 characters more than the first,
// 201 characters for a pack.
inline constexpr std::size_t kKeyColumnUnits = 255;
inline constexpr std::size_t kMaxKeyUnits =
    kKeyColumnUnits - std::char_traits<char>::length("#999");

// A table that fits the store: names compared case- and accent-sensitively
// (a binary collation), in a transactional engine.
inline constexpr std::string_view kTableHint =
    "CREATE TABLE [dbo].[kestrin_backup] (k NVARCHAR(255) COLLATE Latin1_General_100_BIN2 NOT "
    "NULL PRIMARY KEY, v VARBINARY(MAX) NOT NULL, created DATETIME2 NOT NULL)";

// Database, schema and table of the profile; other "bad_identifier" unless
// each is an SQL identifier.
Result<Names> names(const profile::Profile& profile);

// The key rules: more than 251 UTF-16 code units (a character above U+FFFF
// counts two) is too_large; empty, with "#", ending with a blank or with a
// control character is other "bad_key".
Result<void> key_ok(std::string_view key);

// The text with "%", "_", "[" and "\" each escaped by "\".
std::string like(std::string_view text);

// The rows of a value: (row name, piece) of 4 MiB pieces.
std::vector<std::pair<std::string, Bytes>> chunks(const std::string& key, const Bytes& value);

// The value of the rows read for a key: none without rows; other
// "bad_parts" unless the names are the key and the key, "#" and 1, 2, ...
// and every piece but the last is whole.
Result<std::optional<Bytes>> assemble(std::string_view key,
                                      std::vector<std::pair<std::string, Bytes>> rows);

class MssqlStore : public store::RemoteStore, public store::Severable {
 public:
  MssqlStore(std::unique_ptr<Client> client, std::string table, store::Duration timeout);
  ~MssqlStore() override;

  asio::awaitable<Result<void>> put(std::string key, Bytes bytes) override;
  asio::awaitable<Result<std::optional<Bytes>>> get(std::string key) override;
  asio::awaitable<Result<std::vector<std::string>>> list(std::string prefix) override;
  asio::awaitable<Result<void>> remove(std::string key) override;

  bool lost() const override { return lost_.load(); }

 private:
  template <class T>
  asio::awaitable<Result<T>> frame(std::function<Result<T>(Client&)> body);

  std::string table_;
  store::Duration timeout_;
  // Touched only on the lane.
  std::unique_ptr<Client> client_;
  std::atomic<bool> lost_{false};
  std::unique_ptr<targets::Lane> lane_;
};

// The lazy store's connect routine for "mssql" profiles.
asio::awaitable<Result<store::StorePtr>> connect_store(const profile::Profile& profile,
                                                       const secrets::JobSecrets& secrets);

// The store of an "mssql" profile: a lazy store around `connect_store`.
store::StorePtr open_lazy(const profile::Profile& profile, const secrets::JobSecrets& secrets);

}  // namespace kestrin_remote::mssql
