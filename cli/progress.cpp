#include "cli/progress.h"

#include <cmath>
#include <limits>

#include "base/time.h"

namespace kestrin_cli::progress {

namespace {

using kestrin::base::saturating_add;
using kestrin_worker::protocol::ProgressInfo;

// Samples are kept for this long while a run goes on.
constexpr Clock::duration kWindow = std::chrono::seconds(60);
// A rate needs samples at least this far apart.
constexpr std::chrono::seconds kMinSpan{5};

std::uint64_t whole_seconds(Clock::duration d) {
  if (d <= Clock::duration::zero()) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

}  // namespace

void Run::walk_started() {
  walking = true;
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
    if (span >= kMinSpan) {
      const double seconds = std::chrono::duration<double>(span).count();
      const double value =
          std::round(static_cast<double>(last_saved - first_saved) * 60.0 / seconds);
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

}  // namespace kestrin_cli::progress
