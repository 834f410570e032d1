/*
 * Reports long work in two ways: a console line rewritten in place, and a record of capture bursts
 * for status answers. For the line, new totals are stored first and then drawn through one
 * throttled routine, so a skipped redraw loses no counts. For the record, each tick is folded into
 * a running total and a one-minute window of samples, from which `info` derives phase, rate and
 * time left without changing state. A burst cannot end while `walking` is set, so `walk_done`
 * clears it before the closing tick.
 */
#include "host/progress.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>

#include "base/time.h"

namespace kestrin_host {

namespace {

// Rewriting the line more often than this only costs time.
constexpr std::int64_t kShowEveryMs = 200;

std::int64_t steady_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

std::string human_bytes(std::uint64_t bytes) {
  static constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  if (bytes < 1024) return std::to_string(bytes) + " B";
  // Dividing until the value is below 1024 picks the unit: 1536 bytes become 1.5 and read "1.5
  // KiB".
  double value = static_cast<double>(bytes);
  std::size_t unit = 0;
  while (value >= 1024.0 && unit + 1 < std::size(kUnits)) {
    value /= 1024.0;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
  return text;
}

namespace {

// Bytes in the largest binary unit they fill, to one decimal, rounded up or
// down.
std::string rounded_bytes(std::uint64_t bytes, bool up) {
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  if (bytes < 1024) return std::to_string(bytes) + " B";
  std::size_t unit = 0;
  unsigned __int128 scale = 1024;
  while (unit + 1 < std::size(kUnits) && bytes / scale >= 1024) {
    scale *= 1024;
    ++unit;
  }
  // Integer tenths keep the rounding direction exact, and 128 bits hold the product where ten
  // times a large count would overflow 64. For 300000000 bytes the scale is 1 MiB and the quotient
  // 2861 with a remainder, so rounding down gives 286.1 MiB and rounding up 286.2 MiB.
  const unsigned __int128 ten = static_cast<unsigned __int128>(bytes) * 10;
  auto tenths = static_cast<std::uint64_t>(ten / scale + (up && ten % scale != 0 ? 1 : 0));
  // Rounding up can fill the unit: 1024.0 KiB is 1.0 MiB.
  if (tenths >= 10240 && unit + 1 < std::size(kUnits)) {
    ++unit;
    // 1048575 bytes rounded up come to 10240 tenths of a KiB; dividing by 1024, rounded up, leaves
    // 10 tenths of a MiB.
    tenths = (tenths + 1023) / 1024;
  }
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " " + kUnits[unit];
}

}  // namespace

std::string low_space_warning(const std::optional<kestrin::vault::DiskRoom>& room) {
  std::string line = "warning: capture paused, the vault's disk is low on free space";
  if (room) {
    line += " (" + rounded_bytes(room->free, false) + " free, keeps " +
            rounded_bytes(room->keep_free, true) + " free)";
  }
  return line;
}

std::string format_progress(std::uint64_t walked, std::uint64_t captured, std::uint64_t bytes,
                            std::int64_t elapsed_ms) {
  std::string line = "walked " + std::to_string(walked) + " files, captured " +
                     std::to_string(captured) + " files, " + human_bytes(bytes);
  // Without elapsed time there is no rate, which also avoids dividing by zero. 3145728 bytes in
  // 2000 ms give 1572864 a second, shown as 1.5 MiB/s.
  if (elapsed_ms > 0) {
    const auto rate = static_cast<std::uint64_t>(static_cast<double>(bytes) * 1000.0 /
                                                 static_cast<double>(elapsed_ms));
    line += " at " + human_bytes(rate) + "/s";
  }
  return line;
}

Progress::Progress(Writer& err, bool terminal, std::function<std::int64_t()> clock)
    : err_(err), terminal_(terminal), clock_(clock ? std::move(clock) : steady_ms) {
  started_ms_ = clock_();
}

void Progress::walked(std::uint64_t files, bool now) {
  walked_ = files;
  show(now);
}

void Progress::captured(std::uint64_t files, std::uint64_t bytes) {
  captured_ = files;
  bytes_ = bytes;
  show(false);
}

void Progress::show(bool force) {
  if (!terminal_) return;
  const std::int64_t now = clock_();
  // `shown_` lets the first draw through at once, also after `finish`, whatever `shown_ms_` holds.
  // After a draw at 1000 ms, an unforced one at 1150 is dropped and one at 1200 is written.
  if (!force && shown_ && now - shown_ms_ < kShowEveryMs) return;
  shown_ms_ = now;
  shown_ = true;
  // Back to the start of the line, the new text, the rest of the old one erased.
  (void)err_.write("\r" + format_progress(walked_, captured_, bytes_, now - started_ms_) +
                   "\x1b[K");
}

void Progress::finish() {
  // `shown_` is set only after the terminal check, so nothing is erased in a pipe, and the
  // destructor's second call does nothing.
  if (!shown_) return;
  shown_ = false;
  (void)err_.write("\r\x1b[K");
}

}  // namespace kestrin_host

namespace kestrin_host::progress {

namespace {

using kestrin::base::saturating_add;
using kestrin_worker::protocol::ProgressInfo;

// Samples are kept for this long while a run goes on.
constexpr Clock::duration kWindow = std::chrono::seconds(60);
// A rate needs samples at least this far apart.
constexpr std::chrono::seconds kMinSpan{5};

std::uint64_t whole_seconds(Clock::duration d) {
  // A negative span would otherwise wrap to a huge unsigned number.
  if (d <= Clock::duration::zero()) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

}  // namespace

void Run::walk_started() {
  walking = true;
  // `shown_` is left alone, so the previous failures stay visible until this reconcile is over and
  // nothing waits.
  failures_.clear();
}

void Run::observe(Clock::time_point now, std::uint64_t captured, const FailureCounts& failed_by,
                  std::uint64_t pending) {
  for (const auto& [reason, count] : failed_by) {
    auto& total = failures_[reason];
    total = saturating_add(total, count);
  }
  if ((captured != 0 || pending != 0) && !going()) {
    started_ = now;
    finished_.reset();
    saved_ = 0;
    samples_.clear();
    // The zero sample is the baseline that lets the files of the burst's first tick count towards
    // the rate.
    samples_.emplace_back(now, 0);
  }
  if (going()) {
    saved_ = saturating_add(saved_, captured);
    pending_ = pending;
    samples_.emplace_back(now, saved_);
    while (!samples_.empty() && now - samples_.front().first > kWindow) samples_.pop_front();
    if (pending == 0 && !walking) finished_ = now;
  }
  if (pending == 0 && !walking) shown_ = failures_;
}

void Run::walk_done(Clock::time_point now, std::uint64_t pending) {
  // Must come before `observe`, which ends the burst only when `walking` is false.
  walking = false;
  observe(now, 0, {}, pending);
}

std::optional<ProgressInfo> Run::info(Clock::time_point now) const {
  if (!started_) return std::nullopt;

  std::uint64_t rate = 0;
  if (!samples_.empty()) {
    const auto& [first_at, first_saved] = samples_.front();
    const auto& [last_at, last_saved] = samples_.back();
    const Clock::duration span = last_at - first_at;
    // A shorter span leaves the rate at 0, so two close ticks cannot produce a wild figure. With
    // samples 30 seconds apart and 45 files between them, the rate is 45 * 60 / 30 = 90 a minute.
    if (span >= kMinSpan) {
      const double seconds = std::chrono::duration<double>(span).count();
      const double value =
          std::round(static_cast<double>(last_saved - first_saved) * 60.0 / seconds);
      // Converting a double beyond the integer's range is undefined, so such a value is capped
      // first.
      rate = value >= static_cast<double>(std::numeric_limits<std::uint64_t>::max())
                 ? std::numeric_limits<std::uint64_t>::max()
                 : static_cast<std::uint64_t>(value);
    }
  }

  ProgressInfo out;
  Clock::time_point end = now;
  if (going()) {
    if (!walking && !paused) out.eta_secs = ProgressInfo::eta_secs_for(pending_, rate);
    out.paused = paused;
  } else {
    // Elapsed time stops growing once the burst has finished.
    end = *finished_;
    out.done_secs_ago = whole_seconds(now - *finished_);
  }
  out.phase = walking ? "counting" : (going() ? "saving" : "done");
  out.saved = saved_;
  out.total = saturating_add(saved_, pending_);
  out.per_minute = rate;
  out.elapsed_secs = whole_seconds(end - *started_);
  out.failed_by = shown_;
  return out;
}

}  // namespace kestrin_host::progress
