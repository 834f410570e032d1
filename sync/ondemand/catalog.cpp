/*
 * Keeps the on-demand state of a folder as a value and moves it to and from its JSON file. Loading
 * reads the text into CatalogFile, whose lists become sets, and drops placeholders with unusable
 * paths; saving goes the other way and replaces the file. The Catalog methods change only the
 * value in memory, so a caller must save afterwards to keep the change. Nothing here takes a lock.
 */
#include "sync/ondemand/catalog.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "base/file.h"
#include "base/json.h"
#include "base/json_record.h"

namespace kestrin_sync::ondemand {

namespace fs = std::filesystem;
namespace json = kestrin::json;
namespace base = kestrin::base;
using base::IoKind;

namespace {

constexpr std::size_t kMaxDepth = 16;
// Far above any real folder's catalog; a larger file is not ours.
constexpr std::uint64_t kMaxCatalogFile = std::uint64_t{1} << 30;

// The file's form: the sets are sorted arrays.
struct CatalogFile {
  // catalog_to_text fills these members by position. Three of them are string lists, so swapping
  // two of those here would still compile and mix up their contents.
  std::map<std::string, Entry> placeholders;
  std::vector<std::string> pinned;
  std::map<std::string, std::uint64_t> opened;
  std::vector<std::string> unsynced;
  std::vector<std::string> projected;
  std::map<std::string, std::string> origin;
  std::map<std::string, std::vector<std::uint64_t>> opens;

