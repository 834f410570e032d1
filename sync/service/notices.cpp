// The lines about sync events for a watching program's output, and where
// the service hands its rounds and logged events to them.

#include "sync/service/notices.h"

#include "base/time.h"
#include "sync/service/service.h"

namespace kestrin_sync::service {

namespace {

// Folder paths are longer than the log's texts may be.
constexpr std::size_t kFolderLimit = 4096;

// A text from the log or another device, fit for one line of output: no
// control characters (a name with a line feed would forge a line).
std::string plain(std::string_view text, std::size_t limit = activity::kTextLimit) {
  return activity::clip(text, limit);
}

std::string device_or_other(std::string_view name) {
  std::string shown = plain(name);
  return shown.empty() ? std::string("the other device") : shown;
}

}  // namespace

void Notices::set_sink(Sink sink) {
  Sink old;
  {
    std::lock_guard lock(mu_);
    old = std::exchange(sink_, std::move(sink));
    // What the old sink was told is not what the new one was.
    failing_.clear();
  }
}

void Notices::say_locked(std::string_view folder, const std::string& text) {
  sink_("sync " + plain(folder, kFolderLimit) + ": " + text);
}

void Notices::round(std::string_view folder, const std::string& share_id,
                    const std::string& device_id, std::string_view device_name,
                    const std::optional<std::string>& error,
                    const std::vector<activity::Event>& events) {
  std::lock_guard lock(mu_);
  if (!sink_) return;
  const std::string device = device_or_other(device_name);

  std::size_t named = 0;
  std::uint64_t unnamed = 0;
  for (const activity::Event& e : events) {
    if (e.k == activity::Kind::Conflict) {
      // A summary of copies the log had no room for carries only a count.
      if (e.p.empty()) {
        unnamed = kestrin::base::saturating_add(unnamed, e.n);
      } else if (named < kConflictLines) {
        ++named;
        say_locked(folder, "conflict copy " + plain(e.p) + " holds " + device_or_other(e.d) +
                               "'s version of a file changed on both sides");
      } else {
        unnamed = kestrin::base::saturating_add(unnamed, std::uint64_t{1});
      }
    } else if (e.k == activity::Kind::KeptCopy && e.n > 0) {
      say_locked(folder, std::to_string(e.n) +
                             " file(s) changed here moved to conflict copies: this device may "
                             "only read the folder, and " +
                             device_or_other(e.d) + "'s versions took their place");
    }
  }
  if (unnamed > 0) {
    say_locked(folder, std::to_string(unnamed) + " more conflict copies made with " + device +
                           " (the folder's activity lists them)");
  }

  const auto key = std::make_pair(share_id, device_id);
  if (error) {
    const std::string why = plain(*error);
    auto [at, fresh] = failing_.try_emplace(key, why);
    if (!fresh && at->second == why) return;
    at->second = why;
    say_locked(folder, "sync with " + device + " failed: " + why);
  } else if (failing_.erase(key) > 0) {
    say_locked(folder, "sync with " + device + " works again");
  }
}

void Notices::logged(std::string_view folder, const activity::Event& event) {
  std::lock_guard lock(mu_);
  if (!sink_) return;
  if (event.k == activity::Kind::Added) {
    say_locked(folder, device_or_other(event.d) + " joined");
  } else if (event.k == activity::Kind::Joined) {
    say_locked(folder, "joined, shared by " + device_or_other(event.d));
  }
}

// ---- the service's side --------------------------------------------------------------

void SyncService::set_line_sink(Notices::Sink sink) { notices_->set_sink(std::move(sink)); }

void SyncService::notice_round(const std::string& share_id, const std::string& device_id,
                               std::string_view device_name, const std::optional<IoError>& error,
                               const std::vector<activity::Event>& events) {
  std::optional<std::string> why;
  if (error) why = error->message();
  notices_->round(folder_of(share_id), share_id, device_id, device_name, why, events);
}

void SyncService::notice_logged(const std::string& share_id, const activity::Event& event) {
  notices_->logged(folder_of(share_id), event);
}

std::string SyncService::folder_of(const std::string& share_id) {
  std::lock_guard lock(mu_);
  for (const Share& s : store_.shares) {
    if (s.id == share_id) return s.folder;
  }
  return share_id;
}

}  // namespace kestrin_sync::service
