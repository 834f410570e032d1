/*
 * Runs a caller's slow work on a second thread while the calling thread waits and emits a
 * heartbeat line whenever one is due. `report` alone sets `last_report_`, and both wait
 * computations measure from it, so lines keep their spacing across separate runs. `tick` adds to
 * the totals that the next line prints.
 */
#include "host/observation.h"

#include <pthread.h>

#include <array>
#include <future>
#include <system_error>
#include <thread>

#include "base/time.h"

namespace kestrin_host::observation {

namespace {

constexpr std::array<std::string_view, 9> kBuckets = {
    "disk",   "gone",      "other",       "index",        "in_use",
    "denied", "too_large", "online_only", "check_failed",
};

}  // namespace

std::string_view bucket(std::string_view reason) {
  // Returns the table's own view, not the argument, so the result stays valid after the storage
  // behind `reason` is gone.
  for (std::string_view b : kBuckets) {
    if (b == reason) return b;
  }
  return "other";
}

std::optional<std::string> Observation::report(Clock::time_point now, bool show,
                                               std::uint64_t hints_sent) {
  if (!show) return std::nullopt;
  if (last_report_ && now - *last_report_ < interval_) return std::nullopt;
  last_report_ = now;
  std::string failures;
  for (const auto& [word, count] : failed_by_) {
    if (!failures.empty()) failures += ",";
    failures += word + ":" + std::to_string(count);
  }
  if (failures.empty()) failures = "none";
  return "protection heartbeat hints_sent=" + std::to_string(hints_sent) +
         " ticks=" + std::to_string(ticks_) + " captured=" + std::to_string(captured_) +
         " failed=" + std::to_string(failed_) + " failed_by=" + failures;
}

void Observation::tick(const kestrin_worker::protocol::TickInfo& tick) {
  using kestrin::base::saturating_add;
  ticks_ = saturating_add(ticks_, std::uint64_t{1});
  captured_ = saturating_add(captured_, std::uint64_t{tick.captured.size()});
  failed_ = saturating_add(failed_, tick.failed);
  for (const auto& [reason, count] : tick.failed_by) {
    auto& total = failed_by_[std::string(bucket(reason))];
    total = saturating_add(total, count);
  }
}

Clock::duration Observation::until_report(Clock::time_point now) const {
  if (!last_report_) return Clock::duration::zero();
  const Clock::duration since = now - *last_report_;
  return since >= interval_ ? Clock::duration::zero() : interval_ - since;
}

Clock::duration Observation::wait_for(bool show) const {
  // Without `show` no line will come, so each round waits a full interval. Otherwise only the
  // remainder counts: 450 s after the last line, a 600 s interval leaves 150 s.
  if (!show || !last_report_) return show ? Clock::duration::zero() : interval_;
  const Clock::duration since = Clock::now() - *last_report_;
  return since >= interval_ ? Clock::duration::zero() : interval_ - since;
}

void Observation::run(bool show, std::uint64_t hints_sent, const std::function<void()>& work,
                      const std::function<void(const std::string&)>& say, const char* name) {
  // A line already due goes out before the call starts. With `show` this also leaves
  // `last_report_` set, so the wait below does not begin with a zero timeout.
  if (auto line = report(Clock::now(), show, hints_sent)) say(*line);
  // The promise goes with the call thread: a work that throws drops it
  // unfulfilled, which ends the wait as well.
  std::promise<void> slot;
  std::future<void> finished = slot.get_future();
  std::thread call;
  try {
    call = std::thread([&work, name, slot = std::move(slot)]() mutable {
      if (name != nullptr) ::pthread_setname_np(::pthread_self(), name);
      try {
        work();
        slot.set_value();
      } catch (...) {
      }
    });
  } catch (const std::system_error&) {
    // No call thread: the work is done here, without heartbeats meanwhile.
    try {
      work();
    } catch (...) {
    }
    return;
  }
  while (finished.wait_for(wait_for(show)) != std::future_status::ready) {
    if (auto line = report(Clock::now(), show, hints_sent)) say(*line);
  }
  // A ready future only means the result is in; joining makes sure the thread has let go of `work`
  // before the caller's data goes away. Destroying a thread that is still joinable would terminate
  // the program.
  call.join();
}

}  // namespace kestrin_host::observation
