/*
 * Compares the owner and access of watched folders with accepted states kept on disk, and holds
 * each difference as pending until it is accepted, undone or forgotten. check() feeds the rest: it
 * refreshes current_, the latest readings held in memory, and updates saved_, which goes to the
 * file. alerts() joins the two, blocked() reads current_ alone, and accept() copies from current_
 * into saved_, so these three yield nothing before a first check(). restore_from() needs no
 * running watch and works straight from the file.
 */
#include "host/access_watch.h"

#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "base/bytes.h"
#include "base/file.h"

namespace kestrin_host::access_watch {

namespace folder_access = kestrin_ipc::folder_access;
using kestrin::base::IoError;
using kestrin_worker::protocol::AccessAlert;

namespace {

// Saved, a folder map and a folder's record.
constexpr std::size_t kFileDepth = 8;

class SystemProbe final : public Probe {
 public:
  std::expected<std::string, IoError> me() override { return folder_access::me(); }
  std::expected<std::optional<folder_access::Access>, IoError> read(
      const fs::path& folder) override {
    return folder_access::read(folder);
  }
  std::uint64_t unix_seconds() override {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    // A clock set before 1970 gives a negative count, which the cast to unsigned would turn into a
    // huge number.
    if (since.count() < 0) return 0;
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(since).count());
  }
};

Recorded recorded(const folder_access::Access& a) {
  return Recorded{a.owner, a.acl, a.fingerprint, a.can_read, a.can_write};
}

// Losing read or write access is a change; gaining it is not, and the acl
// text is not compared (the fingerprint stands for it).
bool unchanged(const Recorded& accepted, const Recorded& now) {
  // With owner and fingerprint equal, can_read going from true to false gives !(true && true), a
  // change; from false to true it gives !(false && false), no change.
  return accepted.owner == now.owner && accepted.fingerprint == now.fingerprint &&
         !(accepted.can_read && !now.can_read) && !(accepted.can_write && !now.can_write);
}

}  // namespace

Probe& system_probe() {
  // Lives until the program ends. AccessWatch stores only a pointer to its probe, so a probe must
  // outlive the watch.
  static SystemProbe probe;
  return probe;
}

std::optional<Saved> read_saved(const fs::path& file) {
  auto bytes = kestrin::base::read_file(file, kMaxFile);
  if (!bytes) return std::nullopt;
  auto saved = json::read<Saved>(kestrin::base::as_text(*bytes), kFileDepth);
  if (!saved) return std::nullopt;
  return std::move(*saved);
}

AccessWatch AccessWatch::open(fs::path path, Probe& probe) {
  AccessWatch watch(std::move(path), probe);
  // Reads watch.path_ because `path` has been moved from. Without a usable file saved_ stays
  // empty, and the first check() accepts each folder it can read as it stands.
  if (auto saved = read_saved(watch.path_)) watch.saved_ = std::move(*saved);
  auto me = probe.me();
  if (me) watch.me_ = std::move(*me);
  return watch;
}

void AccessWatch::save() {
  const std::string text = json::to_json(saved_);
  kestrin::base::WriteOptions options;
  options.temp_prefix = "access.json.tmp.";
  options.sync_folder = false;
  // It names every protected folder: for this user's eyes only.
  options.mode = 0600;
  // A failed save changes nothing in memory; the next one writes it all.
  (void)kestrin::base::replace_file(path_, kestrin::base::as_bytes(text), options);
}

std::uint64_t AccessWatch::check(std::span<const std::string> folders) {
  last_checked = Clock::now();
  ++checks;
  const std::set<std::string_view> listed(folders.begin(), folders.end());
  // Folders off the list leave current_ only: alerts() and blocked() stop naming them, while
  // saved_ is untouched.
  std::erase_if(current_, [&](const auto& entry) { return !listed.contains(entry.first); });

  bool dirty = false;
  std::uint64_t changed = 0;
  for (const std::string& folder : folders) {
    auto read = probe_->read(folder);
    if (!read || !*read) {
      // Unreadable now: its accepted state and any pending change stay.
      current_.erase(folder);
      continue;
    }
    Recorded now = recorded(**read);
    auto accepted = saved_.folders.find(folder);
    if (accepted == saved_.folders.end()) {
      saved_.folders.emplace(folder, now);
      dirty = true;
    } else if (unchanged(accepted->second, now)) {
      if (saved_.since.erase(folder) > 0) dirty = true;  // the change was undone
    } else if (!saved_.since.contains(folder)) {
      // The time is set once per pending change. With A accepted, finding B counts 1 and stores
      // the time; B again, or a third state C, counts 0 and keeps that time; A again removes it.
      saved_.since.emplace(folder, probe_->unix_seconds());
      ++changed;
      dirty = true;
    }
    // Done for a pending change too, so accept() takes the newest state read, not the one that
    // first raised the alert.
    current_.insert_or_assign(folder, std::move(now));
  }
  if (dirty) save();
  return changed;
}

