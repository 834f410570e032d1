// The console's read routes: the folders the server keeps, its devices, a
// folder's files and versions, speed tests, activity, the overview and the
// vault's settings.

#include <sys/statvfs.h>

#include <algorithm>
#include <limits>
#include <map>

#include "base/utf8.h"
#include "sync/service/nas.h"
#include "sync/service/service.h"
#include "view/console.h"
#include "view/console_parts.h"
#include "worker/protocol/host_request.h"
#include "worker/protocol/reply.h"

namespace kestrin_view::console {

namespace {

namespace fs = std::filesystem;
namespace protocol = kestrin_worker::protocol;
using protocol::HostRequest;
using protocol::Reply;

constexpr std::string_view kNoSuchFolder = "no such folder";
constexpr std::string_view kUnexpected = "unexpected answer";

// The value of one hex digit in either case, or -1, which param takes as a sign to leave the
// percent sign as it stands.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The status word of one shared folder, by the first rule that applies.
std::string_view status_word(const json::Value& share) {
  // An ended share is settled before its peers are looked at, so their old errors or links cannot
  // change the word. Any text other than "deleting" reads as "ended".
  if (const std::string* ended = text_at(share, "ended")) {
    return *ended == "deleting" ? "deleting" : "ended";
  }
  if (text_at(share, "held") != nullptr) return "paused";
  const json::Array& peers = array_at(share, "peers");
  const auto any = [&peers](auto&& test) { return std::any_of(peers.begin(), peers.end(), test); };
  // The order of these tests sets the priority: with one failing peer and one active peer the
  // folder shows "error", not "syncing". A folder without peers fails all three and is "waiting".
  if (any([](const json::Value& p) { return text_at(p, "error") != nullptr; })) return "error";
  if (any([](const json::Value& p) { return bool_at(p, "active"); })) return "syncing";
  if (any([](const json::Value& p) { return bool_at(p, "connected"); })) return "synced";
  return "waiting";
}

// Copies a fixed set of keys out of a peer of the status view. A key the peer lacks becomes null,
// so every object has the same shape, and keys outside the list are not passed on to the page.
json::Value peer_object(const json::Value& peer) {
  json::Object o;
  for (const std::string_view key : {"id", "name", "connected", "active", "last_sync", "error",
                                     "received", "sent", "bytes_received", "bytes_sent", "role"}) {
    const json::Value* v = peer.find(key);
    o.push_back({std::string(key), v != nullptr ? *v : json::Value(nullptr)});
  }
  return o;
}

// The greatest `last_sync` among peers, or null.
json::Value latest_sync(const std::vector<const json::Value*>& peers) {
  std::optional<std::uint64_t> best;
  for (const json::Value* p : peers) {
    const json::Value* v = p->find("last_sync");
    // A peer without a numeric time is passed over. A time of 0 still counts, so the result is
    // null only when no peer has a number at all.
    if (v == nullptr || v->as_u64() == nullptr) continue;
    best = std::max(best.value_or(0), *v->as_u64());
  }
  return best ? json::Value(*best) : json::Value(nullptr);
}

// `path` with the folder's leading components taken off, or nothing when it
// does not lie under the folder.
std::optional<std::string> under(std::string_view path, std::string_view folder) {
  const fs::path p{std::string(path)};
  const fs::path f{std::string(folder)};
  auto pi = p.begin();
  // Comparing whole components and not characters keeps "/srv/ab" from counting as under "/srv/a".
  // "/srv/a/x/y" under "/srv/a/" gives "x/y", and the folder itself gives an empty string, which
  // still counts as under.
  for (auto fi = f.begin(); fi != f.end(); ++fi) {
    if (fi->empty()) continue;  // a trailing separator
    if (pi == p.end() || *pi != *fi) return std::nullopt;
    ++pi;
  }
  fs::path rest;
  for (; pi != p.end(); ++pi) rest /= *pi;
  return rest.string();
}

// Adds the figures of one host reply to `out`, keyed by comparable path;
// figures already there are kept.
void add_figures(const Console& c, const HostRequest& request,
                 std::map<std::string, protocol::FolderInfo>& out) {
  auto reply = c.host(request);
  // A failed call or another kind of reply adds nothing, so the folder list still appears, with
  // zero figures, when the vault does not answer.
  if (!reply) return;
  const auto* folders = reply->get_if<Reply::Folders>();
  if (folders == nullptr) return;
  for (const protocol::FolderInfo& f : folders->folders) out.try_emplace(norm(f.path), f);
}

// The vault's figures of the shared folders' local folders, keyed by
// comparable path. Those under the folders root come from one look at it;
// folders elsewhere (the NAS folders, each protected on its own) from the
// figures of every protected folder, asked for only when there is one.
std::map<std::string, protocol::FolderInfo> folder_figures(const Console& c,
                                                           const json::Value& status) {
  std::map<std::string, protocol::FolderInfo> out;
  // An empty host call must not be invoked, as an empty std::function would throw; the map stays
  // empty instead.
  if (!c.host) return out;
  const std::string root = plain_text(c.folders_root);
  // This request goes first because add_figures keeps what is already there: for a path found in
  // both replies, the figures from the look at the root win.
  add_figures(c, HostRequest{HostRequest::Subfolders{root}}, out);
  const bool elsewhere = std::ranges::any_of(array_at(status, "shares"), [&](const json::Value& s) {
    return !under(text_or_empty(s, "folder"), root).has_value();
  });
  if (elsewhere) add_figures(c, HostRequest{HostRequest::Folders{}}, out);
  return out;
}

// A host call that must answer with one kind of reply.
template <class Kind>
std::expected<Kind, Answer> ask(const Console& c, const HostRequest& request) {
  // The three failures stay apart for the caller: 503 with a fixed text when there is no host, 503
  // with the host's own text when the call fails, and 500 when a reply came but is of another
  // kind.
  if (!c.host) return std::unexpected(fail(503, kVaultNotRunning));
  auto reply = c.host(request);
  if (!reply) return std::unexpected(fail(503, reply.error()));
  const Kind* kind = reply->template get_if<Kind>();
  if (kind == nullptr) return std::unexpected(fail(500, kUnexpected));
  return std::move(*kind);
}

// Lists one page of a folder's files. The share id is turned into a local folder through the sync
// service, then the vault is asked for the files under that folder, and their paths are cut back
// to be relative to it.
Answer browse(const Console& c, std::string_view query) {
  const std::string share = param(query, "share");
  const std::string filter = param(query, "filter");
  const std::uint64_t offset = read_offset(param(query, "offset"));
  const auto folder = Console::folder_of(*c.sync, share);
  if (!folder) return fail(404, kNoSuchFolder);
  const std::string under_text = plain_text(*folder);
  const std::string trimmed = trim_unicode(filter);
  HostRequest::List list;
  list.under = under_text;
  // A filter of blanks only is left unset, so it does not reach the vault as a search text.
  if (!trimmed.empty()) list.filter = trimmed;
  list.offset = offset;
  list.limit = kBrowsePage;
  auto listed = ask<protocol::ListInfo>(c, HostRequest{std::move(list)});
  if (!listed) return listed.error();

  json::Array files;
  for (const protocol::FileInfo& f : listed->files) {
    // The vault's own relative path is used only when the full path does not lie under the shared
    // folder. The backslashes are replaced after this, so both sources come out with the same
    // separator.
    std::string path = under(f.path, under_text).value_or(f.relative);
    std::replace(path.begin(), path.end(), '\\', '/');
    files.push_back(json::Object{{"path", std::move(path)},
                                 {"size", f.size},
                                 {"stored", f.stored},
                                 {"versions", f.revisions},
                                 {"last_saved_ns", f.last_captured_ns},
                                 {"healthy", f.healthy}});
  }
  // The offset sent back is the one read from the query, so a page asked for with unreadable text
  // reports 0.
  return ok(json::Object{{"total", listed->total},
                         {"offset", offset},
                         {"page", kBrowsePage},
                         {"files", std::move(files)}});
}

// Lists the versions of one file. The folder is looked up before the path is checked, so an
// unknown share answers 404 even when the path is bad too.
Answer history(const Console& c, std::string_view query) {
  const std::string share = param(query, "share");
  const std::string path = param(query, "path");
  const auto folder = Console::folder_of(*c.sync, share);
  if (!folder) return fail(404, kNoSuchFolder);
  // The path comes from the query and is joined to the folder below. Appending a rooted path with
  // "/" would replace the folder altogether, and ".." would climb out of it, so both are refused
  // with 400 here.
  const auto plain = plain_relative(path);
  if (!plain) return fail(400, "not a file of this folder");
  auto revisions =
      ask<Reply::History>(c, HostRequest{HostRequest::History{plain_text(*folder / *plain)}});
  if (!revisions) return revisions.error();
  json::Array versions;
  // Walks the reply backwards, so the last revision the vault lists comes first in the answer.
  for (auto it = revisions->revisions.rbegin(); it != revisions->revisions.rend(); ++it) {
    versions.push_back(it->to_json_value());
  }
  return ok(json::Object{{"versions", std::move(versions)}});
}

// Joins two sources: the vault's settings through the host call and the discovery switch from the
// sync service. Without the vault the whole answer is an error, and the switch is not shown
// either.
Answer settings(const Console& c) {
  auto settings = ask<protocol::SettingsInfo>(c, HostRequest{HostRequest::GetSettings{}});
  if (!settings) return settings.error();
  return ok(json::Object{{"vault", settings->to_json_value()},
                         {"discovery", c.sync->discovery_enabled()}});
}

Answer nas(const Console& c) {
  const json::Value compose{kComposeExample};
  // No NAS root is a normal state and answers 200 with "mounted" false, while a root that cannot
  // be read answers 503. The compose example goes with both good answers.
  if (!c.sync->has_nas_root()) {
    return ok(json::Object{{"mounted", false}, {"folders", json::Array{}}, {"compose", compose}});
  }
  auto found = c.sync->nas_folders();
  if (!found)
    return fail(503, "the NAS folders cannot be read (check the volume in the compose file)");
  json::Array folders;
  for (const auto& f : *found) folders.push_back(f.to_json());
  return ok(json::Object{{"mounted", true}, {"folders", std::move(folders)}, {"compose", compose}});
}

// An error from the service, whatever its cause, becomes a 404 with the service's own message.
Answer speed(const Console& c, std::string_view query) {
  auto view = c.sync->speed(param(query, "share"));
  if (!view) return fail(404, view.error().message());
  return ok(view->to_json());
}

Answer activity(const Console& c, std::string_view query) {
  auto events = c.sync->activity(param(query, "share"));
  if (!events) return fail(404, events.error().message());
  json::Array out;
  // Reverses the service's order, as history does with revisions, so the last event comes first.
  for (auto it = events->rbegin(); it != events->rend(); ++it) out.push_back(it->to_json_value());
  return ok(json::Object{{"events", std::move(out)}});
}

// Turns the status view around: it holds peers inside each share, and this answer holds the shares
// inside each device. Everything comes from one status value, which must live to the end of the
// function because the links below point into it.
Answer devices(const Console& c) {
  const json::Value status = c.sync->status();
  const json::Array& shares = array_at(status, "shares");
  json::Array out;
  for (const json::Value& device : array_at(status, "devices")) {
    // Only trusted devices are listed, the same rule by which the overview counts paired devices.
    if (!bool_at(device, "trusted")) continue;
    const std::string id = text_or_empty(device, "id");
    // At most one link per shared folder: its first peer of this id.
    std::vector<std::pair<const json::Value*, const json::Value*>> links;
    for (const json::Value& share : shares) {
      for (const json::Value& peer : array_at(share, "peers")) {
        // Peers are matched to the device by id alone. The break below stops at the first match,
        // so a share adds its counters to the device's sums only once.
        if (text_or_empty(peer, "id") != id) continue;
        links.emplace_back(&share, &peer);
        break;
      }
    }
    json::Array folders;
    json::Array errors;
    std::vector<const json::Value*> peers;
    std::uint64_t received = 0, sent = 0, bytes_received = 0, bytes_sent = 0;
    for (const auto& [share, peer] : links) {
      folders.push_back(text_or_empty(*share, "name"));
      peers.push_back(peer);
      received += u64_at(*peer, "received");
      sent += u64_at(*peer, "sent");
      bytes_received += u64_at(*peer, "bytes_received");
      bytes_sent += u64_at(*peer, "bytes_sent");
      // An error counts once per folder: a device failing in two folders gets two entries here and
      // "failures" 2.
      if (const std::string* error = text_at(*peer, "error")) {
        errors.push_back(
            json::Object{{"folder", text_or_empty(*share, "name")}, {"error", *error}});
      }
    }
    // Taken now, as the list is moved into the answer below.
    const std::uint64_t failures = errors.size();
    out.push_back(json::Object{{"id", id},
                               {"name", text_or_empty(device, "name")},
                               {"online", bool_at(device, "reachable")},
                               {"admin", bool_at(device, "admin")},
                               {"server", bool_at(device, "server")},
                               {"folders", std::move(folders)},
                               {"last_sync", latest_sync(peers)},
                               {"received", received},
                               {"sent", sent},
                               {"bytes_received", bytes_received},
                               {"bytes_sent", bytes_sent},
                               {"failures", failures},
                               {"errors", std::move(errors)}});
  }
  return ok(json::Object{{"devices", std::move(out)}});
}

// Bytes of the data folder's file system: available to the server, or in all.
json::Value space(const fs::path& folder, bool available) {
  struct statvfs st {};
  // Null tells the page that the space is unknown, which a 0 would show as a full disk.
  if (::statvfs(folder.c_str(), &st) != 0) return json::Value(nullptr);
  // Block counts are in units of f_frsize: 1000 blocks of 4096 bytes are 4096000 bytes. f_bavail
  // leaves out the blocks reserved for privileged users, so free and used space need not add up to
  // the total.
  return saturating_product(st.f_frsize, available ? st.f_bavail : st.f_blocks);
}

// The stable sort of objects by one integer key, greatest first.
void sort_by_desc(json::Array& items, std::string_view key) {
  std::stable_sort(items.begin(), items.end(), [key](const json::Value& a, const json::Value& b) {
    // A missing or non-integer key reads as 0 and goes to the end. The strict comparison is needed
    // for a valid ordering and leaves equal items in their former order.
    return u64_at(a, key) > u64_at(b, key);
  });
}

}  // namespace

const std::string_view kComposeExample =
    "    environment:\n"
    "      KESTRIN_NAS: \"/nas\"\n"
    "    volumes:\n"
    "      - /volume1/kestrin-server:/data\n"
    "      - /volume1/Projects:/nas/Projects";

std::string param(std::string_view query, std::string_view name) {
  std::string_view rest = query;
  for (;;) {
    const auto amp = rest.find('&');
    const std::string_view part = rest.substr(0, amp);
    const auto eq = part.find('=');
    // The name is compared as it stands in the query, before any decoding. A part without "=" also
    // matches and gives an empty value.
    if (part.substr(0, eq) == name) {
      const std::string_view value =
          eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
      std::string bytes;
      for (std::size_t i = 0; i < value.size(); ++i) {
        const char ch = value[i];
        if (ch == '+') {
          bytes.push_back(' ');
          continue;
        }
        // Both digits must lie inside the value. An incomplete or ill-formed escape such as "%4"
        // or "%zz" falls through and is kept letter by letter.
        if (ch == '%' && i + 2 < value.size()) {
          // Two bytes as a radix-16 number, which may carry a plus sign.
          const int hi = value[i + 1] == '+' ? 0 : hex_digit(value[i + 1]);
          const int lo = hex_digit(value[i + 2]);
          if (hi >= 0 && lo >= 0) {
            bytes.push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
            continue;
          }
        }
        bytes.push_back(ch);
      }
      // Replacement waits until all bytes are decoded, since one character may span several
      // escapes: "%C3%A9" is a single letter, though neither byte is valid alone.
      return kestrin::base::lossy_utf8(bytes);
    }
    if (amp == std::string_view::npos) return {};
    // Drops the part just read together with its ampersand; the return above has already handled
    // the last part.
    rest.remove_prefix(amp + 1);
  }
}

// Figures are stored and looked up under this form, so both sides must use it. It works on text
// alone: case, "." and ".." are left as they are, and "/" by itself becomes empty.
std::string norm(std::string_view path) {
  std::string out(path);
  std::replace(out.begin(), out.end(), '\\', '/');
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

std::uint64_t read_offset(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return 0;
  std::uint64_t n = 0;
  for (const char ch : text) {
    if (ch < '0' || ch > '9') return 0;
    const auto digit = static_cast<std::uint64_t>(ch - '0');
    // Tests before multiplying, since unsigned arithmetic would wrap silently. With n at
    // 1844674407370955161, a digit 5 gives exactly the largest value and passes, while a digit 6
    // makes the bound one smaller and returns 0.
    if (n > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return 0;
    n = n * 10 + digit;
  }
  return n;
}

// Builds the path anew from its parts: "a//b/./c/" becomes "a/b/c", while "./a" and "a/../b" are
// refused. Only "/" separates parts; a backslash stays inside a name.
std::optional<std::string> plain_relative(std::string_view path) {
  if (path.empty() || path.front() == '/') return std::nullopt;
  std::string plain;
  std::string_view rest = path;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty()) continue;
    if (part == "..") return std::nullopt;
    // "." is dropped inside the path, but a path may not start with it.
    if (part == ".") {
      // Nothing collected yet means that this is the first component, as a leading "/" was refused
      // above.
      if (plain.empty()) return std::nullopt;
      continue;
    }
    if (!plain.empty()) plain += '/';
    plain += part;
  }
  if (plain.empty()) return std::nullopt;
  return plain;
}

json::Value speed_summary(const kestrin_sync::service::SpeedView& view) {
  // The first entry of each list is taken as the newest test. The pointers refer into the view and
  // are null when no such test was run.
  const auto* net = view.network.empty() ? nullptr : &view.network.front();
  const auto* disk = view.disk.empty() ? nullptr : &view.disk.front();
  std::optional<std::uint64_t> seen_up;
  std::optional<std::uint64_t> seen_down;
  for (const auto& o : view.observed) {
    // Up and down are tracked apart, so the two best speeds may come from different observations.
    // An observation without one of them leaves that best value alone, and with none at all it
    // stays null.
    if (o.up) seen_up = std::max(seen_up.value_or(0), *o.up);
    if (o.down) seen_down = std::max(seen_down.value_or(0), *o.down);
  }
  const auto or_null = [](const auto* record, auto field) {
    return record != nullptr ? json::Value(record->*field) : json::Value(nullptr);
  };
  const auto opt = [](const std::optional<std::uint64_t>& v) {
    return v ? json::Value(*v) : json::Value(nullptr);
  };
  using Record = kestrin_sync::bench::Record;
  // Disk and network tests share one record type: for a disk, up is the write speed and down the
  // read speed. "disk_cached" is false, not null, when there was no disk test.
  return json::Object{{"net_up", or_null(net, &Record::up)},
                      {"net_down", or_null(net, &Record::down)},
                      {"net_at", or_null(net, &Record::at)},
                      {"disk_write", or_null(disk, &Record::up)},
                      {"disk_read", or_null(disk, &Record::down)},
                      {"disk_at", or_null(disk, &Record::at)},
                      {"disk_cached", disk != nullptr && disk->cached},
                      {"seen_up", opt(seen_up)},
                      {"seen_down", opt(seen_down)},
                      {"running", view.running.has_value()}};
}

// Takes a fresh status on each call and compares ids, not names. The path is built as a value of
// its own, so it outlives the status it was read from.
std::optional<fs::path> Console::folder_of(kestrin_sync::service::SyncService& sync,
                                           std::string_view share) {
  const json::Value status = sync.status();
  for (const json::Value& s : array_at(status, "shares")) {
    if (text_or_empty(s, "id") != share) continue;
    return fs::path(text_or_empty(s, "folder"));
  }
  return std::nullopt;
}

// Joins the status view, the vault's figures and the speed tests by share. The vault is asked once
// or twice for the whole list and not once per folder; the speed view is fetched for each share.
json::Array Console::folders() const {
  const json::Value status = sync->status();
  auto figures = folder_figures(*this, status);
  const std::string me = text_or_empty(status, "device_name");
  json::Array out;
  for (const json::Value& s : array_at(status, "shares")) {
    std::optional<protocol::FolderInfo> f;
    // Figures are taken out of the map once used, so the figures of one folder go to at most one
    // share and are not summed twice in the overview.
    if (auto it = figures.find(norm(text_or_empty(s, "folder"))); it != figures.end()) {
      f = std::move(it->second);
      figures.erase(it);
    }
    const protocol::FolderInfo none;
    // A share without figures falls back to an empty record. The optional is kept beside it so
    // that "last_saved_ns" can be null when nothing is known.
    const protocol::FolderInfo& fig = f ? *f : none;
    json::Value last_saved(nullptr);
    if (f && f->last_captured_ns) last_saved = *f->last_captured_ns;

    json::Array devices;
    std::vector<const json::Value*> peers;
    std::uint64_t failures = 0;
    for (const json::Value& p : array_at(s, "peers")) {
      devices.push_back(peer_object(p));
      // The pointers lead into the status value above, which outlives their use in latest_sync.
      peers.push_back(&p);
      if (text_at(p, "error") != nullptr) ++failures;
    }
    const bool owned = bool_at(s, "owner");
    const std::string id = text_or_empty(s, "id");
    auto view = sync->speed(id);
    out.push_back(json::Object{
        {"id", id},
        {"name", text_or_empty(s, "name")},
        {"status", status_word(s)},
        {"owner", owned ? me : text_or_empty(s, "owner_name")},
        {"owned_here", owned},
        {"size", fig.current_bytes},
        {"files", fig.current_files},
        {"versions", fig.versions},
        {"raw_bytes", fig.raw_bytes},
        {"stored_bytes", fig.stored_bytes},
        {"deleted", fig.deleted + fig.moved},
        {"last_saved_ns", std::move(last_saved)},
        {"devices", std::move(devices)},
        {"connected", u64_at(s, "connected")},
        {"last_sync", latest_sync(peers)},
        {"failures", failures},
        {"speed", view ? speed_summary(*view) : json::Value(nullptr)},
    });
  }
  return out;
}

// Builds its sums from the finished folder list, so the totals agree with what the folders route
// computes by the same rules. That list reads its own status, so it may be slightly newer than the
// one taken here.
json::Value Console::overview() const {
  const json::Value status = sync->status();

  json::Value vault(nullptr);
  // "vault" stays null when there is no host, the call fails or the reply is of another kind; the
  // rest of the overview is still given.
  if (host) {
    auto reply = host(HostRequest{HostRequest::Status{}});
    if (reply) {
      if (const auto* s = reply->get_if<protocol::StatusInfo>()) {
        vault = json::Object{{"files", s->files},         {"versions", s->revisions},
                             {"raw_bytes", s->raw_bytes}, {"stored_bytes", s->stored_bytes},
                             {"unhealthy", s->unhealthy}, {"pending", s->pending},
                             {"frozen", s->frozen}};
      }
    }
  }

  const json::Array list = folders();

  // The newest events of every folder, at most 15 from each, newest first.
  json::Array recent;
  for (const json::Value& s : array_at(status, "shares")) {
    auto events = sync->activity(text_or_empty(s, "id"));
    if (!events) continue;
    // Fifteen per folder is enough, because the final list holds no more than that even if all of
    // them come from one folder. The minimum also keeps the iterator from passing the end of a
    // short list.
    const std::size_t take = std::min(events->size(), kRecentEvents);
    for (auto it = events->rbegin(); it != events->rbegin() + static_cast<std::ptrdiff_t>(take);
         ++it) {
      json::Value e = it->to_json_value();
      // The folder's name is added to the event, since events of several folders are mixed in one
      // list.
      if (json::Object* o = e.as_object()) o->push_back({"folder", text_or_empty(s, "name")});
      recent.push_back(std::move(e));
    }
  }
  if (recent.size() > 1) sort_by_desc(recent, "t");
  // Must follow the sort; cutting first would keep the events of the first folders instead of the
  // newest ones.
  if (recent.size() > kRecentEvents) recent.resize(kRecentEvents);

  json::Array largest;
  for (const json::Value& f : list) {
    largest.push_back(json::Object{{"name", text_or_empty(f, "name")},
                                   {"bytes", f.find("size") ? *f.find("size") : json::Value()}});
  }
  if (largest.size() > 1) sort_by_desc(largest, "bytes");
  if (largest.size() > kLargestFolders) largest.resize(kLargestFolders);

  std::uint64_t files_bytes = 0, files = 0, failing = 0, failures = 0;
  std::optional<std::uint64_t> last_sync;
  for (const json::Value& f : list) {
    files_bytes += u64_at(f, "size");
    files += u64_at(f, "files");
    failures += u64_at(f, "failures");
    // Counts folders, while "failures" counts failing peers: two failing peers in one folder and
    // one in another give "failing" 2 and "failures" 3.
    if (u64_at(f, "failures") > 0) ++failing;
    if (const json::Value* t = f.find("last_sync"); t != nullptr && t->as_u64() != nullptr) {
      last_sync = std::max(last_sync.value_or(0), *t->as_u64());
    }
  }

  std::uint64_t paired = 0, online = 0, admins = 0;
  for (const json::Value& d : array_at(status, "devices")) {
    // Devices that are not trusted are left out of all three counts, so online and admins never
    // exceed paired.
    if (!bool_at(d, "trusted")) continue;
    ++paired;
    if (bool_at(d, "reachable")) ++online;
    if (bool_at(d, "admin")) ++admins;
  }

  const json::Value* discovery = status.find("discovery");
  return json::Object{
      {"storage", json::Object{{"total", space(data_folder, false)},
                               {"free", space(data_folder, true)},
                               {"files_bytes", files_bytes}}},
      {"vault", std::move(vault)},
      {"folders", json::Object{{"count", static_cast<std::uint64_t>(list.size())},
                               {"files", files},
                               {"failing", failing}}},
      {"devices", json::Object{{"paired", paired}, {"online", online}, {"admins", admins}}},
      {"last_sync", last_sync ? json::Value(*last_sync) : json::Value(nullptr)},
      {"failures", failures},
      {"largest", std::move(largest)},
      {"recent", std::move(recent)},
      {"listening", bool_at(status, "listening")},
      {"port", u64_at(status, "port")},
      {"discovery", discovery != nullptr && bool_at(*discovery, "enabled")},
  };
}

// Sends a route to its handler by exact name. Nothing is returned for an unknown name, and also
// for every name when there is no sync service, so the handlers may use it without a check of
// their own.
std::optional<Answer> Console::get(std::string_view route, std::string_view query) const {
  if (!sync) return std::nullopt;
  if (route == "nas") return nas(*this);
  if (route == "folders") {
    json::Array nas_ids;
    // The ids of the shares that are NAS folders go beside the list, not into its objects, so the
    // page has to match them by id.
    for (std::string& id : sync->nas_shares()) nas_ids.push_back(std::move(id));
    return ok(json::Object{{"folders", folders()}, {"nas", std::move(nas_ids)}});
  }
  if (route == "devices") return devices(*this);
  if (route == "overview") return ok(overview());
  if (route == "settings") return settings(*this);
  if (route == "speed") return speed(*this, query);
  if (route == "activity") return activity(*this, query);
  if (route == "browse") return browse(*this, query);
  if (route == "history") return history(*this, query);
  return std::nullopt;
}

}  // namespace kestrin_view::console
