#include "sync/folder/moves.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "base/file.h"
#include "base/json_record.h"
#include "sync/transfer/incoming.h"

namespace kestrin_sync::folder {

namespace fs = std::filesystem;
namespace base = kestrin::base;
namespace json = kestrin::json;

namespace {

constexpr std::uint64_t kMaxLogFile = std::uint64_t{256} << 20;
constexpr std::size_t kMaxDepth = 16;

// The entry of the regular file at `rel` when it holds `h`; none when it
// does not, or it cannot be read.
std::optional<Entry> holding(const fs::path& root, const std::string& rel, const std::string& h) {
  auto fd = open_regular(root, rel);
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return std::nullopt;
  auto digest = base::hash_fd(fd->get());
  if (!digest || digest->hash.hex() != h) return std::nullopt;
  return Entry{rel, h, static_cast<std::uint64_t>(st.st_size), mtime_ns(st)};
}

std::string landed_file(std::string_view device) {
  return "landed-" + std::string(device) + ".log";
}

// Whether a landing file noted as placing `q` is gone from the folder it
// was made in, that folder still being there: renamed into place, whatever
// became of the file since. A folder that is gone tells nothing: the
// landing file may have gone with it without ever being placed.
bool placed(const fs::path& root, const Planned& q, const LandingRecord& record) {
  const std::string root_of = transfer::conflict_root(q.p);
  for (const Placing& at : record.placing) {
    if (at.h != q.h || record.dropped.count(at.landing) != 0) continue;
    // At the path, or at a copy's name beside it (in the same folder).
    if (at.p != q.p &&
        !(transfer::conflict_origin(at.p) && transfer::conflict_root(at.p) == root_of))
      continue;
    if (!safe_rel(at.p) || !transfer::is_landing_name(at.landing)) continue;
    auto parent = open_parent(root, at.p, false);
    if (!parent) continue;
    struct stat st {};
    if (::fstatat(parent->first.get(), at.landing.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 &&
        errno == ENOENT) {
      return true;
    }
  }
  return false;
}

// Whether the folder, or the record of landings, shows the planned step
// taken.
bool taken_here(const fs::path& root, LocalIndex& index, const Planned& q,
                const LandingRecord& record, const std::map<std::string, Entry>* online) {
  if (q.k == kAgree) return true;
  if (q.k == kLand && record.landed.count({q.p, q.h}) != 0) return true;
  if (q.k == kDelete) return !is_regular(root, q.p);
  if (q.k == kOnline) {
    if (online == nullptr) return false;
    const auto it = online->find(q.p);
    return it != online->end() && it->second.h == q.h;
  }
  if (q.k != kLand || q.h.empty()) return false;
  if (index.hash_of(q.p) == q.h) return true;
  // Landed under a conflict-copy name beside a change made here. While the
  // path still holds the version the step started from, nothing landed
  // beside it: a copy holding the version is one an earlier round made.
  if (index.hash_of(q.p) != q.b || !index.as_scanned(root, q.p)) {
    const std::string root_of = transfer::conflict_root(q.p);
    for (const auto& [p, e] : index.files) {
      if (e.h == q.h && p != q.p && transfer::conflict_origin(p) &&
          transfer::conflict_root(p) == root_of) {
        return true;
      }
    }
  }
  // Landed just before the scan, which left its entry for later.
  if (auto e = holding(root, q.p, q.h)) {
    index.files[q.p] = std::move(*e);
    return true;
  }
  // Placed, and deleted or moved here before its landing was noted.
  return placed(root, q, record);
}

}  // namespace

void MoveLog::add(std::string p, std::string h, std::string b) {
  out.push_back(Move{next++, std::move(p), std::move(h), std::move(b)});
}

void MoveLog::acked(std::uint64_t n) {
  if (n >= next) {
    // The other device has taken steps numbered past any this side gave:
    // this log was lost or damaged and began again. Its steps are given
    // numbers the other device has not seen.
    next = n + 1;
    for (Move& m : out) m.n = next++;
    return;
  }
  std::erase_if(out, [&](const Move& m) { return m.n <= n; });
}

std::string moves_file(std::string_view device) { return "moves-" + std::string(device) + ".json"; }

MoveLog load_moves(const fs::path& state, std::string_view device) {
  auto bytes = base::read_file(state / moves_file(device), kMaxLogFile);
  if (!bytes) return {};
  auto log = json::read<MoveLog>(base::as_text(*bytes), kMaxDepth);
  if (!log) return {};
  // Numbers only ever grow, whatever the file says.
  for (const Move& m : log->out) log->next = std::max(log->next, m.n + 1);
  return std::move(*log);
}

Result<void> save_moves(const fs::path& state, std::string_view device, const MoveLog& log) {
  (void)base::make_private_dirs(state);
  const fs::path path = state / moves_file(device);
  base::WriteOptions o;
  o.mode = 0600;
  o.sync_folder = true;
  const std::string text = json::to_json(log);
  auto r = base::replace_file(path, base::as_bytes(text), o);
  if (!r) return std::unexpected(r.error().context(path.string()));
  return {};
}

std::string agreed(const BaseMap& base, const std::string& p) {
  const auto it = base.find(p);
  return it == base.end() ? std::string() : it->second;
}

Result<LandedLog> LandedLog::start(const fs::path& state, std::string_view device) {
  (void)base::make_private_dirs(state);
  auto fd = base::open_fd(state / landed_file(device),
                          O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (!fd) return std::unexpected(fd.error());
  LandedLog log;
  log.fd_ = std::move(*fd);
  return log;
}

void LandedLog::line(std::string text) {
  if (!fd_) return;
  // One write a line, so that a line is whole or missing.
  text += '\n';
  (void)base::write_all(fd_.get(), base::as_bytes(text));
}

void LandedLog::note(std::string_view p, std::string_view h) {
  if (p.find('\n') != p.npos) return;
  std::string text;
  text.reserve(h.size() + p.size() + 1);
  text.append(h).append(" ").append(p);
  line(std::move(text));
}

void LandedLog::placing(std::string_view p, std::string_view h, std::string_view landing) {
  if (p.find('\n') != p.npos || !transfer::is_landing_name(landing)) return;
  std::string text;
  text.reserve(landing.size() + h.size() + p.size() + 3);
  text.append("+").append(landing).append(" ").append(h).append(" ").append(p);
  line(std::move(text));
}

void LandedLog::dropped(std::string_view landing) {
  if (!transfer::is_landing_name(landing)) return;
  line("-" + std::string(landing));
}

LandingRecord read_landed(const fs::path& state, std::string_view device) {
  LandingRecord out;
  auto bytes = base::read_file(state / landed_file(device), kMaxLogFile);
  if (!bytes) return out;
  const std::string_view text = base::as_text(*bytes);
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    // A line the process did not end is left out.
    if (end == text.npos) break;
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    if (line.starts_with('-')) {
      out.dropped.emplace(line.substr(1));
      continue;
    }
    const bool placing = line.starts_with('+');
    std::string_view name;
    if (placing) {
      const std::size_t blank = line.find(' ');
      if (blank == line.npos) continue;
      name = line.substr(1, blank - 1);
      line = line.substr(blank + 1);
    }
    const std::size_t blank = line.find(' ');
    if (blank == line.npos) continue;
    std::pair<std::string, std::string> landing(std::string(line.substr(blank + 1)),
                                                std::string(line.substr(0, blank)));
    if (placing) {
      out.placing.push_back(
          Placing{std::move(landing.first), std::move(landing.second), std::string(name)});
    } else {
      out.landed.insert(std::move(landing));
    }
  }
  return out;
}

std::set<std::string> noted_landing_files(const fs::path& state) {
  std::set<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(state, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string n = it->path().filename().string();
    if (!n.starts_with("landed-") || !n.ends_with(".log")) continue;
    const std::string device = n.substr(7, n.size() - 7 - 4);
    LandingRecord record = read_landed(state, device);
    for (Placing& at : record.placing) {
      if (record.dropped.count(at.landing) == 0) out.insert(std::move(at.landing));
    }
  }
  return out;
}

void forget_landed(const fs::path& state, std::string_view device) {
  std::error_code ec;
  fs::remove(state / landed_file(device), ec);
}

bool note_missing(const fs::path& root, LocalIndex& index, const BaseMap& base) {
  bool gave = false;
  for (const auto& [p, h] : base) {
    if (h.empty() || index.files.count(p) != 0 || !safe_rel(p)) continue;
    // Nothing stands there, not even what the scan left for later.
    struct stat st {};
    auto parent = open_parent(root, p, false);
    if (parent &&
        ::fstatat(parent->first.get(), parent->second.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      continue;
    }
    index.files[p] = deleted_entry(p);
    gave = true;
  }
  return gave;
}

bool settle_planned(const fs::path& root, LocalIndex& index, BaseMap& base, MoveLog& log,
                    const LandingRecord& landed, const std::map<std::string, Entry>* online) {
  if (log.planned.empty()) return false;
  for (const Planned& q : log.planned) {
    if (!safe_rel(q.p) || !taken_here(root, index, q, landed, online)) continue;
    const std::string now = agreed(base, q.p);
    if (now == q.b) {
      base[q.p] = q.h;
    } else if (now != q.h) {
      // The base moved on since: the step is of no use any more.
      continue;
    }
    // Taken here, whether or not the base was saved with it: the other
    // device may not have it.
    log.add(q.p, q.h, q.b);
  }
  log.planned.clear();
  return true;
}

std::uint64_t take_moves(std::span<const Move> moves, BaseMap& base) {
  std::uint64_t last = 0;
  for (const Move& m : moves) {
    last = std::max(last, m.n);
    if (!safe_rel(m.p)) continue;
    if (agreed(base, m.p) == m.b) base[m.p] = m.h;
  }
  return last;
}

std::map<std::string, std::string> claims(const std::map<std::string, Entry>& listed,
                                          const BaseMap& base) {
  std::map<std::string, std::string> out;
  for (const auto& [p, e] : listed) {
    std::string b = agreed(base, p);
    if (b != e.h) out.emplace(p, std::move(b));
  }
  for (const auto& [p, h] : base) {
    if (!h.empty() && listed.count(p) == 0) out.emplace(p, h);
  }
  return out;
}

BaseMap base_of(std::span<const Entry> listed, const std::map<std::string, std::string>& claimed) {
  BaseMap out;
  for (const Entry& e : listed) {
    if (!e.h.empty() && claimed.count(e.p) == 0) out[e.p] = e.h;
  }
  for (const auto& [p, h] : claimed) {
    if (h.empty()) {
      out.erase(p);
    } else {
      out[p] = h;
    }
  }
  return out;
}

std::size_t forget_disputed(BaseMap& base, const std::map<std::string, Entry>& mine,
                            std::span<const Entry> listed, const BaseMap& theirs) {
  std::size_t n = 0;
  auto settle = [&](const std::string& p) {
    if (agreed(base, p) == agreed(theirs, p)) return;
    base.erase(p);
    ++n;
  };
  for (const auto& [p, e] : mine) settle(p);
  for (const Entry& e : listed) {
    if (mine.count(e.p) == 0) settle(e.p);
  }
  return n;
}

}  // namespace kestrin_sync::folder
