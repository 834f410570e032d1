#pragma once
// The search database of a shared folder ("search.db" in its share state
// folder): a full-text index of the folder's current files by name and
// content words, the word list of each content hash, and what every other
// device of the folder holds.
//
// A `SearchIndex` owns one connection and is used by one thread; every user
// opens its own and drops it when done. Failures of the database are I/O
// errors of kind Other carrying the database's own text.
//
// The full-text row of a file shares its rowid with the file's `files` row,
// so that replacing or removing one file's row is a lookup by key, not a scan
// of the index.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/io_error.h"
#include "base/json.h"
#include "sync/msg/records.h"

namespace kestrin::error {
class Error;
}
namespace kestrin::sqlite {
class Connection;
}

namespace kestrin_sync::search {

using kestrin::base::IoError;
template <class T>
using Result = std::expected<T, IoError>;

// The I/O error of a database failure: kind Other, the database's text.
IoError err(const kestrin::error::Error& e);

// One file of a shared folder as its folder entry carries it: path relative
// to the folder, content hash (empty for a deleted entry), size and
// modification time in nanoseconds since 1970.
struct FileEntry {
  std::string p;
  std::string h;
  std::uint64_t s = 0;
  std::int64_t m = 0;
};

// The search filter, as it arrives in a host search request.
struct Filter {
  std::string words;
  std::vector<std::string> types;
  std::optional<std::uint64_t> min_size;
  std::optional<std::uint64_t> max_size;
  std::optional<std::int64_t> after;
  std::optional<std::int64_t> before;
  std::optional<std::string> under;

  // Whether a file passes every field but `words`.
  bool keeps(std::string_view p, std::uint64_t s, std::int64_t m) const;
  // Whether every field but `words` holds its default.
  bool only_words() const;

  static constexpr std::string_view json_name = "struct Filter";
  static constexpr auto json_fields();
};

struct Hit {
  std::string p;
  std::string h;
  std::uint64_t s = 0;
  std::int64_t m = 0;
  bool operator==(const Hit&) const = default;
};

// Path to `Held`, in ascending byte order of the paths.
using HeldDiff = std::map<std::string, Held>;

// Reads a filter or a held record from JSON text.
std::expected<Filter, kestrin::json::Error> filter_from_json(std::string_view text);
std::expected<Held, kestrin::json::Error> held_from_json(std::string_view text);
std::expected<HeldDiff, kestrin::json::Error> diff_from_json(std::string_view text);
std::string to_json(const Held& held);
std::string to_json(const HeldDiff& diff);

// The name words of a relative path: its pieces normalised, then its
// extension, joined by single blanks.
std::string name_words(std::string_view path);

class SearchIndex {
 public:
  // Opens or creates the database (and its folder) and brings its schema in.
  static Result<SearchIndex> open(const std::filesystem::path& path);

  SearchIndex(SearchIndex&&) noexcept;
  SearchIndex& operator=(SearchIndex&&) noexcept;
  ~SearchIndex();

  // Brings `files` and the full-text index in line with the folder's entries;
  // all or nothing.
  Result<void> update(std::span<const FileEntry> entries);
  // At most `limit` hits, best first. Query words the normaliser refuses
  // (numbers, single letters) are in no index; each must instead start a
  // piece of the file's path. With no other words, hits come newest first.
  Result<std::vector<Hit>> find(const Filter& filter, std::size_t limit);
  // The stored word list text of a hash.
  Result<std::optional<std::string>> words(std::string_view h);
  // Stores the word list of a hash and re-indexes every file with it.
  Result<void> set_words(std::string_view h, std::span<const std::string> words);
  // Up to `limit` (path, hash) pairs of files whose hash has no word list yet
  // and whose path can carry words, one per hash.
  Result<std::vector<std::pair<std::string, std::string>>> wanting_words(std::size_t limit);

  // ---- what other devices hold ----
  // Replaces the recorded listing of device `d` and records `seen`.
  Result<void> set_held(std::string_view d, std::span<const FileEntry> listing, std::uint64_t seen);
  // Records for `d` the base listing corrected by the diff map.
  Result<void> set_held_diff(std::string_view d, std::span<const FileEntry> base,
                             const HeldDiff& diff, std::uint64_t seen);
  // The differences of `d`'s recorded listing from `current`, at most
  // `limit`, and whether more existed.
  Result<std::pair<HeldDiff, bool>> held_diff(std::string_view d,
                                              std::span<const FileEntry> current,
                                              std::size_t limit);
  Result<std::optional<std::int64_t>> held_seen(std::string_view d);
  Result<std::vector<std::pair<std::string, std::uint64_t>>> held_devices();
  // One record per recorded device, ordered by device id.
  Result<std::vector<Held>> holders(std::string_view p);
  // Forgets everything recorded of a device (two deletes, no transaction; a
  // failure of the first skips the second).
  Result<void> forget_held(std::string_view d);

 private:
  explicit SearchIndex(std::unique_ptr<kestrin::sqlite::Connection> conn);
  std::unique_ptr<kestrin::sqlite::Connection> conn_;
};

}  // namespace kestrin_sync::search
