// The lines about sync events for a watching program's output, and where
// the service hands its rounds and logged events to them.

#include "sync/service/notices.h"

#include "base/time.h"
#include "sync/service/service.h"

namespace kestrin_sync::service {

namespace {

// Folder paths are longer than the log's texts may be.
constexpr std::size_t kFolderLimit = 4096;
// How the lines of a part that failed to start end: when it is tried again.
constexpr std::string_view kListenerAgain = "; tried again every 30 s and at each sync request";
constexpr std::string_view kDiscoveryAgain =
    "; tried again every 30 s and when a pair window opens";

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
    parts_.clear();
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

void Notices::part(const std::string& name, const Part& now) {
  std::lock_guard lock(mu_);
  if (!sink_) return;
  if (now.failing) {
    const std::string text = plain(*now.failing, kFolderLimit);
    auto [at, fresh] = parts_.try_emplace(name, text);
    if (!fresh && at->second == text) return;
    at->second = text;
    sink_(text);
  } else if (parts_.erase(name) > 0 && now.back) {
    sink_(plain(*now.back, kFolderLimit));
  }
}

// ---- the service's side --------------------------------------------------------------

void SyncService::set_line_sink(Notices::Sink sink) {
  notices_->set_sink(std::move(sink));
  // What failed before the sink came is said to it.
  tell_parts();
}

void SyncService::tell_parts() {
  std::optional<Notices::Part> listener;
  {
    std::lock_guard lock(mu_);
    const bool up = listening_.load();
    if (listen_error_ && !up) {
      listener = Notices::Part{
          "sync not listening: " + *listen_error_ + std::string(kListenerAgain), std::nullopt};
    } else if (!listen_error_ && up) {
      listener =
          Notices::Part{std::nullopt, "sync listening again on port " + std::to_string(my_port())};
    } else if (!listen_error_) {
      listener = Notices::Part{};  // not wanted
    }
    // Marked as listening with an error left: a try is under way, and its
    // end says how it went.
  }
  if (listener) notices_->part("listener", *listener);
  Notices::Part discovery;
  if (auto why = discovery_error()) {
    discovery.failing = "sync " + *why + std::string(kDiscoveryAgain);
  } else if (discovery_running()) {
    discovery.back = "sync LAN discovery works again";
  }
  notices_->part("discovery", discovery);
}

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
