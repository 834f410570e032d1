// The capture tick: re-checks of recently changed files, the capture of
// settled ones (as blocks, in a parallel wave or alone), commits in
// small-object batches or one by one, node events and retention.

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/pool.h"
#include "base/time.h"
#include "base/utf8.h"
#include "engine/blocks/blocks.h"
#include "engine/capture/capture.h"
#include "engine/capture/revision_codec.h"
#include "engine/capture/wave.h"
#include "engine/restore/restore.h"
#include "engine/storage/pack.h"
#include "engine/upkeep/compact.h"
#include "engine/upkeep/evict.h"
#include "engine/upkeep/retention.h"
#include "engine/vault/vault.h"
#include "engine/vault/vault_state.h"

namespace kestrin::vault {

namespace {

constexpr std::int64_t kSlowWaveNs = 2'000'000'000;
constexpr std::int64_t kFastWaveNs = 500'000'000;
constexpr std::size_t kMinWaveItems = 16;
constexpr std::size_t kMaxWaveItems = 256;
constexpr std::uint64_t kMinWaveBytes = 4'194'304;
constexpr std::uint64_t kMaxWaveBytes = 67'108'864;
// Revisions stored as loose objects are committed together, up to this
// many or this many bytes (held twice meanwhile: as prepared and sealed).
constexpr std::size_t kLooseBatchItems = 64;
constexpr std::uint64_t kLooseBatchBytes = 33'554'432;
// Waves prepared ahead of the commits: at most this many, and more than one
// only while they fit kFlightBytes.
constexpr std::size_t kWavesAhead = 4;

// Threads for a block capture: the whole pool, or one when the vault
// captures on one thread.
unsigned block_threads(unsigned wave_threads) {
  if (wave_threads < 2) return 1;
  return std::min(base::WorkPool::shared().workers() + 1, 8u);
}

constexpr std::string_view kInsertEvent =
    "INSERT INTO node_events(node_id, at_ns, kind, other_node) VALUES (?1, ?2, ?3, ?4)";

// Formats whose content is usually compressed already.
constexpr std::string_view kMediaExtensions[] = {
    "jpg",  "jpeg", "png",  "gif",  "webp", "heic", "heif", "avif", "mp3", "m4a",
    "aac",  "ogg",  "opus", "flac", "mp4",  "m4v",  "mov",  "mkv",  "avi", "webm",
    "wmv",  "zip",  "7z",   "rar",  "gz",   "tgz",  "bz2",  "xz",   "zst", "cab",
    "docx", "xlsx", "pptx", "odt",  "ods",  "odp",  "epub", "jar",  "apk"};

std::uint64_t ms_since(std::int64_t start_ns) {
  const std::int64_t d = base::monotonic_ns() - start_ns;
  return d <= 0 ? 0 : static_cast<std::uint64_t>(d / 1'000'000);
}

// Whole nanoseconds since the epoch when they fit a non-negative signed
// 64-bit value, else 0.
std::int64_t sample_mtime(const struct stat& st) {
  const auto secs = static_cast<std::int64_t>(st.st_mtim.tv_sec);
  if (secs < 0 || secs > std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1) return 0;
  return secs * 1'000'000'000 + static_cast<std::int64_t>(st.st_mtim.tv_nsec);
}

bool gone(const std::optional<index::NodeEvent>& e) {
  return e && (e->kind == index::kEventDeleted || e->kind == index::kEventMovedAway);
}

// True when the volume of `dir` has less room for the process than `reserve`.
bool low_on_space(const fs::path& dir, std::uint64_t reserve) {
  struct statvfs sv {};
  if (::statvfs(dir.c_str(), &sv) != 0) return false;  // unknown counts as enough
  const std::uint64_t available = base::saturating_mul(static_cast<std::uint64_t>(sv.f_bavail),
                                                       static_cast<std::uint64_t>(sv.f_frsize));
  return available < reserve;
}

}  // namespace

// ---- small rules ------------------------------------------------------------------

std::string_view failure_kind(const Error& e) {
  switch (e.kind()) {
    case Error::Io: {
      const base::IoError* io = e.io_error();
      if (!io) return "other";
      if (io->os_code == ENOSPC || io->kind == base::IoKind::StorageFull) return "disk";
      if (io->kind == base::IoKind::NotFound) return "gone";
      if (io->kind == base::IoKind::PermissionDenied) return "denied";
      return "other";
    }
    case Error::Index:
    case Error::InvalidIndex:
      return "index";
    case Error::TooLarge:
      return "too_large";
    case Error::InvalidPath:
      return "gone";
    case Error::Damaged:
      return "check_failed";
    default:
      return "other";
  }
}

void TickReport::fail(const Error& e, std::uint64_t n) {
  failed = base::saturating_add(failed, n);
  auto& count = failed_by[std::string(failure_kind(e))];
  count = base::saturating_add(count, n);
}

void TickReport::fail_at(const fs::path& path, const Error& e) {
  fail(e, 1);
  failed_paths.push_back(FailedPath{path, e});
}

bool lasting_failure(const Error& e) {
  if (e.is(Error::InvalidPath)) return true;
  const base::IoError* io = e.io_error();
  if (!e.is(Error::Io) || io == nullptr) return false;
  return io->kind == base::IoKind::PermissionDenied || io->kind == base::IoKind::NotADirectory ||
         io->os_code == ELOOP;
}

WaveLimits adapt_wave(WaveLimits limits, bool full, std::int64_t elapsed_ns) {
  if (elapsed_ns > kSlowWaveNs) {
    return {std::max(limits.items / 2, kMinWaveItems), std::max(limits.bytes / 2, kMinWaveBytes)};
  }
  if (full && elapsed_ns < kFastWaveNs) {
    return {std::min(limits.items * 2, kMaxWaveItems), std::min(limits.bytes * 2, kMaxWaveBytes)};
  }
  return limits;
}

std::uint64_t flight_cost(std::uint64_t size, std::uint64_t base) {
  if (base == 0) return size;
  return base::saturating_add(base, base::saturating_mul(size, std::uint64_t{2}));
}

std::vector<std::size_t> batch_cuts(std::span<const std::uint64_t> sizes) {
  std::vector<std::size_t> cuts;
  std::size_t i = 0;
  while (i < sizes.size()) {
    std::size_t j = i;
    std::uint64_t bytes = 0;
    while (j < sizes.size() && j - i < kBatchItems &&
           (j == i || base::saturating_add(bytes, sizes[j]) <= kBatchBytes)) {
      bytes = base::saturating_add(bytes, sizes[j]);
      ++j;
    }
    cuts.push_back(j - i);
    i = j;
  }
  return cuts;
}

bool is_media_name(const fs::path& name) {
  const fs::path file = name.filename();
  const std::string& text = file.native();
  const std::size_t dot = text.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  const std::string_view ext = std::string_view(text).substr(dot + 1);
  if (!base::is_valid_utf8(ext)) return false;
  return std::any_of(
      std::begin(kMediaExtensions), std::end(kMediaExtensions), [&](std::string_view m) {
        return ext.size() == m.size() &&
               std::equal(ext.begin(), ext.end(), m.begin(), [](char a, char b) {
                 return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
               });
      });
}

bool choose_compress(std::string_view media, const fs::path& path, const fs::path& spool) {
  if (media == "none") return false;
  if (media == "store" && is_media_name(path)) return codec::worth_compressing(path, spool);
  return true;
}

// ---- the tick's working state --------------------------------------------------------

struct Vault::Filed {
  std::string key;
  Queued entry;
  Result<capture::Prep> prep;
  std::optional<Result<capture::Sealing>> sealing;  // read beforehand, with others
};

namespace {
bool out_of_space(const Error& e) { return failure_kind(e) == "disk"; }

// Counts one commit's outcome for the file at `path`; a file that changed
// under it goes back in the queue, one that failed for lack of space is
// kept for when there is space again.
template <class Requeue, class Keep>
void take_outcome(TickReport& report, const fs::path& path,
                  const Result<capture::CaptureOutcome>& outcome, Requeue&& requeue, Keep&& keep) {
  if (!outcome) {
    if (outcome.error().is(Error::SourceChanged)) {
      ++report.requeued;
      requeue();
    } else {
      report.fail_at(path, outcome.error());
      if (out_of_space(outcome.error())) keep();
    }
  } else if (const auto* c = std::get_if<capture::Captured>(&*outcome)) {
    report.revisions.push_back(c->revision_id);
    report.captured_bytes = base::saturating_add(report.captured_bytes, c->size);
  } else {
    ++report.unchanged;
  }
}
}  // namespace

struct Vault::TickState {
  TickReport report;
  bool low_disk = false;
  std::vector<WaveItem> wave;
  std::uint64_t wave_bytes = 0;
  std::uint64_t wave_cost = 0;  // flight_cost of the gathered wave
  std::uint64_t wave_largest = 0;
  // Waves being prepared while the vault's thread commits, oldest first:
  // taken in that order before anything else touches the index, so that
  // every write keeps its order.
  struct Running {
    WaveRun run;
    bool full = false;
    // One file above the wave's file limit alone: its time says nothing
    // about the limits of waves of small files.
    bool alone = false;
    std::uint64_t cost = 0;     // flight_cost of its files
    std::uint64_t largest = 0;  // its largest file
  };
  std::deque<Running> running;
  std::uint64_t running_cost = 0;
  // Small prepared revisions waiting for a batch, with their stored lengths.
  std::vector<std::unique_ptr<capture::Prepared>> pending;
  std::vector<std::uint64_t> pending_sizes;
  std::vector<capture::Sealing> pending_sealing;
  std::vector<std::pair<std::string, Queued>> pending_from;  // queue key and entry of each
  std::uint64_t pending_bytes = 0;
  // Larger prepared revisions waiting to be committed as loose objects.
  std::vector<std::unique_ptr<capture::Prepared>> loose;
  std::vector<capture::Sealing> loose_sealing;
  std::vector<std::pair<std::string, Queued>> loose_from;
  std::uint64_t loose_bytes = 0;
};

void Vault::requeue(const std::string& key, const Queued& entry, std::int64_t now) {
  s_->queue_.insert_or_assign(key, entry);
  s_->scheduler_.hint(key, now);
}

void Vault::drop_key(const std::string& key, std::int64_t now) {
  s_->scheduler_.observe(key, schedule::Sample{0, 0, schedule::Sample::kAbsent}, now);
  s_->queue_.erase(key);
}

Result<TickReport> Vault::tick(std::int64_t now) {
  if (auto r = require_writable(); !r) return std::unexpected(r.error());
  const std::int64_t started = base::monotonic_ns();
  // Declared before the waves, which use the folders it holds.
  const Pass pass(*this);
  TickState t;
  // Failures met before this step (a walk run between steps) were met
  // first, and are reported first.
  t.report.failed_paths = std::exchange(s_->failed_paths_, {});

  // The looks of a step's checks are taken side by side on the work pool,
  // each reaching its file in one step from its protected folder held for
  // the step; a file that one step cannot answer for is looked at
  // afterwards, alone, the long way, so that every answer is
  // `source_meta`'s. None for a key no longer queued.
  auto look_all = [&](const std::vector<std::string>& keys) {
    std::vector<const fs::path*> paths(keys.size(), nullptr);
    std::vector<const capture::HeldFolder*> held(keys.size(), nullptr);
    for (std::size_t i = 0; i < keys.size(); ++i) {
      auto it = s_->queue_.find(keys[i]);
      if (it == s_->queue_.end()) continue;
      paths[i] = &it->second.path;
      if (auto located = locate_in(*paths[i], true))
        held[i] = s_->held_root(s_->roots_[located->first].path).get();
    }
    std::vector<std::optional<Result<SourceState>>> states(keys.size());
    base::WorkPool& pool = base::WorkPool::shared();
    pool.run(keys.size(), pool.workers() + 1, [&](std::size_t i) {
      if (held[i] == nullptr) return;
      if (auto found = capture::metadata_below(*held[i], *paths[i])) states[i].emplace(*found);
    });
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (paths[i] != nullptr && !states[i]) states[i].emplace(source_meta(*paths[i]));
    }
    return states;
  };

