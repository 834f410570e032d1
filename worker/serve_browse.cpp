// What a vault holds: its status, its files and their revisions, and
// restoring one.

#include <algorithm>
#include <cstdint>
#include <map>
#include <system_error>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/json.h"
#include "base/path.h"
#include "base/time.h"
#include "base/utf8.h"
#include "engine/core/manifest.h"
#include "engine/index/index.h"
#include "worker/backup.h"
#include "worker/serve_parts.h"

namespace kestrin_worker::serve {

namespace {

namespace json = kestrin::json;

// A negative count becomes 0 before the cast, because casting directly would turn -1 into
// 18446744073709551615. The restore reply passes its size through here.
std::uint64_t clamped(std::int64_t v) { return v < 0 ? 0 : static_cast<std::uint64_t>(v); }

// Words for the events a file list reports.
std::string event_word(std::int64_t kind) {
  // A kind without a case of its own still gets a word, so `file_info` can report one entry per
  // event and drops none.
  switch (kind) {
    case kestrin::index::kEventDeleted:
      return "deleted";
    case kestrin::index::kEventMovedAway:
      return "moved";
    case kestrin::index::kEventBack:
      return "back";
    default:
      return "other";
  }
}

// ASCII letters folded, everything else compared as it is.
bool contains_folded(std::string_view text, std::string_view needle) {
  // Adds 32 to the bytes 'A' to 'Z' only, so 'Q' (81) compares as 'q' (113). The bytes of a
  // multi-byte UTF-8 character lie outside that range and must match exactly: "É" does not find
  // "é".
  auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  // An empty needle is found at the start of a text that has at least one character, so an empty
  // filter keeps every such path.
  return std::search(text.begin(), text.end(), needle.begin(), needle.end(),
                     [&](char a, char b) { return fold(a) == fold(b); }) != text.end();
}

// Joins the figures the caller took from `stats()` with state read from the vault here. The backup
// fields are not filled in; `browse_request` sets them afterwards.
protocol::StatusInfo status_info(const std::string& name, const vault::Vault& v,
                                 const vault::VaultStats& stats,
                                 const std::optional<protocol::TickInfo>& last_tick) {
  protocol::StatusInfo s;
  s.last_tick = last_tick;
  s.encrypted = v.encrypted();
  s.vault = name;
  for (const fs::path& f : v.folders()) s.folders.push_back(text_of(f));
  s.files = stats.files;
  s.revisions = stats.revisions;
  s.raw_bytes = stats.raw_bytes;
  s.stored_bytes = stats.stored_bytes;
  s.unhealthy = stats.unhealthy;
  s.pending = v.pending();
  s.frozen = v.frozen();
  s.events = stats.events;
  s.gone = stats.gone;
  s.vault_dir = text_of(v.dir());

  // Stays null when the manifest has no such member, and the loop over the roots then reports no
  // baselines. Should the key occur twice, the later one counts.
  const json::Value* baselines = nullptr;
  for (const json::Member& m : v.manifest().extra) {
    if (m.key == "folder_baselines") baselines = &m.value;
  }
  // Waiting paths by the protected folder that holds them.
  std::map<std::size_t, std::uint64_t> waiting;
  for (const auto& [key, queued] : v.queue()) {
    // The first half of the location is the root's position in `v.roots()`, the same index the
    // loop below uses. A queued path that no root holds is counted for no folder, so the figures
    // per folder can add up to less than the queue.
    if (auto located = v.locate_in(queued.path, true)) waiting[located->first] += 1;
  }
  for (std::size_t i = 0; i < v.roots().size(); ++i) {
    const vault::Root& r = v.roots()[i];
    // An inactive root is reported by its path alone. Leaving here keeps it out of the unavailable
    // count, the waiting figures and the baselines.
    if (!r.active) {
      s.retired.push_back(text_of(r.path));
      continue;
    }
    std::error_code ec;
    // With the error code given, a folder that is missing or cannot be examined yields false
    // instead of throwing, so one detached drive does not fail the whole status.
    if (!fs::is_directory(r.path, ec)) s.unavailable_folders += 1;
    // Indexing the map creates a 0 for a root with nothing waiting, so every active folder gets an
    // entry.
    s.pending_by_folder.emplace_back(text_of(r.path), waiting[i]);
    if (baselines != nullptr) {
      // Baselines are keyed by the root's id in decimal, not by its position in the list.
      if (const json::Value* at = baselines->find(std::to_string(r.id))) {
        // In this branch `i` is the JSON number and hides the loop index. A number held as
        // unsigned is taken only up to INT64_MAX, since 2^63 would turn negative in the cast; a
        // value of another type is left out.
        if (const std::int64_t* i = at->as_i64()) {
          s.baselines.emplace_back(text_of(r.path), *i);
        } else if (const std::uint64_t* u = at->as_u64();
                   u && *u <= static_cast<std::uint64_t>(INT64_MAX)) {
          s.baselines.emplace_back(text_of(r.path), static_cast<std::int64_t>(*u));
        }
      }
    }
  }
  for (auto& [path, label] : v.folder_labels()) s.labels.emplace_back(text_of(path), label);
  return s;
}

// Walks all files even once the page is full, because `total` has to count every match for the
// caller to page through them.
Response list(vault::Vault& v, const Request::List& k) {
  auto files = v.files();
  if (!files) return failure(files.error());
  protocol::ListInfo out;
  const std::optional<fs::path> under =
      k.under ? std::optional<fs::path>(fs::path(*k.under)) : std::nullopt;
  for (const vault::FileEntry& e : *files) {
    // Either test is enough: the file's protected folder is the one asked for, or the file's path
    // lies below it. The second lets a request name a folder inside a protected one.
    if (under && !kestrin::base::same_path(e.folder, *under) &&
        !kestrin::base::below(e.path, *under).has_value()) {
      continue;
    }
    // Done before the filter, so `non_utf8` counts such files whether or not they would match it.
    // They take no place in `total` or in the paging.
    if (!kestrin::base::is_valid_utf8(e.path.native())) {
      out.non_utf8 += 1;
      continue;
    }
    if (k.filter && !contains_folded(e.relative.native(), *k.filter)) continue;
    // Before its increment `total` is this file's zero-based position among the matches. With
    // offset 2, limit 2 and five matches, positions 2 and 3 are copied and `total` ends at 5.
    if (out.total >= k.offset && out.files.size() < k.limit) out.files.push_back(file_info(e));
    out.total += 1;
  }
  return ok(std::move(out));
}

Response history(vault::Vault& v, const Request::History& k) {
  auto revisions = v.history(fs::path(k.path));
  if (!revisions) return failure(revisions.error());
  Reply::History out;
  for (const kestrin::index::Revision& r : *revisions) {
    out.revisions.push_back(protocol::RevisionInfo{
        .id = r.id,
        .captured_ns = r.captured_ns,
        .mtime_ns = r.mtime_ns,
        .size = r.size,
        .stored_size = r.stored_size,
        .blake3 = kestrin::base::to_hex(r.blake3),
        .chain_depth = r.chain_depth,
        .pinned = r.pinned,
        .healthy = r.state == kestrin::index::kStateCommitted,
    });
  }
  return ok(std::move(out));
}

}  // namespace

// Also used for the files of a folder level. The last revision supplies the size and capture time,
// so the vault must hand revisions over oldest first.
protocol::FileInfo file_info(const vault::FileEntry& e) {
  protocol::FileInfo f;
  f.folder = text_of(e.folder);
  f.path = text_of(e.path);
  f.relative = text_of(e.relative);
  f.revisions = e.revisions.size();
  f.healthy = true;
  // The two time lists grow together: the same index in both means the same revision. A single
  // revision that is not committed marks the whole file unhealthy.
  for (const kestrin::index::Revision& r : e.revisions) {
    f.stored = kestrin::base::saturating_add(f.stored, r.stored_size);
    f.revision_ns.push_back(r.captured_ns);
    f.revision_mtime_ns.push_back(r.mtime_ns);
    if (r.state != kestrin::index::kStateCommitted) f.healthy = false;
  }
  // `back()` on an empty vector is undefined, so a file without revisions keeps the default size
  // and time, and still counts as healthy.
  if (!e.revisions.empty()) {
    f.size = e.revisions.back().size;
    f.last_captured_ns = e.revisions.back().captured_ns;
  }
  for (const kestrin::index::NodeEvent& ev : e.events) {
    f.events.push_back(protocol::EventInfo{ev.at_ns, event_word(ev.kind)});
  }
  if (e.moved_to) f.moved_to = text_of(*e.moved_to);
  if (e.moved_from) f.moved_from = text_of(*e.moved_from);
  return f;
}

// A vault call that fails is still an answer, carrying the error; nullopt only says that the kind
// belongs to another family.
std::optional<Response> browse_request(Held& held, const std::string& name,
                                       const Request& request) {
  vault::Vault& v = held.vault;
  switch (request.index()) {
    case kind<Request::Status>: {
      auto stats = v.stats();
      if (!stats) return failure(stats.error());
      // The last tick is absent until a Tick request has succeeded on this held vault.
      protocol::StatusInfo info = status_info(name, v, *stats, held.last_tick);
      // A job that came whole runs in this process: its figures and the
      // history it left are part of the vault's status.
      info.backup = backup_job();
      info.backups = backup::summaries(backup::state_dir(v.dir()));
      return ok(std::move(info));
    }
    case kind<Request::List>:
      return list(v, kind_of<Request::List>(request));
    case kind<Request::History>:
      return history(v, kind_of<Request::History>(request));
    case kind<Request::Restore>: {
      const auto& k = kind_of<Request::Restore>(request);
      auto report = v.restore(k.revision, fs::path(k.target), k.replace);
      if (!report) return failure(report.error());
      return ok(protocol::RestoredInfo{report->revision_id, clamped(report->size),
                                       report->blake3.hex(), report->deltas});
    }
    default:
      return std::nullopt;
  }
}

}  // namespace kestrin_worker::serve
