// scan: reconciles every protected folder of a vault and captures what
// changed, until nothing is left or the time-out has passed.

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/path.h"
#include "base/time.h"
#include "cli/lib.h"
#include "engine/capture/schedule.h"
#include "engine/vault/vault.h"
#include "host/progress.h"

namespace kestrin_cli {

using kestrin_host::Progress;

using kestrin::base::plain_path;

namespace {

// What the ticks of one scan add up to.
struct ScanTotals {
  std::uint64_t captured = 0;
  std::uint64_t unchanged = 0;
  std::uint64_t deferred = 0;
  std::uint64_t requeued = 0;
  std::uint64_t failed = 0;
  std::uint64_t evicted = 0;
  std::uint64_t skipped_empty = 0;
  std::uint64_t skipped_deep = 0;
  std::uint64_t skipped_too_deep = 0;
  std::uint64_t captured_bytes = 0;
  bool cap_seen = false;  // any tick found the vault over its size cap
  bool low_disk = false;  // the last tick paused for lack of free space

  void add(const kestrin::vault::TickReport& t) {
    using kestrin::base::saturating_add;
    captured = saturating_add(captured, t.captured());
    unchanged = saturating_add(unchanged, t.unchanged);
    deferred = saturating_add(deferred, t.deferred);
    requeued = saturating_add(requeued, t.requeued);
    failed = saturating_add(failed, t.failed);
    evicted = saturating_add(evicted, t.evicted);
    skipped_empty = saturating_add(skipped_empty, t.skipped_empty);
    skipped_deep = saturating_add(skipped_deep, t.skipped_deep);
    skipped_too_deep = saturating_add(skipped_too_deep, t.skipped_too_deep);
    captured_bytes = saturating_add(captured_bytes, t.captured_bytes);
    cap_seen = cap_seen || t.cap_exceeded;
    low_disk = t.paused_low_disk;
  }
};

// The pause after a tick of a scan that found nothing to take, while the
// files still waiting settle.
constexpr std::chrono::milliseconds kScanPause{250};

// Whether the tick took up any file or folder: the next one then follows
// at once, for the files that were waiting behind them are ready already.
bool took_work(const kestrin::vault::TickReport& t) {
  return t.captured() > 0 || t.unchanged > 0 || t.failed > 0 || t.deferred > 0 ||
         t.reconciled > 0 || t.skipped_empty > 0 || t.skipped_online > 0;
}

// The files and folders a scan could not capture or read, each named once
// with its latest reason; the first few are shown, the rest counted.
class FailedList {
 public:
  static constexpr std::size_t kShown = 20;

  // A path already reported another way is not listed again.
  void reported(const fs::path& path) { seen_.emplace(path.native(), kNotShown); }

  void add(const kestrin::vault::FailedPath& f) {
    auto [it, fresh] = seen_.emplace(f.path.native(), kNotShown);
    if (fresh && shown_.size() < kShown) {
      it->second = shown_.size();
      shown_.push_back({f.path, reason_of(f.error)});
    } else if (fresh) {
      ++more_;
    } else if (it->second != kNotShown) {
      shown_[it->second].second = reason_of(f.error);
    }
  }

  bool empty() const { return shown_.empty(); }

  std::string text() const {
    std::string out;
    for (const auto& [path, reason] : shown_) {
      out += "kestrin-cli: failed: " + plain_path(path) + ": " + reason + "\n";
    }
    if (more_ > 0) {
      out += "kestrin-cli: failed: " + std::to_string(more_) + " more not listed\n";
    }
    return out;
  }

 private:
  static constexpr std::size_t kNotShown = SIZE_MAX;
  std::unordered_map<std::string, std::size_t> seen_;  // path to its place in shown_
  std::vector<std::pair<fs::path, std::string>> shown_;
  std::uint64_t more_ = 0;
};

// The files a scan left out on purpose, each named once; the first few are
// shown, the rest counted.
class SkippedList {
 public:
  void add(const fs::path& path, std::string_view word) {
    if (!seen_.insert(path.native()).second) return;
    if (shown_.size() >= FailedList::kShown) {
      ++more_;
      return;
    }
    std::string_view why = "empty file";
    if (word == kestrin::vault::kSkippedDeep) {
      why = "more names below its protected folder than an encrypted vault can record";
    } else if (word == kestrin::vault::kSkippedTooDeep) {
      why = "below the deepest folder a scan goes into";
    }
    shown_.push_back("kestrin-cli: skipped: " + plain_path(path) + ": " + std::string(why) + "\n");
  }

  std::string text() const {
    std::string out;
    for (const std::string& line : shown_) out += line;
    if (more_ > 0) out += "kestrin-cli: skipped: " + std::to_string(more_) + " more not listed\n";
    return out;
  }