  // Files that have not changed for long enough are ready without waiting
  // out the quiet time; whatever such a look finds amiss waits for the
  // regular look below. The file is not opened here: its capture, in this
  // same step, opens it and counts a failure to.
  {
    const std::vector<std::string> early = s_->scheduler_.early_checks(now);
    const auto states = look_all(early);
    for (std::size_t i = 0; i < early.size(); ++i) {
      if (!states[i]) continue;
      const Result<SourceState>& state = *states[i];
      if (!state || !*state || !S_ISREG((*state)->st_mode) || online_only(**state)) continue;
      const schedule::Sample sample{static_cast<std::int64_t>((*state)->st_size),
                                    sample_mtime(**state), schedule::Sample::kMeasured};
      if (!s_->scheduler_.settled_by_age(sample, now)) continue;
      s_->scheduler_.observe(early[i], sample, now);
    }
  }

  // Looks at files that changed recently.
  const std::vector<std::string> due = s_->scheduler_.due_checks(now);
  auto due_states = look_all(due);
  for (std::size_t i = 0; i < due.size(); ++i) {
    const std::string& key = due[i];
    auto it = s_->queue_.find(key);
    const schedule::Sample absent{0, 0, schedule::Sample::kAbsent};
    if (it == s_->queue_.end() || !due_states[i]) {
      s_->scheduler_.observe(key, absent, now);
      continue;
    }
    // A failure that looking again will not mend (no permission, a path
    // that no longer leads to a file) drops the key: the file fails once
    // here and comes back with its next change or reconcile. Others are
    // looked at afresh later.
    const fs::path path = it->second.path;
    const Result<SourceState>& state = *due_states[i];
    if (!state) {
      t.report.fail_at(path, state.error());
      if (lasting_failure(state.error())) {
        drop_key(key, now);
      } else {
        s_->scheduler_.hint(key, now);
      }
      continue;
    }
    if (!*state || !S_ISREG((*state)->st_mode)) {
      // Gone, or no file any more: it leaves the queue (deletions are the
      // reconcile's); a file of that name later is hinted again.
      drop_key(key, now);
      continue;
    }
    const schedule::Sample sample{static_cast<std::int64_t>((*state)->st_size),
                                  sample_mtime(**state), schedule::Sample::kMeasured};
    // A file settled by its age is ready at this look, and its capture, in
    // this same step, opens it: it is not opened twice. Any other is opened
    // once here, reached from its protected folder as its capture will be.
    if (!online_only(**state) && !s_->scheduler_.settled_by_age(sample, now)) {
      auto opened = open_queued(path);
      if (!opened) {
        const Error e = opened.error();
        t.report.fail_at(path, e);
        if (lasting_failure(e)) {
          drop_key(key, now);
        } else {
          s_->scheduler_.hint(key, now);
        }
        continue;
      }
    }
    s_->scheduler_.observe(key, sample, now);
  }

