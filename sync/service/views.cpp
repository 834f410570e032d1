// The listing, search and file-information views of shared folders. They
// read the state files of each share as they stand (no share lock): a view
// may show a round in progress, and it never writes anything.

#include "sync/service/views.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <system_error>

#include "base/blake3.h"
#include "base/bytes.h"
#include "sync/blocks/paths.h"
#include "sync/folder/folder.h"
#include "sync/ondemand/catalog.h"
#include "sync/search/search.h"
#include "sync/service/service.h"

namespace kestrin_sync::service {

namespace fs = std::filesystem;
namespace base = kestrin::base;

namespace {

// An absent number becomes JSON null, so the key stays in the object and a reader can tell "not
// known" from 0.
json::Value opt_u64(const std::optional<std::uint64_t>& n) {
  return n ? json::Value(*n) : json::Value(nullptr);
}
json::Value opt_i64(const std::optional<std::int64_t>& n) {
  return n ? json::Value(*n) : json::Value(nullptr);
}

// Applied to the events of one path after they are sorted, so these are the newest ones.
constexpr std::size_t kActivityShown = 50;
// Counts characters kept, not bytes: 120 two-byte characters make a name of 240 bytes.
constexpr std::size_t kEntryNameChars = 120;

// The length of the UTF-8 sequence at `i` and its code point; a byte that
// starts no well-formed sequence stands for itself (length 1, no control).
std::pair<std::size_t, std::uint32_t> next_char(std::string_view s, std::size_t i) {
  // Needs i < s.size(). The cast matters where char is signed: 0xC3 would otherwise be negative
  // and fail the range tests below.
  const auto b = static_cast<unsigned char>(s[i]);
  // The bounds test comes first, so a sequence cut off by the end of the string is not read past
  // it and falls through to the single-byte case.
  auto cont = [&](std::size_t k) {
    return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
  };
  auto bits = [&](std::size_t k) { return static_cast<std::uint32_t>(s[i + k]) & 0x3F; };
  if (b < 0x80) return {1, b};
  // Lead bytes 0xC0 and 0xC1 are left out because they could only spell ASCII in two bytes. For C3
  // A9 the result is (0x03 << 6) | 0x29 = 0xE9, length 2.
  if (b >= 0xC2 && b <= 0xDF && cont(1)) return {2, ((b & 0x1Fu) << 6) | bits(1)};
  if (b >= 0xE0 && b <= 0xEF && cont(1) && cont(2)) {
    return {3, ((b & 0x0Fu) << 12) | (bits(1) << 6) | bits(2)};
  }
  if (b >= 0xF0 && b <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    return {4, ((b & 0x07u) << 18) | (bits(1) << 12) | (bits(2) << 6) | bits(3)};
  }
  // Stepping one byte lets the scan pick up again at the next character. U+FFFD passes
  // refused_in_name, so the caller copies the raw byte unchanged.
  return {1, 0xFFFD};
}

// Takes a decoded code point, not a byte: 0x80 to 0x9F are control characters here, while the same
// values as continuation bytes of a longer character never reach this test on their own.
bool refused_in_name(std::uint32_t c) {
  if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
  switch (c) {
    case '\\':
    case '/':
    case ':':
    case '*':
    case '?':
    case '"':
    case '<':
    case '>':
    case '|':
      return true;
    default:
      return false;
  }
}

// Whole nanoseconds since 1970, none before it.
std::optional<std::int64_t> since_1970(std::int64_t secs, std::int64_t nanos) {
  if (secs < 0) return std::nullopt;
  // The limit is found by division, before anything is multiplied, so the sum below cannot
  // overflow. With nanos 0 the largest secs is 9223372036; with nanos 900000000 it is 9223372035.
  // Later times are held at INT64_MAX.
  if (secs > (INT64_MAX - nanos) / 1'000'000'000) return INT64_MAX;
  return secs * 1'000'000'000 + nanos;
}

// Dates and the write bits of a file found here, read through the handle
// the file was opened with (links are not followed on the way).
void disk_facts(const fs::path& root, const std::string& rel, FileInfoView& view) {
  // On any failure the view keeps its defaults: no dates, and readonly false.
  auto fd = folder::open_regular(root, rel);
  if (!fd) return;
  struct statx sx {};
  // The empty path with AT_EMPTY_PATH asks about the descriptor itself, so the facts belong to the
  // file that was opened even if its name has since been given to another.
  if (::statx(fd->get(), "", AT_EMPTY_PATH, STATX_BTIME | STATX_ATIME | STATX_MODE, &sx) != 0) {
    return;
  }
  // Not every file system records a creation time; stx_mask tells which fields were really filled
  // in, and an unfilled one stays null.
  if ((sx.stx_mask & STATX_BTIME) != 0) {
    view.created = since_1970(sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec);
  }
  if ((sx.stx_mask & STATX_ATIME) != 0) {
    view.accessed = since_1970(sx.stx_atime.tv_sec, sx.stx_atime.tv_nsec);
  }
  // True when none of the three write bits is set: 0444 is read-only, 0464 is not. It says nothing
  // about whether this process may write the file.
  view.readonly = (sx.stx_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
}

// The catalog a view shows: an on-demand share's, read as it stands; a
// folder kept whole, or a catalog that cannot be read, shows none.
ondemand::Catalog catalog_of(const Share& share, const fs::path& state) {
  if (!share.on_demand) return {};
  auto loaded = ondemand::load_catalog(state);
  return loaded ? std::move(*loaded) : ondemand::Catalog{};
}

bool is_placeholder(const ondemand::Catalog& c, const std::string& p) {
  return c.placeholders.contains(p);
}

// The share's search database when it has one: a view creates none.
std::optional<search::SearchIndex> open_search(const fs::path& state) {
  std::error_code ec;
  // The error_code overload does not throw; a path that cannot be examined counts as no database.
  if (!fs::is_regular_file(state / "search.db", ec)) return std::nullopt;
  auto index = search::SearchIndex::open(state / "search.db");
  if (!index) return std::nullopt;
  return std::move(*index);
}

}  // namespace

// ---- records --------------------------------------------------------------------------

json::Value FileView::to_json() const {
  return json::Object{{"p", p}, {"s", s}, {"m", m}, {"cloud", cloud}, {"pinned", pinned}};
}

json::Value SearchView::to_json() const {
  json::Array names;
  for (const auto& n : on) names.push_back(n);
  return json::Object{{"share", share}, {"share_name", share_name}, {"p", p}, {"s", s}, {"m", m},
                      {"cloud", cloud}, {"on", std::move(names)}};
}

json::Value DeviceCopy::to_json() const {
  return json::Object{{"id", id}, {"name", name}, {"connected", connected}, {"state", state},
                      {"s", s},   {"m", m},       {"seen", opt_u64(seen)}};
}

json::Value FileInfoView::to_json() const {
  // The free to_json needs its service:: qualifier because the member of the same name hides it
  // here. The field called activity does not get in the way of activity::, since a name before ::
  // is looked up among namespaces and types.
  return json::Object{
      {"share", share},
      {"share_name", share_name},
      {"owner", owner},
      {"on_demand", on_demand},
      {"p", p},
      {"s", s},
      {"m", m},
      {"h", h},
      {"here", here},
      {"cloud", cloud},
      {"pinned", pinned},
      {"unsent", unsent},
      {"opened", opt_u64(opened)},
      {"opens_30d", opens_30d},
      {"created", opt_i64(created)},
      {"accessed", opt_i64(accessed)},
      {"readonly", readonly},
      {"hidden", hidden},
      {"devices", service::to_json(devices)},
      {"activity", activity::events_to_json(activity)},
  };
}

// ---- helpers ----------------------------------------------------------------------------

std::string_view copy_state(const search::Held* held, const folder::Entry& mine) {
  // The word describes the other device's copy, and the order of the tests matters. Equal hashes
  // give "same" whatever the dates. With different hashes, mine.m 100 against held->m 200 gives
  // "newer", and equal dates leave "different".
  if (held == nullptr) return "unknown";
  if (held->h.empty()) return "missing";
  if (held->h == mine.h) return "same";
  if (mine.m < held->m) return "newer";
  if (held->m < mine.m) return "older";
  return "different";
}

bool hidden_name(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // Folders above do not count: ".a/b" is not hidden, "a/.b" is. The empty test guards front() for
  // a path that ends in "/".
  return !last.empty() && last.front() == '.';
}

std::string entry_file_name(std::string_view wanted) {
  const std::size_t slash = wanted.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? wanted : wanted.substr(slash + 1);
  std::string out;
  std::size_t chars = 0;
  // Refused characters do not count towards the limit, and the step is a whole sequence, so the
  // cut never falls inside a character. A backslash is dropped rather than treated as a separator:
  // "a\b.txt" becomes "ab.txt".
  for (std::size_t i = 0; i < last.size() && chars < kEntryNameChars;) {
    const auto [len, c] = next_char(last, i);
    if (!refused_in_name(c)) {
      out.append(last.substr(i, len));
      ++chars;
    }
    i += len;
  }
  // Tested after the filtering, because dropping characters can produce these names: ".:." becomes
  // "..".
  if (out == "." || out == "..") return {};
  return out;
}

// Hashes the full wanted name, not the shortened file name, so "x/a.txt" and "y/a.txt" of one
// archive get different folders although both files are called "a.txt". The line feed keeps hash
// and name from running into each other.
std::string entry_key(std::string_view archive_hash, std::string_view wanted) {
  std::string text(archive_hash);
  text.push_back('\n');
  text.append(wanted);
  return base::blake3(std::string_view(text)).hex().substr(0, 16);
}

// ---- lookups ----------------------------------------------------------------------------------

std::expected<std::tuple<Share, folder::Entry, bool>, IoError> SyncService::entry_of(
    const std::string& share_id, const std::string& path) {
  if (!folder::safe_rel(path)) {
    return std::unexpected(IoError::custom(base::IoKind::InvalidInput, "bad path"));
  }
  auto share = share_by_id(share_id);
  if (!share) return std::unexpected(share.error());
  const auto dir = share_dir(share->id);
  if (!dir) return std::unexpected(dir.error());
  const fs::path& state = *dir;
  // Placeholders are looked up before the index and win over it, as in files(). Unlike catalog_of,
  // an unreadable catalog is an error here rather than an empty one.
  if (share->on_demand) {
    auto catalog = ondemand::load_catalog(state);
    if (!catalog) return std::unexpected(catalog.error());
    if (auto it = catalog->placeholders.find(path); it != catalog->placeholders.end()) {
      return std::tuple{*share, it->second, false};
    }
  }
  const folder::LocalIndex index = folder::load_index(state);
  auto it = index.files.find(path);
  // An index entry with an empty hash stands for a file that is gone, so it is reported like a
  // path that was never there.
  if (it == index.files.end() || it->second.h.empty()) {
    return std::unexpected(IoError::custom(base::IoKind::NotFound, "no such file"));
  }
  // The disk is asked as well, since the index may still list a file that has left the folder; the
  // entry is then returned with false.
  const bool here = folder::is_regular(share->folder, path);
  return std::tuple{*share, it->second, here};
}

// ---- listings -----------------------------------------------------------------------------

std::expected<std::vector<FileView>, IoError> SyncService::files(const std::string& share_id) {
  auto share = share_by_id(share_id);
  if (!share) return std::unexpected(share.error());
  const auto dir = share_dir(share->id);
  if (!dir) return std::unexpected(dir.error());
  const fs::path& state = *dir;
  std::map<std::string, folder::Entry> files = folder::load_index(state).files;
  const ondemand::Catalog catalog = catalog_of(*share, state);
  // Replaces an index entry of the same path and adds the paths the index lacks. The map keeps the
  // listing sorted by path.
  for (const auto& [p, e] : catalog.placeholders) files[p] = e;

  std::vector<FileView> out;
  for (const auto& [p, e] : files) {
    if (e.h.empty()) continue;
    out.push_back(FileView{p, e.s, e.m, is_placeholder(catalog, p), catalog.is_pinned(p)});
  }
  return out;
}

std::expected<std::vector<SearchView>, IoError> SyncService::find(
    const search::Filter& filter, const std::vector<std::string>& share_ids,
    const std::optional<std::string>& device, std::size_t limit) {
  std::vector<Share> shares;
  std::map<std::string, std::string> names;
  {
    // Shares and names are copied so that the database reads below run without holding mu_.
    std::lock_guard lock(mu_);
    for (const auto& s : store_.shares) {
      // An empty id list selects every share; an id that matches none is passed over without an
      // error.
      if (share_ids.empty() ||
          std::find(share_ids.begin(), share_ids.end(), s.id) != share_ids.end()) {
        shares.push_back(s);
      }
    }
    for (const auto& p : store_.peers) names.emplace(p.id, p.name);
  }

  std::vector<SearchView> out;
  for (const auto& share : shares) {
    const auto dir = share_dir(share.id);
    if (!dir) continue;
    const fs::path& state = *dir;
    auto index = open_search(state);
    // A share without a usable database is skipped, whereas a query that fails on an open one ends
    // the whole search with its error.
    if (!index) continue;
    const ondemand::Catalog catalog = catalog_of(share, state);
    auto hits = index->find(filter, limit);
    if (!hits) return std::unexpected(hits.error());
    for (auto& hit : *hits) {
      const bool cloud = is_placeholder(catalog, hit.p);
      auto holders = index->holders(hit.p);
      // If the holders cannot be read the hit still counts, with no names; a filter on another
      // device then drops it.
      std::vector<search::Held> held = holders ? std::move(*holders) : std::vector<search::Held>{};
      std::vector<std::string> on;
      for (const auto& h : held) {
        // Names just the devices holding the very content that was hit; a device that is no longer
        // paired has no name and is left out.
        if (h.h != hit.h) continue;
        if (auto n = names.find(h.device); n != names.end()) on.push_back(n->second);
      }
      if (device) {
        // "this" keeps what is not online-only here. For another device any version it holds will
        // do, even one with a different hash, which makes this looser than the `on` list.
        const bool keep = *device == "this"
                              ? !cloud
                              : std::any_of(held.begin(), held.end(), [&](const search::Held& h) {
                                  return h.device == *device && !h.h.empty();
                                });
        if (!keep) continue;
      }
      // hit.p is moved away here, so every lookup by path has to come before this.
      out.push_back(
          SearchView{share.id, share.name, std::move(hit.p), hit.s, hit.m, cloud, std::move(on)});
    }
    // Earlier shares take precedence. With limit 50, 30 hits from the first share and 40 from the
    // second make 70, and the cut below keeps all 30 and the first 20 of the second.
    if (out.size() >= limit) break;
  }
  if (out.size() > limit) out.resize(limit);
  return out;
}

std::expected<std::vector<SearchView>, IoError> SyncService::search(
    const std::string& query, const std::optional<std::string>& share_id, std::size_t limit) {
  search::Filter filter;
  filter.words = query;
  std::vector<std::string> ids;
  // Left empty when no share is given, which find() takes as all shares.
  if (share_id) ids.push_back(*share_id);
  return find(filter, ids, std::nullopt, limit);
}

// ---- one file ---------------------------------------------------------------------------------

std::expected<FileInfoView, IoError> SyncService::file_info(const std::string& share_id,
                                                            const std::string& path) {
  auto found = entry_of(share_id, path);
  if (!found) return std::unexpected(found.error());
  // These names refer into `found`, which therefore has to stay alive and unmoved to the end of
  // the function.
  const auto& [share, entry, here] = *found;
  const auto dir = share_dir(share.id);
  if (!dir) return std::unexpected(dir.error());
  const fs::path& state = *dir;
  const ondemand::Catalog catalog = catalog_of(share, state);

  FileInfoView view;
  view.share = share.id;
  view.share_name = share.name;
  view.owner = share.owner;
  view.on_demand = share.on_demand;
  view.p = path;
  view.s = entry.s;
  view.m = entry.m;
  view.h = entry.h;
  view.here = here;
  if (here) disk_facts(share.folder, path, view);
  view.hidden = hidden_name(path);

  // What the other devices reported holding of this path, by device id.
  std::map<std::string, search::Held> held;
  std::vector<std::string> listed;
  if (auto index = open_search(state)) {
    if (auto rows = index->holders(path)) {
      for (auto& h : *rows) held.emplace(h.device, std::move(h));
    }
    // For a joined share, the devices its database knows of are shown besides those in the share's
    // own peer list.
    if (!share.owner) {
      if (auto devices = index->held_devices()) {
        for (const auto& d : *devices) listed.push_back(d.first);
      }
    }
  }

  // The folder's devices as the status shows them, and the paired names.
  std::vector<PeerView> peers;
  std::vector<std::string> ids;
  std::map<std::string, std::string> names;
  {
    std::lock_guard lock(mu_);
    // The share is looked up afresh because mu_ was not held since entry_of. If it has been
    // removed meanwhile, peers and ids stay empty and the view is still returned.
    for (const auto& s : store_.shares) {
      if (s.id != share.id) continue;
      peers = share_peer_views(s, env_->wall_secs());
      ids = s.peers;
      break;
    }
    for (const auto& p : store_.peers) names.emplace(p.id, p.name);
  }
  // Appends just the ids not there yet, so each listed device adds no second row and the share's
  // own peers come first.
  for (const auto& d : listed) {
    if (std::find(ids.begin(), ids.end(), d) == ids.end()) ids.push_back(d);
  }
  const std::string me = device_id();
  for (const auto& id : ids) {
    if (id.empty() || id == me) continue;
    DeviceCopy copy;
    copy.id = id;
    auto n = names.find(id);
    // A device without a paired name is shown by the first 8 characters of its id; a shorter id is
    // taken whole.
    copy.name = n != names.end() ? n->second : id.substr(0, 8);
    for (const auto& p : peers) {
      if (p.id == id) copy.connected = p.connected;
    }
    auto h = held.find(id);
    const search::Held* record = h == held.end() ? nullptr : &h->second;
    copy.state = copy_state(record, entry);
    if (record != nullptr) {
      // A record with an empty hash means the device reported the file missing: size and date stay
      // 0, but the time of the report is still shown.
      if (!record->h.empty()) {
        copy.s = record->s;
        copy.m = record->m;
      }
      copy.seen = record->seen;
    }
    view.devices.push_back(std::move(copy));
  }

  // The catalog was read a second time after entry_of and may have changed in between; testing
  // `here` as well keeps a file from being shown as both present and online-only.
  view.cloud = !here && is_placeholder(catalog, path);
  view.pinned = catalog.is_pinned(path);
  view.unsent = catalog.unsynced.contains(path);
  if (auto o = catalog.opened.find(path); o != catalog.opened.end()) view.opened = o->second;
  view.opens_30d = catalog.opens_within(path, env_->wall_secs());

  // An activity record that cannot be read leaves the list empty and does not fail the view.
  if (auto events = activity(share.id)) {
    for (auto& e : *events) {
      if (e.p == path) view.activity.push_back(std::move(e));
    }
    // Newest first, with events of equal time left in the order they were read. The cut has to
    // follow the sort, or it could drop recent events.
    std::stable_sort(view.activity.begin(), view.activity.end(),
                     [](const activity::Event& a, const activity::Event& b) { return a.t > b.t; });
    if (view.activity.size() > kActivityShown) view.activity.resize(kActivityShown);
  }
  return view;
}

}  // namespace kestrin_sync::service
