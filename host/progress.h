#pragma once
// Progress of long work, as people see it.
//
// The progress line of a long scan: files walked, files captured, bytes and
// rate, rewritten in place on standard error while that is a terminal, and
// nothing at all when it is not (a log file or a pipe gets only the result).
//
// How far the watcher has got with a burst of capture work (a full reconcile
// of the protected folders, or many files changed at once): the progress
// record that status answers carry. One `progress::Run` follows the bursts of
// one watcher run from the outcome of each capture tick.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "base/writer.h"
#include "engine/vault/vault_capture.h"
#include "worker/protocol/status.h"

namespace kestrin_host {

using kestrin::base::Writer;

// "walked 1234 files, captured 56 files, 7.8 MiB at 1.2 MiB/s".
std::string format_progress(std::uint64_t walked, std::uint64_t captured, std::uint64_t bytes,
                            std::int64_t elapsed_ms);

// Bytes as a person reads them: "512 B", "1.5 KiB", "7.8 MiB", "2.0 GiB".
std::string human_bytes(std::uint64_t bytes);

// The warning that capture waits for free space on the vault's disk; when
// the room there is known, it names how much is free (rounded down) and how
// much capture keeps free (rounded up), so that the one never seems to
// reach the other when it does not: "warning: capture paused, the vault's
// disk is low on free space (286.1 MiB free, keeps 1.0 GiB free)".
std::string low_space_warning(const std::optional<kestrin::vault::DiskRoom>& room);

class Progress {
 public:
  // `clock` answers milliseconds of a steady clock (tests pass their own).
  Progress(Writer& err, bool terminal, std::function<std::int64_t()> clock = {});
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;
  ~Progress() { finish(); }

  // Files looked at by the walk so far (counted across folders by the
  // caller); `now` shows it even when the line was rewritten just before.
  void walked(std::uint64_t files, bool now = false);
  // Totals captured so far.
  void captured(std::uint64_t files, std::uint64_t bytes);
  // Clears the line, so that what follows starts on a clean one.
  void finish();

 private:
  void show(bool force);

  Writer& err_;
  bool terminal_;
  std::function<std::int64_t()> clock_;
  std::int64_t started_ms_ = 0;
  std::int64_t shown_ms_ = 0;
  bool shown_ = false;
  std::uint64_t walked_ = 0;
  std::uint64_t captured_ = 0;
  std::uint64_t bytes_ = 0;
};

}  // namespace kestrin_host

namespace kestrin_host::progress {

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

}  // namespace kestrin_host::progress