  t.low_disk = low_on_space(s_->dir_, s_->disk_reserve_);
  // Capture goes on: what failed for lack of space is taken up again.
  if (!t.low_disk && !s_->no_space_.empty()) {
    for (const auto& [key, entry] : std::exchange(s_->no_space_, {})) requeue(key, entry, now);
  }

  const std::vector<schedule::Event> events = s_->scheduler_.take_events(now);
  // Delta bases of many files often sit in the same few packs: each is read
  // and verified once for this pass. Gone before retention may remove packs.
  std::optional<pack::ReadCache> pack_reads(std::in_place);
  const std::int64_t events_started = base::monotonic_ns();
  bool handled_ready = false;
  bool out_of_time = false;
  for (const schedule::Event& event : events) {
    const bool overdue = event.kind == schedule::Event::Kind::Overdue;
    if (!out_of_time && handled_ready && !overdue &&
        base::monotonic_ns() - events_started >= s_->tick_budget_ns_) {
      out_of_time = true;
    }
    if (out_of_time && !overdue) {
      s_->scheduler_.put_back(event, now);
      continue;
    }
    switch (event.kind) {
      case schedule::Event::Kind::Overdue:
        s_->queue_.erase(event.text);
        ++t.report.deferred;
        break;
      case schedule::Event::Kind::Rescan:
        if (auto g = s_->groups_.find(event.text); g != s_->groups_.end()) {
          take_wave(t, now);
          const fs::path folder = g->second;
          (void)reconcile(folder, now);  // counts its own failures
          ++t.report.reconciled;
        }
        break;
      case schedule::Event::Kind::Ready:
        capture_ready(t, event.text, now);
        handled_ready = true;
        break;
    }
  }
  run_wave(t, now);
  take_wave(t, now);
  commit_loose(t, now);
  commit_packs(t, now);
  pack_reads.reset();

