// The vault host's work: the pass that hands changes to the worker, the
// full reconcile, the tick, recompression batches, the access and battery
// checks, and the small judgements they share.

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include "base/bytes.h"
#include "base/path.h"
#include "base/time.h"
#include "base/utf8.h"
#include "host/access_watch.h"
#include "host/host.h"
#include "host/observation.h"
#include "host/progress.h"
#include "host/steps.h"
#include "host/sync_hooks.h"

namespace kestrin_host {

// ---- output and small judgements ----------------------------------------------------------

void line(Writer& out, std::string_view message) { kestrin::base::write_stamped(out, message); }

bool outcome(const CallResult& result, Summary& summary, Writer& out, std::string_view vault) {
  using kestrin::base::saturating_add;
  if (result) return true;
  const ClientError& e = result.error();
  switch (e.kind) {
    case ClientError::Kind::Worker:
      summary.worker_failures = saturating_add(summary.worker_failures, std::uint64_t{1});
      line(out, "worker failed: " + e.message + "; restarting");
      return false;
    case ClientError::Kind::Vault:
      summary.vault_errors = saturating_add(summary.vault_errors, std::uint64_t{1});
      // The worker's message names what failed and why (the path, a
      // deleted folder, a full disk); the kind alone says neither.
      line(out, "vault error: " + e.error_kind + (e.message.empty() ? "" : ": " + e.message) +
                    (vault.empty() ? "" : " (vault " + std::string(vault) + ")"));
      return true;
    case ClientError::Kind::Protocol:
      summary.worker_failures = saturating_add(summary.worker_failures, std::uint64_t{1});
      line(out, "worker protocol error: " + e.message);
      return false;
  }
  return false;
}

std::string why(const protocol::FailureCounts& failed_by) {
  if (failed_by.empty()) return {};
  std::string out = " why=";
  bool first = true;
  for (const auto& [reason, count] : failed_by) {
    if (!first) out += ',';
    first = false;
    out += reason + ":" + std::to_string(count);
  }
  return out;
}

bool unreadable(const std::map<std::string, std::string>& held, const fs::path& path) {
  for (const auto& [folder, reason] : held) {
    if (reason == "no_read" &&
        kestrin::base::within(path, fs::path(folder), kestrin::base::Dots::Skipped))
      return true;
  }
  return false;
}

namespace {

using kestrin::base::saturating_add;
using kestrin_ipc::power::OnBattery;
using steps::bump;
using steps::text_of;

constexpr auto kAccessEvery = std::chrono::seconds(600);
constexpr auto kBatteryEvery = std::chrono::seconds(60);
constexpr std::uint64_t kBatteryPending = 500;
constexpr std::uint64_t kRecompressBudget = 33'554'432;
// How often a long pass puts how far it has got into the cached status.
constexpr auto kPassShowEvery = std::chrono::seconds(1);

// Whether nothing, or no folder, stands at the path of a protected folder
// now (a folder that only cannot be looked at is not gone).
bool folder_gone(const std::string& folder) {
  std::error_code ec;
  const fs::file_status st = fs::status(fs::path(folder), ec);
  if (ec) {
    return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory;
  }
  return !fs::is_directory(st);
}

bool is_utf8(const fs::path& p) { return kestrin::base::is_valid_utf8(p.native()); }

bool listable(const fs::path& folder) {
  DIR* d = ::opendir(folder.c_str());
  if (d == nullptr) return false;
  ::closedir(d);
  return true;
}

// The back-off after the n-th failed pass in a row: 2, 4, 8, 16, 32, then 60 s.
Clock::duration back_off(std::uint32_t n) {
  const std::uint32_t e = std::min<std::uint32_t>(n, 6);
  return std::chrono::seconds(std::min<std::int64_t>(std::int64_t{1} << e, 60));
}

}  // namespace

void Watcher::share_progress(Clock::time_point now) {
  // A status asked while the loop is busy (a long tick, a burst of hints) is
  // answered from the cache: it must tell how far capture has got now, not
  // how it stood when a status last came through the loop.
  std::lock_guard lock(status_->mu);
  if (status_->status) status_->status->progress = progress_.info(now);
}

void Watcher::access_step(Clock::time_point now) {
  if (!access_->last_checked || now - *access_->last_checked >= kAccessEvery) {
    const auto changed = access_->check(watched_folders(s_.folders, *seams_.sync));
    if (changed > 0) {
      say("warning: the owner or access of " + std::to_string(changed) + " folder(s) changed");
    }
  }
  if (access_->checks != s_.checks_seen) {
    s_.checks_seen = access_->checks;
    auto blocked = access_->blocked();
    if (seams_.sync->running()) seams_.sync->hold_folders(blocked);
    if (blocked != s_.held) {
      for (const auto& [folder, reason] : s_.held) {
        if (!blocked.contains(folder)) s_.rescan = true;
      }
      say("access: " + std::to_string(blocked.size()) + " folder(s) paused for lack of access");
      s_.held = std::move(blocked);
    }
  }
  if (!s_.held.empty()) {
    std::erase_if(s_.changed, [&](const fs::path& p) { return unreadable(s_.held, p); });
    std::erase_if(s_.new_folders, [&](const fs::path& p) { return unreadable(s_.held, p); });
  }
}

void Watcher::recompress_step(bool& failed) {
  RecompressJob& job = *s_.recompress;
  auto r = observed(protocol::Request{
      protocol::Request::Recompress{s_.vault_name, job.info.folder, job.after, kRecompressBudget}});
  if (r) {
    const auto* batch = r->get_if<protocol::RecompressInfo>();
    if (batch == nullptr) {
      job.info.end_with("protocol");
      return;
    }
    job.info.apply(protocol::JobInfo::Batch{batch->total, batch->done, batch->rewritten,
                                            batch->failed, batch->bytes_before, batch->bytes_after,
                                            !batch->next.has_value()});
    job.attempts = 0;
    if (batch->next) {
      job.after = *batch->next;
    } else {
      say("recompress done: rewritten=" + std::to_string(job.info.rewritten) + " failed=" +
          std::to_string(job.info.failed) + " saved_bytes=" + std::to_string(job.info.saved_bytes));
    }
    return;
  }
  if (r.error().kind == ClientError::Kind::Vault) {
    job.info.end_with(r.error().error_kind);
    say("recompress stopped: " + r.error().error_kind);
    return;
  }
  (void)outcome(r, summary_, out_, options_.vault);
  failed = true;
  job.attempts += 1;
  if (job.attempts >= 2) {
    job.info.end_with("worker");
    say("recompress stopped: the worker failed twice at the same place");
  }
}

bool Watcher::full_reconcile(bool& failed) {
  const Clock::time_point now = seams_.now();
  std::uint64_t queued = 0;
  std::uint64_t online_only = 0;
  std::uint64_t total = 0;
  bool any = false;
  progress_.walk_started();
  share_progress(now);
  const std::vector<std::string> folders = s_.folders;
  for (const std::string& folder : folders) {
    if (auto h = s_.held.find(folder); h != s_.held.end() && h->second == "no_read") continue;
    auto r = observed(
        protocol::Request{protocol::Request::Reconcile{s_.vault_name, folder, std::nullopt}});
    if (r) {
      if (const auto* done = r->get_if<protocol::Reply::Reconciled>()) {
        queued = saturating_add(queued, done->queued);
        online_only = done->online_only;
        total = done->pending;
        any = true;
        s_.gone.erase(folder);
        continue;
      }
    }
    if (!r && r.error().kind == ClientError::Kind::Vault && folder_gone(folder)) {
      // Said once, by name; the folder is then tried again with the other
      // unreachable ones, which says when it is back.
      bump(summary_.vault_errors);
      s_.unreachable.insert(folder);
      if (s_.gone.insert(folder).second) {
        say("vault error: " + r.error().error_kind + ": protected folder " + folder +
            " is gone (deleted, moved, or its disk is not mounted); its versions stay "
            "restorable (vault " +
            options_.vault + ")");
      }
      continue;
    }
    if (!outcome(r, summary_, out_, options_.vault)) {
      failed = true;
      progress_.walking = false;
      share_progress(seams_.now());
      return false;
    }
  }
  if (any) {
    progress_.walk_done(seams_.now(), total);
    s_.pending = total;
  } else {
    progress_.walking = false;
  }
  share_progress(seams_.now());
  bump(summary_.reconciles);
  s_.rescan = false;
  s_.last_reconcile = seams_.now();
  if (queued > 0) say("reconcile queued=" + std::to_string(queued));
  if (!s_.online_only_shown || *s_.online_only_shown != online_only) {
    say("online_only=" + std::to_string(online_only) + " (cloud files not on this disk; not read)");
    s_.online_only_shown = online_only;
  }
  return true;
}

void Watcher::battery_step(Clock::time_point now) {
  if (!s_.battery_at || now - *s_.battery_at >= kBatteryEvery) {
    s_.battery = seams_.on_battery();
    s_.battery_at = now;
  }
  const bool pause = s_.pending >= kBatteryPending && s_.battery == OnBattery::Yes;
  if (pause == s_.battery_paused) return;
  s_.battery_paused = pause;
  if (pause) {
    say("capture paused on battery: " + std::to_string(s_.pending) + " files wait for mains power");
    progress_.paused = "battery";
  } else {
    say("capture resumed (mains power, or few files wait)");
    progress_.paused.reset();
  }
  share_progress(now);
}

bool Watcher::tick_step() {
  const std::vector<std::string> hold =
      seams_.sync->running() ? seams_.sync->first_sync_running() : std::vector<std::string>{};
  auto r = observed(protocol::Request{protocol::Request::Tick{s_.vault_name, std::nullopt, hold}});
  const auto* tick = r ? r->get_if<protocol::TickInfo>() : nullptr;
  if (tick == nullptr) return outcome(r, summary_, out_, options_.vault);

  observation_.tick(*tick);
  {
    std::lock_guard lock(status_->mu);
    if (status_->status) status_->status->last_tick = *tick;
  }
  const std::uint64_t captured = tick->captured.size();
  summary_.captured = saturating_add(summary_.captured, captured);
  progress_.observe(seams_.now(), captured, tick->failed_by, tick->pending);
  share_progress(seams_.now());
  s_.pending = tick->pending;
  if (captured != 0 || tick->failed != 0 || tick->evicted != 0) {
    say("captured=" + std::to_string(captured) + " unchanged=" + std::to_string(tick->unchanged) +
        " failed=" + std::to_string(tick->failed) + why(tick->failed_by) +
        " evicted=" + std::to_string(tick->evicted) + " pending=" + std::to_string(tick->pending));
  }
  const bool low = tick->paused_low_disk || (s_.low_disk && captured == 0 && tick->pending > 0);
  if (low != s_.low_disk) {
    s_.low_disk = low;
    say(low ? low_space_warning(seams_.disk_room(fs::path(options_.vault)))
            : "capture resumed, the vault's disk has enough free space again");
  }
  return true;
}

void Watcher::work_pass(bool failed) {
  s_.last_pass = seams_.now();
  bool dropped = false;

  // A pass that takes long (a burst of changes, a loaded machine) shows in
  // status as it goes: what it has queued so far waits to be saved. The
  // control thread answers status from the cache until the pass is over.
  Clock::time_point shown_at = s_.last_pass;
  std::uint64_t queued = 0;
  const auto show_pass = [&] {
    const Clock::time_point now = seams_.now();
    const std::uint64_t waiting = saturating_add(s_.pending, queued);
    if (now - shown_at < kPassShowEvery || waiting == 0) return;
    shown_at = now;
    progress_.observe(now, 0, {}, waiting);
    share_progress(now);
  };

  // Changed paths, in path order.
  std::set<fs::path> changed;
  changed.swap(s_.changed);
  for (const fs::path& path : changed) {
    if (failed) {
      dropped = true;
      continue;
    }
    struct stat st {};
    const bool stat_ok = ::lstat(path.c_str(), &st) == 0;
    const int stat_errno = stat_ok ? 0 : errno;
    if (stat_ok && !S_ISREG(st.st_mode)) continue;
    if (!is_utf8(path)) {
      bump(summary_.skipped);
      s_.rescan = true;
      continue;
    }
    protocol::Request request;
    if (!stat_ok && stat_errno == ENOENT && listable(path.parent_path())) {
      request = protocol::Request::Gone{s_.vault_name, text_of(path), std::nullopt};
      bump(summary_.gone);
    } else {
      request = protocol::Request::Hint{s_.vault_name, text_of(path), std::nullopt};
    }
    bump(summary_.hints);
    const CallResult r = client_->call(request);
    if (!outcome(r, summary_, out_, options_.vault)) failed = true;
    if (const auto* hinted = r ? r->get_if<protocol::Reply::Hinted>() : nullptr;
        hinted != nullptr && hinted->queued) {
      queued = saturating_add(queued, std::uint64_t{1});
    }
    show_pass();
  }

  // New folders, in path order.
  std::set<fs::path> folders;
  folders.swap(s_.new_folders);
  for (const fs::path& folder : folders) {
    if (failed) {
      dropped = true;
      continue;
    }
    if (!is_utf8(folder)) {
      bump(summary_.skipped);
      s_.rescan = true;
      continue;
    }
    auto r = observed(protocol::Request{
        protocol::Request::Reconcile{s_.vault_name, text_of(folder), std::nullopt}});
    if (r) {
      bump(summary_.folder_reconciles);
      if (const auto* done = r->get_if<protocol::Reply::Reconciled>()) {
        queued = saturating_add(queued, done->queued);
      }
    } else if (!outcome(r, summary_, out_, options_.vault)) {
      failed = true;
    }
    show_pass();
  }
  // What a failed pass dropped is found again by a full reconcile, as soon
  // as a pass goes through.
  if (dropped) s_.rescan = true;

  // One batch of a recompression job.
  if (s_.recompress && !s_.recompress->info.finished && !failed) recompress_step(failed);
  if (s_.recompress) {
    std::lock_guard lock(status_->mu);
    if (status_->status) status_->status->job = s_.recompress->info;
  }

  // A restarted worker replayed its opens: what it was doing may be lost.
  if (const std::uint64_t replays = client_->replays(); replays != s_.replay_mark) {
    s_.rescan = true;
    s_.replay_mark = replays;
  }

  if (!failed && (s_.rescan || seams_.now() - s_.last_reconcile >= options_.reconcile_interval)) {
    (void)full_reconcile(failed);
  }

  battery_step(seams_.now());

  if (!failed && !s_.battery_paused && !tick_step()) failed = true;

  if (failed) {
    s_.failed_passes = s_.failed_passes == UINT32_MAX ? UINT32_MAX : s_.failed_passes + 1;
    seams_.sleep(back_off(s_.failed_passes));
  } else {
    s_.failed_passes = 0;
  }
}

}  // namespace kestrin_host