 private:
  std::unordered_set<std::string> seen_;
  std::vector<std::string> shown_;
  std::uint64_t more_ = 0;
};

}  // namespace

Result<int> execute_scan(const KeyOptions& keys, const Command::Scan& scan, Writer& out,
                         Writer& err) {
  // The writer's open: a moved vault is not followed here.
  auto dir = vault_folder(scan.vault);
  if (!dir) return std::unexpected(dir.error());
  auto root = volume_root_for(*dir);
  if (!root) return std::unexpected(root.error());
  const KeySet key_set(keys);
  auto vault = kestrin::vault::Vault::open(*dir, *root, key_set.sources());
  if (!vault) return std::unexpected(vault.error());

  // A file untouched for longer than the scheduler would wait has settled:
  // a scan captures it without waiting.
  vault->set_settled_age(vault->scheduler().config().settle_ns());

  Progress progress(err, ::isatty(STDERR_FILENO) == 1);
  std::uint64_t walked_before = 0;
  std::uint64_t walked_now = 0;
  vault->set_walk_hook([&](const fs::path&, std::uint64_t files, bool done) {
    walked_now = files;
    progress.walked(walked_before + files, done);
  });

  const std::vector<fs::path> folders = vault->folders();
  auto start = now_ns();
  if (!start) return std::unexpected(start.error());
  auto reconcile_at = now_ns();
  if (!reconcile_at) return std::unexpected(reconcile_at.error());
  // A folder that cannot be reached (a disk not plugged in, a folder the
  // user may not read) is named and left alone: nothing under it is
  // recorded as deleted, and the other folders are scanned as usual.
  FailedList failures;
  std::string unreachable;
  for (const fs::path& folder : folders) {
    walked_now = 0;
    auto r = vault->reconcile(folder, *reconcile_at);
    walked_before += walked_now;
    if (r) continue;
    if (!r.error().is(Error::Io)) return std::unexpected(r.error());
    unreachable +=
        "kestrin-cli: " + plain_path(folder) + " is unreachable: " + reason_of(r.error()) + "\n";
    failures.reported(folder);
  }
  vault->set_walk_hook({});
  if (!unreachable.empty()) {
    progress.finish();
    (void)err.write(unreachable);
  }

  // A time-out too large for the clock's range never ends the loop.
  constexpr std::uint64_t kNsPerSec = 1'000'000'000;
  const auto limit = static_cast<std::uint64_t>(INT64_MAX) / kNsPerSec;
  const std::int64_t deadline =
      scan.timeout_secs > limit
          ? INT64_MAX
          : kestrin::base::saturating_add(*start,
                                          static_cast<std::int64_t>(scan.timeout_secs * kNsPerSec));

  ScanTotals totals;
  SkippedList skipped;
  for (;;) {
    auto now = now_ns();
    if (!now) return std::unexpected(now.error());
    auto tick = vault->tick(*now);
    if (!tick) return std::unexpected(tick.error());
    totals.add(*tick);
    for (const kestrin::vault::FailedPath& f : tick->failed_paths) failures.add(f);
    for (const auto& [path, word] : tick->skipped_paths) skipped.add(path, word);
    progress.captured(totals.captured, totals.captured_bytes);
    if (*now >= deadline || vault->pending() == 0 || totals.low_disk) break;
    if (!took_work(*tick)) std::this_thread::sleep_for(kScanPause);
  }

  std::string text =
      format_tick_summary(totals.captured, totals.unchanged, totals.deferred, totals.requeued,
                          totals.failed, totals.evicted, vault->pending()) +
      " skipped_empty=" + std::to_string(totals.skipped_empty) + "\n";
  if (totals.skipped_deep > 0) {
    text += "warning: " + std::to_string(totals.skipped_deep) +
            " file(s) skipped: they lie deeper than " +
            std::to_string(kestrin::vault::kMaxSealedNames) +
            " names below their protected folder, more than an encrypted vault can record\n";
  }
  if (totals.skipped_too_deep > 0) {
    text += "warning: " + std::to_string(totals.skipped_too_deep) +
            " file(s) skipped: they lie deeper than " +
            std::to_string(kestrin::vault::kMaxRelativeNames) +
            " names below their protected folder, below the deepest folder a scan goes into\n";
  }
  const bool waiting_for_space = totals.low_disk && vault->pending() > 0;
  if (totals.low_disk) {
    // What the vault keeps free is its own figure; what is free is read now.
    auto room = kestrin::vault::disk_room(vault->dir());
    if (room) room->keep_free = vault->disk_reserve();
    text += kestrin_host::low_space_warning(room) + "\n";
  }
  if (totals.cap_seen) text += "warning: vault is over its size cap\n";
  progress.finish();
  if (!failures.empty()) (void)err.write(failures.text());
  (void)err.write(skipped.text());
  if (auto w = out.write(text); !w) {
    return std::unexpected(Error::io(w.error().context("write the output")));
  }
  // A scan that left files or folders behind did not succeed, nor one that
  // ends with files waiting for free space.
  return totals.failed > 0 || !unreachable.empty() || waiting_for_space ? kExitFailure : kExitOk;
}

}  // namespace kestrin_cli