  const std::int64_t events_at = base::monotonic_ns();
  if (auto r = write_node_events(t.report.revisions, now); !r) return std::unexpected(r.error());
  t.report.events_ms = ms_since(events_at);

  if (!t.report.revisions.empty() || t.report.paused_low_disk) {
    const std::int64_t retention_at = base::monotonic_ns();
    auto kept = apply_retention(now);
    if (!kept) return std::unexpected(kept.error());
    t.report.evicted = kept->evicted;
    t.report.cap_exceeded = kept->cap_exceeded;
    t.report.retention_ms = ms_since(retention_at);
  }

  for (const auto& [kind, count] : s_->failures_) {
    t.report.failed = base::saturating_add(t.report.failed, count);
    t.report.failed_by[kind] = base::saturating_add(t.report.failed_by[kind], count);
  }
  s_->failures_.clear();
  t.report.skipped_deep = std::exchange(s_->skipped_deep_, 0);
  t.report.skipped_empty =
      base::saturating_add(t.report.skipped_empty, std::exchange(s_->skipped_empty_, 0));
  t.report.skipped_too_deep = std::exchange(s_->skipped_too_deep_, 0);
  for (auto& p : s_->skipped_paths_) t.report.skipped_paths.push_back(std::move(p));
  s_->skipped_paths_.clear();
  // Then those met by the walks this step ran, after its own.
  for (FailedPath& f : s_->failed_paths_) t.report.failed_paths.push_back(std::move(f));
  s_->failed_paths_.clear();
  t.report.total_ms = ms_since(started);
  return std::move(t.report);
}

