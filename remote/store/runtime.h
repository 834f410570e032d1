#pragma once
// Small services of the asynchronous run time that stores and runs share,
// compiled once in runtime.cpp so that users need only asio/awaitable.hpp.

#include <asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "remote/store/store.h"

namespace kestrin_remote::store {

using Duration = std::chrono::milliseconds;

// A non-blocking sleep on the run time's timer.
asio::awaitable<void> sleep_for(Duration d);

// A sleep that a caller can replace (a test's clock).
using Sleep = std::function<asio::awaitable<void>(Duration)>;
Sleep timer_sleep();

// Runs a body under a deadline: its result when it ends first; timeout when
// the deadline passes first, and then the body is abandoned (cancelled at its
// next suspension, its result dropped).
asio::awaitable<Result<void>> within(Duration limit, asio::awaitable<Result<void>> body);
asio::awaitable<Result<std::optional<Bytes>>> within(
    Duration limit, asio::awaitable<Result<std::optional<Bytes>>> body);
asio::awaitable<Result<std::vector<std::string>>> within(
    Duration limit, asio::awaitable<Result<std::vector<std::string>>> body);
asio::awaitable<Result<StorePtr>> within(Duration limit, asio::awaitable<Result<StorePtr>> body);

// An asynchronous lock with one permit. Waiters are served in order.
class Permit {
 public:
  Permit();
  ~Permit();
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;

  // Waits for the permit.
  asio::awaitable<void> acquire();
  // Hands the permit to the next waiter, or frees it.
  void release();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Runs a coroutine to its end on a private single-threaded run time and
// returns when it has ended: for tests and tools, never inside a run.
void run_blocking(std::function<asio::awaitable<void>()> body);
// Runs several coroutines side by side on one such run time until all ended.
void run_blocking(std::vector<std::function<asio::awaitable<void>()>> bodies);

}  // namespace kestrin_remote::store
