#pragma once
// The on-demand catalog of a shared folder ("catalog.json" in the share's
// state folder): which files are online-only on this device (with the
// owner's version of each), which paths the user pinned, when files were
// opened, and the bookkeeping of the placeholder layer.
//
// The catalog is a plain value: every user takes the share lock, loads it,
// changes it, saves it and releases the lock. Nothing keeps one in memory
// between operations.
//
// A catalog that is missing is the empty one. A catalog that is present but
// cannot be read is an error, never the empty catalog: an empty catalog
// would let the next scan report every online-only file as deleted, and the
// owner would recycle them all.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/io_error.h"
#include "sync/blocks/paths.h"
#include "sync/msg/records.h"

namespace kestrin_sync::ondemand {

using folder::Entry;
using kestrin::base::IoError;

struct Catalog {
  // Online-only files: path -> the owner's version (its `p` equals the key).
  std::map<std::string, Entry> placeholders;
  // Pinned paths; an element ending in "/" pins a folder and all below it.
  std::set<std::string> pinned;
  // Path -> Unix seconds of its last open.
  std::map<std::string, std::uint64_t> opened;
  // Held files that differ from the agreed version and that the
  // placeholder layer has not yet been told are in sync.
  std::set<std::string> unsynced;
  // Placeholders that exist on disk as placeholder files.
  std::set<std::string> projected;
  // A moved placeholder's current path -> its path before its first move.
  std::map<std::string, std::string> origin;
  // Path -> recent opens (Unix seconds, oldest first, last 30 days, at
  // most 32).
  std::map<std::string, std::vector<std::uint64_t>> opens;

  bool operator==(const Catalog&) const = default;
  bool empty() const {
    return placeholders.empty() && pinned.empty() && opened.empty() && unsynced.empty() &&
           projected.empty() && origin.empty() && opens.empty();
  }

  // Placeholders count as held files during a round: a placeholder whose
  // path the scan found as a real file (a hash) is dropped; every other
  // placeholder's entry replaces what `files` holds under its path.
  void overlay(std::map<std::string, Entry>& files);
  // Whether `path` is pinned by itself or by a pinned folder above it.
  bool is_pinned(std::string_view path) const;
  // Carries the open records of a file that moved.
  void move_open(const std::string& from, const std::string& to);
  // Records one open of `path` at `now` (Unix seconds).
  void note_open(const std::string& path, std::uint64_t now);
  // How many opens of `path` fall in the 30 days before `now`.
  std::uint64_t opens_within(const std::string& path, std::uint64_t now) const;
};

// Opens older than this many seconds are forgotten.
inline constexpr std::uint64_t kOpenWindowSecs = 2'592'000;
// A second open within this many seconds of the last recorded one counts once.
inline constexpr std::uint64_t kOpenRepeatSecs = 600;
// At most this many opens are kept per file.
inline constexpr std::size_t kOpensKept = 32;

// The file's name in the share state folder.
inline constexpr std::string_view kCatalogFile = "catalog.json";

// The text of the file: pretty JSON with an indent of two spaces.
std::string catalog_to_text(const Catalog& catalog);
// Reads the text of the file; a text that is not a catalog is an
// invalid-data error.
std::expected<Catalog, IoError> catalog_from_text(std::string_view text);

// Loads "catalog.json" of the share state folder `state`. A missing file is
// the empty catalog; a file that cannot be read or is not a catalog is an
// error (the caller holds the share rather than act on an empty one).
std::expected<Catalog, IoError> load_catalog(const std::filesystem::path& state);
// Writes "catalog.json" whole: a temporary file beside it, synced, renamed
// over it. Creates the state folder when needed.
std::expected<void, IoError> save_catalog(const std::filesystem::path& state,
                                          const Catalog& catalog);
// Removes "catalog.json" (a missing file is no error).
std::expected<void, IoError> remove_catalog(const std::filesystem::path& state);

}  // namespace kestrin_sync::ondemand