void Vault::capture_ready(TickState& t, const std::string& key, std::int64_t now) {
  auto it = s_->queue_.find(key);
  if (it == s_->queue_.end()) return;
  const Queued entry = it->second;
  s_->queue_.erase(it);

  auto state = source_meta(entry.path);
  if (!state) {
    t.report.fail_at(entry.path, state.error());
    return;
  }
  if (!*state || !S_ISREG((*state)->st_mode)) return;  // gone: deletions are the reconcile's
  const struct stat st = **state;
  if (st.st_size == 0) {
    ++t.report.skipped_empty;
    t.report.skipped_paths.emplace_back(entry.path, kSkippedEmpty);
    return;
  }
  if (online_only(st)) {
    ++t.report.skipped_online;
    return;
  }
  if (t.low_disk) {
    t.report.paused_low_disk = true;
    requeue(key, entry, now);
    return;
  }

  // Whether to compress a media-named file is found by compressing a sample
  // of it: a file of a wave has that done on the wave's worker.
  const bool sampled = s_->manifest_.codec.media == "store" && is_media_name(entry.path);
  capture::CaptureSettings settings{
      .spool = spool_dir(),
      .level = s_->manifest_.codec.level,
      .compress = s_->manifest_.codec.media != "none",
      .after_snapshot = {},
      .stored_as_prepared = s_->store_.content() == nullptr,
  };
  auto decide_compress = [&] {
    if (sampled)
      settings.compress = choose_compress(s_->manifest_.codec.media, entry.path, spool_dir());
  };
  const std::uint64_t generation = ++s_->generation_;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // The protected folder that holds the file: it is opened from there down,
  // never through a link.
  const auto located = locate_in(entry.path, true);
  const fs::path root = located ? s_->roots_[located->first].path : fs::path();
  const std::shared_ptr<const capture::HeldFolder> held =
      root.empty() ? nullptr : s_->held_root(root);
  auto open_entry = [&]() -> Result<base::UniqueFd> {
    if (root.empty()) return std::unexpected(Error(Error::InvalidPath));
    return capture::open_source(root, entry.path, held.get());
  };
  const blocks::Params params = blocks::Params::from_extra(s_->manifest_.extra);

  if (size > std::min(params.threshold, s_->block_cap_)) {
    take_wave(t, now);
    decide_compress();
    auto opened = open_entry();
    auto outcome = !opened ? Result<blocks::CaptureOutcome>(std::unexpected(opened.error()))
                           : blocks::capture_opened(
                                 s_->index_, s_->store_, std::move(*opened),
                                 blocks::CaptureArgs{.node_id = entry.node,
                                                     .captured_ns = now,
                                                     .generation = generation,
                                                     .params = params,
                                                     .level = settings.level,
                                                     .compress = settings.compress,
                                                     .threads = block_threads(s_->wave_threads_),
                                                     .after_cut = {}});
    if (!outcome) {
      if (outcome.error().is(Error::SourceChanged)) {
        ++t.report.requeued;
        requeue(key, entry, now);
      } else {
        t.report.fail_at(entry.path, outcome.error());
        if (out_of_space(outcome.error())) s_->no_space_.insert_or_assign(key, entry);
      }
      return;
    }
    if (const auto* captured = std::get_if<blocks::Captured>(&*outcome)) {
      t.report.revisions.push_back(captured->revision_id);
      t.report.captured_bytes = base::saturating_add(t.report.captured_bytes, captured->size);
    } else if (auto back = note_back(entry.node, now); !back) {
      t.report.fail_at(entry.path, back.error());
    } else {
      ++t.report.unchanged;
    }
    return;
  }

  if (s_->wave_threads_ > 1) {
    // A file above the wave's file limit is prepared in a wave of its own,
    // while the waves before it are committed: the files gathered so far
    // start first, so the order of the commits stays the queue's.
    const bool alone = size > kWaveFileLimit;
    if (alone) run_wave(t, now);
    auto plan = capture::plan(s_->index_, entry.node);
    if (!plan) {
      t.report.fail_at(entry.path, plan.error());
      return;
    }
    if (!*plan) {
      // A file that may become a delta: its base is rebuilt here, from the
      // index and the store, and the encodings are made in the wave. A
      // large base is only rebuilt once there is room for it, taken to be
      // as long as the file.
      if (alone) make_room(t, now, flight_cost(size, size), size);
      auto based = capture::plan_with_base(s_->index_, s_->store_, entry.node, spool_dir());
      if (!based) {
        t.report.fail_at(entry.path, based.error());
        return;
      }
      plan->emplace(std::move(*based));
    }
    const std::uint64_t base_held =
        (*plan)->base && (*plan)->base->memory ? (*plan)->base->memory->content().size() : 0;
    t.wave_cost = base::saturating_add(t.wave_cost, flight_cost(size, base_held));
    t.wave_largest = std::max(t.wave_largest, size);
    t.wave.push_back(WaveItem{
        .key = key,
        .path = entry.path,
        .node_id = entry.node,
        .settings = settings,
        .folder = root,
        .held = held,
        .plan = std::move(**plan),
        .size = size,
        .generation = generation,
        .access = nullptr,
        .sample_compress = sampled,
    });
    t.wave_bytes = base::saturating_add(t.wave_bytes, size);
    if (alone || t.wave.size() >= s_->wave_items_ || t.wave_bytes >= s_->wave_bytes_)
      run_wave(t, now, alone);
    return;
  }

  take_wave(t, now);
  decide_compress();
  auto opened = open_entry();
  Filed filed{key, entry,
              !opened ? Result<capture::Prep>(std::unexpected(opened.error()))
                      : capture::prepare_opened(s_->index_, s_->store_, entry.node,
                                                std::move(*opened), now, generation, settings),
              std::nullopt};
  take_prepared(t, filed, now);
}