std::vector<AccessAlert> AccessWatch::alerts() const {
  std::vector<AccessAlert> out;
  for (const auto& [folder, since] : saved_.since) {
    auto a = saved_.folders.find(folder);
    auto c = current_.find(folder);
    // A folder that was unreadable or unlisted at the last check has no current_ entry: its alert
    // is held back, not lost. The other test covers a loaded file with a `since` entry but no
    // folder record.
    if (a == saved_.folders.end() || c == current_.end()) continue;
    const Recorded& before = a->second;
    const Recorded& now = c->second;
    AccessAlert alert;
    alert.folder = folder;
    alert.owner_before = before.owner;
    alert.owner_now = now.owner;
    alert.before_is_me = before.owner == me_;
    alert.now_is_me = now.owner == me_;
    alert.owner_changed = before.owner != now.owner;
    alert.access_changed = before.fingerprint != now.fingerprint;
    // A lost right can be the only sign of a change: with the same owner and fingerprint, both
    // flags above are false.
    alert.lost_read = before.can_read && !now.can_read;
    alert.lost_write = before.can_write && !now.can_write;
    alert.since = since;
    out.push_back(std::move(alert));
  }
  return out;
}

std::map<std::string, std::string> AccessWatch::blocked() const {
  std::map<std::string, std::string> out;
  for (const auto& [folder, state] : current_) {
    // Judged by the current state alone, so a folder first recorded without access is listed here
    // yet has no alert. With neither right, no_read wins.
    if (!state.can_read) {
      out.emplace(folder, "no_read");
    } else if (!state.can_write) {
      out.emplace(folder, "no_write");
    }
  }
  return out;
}

bool AccessWatch::accept(std::string_view folder) {
  auto c = current_.find(std::string(folder));
  if (c == current_.end()) return false;
  auto s = saved_.since.find(std::string(folder));
  if (s == saved_.since.end()) return false;
  saved_.since.erase(s);
  saved_.folders.insert_or_assign(c->first, c->second);
  save();
  return true;
}

void AccessWatch::forget(std::string_view folder) {
  const std::string key(folder);
  current_.erase(key);
  const bool had = saved_.folders.erase(key) > 0;
  // The erase has to stand before `had`: the other way round, || would skip it once a folder
  // record was removed, and leave the `since` entry behind.
  if (saved_.since.erase(key) > 0 || had) save();
}

std::string_view word(RestoreOutcome outcome) {
  switch (outcome) {
    case RestoreOutcome::Restored:
      return "restored";
    case RestoreOutcome::Failed:
      return "failed";
    case RestoreOutcome::Refused:
      return "refused";
    case RestoreOutcome::ReadBackDifferent:
      return "read back different";
  }
  return "failed";
}

int exit_code(RestoreOutcome outcome) {
  switch (outcome) {
    case RestoreOutcome::Restored:
      return 0;
    case RestoreOutcome::Failed:
      return 1;
    case RestoreOutcome::Refused:
      return 2;
    case RestoreOutcome::ReadBackDifferent:
      return 3;
  }
  return 1;
}

RestoreOutcome restore_from(const fs::path& file, std::string_view folder) {
  auto saved = read_saved(file);
  if (!saved) return RestoreOutcome::Refused;
  auto entry = saved->folders.find(std::string(folder));
  if (entry == saved->folders.end()) return RestoreOutcome::Refused;
  const Recorded& accepted = entry->second;

  // The recorded owner and mode go onto the folder itself, never onto what a
  // symbolic link points at, and never onto a file.
  // (folder_access::restore holds to this too; the check here tells the
  // user that nothing was tried.)
  struct stat st {};
  const std::string path(folder);
  // lstat looks at a link itself, so a link to a folder is refused too. A NUL inside the path
  // skips this test, since c_str() would end there and "a\0b" would be looked up as "a".
  if (path.find('\0') == std::string::npos && ::lstat(path.c_str(), &st) == 0 &&
      !S_ISDIR(st.st_mode)) {
    return RestoreOutcome::Refused;
  }
  if (!folder_access::restore(path, accepted.acl)) return RestoreOutcome::Failed;

  // Success is judged by a fresh reading, on owner and fingerprint only. A reading that fails or
  // finds nothing also counts as ReadBackDifferent, although the restore call succeeded.
  auto back = folder_access::read(path);
  if (back && *back && (*back)->owner == accepted.owner &&
      (*back)->fingerprint == accepted.fingerprint) {
    return RestoreOutcome::Restored;
  }
  return RestoreOutcome::ReadBackDifferent;
}

}  // namespace kestrin_host::access_watch
