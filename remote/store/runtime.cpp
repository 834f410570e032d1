#include "remote/store/runtime.h"

#include <algorithm>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>

namespace kestrin_remote::store {

namespace {

// The race of a body against a timer. Everything here runs on the caller's
// executor (a strand or a single thread), so the shared state needs no lock.
template <class T>
asio::awaitable<Result<T>> race(Duration limit, asio::awaitable<Result<T>> body) {
  auto ex = co_await asio::this_coro::executor;
  struct Shared {
    explicit Shared(const asio::any_io_executor& e) : timer(e) {}
    asio::steady_timer timer;
    asio::cancellation_signal cancel;
    std::optional<Result<T>> result;
  };
  auto shared = std::make_shared<Shared>(ex);
  shared->timer.expires_after(limit);
  asio::co_spawn(ex, std::move(body),
                 asio::bind_cancellation_slot(
                     shared->cancel.slot(), [shared](std::exception_ptr e, Result<T> r) {
                       if (e) {
                         // A body that throws (an abandoned one, or a fault of a client
                         // library) reports no text of its own.
                         shared->result.emplace(std::unexpected(StoreError::other("failed")));
                       } else {
                         shared->result.emplace(std::move(r));
                       }
                       shared->timer.cancel();
                     }));
  std::error_code ec;
  co_await shared->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (shared->result) co_return std::move(*shared->result);
  // The deadline came first: the body is cancelled at its next suspension
  // and its result, when it comes, is dropped.
  shared->cancel.emit(asio::cancellation_type::all);
  co_return std::unexpected(StoreError(StoreError::Kind::timeout));
}

}  // namespace

asio::awaitable<void> sleep_for(Duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(d);
  co_await timer.async_wait(asio::use_awaitable);
}

Sleep timer_sleep() {
  return [](Duration d) { return sleep_for(d); };
}

asio::awaitable<Result<void>> within(Duration limit, asio::awaitable<Result<void>> body) {
  return race(limit, std::move(body));
}
asio::awaitable<Result<std::optional<Bytes>>> within(
    Duration limit, asio::awaitable<Result<std::optional<Bytes>>> body) {
  return race(limit, std::move(body));
}
asio::awaitable<Result<std::vector<std::string>>> within(
    Duration limit, asio::awaitable<Result<std::vector<std::string>>> body) {
  return race(limit, std::move(body));
}
asio::awaitable<Result<StorePtr>> within(Duration limit, asio::awaitable<Result<StorePtr>> body) {
  return race(limit, std::move(body));
}

// A waiter sleeps on a timer of its own that never expires by itself; the
// release that hands it the permit moves the expiry into the past, which
// also wakes a waiter that has not started its wait yet.
struct Permit::State {
  std::mutex mutex;
  bool held = false;
  std::deque<std::shared_ptr<asio::steady_timer>> waiters;
};

Permit::Permit() : state_(std::make_shared<State>()) {}
Permit::~Permit() = default;

asio::awaitable<void> Permit::acquire() {
  auto state = state_;
  const auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<asio::steady_timer> timer;
  {
    std::lock_guard lock(state->mutex);
    if (!state->held) {
      state->held = true;
      co_return;
    }
    timer = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
    state->waiters.push_back(timer);
  }
  std::error_code ec;
  try {
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  } catch (...) {
    ec = asio::error::operation_aborted;
  }
  if (timer->expiry() == asio::steady_timer::time_point::min()) co_return;
  // Cancelled while it waited: out of the queue, and a permit handed to it
  // meanwhile goes on to the next waiter, so that none is lost.
  bool handed = false;
  {
    std::lock_guard lock(state->mutex);
    const auto at = std::find(state->waiters.begin(), state->waiters.end(), timer);
    if (at != state->waiters.end()) {
      state->waiters.erase(at);
    } else {
      handed = true;
    }
  }
  if (handed) release();
  throw std::system_error(ec ? ec : asio::error::operation_aborted);
}

void Permit::release() {
  std::shared_ptr<asio::steady_timer> next;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->waiters.empty()) {
      state_->held = false;
      return;
    }
    next = std::move(state_->waiters.front());
    state_->waiters.pop_front();
  }
  // The permit passes to the waiter without being freed in between.
  next->expires_at(asio::steady_timer::time_point::min());
}

void run_blocking(std::function<asio::awaitable<void>()> body) {
  std::vector<std::function<asio::awaitable<void>()>> one;
  one.push_back(std::move(body));
  run_blocking(std::move(one));
}

void run_blocking(std::vector<std::function<asio::awaitable<void>()>> bodies) {
  asio::io_context io;
  std::exception_ptr failure;
  for (auto& body : bodies) {
    asio::co_spawn(io, body(), [&failure](std::exception_ptr e) {
      if (e && !failure) failure = e;
    });
  }
  // Run until no work is left, even past a handler that threw: work handed
  // to another thread comes back to this run time, which must outlive it.
  while (true) {
    try {
      io.run();
      break;
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace kestrin_remote::store