void Vault::run_wave(TickState& t, std::int64_t now, bool alone) {
  if (t.wave.empty()) return;
  const bool full = t.wave.size() >= s_->wave_items_ || t.wave_bytes >= s_->wave_bytes_;
  // This wave is prepared while the ones before it are committed: older
  // waves are taken first while it would not fit in flight beside them,
  // and after it is started while too many are in flight.
  const std::uint64_t cost = t.wave_cost;
  const std::uint64_t largest = t.wave_largest;
  make_room(t, now, cost, largest);
  WaveRun next = WaveRun::start(std::move(t.wave), s_->wave_threads_, now);
  t.wave.clear();
  t.wave_bytes = 0;
  t.wave_cost = 0;
  t.wave_largest = 0;
  t.running.push_back({std::move(next), full, alone, cost, largest});
  t.running_cost = base::saturating_add(t.running_cost, cost);
  while (t.running.size() > kWavesAhead) take_oldest_wave(t, now);
}

void Vault::make_room(TickState& t, std::int64_t now, std::uint64_t cost, std::uint64_t largest) {
  // In an encrypted vault the largest file in flight is also held sealed
  // while it is committed.
  const bool sealed = s_->store_.content() != nullptr;
  auto in_flight = [&] {
    std::uint64_t most = largest;
    for (const TickState::Running& r : t.running) most = std::max(most, r.largest);
    return base::saturating_add(base::saturating_add(t.running_cost, cost), sealed ? most : 0);
  };
  while (!t.running.empty() && in_flight() > kFlightBytes) take_oldest_wave(t, now);
}

void Vault::take_wave(TickState& t, std::int64_t now) {
  while (!t.running.empty()) take_oldest_wave(t, now);
}

void Vault::take_oldest_wave(TickState& t, std::int64_t now) {
  if (t.running.empty()) return;
  TickState::Running taken = std::move(t.running.front());
  t.running.pop_front();
  t.running_cost -= std::min(t.running_cost, taken.cost);
  WaveRun& run = taken.run;
  const std::int64_t started = base::monotonic_ns();
  std::vector<Result<capture::Prep>> results = run.finish();
  t.report.prepare_ms = base::saturating_add(t.report.prepare_ms, ms_since(started));
  if (!taken.alone) {
    const WaveLimits next =
        adapt_wave({s_->wave_items_, s_->wave_bytes_}, taken.full, run.elapsed_ns());
    s_->wave_items_ = next.items;
    s_->wave_bytes_ = next.bytes;
  }

  // The sealing records of the whole wave are read together; committing
  // some of the wave changes nothing they are read from.
  std::vector<const capture::Prepared*> prepared;
  std::vector<std::size_t> prepared_at;
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (!results[i]) continue;
    if (auto* p = std::get_if<std::unique_ptr<capture::Prepared>>(&*results[i])) {
      prepared.push_back(p->get());
      prepared_at.push_back(i);
    }
  }
  std::vector<Result<capture::Sealing>> sealed =
      capture::sealings(s_->index_, s_->store_, prepared);
  std::vector<std::optional<Result<capture::Sealing>>> sealing(results.size());
  for (std::size_t k = 0; k < prepared_at.size(); ++k)
    sealing[prepared_at[k]].emplace(std::move(sealed[k]));

  std::vector<WaveItem>& items = run.items();
  for (std::size_t i = 0; i < items.size(); ++i) {
    Filed filed{std::move(items[i].key), Queued{items[i].path, items[i].node_id},
                std::move(results[i]), std::move(sealing[i])};
    take_prepared(t, filed, now);
  }
}

