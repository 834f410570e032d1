#pragma once
// Generation catalogs: the one index of a backup on its target. The catalog
// of generation G lives at "<root>/catalog/<G as 20 digits>.json", wrapped in
// an envelope whose associated data is that name. It lists every object of
// the generation with its size and keyed hashes, is authenticated by a `mac`
// (the keyed hash of its body's compact JSON) and names the previous
// generation's mac in `prev`.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/bytes.h"
#include "remote/backup/error.h"
#include "remote/backup/scan.h"

namespace kestrin_remote::store {
class RemoteStore;
}

namespace kestrin_remote::backup {

struct BackupOptions;
struct State;

inline constexpr std::size_t kMaxCatalogNames = 10'000;
inline constexpr std::size_t kMaxCatalogEntries = 100'000;
inline constexpr std::uint32_t kMaxParts = 512;

struct Entry {
  std::string key;  // the object's full remote name
  std::uint64_t size = 0;
  std::string keyed_hash;
  std::uint8_t flags = 0;
  std::uint32_t parts = 1;
  std::vector<std::string> part_hashes;
  bool operator==(const Entry&) const = default;
};

struct Body {
  std::uint32_t version = 1;
  std::string vault_id;
  std::uint64_t generation = 0;
  std::uint64_t created_unix = 0;
  std::optional<std::string> prev;
  std::vector<Entry> entries;
  Body clone() const { return *this; }
  bool operator==(const Body&) const = default;
};

struct CheckedCatalog {
  Body body;
  std::string mac;  // 64 lower-case hex digits, as computed
};

// "<root>/catalog/<generation as 20 digits>.json"
std::string catalog_name(std::string_view root, std::uint64_t generation);
// The compact JSON of the body alone: the text the mac is computed over.
std::string body_json(const Body& body);

Result<kestrin::base::Bytes> catalog_bytes(Body body, std::string_view name,
                                           const BackupOptions& options);
Result<CheckedCatalog> check_catalog(kestrin::base::ByteView bytes, std::string_view name,
                                     std::uint64_t expected_generation,
                                     const BackupOptions& options);

// The names a store listed under "<root>/catalog/", as (generation, name)
// pairs ascending without duplicates: too_large beyond 10,000 names. Names
// that are not catalog names are skipped and, when `foreign` is given,
// counted there.
using CatalogListing = std::vector<std::pair<std::uint64_t, std::string>>;
Result<CatalogListing> catalog_listing_of(std::vector<std::string> names, std::string_view root,
                                          std::uint64_t* foreign = nullptr);

// The catalogs a target holds under the root: the store's listing of
// "<root>/catalog/" read by catalog_listing_of.
asio::awaitable<Result<CatalogListing>> catalog_listing(store::RemoteStore& store,
                                                        std::string root);

// The target's newest catalog, checked, and when a state is given, proved
// to descend link by link from the catalog that state recorded: rollback for
// a target behind the state or a broken chain, not_found for a target with
// no catalog and no recorded generation. Reads nothing but catalogs.
asio::awaitable<Result<CheckedCatalog>> load_catalog(store::RemoteStore& store,
                                                     const BackupOptions& options,
                                                     const State* state);

// Refuses, before anything is uploaded, a run whose generation would not
// fit: more entries than a catalog holds or a catalog longer than an
// envelope's plain limit ("catalog_too_large"), or a target state the state
// file's limit cannot hold ("state_too_large"). `work` is the run's work
// list: the scanned files and the index snapshot under its "index/" key.
Result<void> check_room(const State& previous, std::span<const ScanEntry> work,
                        const BackupOptions& options);

}  // namespace kestrin_remote::backup