  static constexpr std::string_view json_name = "struct Catalog";
  static constexpr bool json_object_only = true;
  static constexpr auto json_fields() {
    using json::field;
    return json::Fields{
        field("placeholders", &CatalogFile::placeholders),
        field("pinned", &CatalogFile::pinned),
        field("opened", &CatalogFile::opened),
        field("unsynced", &CatalogFile::unsynced).defaulted(),
        field("projected", &CatalogFile::projected).defaulted(),
        field("origin", &CatalogFile::origin).defaulted(),
        field("opens", &CatalogFile::opens).defaulted().omit_if_empty(),
    };
  }
};

// A set iterates in sorted order, so equal catalogs give the same lists; the way back through
// as_set drops duplicates.
std::vector<std::string> as_list(const std::set<std::string>& s) { return {s.begin(), s.end()}; }
std::set<std::string> as_set(const std::vector<std::string>& v) { return {v.begin(), v.end()}; }

IoError damaged(std::string_view why) {
  return IoError::custom(IoKind::InvalidData,
                         "the on-demand catalog of the folder is damaged: " + std::string(why));
}

}  // namespace

void Catalog::overlay(std::map<std::string, Entry>& files) {
  // Dropping has to come before the copying below: once a placeholder's own entry with its hash
  // were in `files`, this test would take it for a held file and erase the record.
  for (auto it = placeholders.begin(); it != placeholders.end();) {
    auto f = files.find(it->first);
    if (f != files.end() && !f->second.h.empty()) {
      it = placeholders.erase(it);
    } else {
      ++it;
    }
  }
  for (const auto& [path, entry] : placeholders) files[path] = entry;
}

bool Catalog::is_pinned(std::string_view path) const {
  if (pinned.find(std::string(path)) != pinned.end()) return true;
  // A pin of "docs/" covers "docs/a.txt" but neither "docs" nor "docs2/a.txt". The test for the
  // final slash keeps a pinned file "doc" from covering "docs/a.txt", and an empty pin covers
  // nothing below it.
  return std::any_of(pinned.begin(), pinned.end(), [&](const std::string& p) {
    return !p.empty() && p.back() == '/' && path.starts_with(p);
  });
}

void Catalog::move_open(const std::string& from, const std::string& to) {
  if (from == to) return;
  // If `from` has no record, one already under `to` stays; otherwise it is overwritten. The value
  // is taken out before the erase, which invalidates the iterator.
  if (auto it = opened.find(from); it != opened.end()) {
    const std::uint64_t t = it->second;
    opened.erase(it);
    opened[to] = t;
  }
  if (auto it = opens.find(from); it != opens.end()) {
    std::vector<std::uint64_t> list = std::move(it->second);
    opens.erase(it);
    opens[to] = std::move(list);
  }
}

void Catalog::note_open(const std::string& path, std::uint64_t now) {
  std::uint64_t& last = opened[path];
  // The last open never goes backwards, even if the clock does, and it is updated also when the
  // open is too close to the previous one to be listed.
  last = std::max(last, now);
  std::vector<std::uint64_t>& list = opens[path];
  std::erase_if(list, [&](std::uint64_t t) {
    // The first test keeps the sum in the second from wrapping. An open exactly kOpenWindowSecs
    // old is already out.
    return t > UINT64_MAX - kOpenWindowSecs || now >= t + kOpenWindowSecs;
  });
  // Measured from the last listed open, not the last one seen: after 1000, an open at 1300 is
  // skipped and one at 1600 is listed, as 1600 is not below 1000 + 600.
  if (!list.empty() && list.back() <= UINT64_MAX - kOpenRepeatSecs &&
      now < list.back() + kOpenRepeatSecs) {
    return;
  }
  list.push_back(now);
  // Drops from the front, where the oldest are. A list loaded from a file may be longer than the
  // limit, so more than one can go.
  if (list.size() > kOpensKept) list.erase(list.begin(), list.end() - kOpensKept);
}

std::uint64_t Catalog::opens_within(const std::string& path, std::uint64_t now) const {
  // Looks up with find, so asking about an unknown path adds no empty list. Old opens are passed
  // over in the count but stay stored until the next note_open of the path.
  auto it = opens.find(path);
  if (it == opens.end()) return 0;
  return static_cast<std::uint64_t>(std::count_if(
      it->second.begin(), it->second.end(),
      [&](auto t) { return t > UINT64_MAX - kOpenWindowSecs || now < t + kOpenWindowSecs; }));
}

std::string catalog_to_text(const Catalog& c) {
  CatalogFile f{c.placeholders,       as_list(c.pinned), c.opened, as_list(c.unsynced),
                as_list(c.projected), c.origin,          c.opens};
  // The record's JSON is parsed again only to get a tree that the pretty writer can lay out.
  auto tree = json::parse(json::to_json(f), kMaxDepth);
  std::string text;
  if (tree) json::write_pretty(text, *tree);
  return text;
}

std::expected<Catalog, IoError> catalog_from_text(std::string_view text) {
  auto f = json::read<CatalogFile>(text, kMaxDepth);
  if (!f) return std::unexpected(damaged(f.error().message()));
  Catalog c;
  c.placeholders = std::move(f->placeholders);
  // The key names the file; a key no scan could have made is dropped, so
  // that nothing is ever fetched to a path outside the folder.
  for (auto it = c.placeholders.begin(); it != c.placeholders.end();) {
    if (!folder::safe_rel(it->first)) {
      it = c.placeholders.erase(it);
      continue;
    }
    // Whatever `p` the text gave is overwritten, which keeps the rule that an entry's path equals
    // its key.
    it->second.p = it->first;
    ++it;
  }
  c.pinned = as_set(f->pinned);
  c.opened = std::move(f->opened);
  c.unsynced = as_set(f->unsynced);
  c.projected = as_set(f->projected);
  c.origin = std::move(f->origin);
  c.opens = std::move(f->opens);
  return c;
}

std::expected<Catalog, IoError> load_catalog(const fs::path& state) {
  const fs::path path = state / kCatalogFile;
  auto bytes = base::read_file(path, kMaxCatalogFile);
  if (!bytes) {
    if (bytes.error().kind == IoKind::NotFound) return Catalog{};
    return std::unexpected(bytes.error().context(path.string()));
  }
  auto c = catalog_from_text(base::as_text(*bytes));
  if (!c) return std::unexpected(c.error().context(path.string()));
  return c;
}

std::expected<void, IoError> save_catalog(const fs::path& state, const Catalog& catalog) {
  // The folder must exist first, because the replacement is written beside the target.
  if (auto made = base::make_private_dirs(state); !made) return made;
  const fs::path path = state / kCatalogFile;
  const std::string text = catalog_to_text(catalog);
  base::WriteOptions o;
  o.mode = 0600;
  auto r = base::replace_file(path, base::as_bytes(text), o);
  if (!r) return std::unexpected(r.error().context(path.string()));
  return {};
}

std::expected<void, IoError> remove_catalog(const fs::path& state) {
  const fs::path path = state / kCatalogFile;
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(IoError::from_errno(errno).context(path.string()));
  }
  return {};
}

}  // namespace kestrin_sync::ondemand