void Vault::take_prepared(TickState& t, Filed& filed, std::int64_t now) {
  if (!filed.prep) {
    if (filed.prep.error().is(Error::SourceChanged)) {
      ++t.report.requeued;
      requeue(filed.key, filed.entry, now);
    } else {
      t.report.fail_at(filed.entry.path, filed.prep.error());
      if (out_of_space(filed.prep.error())) s_->no_space_.insert_or_assign(filed.key, filed.entry);
    }
    return;
  }
  if (std::holds_alternative<capture::Unchanged>(*filed.prep)) {
    if (auto back = note_back(filed.entry.node, now); !back) {
      t.report.fail_at(filed.entry.path, back.error());
    } else {
      ++t.report.unchanged;
    }
    return;
  }
  std::unique_ptr<capture::Prepared> prepared =
      std::move(std::get<std::unique_ptr<capture::Prepared>>(*filed.prep));

  // Routed by the length the journal will store (sealed in an encrypted
  // vault). Whatever keeps this revision from being sealed fails it here,
  // alone, instead of failing every batch it would join. The record read
  // for that is the one it is sealed with.
  auto sealing = filed.sealing ? std::move(*filed.sealing)
                               : capture::sealing(s_->index_, s_->store_, *prepared);
  if (!sealing) {
    t.report.fail_at(filed.entry.path, sealing.error());
    return;
  }
  const std::uint64_t stored = sealing->stored;
  if (stored > kPackedLimit) {
    // One that fills a batch alone goes alone, sealed in place without a copy.
    if (stored >= kLooseBatchBytes) commit_loose(t, now);
    t.loose.push_back(std::move(prepared));
    t.loose_sealing.push_back(std::move(*sealing));
    t.loose_from.emplace_back(filed.key, filed.entry);
    t.loose_bytes = base::saturating_add(t.loose_bytes, stored);
    if (t.loose_bytes >= kLooseBatchBytes || t.loose.size() >= kLooseBatchItems)
      commit_loose(t, now);
    return;
  }
  t.pending.push_back(std::move(prepared));
  t.pending_sizes.push_back(stored);
  t.pending_sealing.push_back(std::move(*sealing));
  t.pending_from.emplace_back(filed.key, filed.entry);
  t.pending_bytes += stored;
  if (t.pending_bytes >= kBatchBytes || t.pending.size() >= kBatchItems) commit_packs(t, now);
}

void Vault::commit_loose(TickState& t, std::int64_t now) {
  if (t.loose.empty()) return;
  const std::int64_t started = base::monotonic_ns();
  const std::size_t n = t.loose.size();
  auto requeue_at = [&](std::size_t i) {
    return [&, i] { requeue(t.loose_from[i].first, t.loose_from[i].second, now); };
  };
  auto keep_at = [&](std::size_t i) {
    return
        [&, i] { s_->no_space_.insert_or_assign(t.loose_from[i].first, t.loose_from[i].second); };
  };
  // One alone is sealed in place, without the batch's copy; one item that
  // cannot be committed with the others must not hold them back: after a
  // failed batch each goes alone, and what the batch did commit is found
  // again and completed.
  std::optional<Result<std::vector<capture::CaptureOutcome>>> together;
  if (n > 1)
    together.emplace(capture::commit_loose(s_->index_, s_->store_, t.loose, t.loose_sealing));
  if (together && *together) {
    for (std::size_t i = 0; i < n; ++i)
      take_outcome(t.report, t.loose_from[i].second.path, (**together)[i], requeue_at(i),
                   keep_at(i));
  } else {
    for (std::size_t i = 0; i < n; ++i) {
      auto outcome =
          capture::commit_one(s_->index_, s_->store_, std::move(t.loose[i]), &t.loose_sealing[i]);
      take_outcome(t.report, t.loose_from[i].second.path, outcome, requeue_at(i), keep_at(i));
    }
  }
  t.report.commit_ms = base::saturating_add(t.report.commit_ms, ms_since(started));
  t.loose.clear();
  t.loose_sealing.clear();
  t.loose_from.clear();
  t.loose_bytes = 0;
}

void Vault::requeue_pending(TickState& t, std::size_t i, std::int64_t now) {
  requeue(t.pending_from[i].first, t.pending_from[i].second, now);
}

void Vault::keep_pending(TickState& t, std::size_t i) {
  s_->no_space_.insert_or_assign(t.pending_from[i].first, t.pending_from[i].second);
}

