#pragma once
// How far the watcher has got with a burst of capture work (a full reconcile
// of the protected folders, or many files changed at once): the progress
// record that status answers carry. One `Run` follows the bursts of one
// watcher run from the outcome of each capture tick.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "worker/protocol.h"

namespace kestrin_cli::progress {

using Clock = std::chrono::steady_clock;
using FailureCounts = kestrin_worker::protocol::FailureCounts;

class Run {
 public:
  // A full reconcile begins: the run cannot end until `walk_done`, and the
  // failures counted from now on are the ones shown when it is over.
  void walk_started();

  // The outcome of one tick: files captured, failures by reason, and how
  // many files still wait.
  void observe(Clock::time_point now, std::uint64_t captured, const FailureCounts& failed_by,
               std::uint64_t pending);

  // The full reconcile is over, `pending` files wait.
  void walk_done(Clock::time_point now, std::uint64_t pending);

  // The progress record; none before the first run started.
  std::optional<kestrin_worker::protocol::ProgressInfo> info(Clock::time_point now) const;

  // Why capture is paused ("battery"), set and cleared by the main loop.
  std::optional<std::string> paused;
  // A full reconcile is in progress. The main loop clears it without
  // `walk_done` when the reconcile did not complete.
  bool walking = false;

 private:
  bool going() const { return started_ && !finished_; }

  std::deque<std::pair<Clock::time_point, std::uint64_t>> samples_;  // oldest first
  std::optional<Clock::time_point> started_;
  std::optional<Clock::time_point> finished_;
  std::uint64_t saved_ = 0;
  std::uint64_t pending_ = 0;
  FailureCounts failures_;  // since the last walk_started
  FailureCounts shown_;
};

}  // namespace kestrin_cli::progress
