#pragma once
// Waiting for what another thread or process does: a condition polled until it
// holds or a time budget is spent, so no test loop runs unbounded.

#include <chrono>
#include <functional>
#include <thread>

namespace kestrin::testing {

// Polls `done` every `step` until it holds or `budget` has passed; the answer is
// its last value, so a condition met just at the end still counts.
inline bool wait_until(const std::function<bool()>& done, std::chrono::steady_clock::duration budget,
                       std::chrono::milliseconds step = std::chrono::milliseconds(50)) {
  const auto until = std::chrono::steady_clock::now() + budget;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(step);
  }
  return done();
}

}  // namespace kestrin::testing