void Vault::commit_packs(TickState& t, std::int64_t now) {
  std::size_t at = 0;
  for (const std::size_t n : batch_cuts(t.pending_sizes)) {
    const std::uint64_t generation = ++s_->generation_;
    const std::int64_t started = base::monotonic_ns();
    const auto items =
        std::span<const std::unique_ptr<capture::Prepared>>(t.pending).subspan(at, n);
    auto outcomes =
        capture::commit_batch(s_->index_, s_->store_, items, generation,
                              std::span<const capture::Sealing>(t.pending_sealing).subspan(at, n));
    if (outcomes) {
      for (std::size_t i = 0; i < n; ++i) {
        take_outcome(
            t.report, t.pending_from[at + i].second.path, (*outcomes)[i],
            [&] { requeue_pending(t, at + i, now); }, [&] { keep_pending(t, at + i); });
      }
    } else if (n == 1) {
      take_outcome(
          t.report, t.pending_from[at].second.path, std::unexpected(outcomes.error()),
          [&] { requeue_pending(t, at, now); }, [&] { keep_pending(t, at); });
    } else {
      // One item that cannot be committed must not hold back the others:
      // each goes alone, in a pack of its own. What the failed batch did
      // commit is found again and completed.
      for (std::size_t i = 0; i < n; ++i) {
        auto one = capture::commit_batch(
            s_->index_, s_->store_, items.subspan(i, 1), ++s_->generation_,
            std::span<const capture::Sealing>(t.pending_sealing).subspan(at + i, 1));
        auto outcome = one ? Result<capture::CaptureOutcome>(std::move(one->front()))
                           : Result<capture::CaptureOutcome>(std::unexpected(one.error()));
        take_outcome(
            t.report, t.pending_from[at + i].second.path, outcome,
            [&] { requeue_pending(t, at + i, now); }, [&] { keep_pending(t, at + i); });
      }
    }
    t.report.commit_ms = base::saturating_add(t.report.commit_ms, ms_since(started));
    at += n;
  }
  t.pending.clear();
  t.pending_sizes.clear();
  t.pending_sealing.clear();
  t.pending_from.clear();
  t.pending_bytes = 0;
}

Result<void> Vault::write_node_events(const std::vector<std::int64_t>& revisions,
                                      std::int64_t now) {
  sqlite::Connection& conn = s_->index_.connection();
  if (revisions.empty()) return {};
  const std::int64_t move_since = base::saturating_add(now, -kMoveWindowNs);
  auto write = [&]() -> Result<void> {
    // Nothing written below deletes a node: with no deletion in the window
    // now, no new file of this tick is a move.
    auto moves_possible = s_->index_.deleted_since(move_since);
    if (!moves_possible) return std::unexpected(moves_possible.error());
    for (const std::int64_t id : revisions) {
      auto rev = s_->index_.revision(id);
      if (!rev) return std::unexpected(rev.error());
      if (!*rev) continue;
      const std::int64_t node = (*rev)->node_id;
      auto latest = s_->index_.latest_event(node);
      if (!latest) return std::unexpected(latest.error());
      if (gone(*latest)) {
        auto r = conn.execute(kInsertEvent, node, now, index::kEventBack, std::nullopt);
        if (!r) return std::unexpected(r.error());
      }
      if ((*rev)->seq == 1 && *moves_possible) {
        // A new file with the content of one deleted within the window: a move.
        auto from = s_->index_.deleted_with_content((*rev)->blake3, move_since, node);
        if (!from) return std::unexpected(from.error());
        if (*from) {
          if (auto r = s_->index_.set_moved((*from)->id, node); !r)
            return std::unexpected(r.error());
        }
      }
    }
    return {};
  };
  // One transaction for all the tick's events instead of one per statement;
  // what was written before a failure is kept, as it would be row by row.
  std::optional<sqlite::Transaction> tx;
  if (!conn.in_transaction()) {
    if (auto begun = conn.begin(sqlite::TxKind::Immediate)) tx.emplace(std::move(*begun));
  }
  auto written = write();
  if (tx) {
    auto committed = tx->commit();
    if (written && !committed) return std::unexpected(committed.error());
  }
  return written;
}

Result<RetentionReport> Vault::apply_retention(std::int64_t now) {
  if (auto r = require_writable(); !r) return std::unexpected(r.error());
  auto input = evict::planner_input(s_->index_);
  if (!input) return std::unexpected(input.error());
  const retention::Plan plan = retention::plan(
      *input, retention::Settings::of(s_->manifest_.retention), now, s_->disk_total_, s_->frozen_);
  RetentionReport out{0, plan.over_cap};
  if (s_->frozen_ || (s_->upkeep_hold_ && s_->upkeep_hold_())) return out;
  if (!plan.evict.empty()) {
    auto evicted = evict::execute(s_->index_, s_->store_, plan.evict, false);
    if (!evicted) return std::unexpected(evicted.error());
    out.evicted = evicted->evicted.size();
  }
  if (auto r = compact::compact(s_->index_, s_->store_, s_->generation_, &s_->pack_shapes_); !r)
    return std::unexpected(r.error());
  if (auto r = blocks::collect(s_->index_.connection(), s_->store_, s_->generation_,
                               s_->manifest_.codec.level, false);
      !r) {
    return std::unexpected(r.error());
  }
  if (auto r = s_->index_.reclaim(); !r) return std::unexpected(r.error());
  return out;
}

}  // namespace kestrin::vault
