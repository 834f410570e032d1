#pragma once
// Observation of the watcher's slow calls. Each worker request (and the
// other slow steps of the main loop) runs on a call thread while the loop's
// thread waits for its result and keeps printing the heartbeat line at a
// fixed interval. The same object keeps the running totals of capture ticks
// and of capture failures by reason that the heartbeat reports.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "worker/client.h"
#include "worker/protocol/status.h"

namespace kestrin_host::observation {

using Clock = std::chrono::steady_clock;
using kestrin_worker::client::ClientError;

// The text of a call thread that ended without a result.
inline constexpr std::string_view kUnavailable = "worker operation unavailable";
// The watcher's interval between heartbeat lines.
inline constexpr std::chrono::seconds kInterval{600};

// The bucket a failure reason counts under: one of the nine bucket words,
// else "other".
std::string_view bucket(std::string_view reason);

class Observation {
 public:
  explicit Observation(Clock::duration interval = kInterval) : interval_(interval) {}

  // The heartbeat line when one is due: with `show`, the first call and then
  // whenever at least the interval has passed since the last line. The
  // caller prints it with the watcher's line printer.
  std::optional<std::string> report(Clock::time_point now, bool show, std::uint64_t hints_sent);

  // How long until the next heartbeat line is due: zero when none was made
  // yet or the interval has passed.
  Clock::duration until_report(Clock::time_point now) const;

  // Adds one tick's figures to the totals.
  void tick(const kestrin_worker::protocol::TickInfo& tick);

  // Runs `work` on a call thread and waits for its result, saying a
  // heartbeat line through `say` whenever one is due meanwhile. A call
  // thread that ends without a result (it threw, or never answered) gives a
  // protocol error "worker operation unavailable". The call thread is
  // always joined before this returns, so `work` may borrow the caller's
  // data. With a `name` (at most 15 characters), the call thread goes by
  // it; without, by the caller's.
  template <class Work, class Say>
  auto during(bool show, std::uint64_t hints_sent, Work&& work, Say&& say,
              const char* name = nullptr) -> std::invoke_result_t<Work&> {
    using Result = std::invoke_result_t<Work&>;
    std::optional<Result> out;
    run(
        show, hints_sent, [&] { out.emplace(work()); }, [&](const std::string& line) { say(line); },
        name);
    if (!out) return std::unexpected(ClientError::protocol(std::string(kUnavailable)));
    return std::move(*out);
  }

  std::uint64_t ticks() const { return ticks_; }
  std::uint64_t captured() const { return captured_; }
  std::uint64_t failed() const { return failed_; }
  const std::map<std::string, std::uint64_t>& failed_by() const { return failed_by_; }

 private:
  // Runs `work` on a call thread and waits for it to end, saying each
  // heartbeat line that falls due meanwhile. A work that throws ends as if
  // it had finished; it leaves nothing behind. When no call thread can be
  // started, the work runs on the caller's thread, without heartbeats.
  void run(bool show, std::uint64_t hints_sent, const std::function<void()>& work,
           const std::function<void(const std::string&)>& say, const char* name);
  // How long to wait for a result before the next heartbeat is due.
  Clock::duration wait_for(bool show) const;

  std::optional<Clock::time_point> last_report_;
  std::uint64_t ticks_ = 0;
  std::uint64_t captured_ = 0;
  std::uint64_t failed_ = 0;
  std::map<std::string, std::uint64_t> failed_by_;
  Clock::duration interval_;
};

}  // namespace kestrin_host::observation
