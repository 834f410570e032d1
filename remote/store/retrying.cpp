/*
 * Wraps a store's operations in two rules: one repeats failed tries, the other lets go of a
 * running operation when a flag is set. The public methods of each class pass their work to one
 * template. The retry rule takes a callable, because an awaitable runs only once and each try
 * needs a new one. The cancel rule takes a single awaitable and spawns it as a task, which reports
 * back through a shared result and timer.
 */
#include "remote/store/retrying.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>

namespace kestrin_remote::backup {

using store::Bytes;
using store::Result;
using store::StoreError;

template <class T>
asio::awaitable<Result<T>> Retrying::again(std::function<asio::awaitable<Result<T>>()> attempt) {
  for (int tries = 1;; ++tries) {
    Result<T> r = co_await attempt();
    if (r) co_return r;
    const auto kind = r.error().kind();
    const bool transient = kind == StoreError::Kind::timeout || kind == StoreError::Kind::connect;
    // Tested before the sleep, so the last failure returns without a wait. With a base delay of
    // 100 ms the course is try, 100 ms, try, 200 ms, try.
    if (!transient || tries >= kMaxAttempts) co_return r;
    co_await sleep_(base_ * tries);
  }
}

// The template's body is in this source file, so other files can link only to the result types
// instantiated here. A further type needs its own line.
template asio::awaitable<Result<void>> Retrying::again(
    std::function<asio::awaitable<Result<void>>()>);
template asio::awaitable<Result<std::optional<Bytes>>> Retrying::again(
    std::function<asio::awaitable<Result<std::optional<Bytes>>>()>);
template asio::awaitable<Result<std::vector<std::string>>> Retrying::again(
    std::function<asio::awaitable<Result<std::vector<std::string>>>()>);

asio::awaitable<Result<void>> Retrying::put(std::string key, Bytes bytes) {
  // The bytes are moved, not copied, into the shared buffer that all tries read.
  co_return co_await put_shared(std::move(key), std::make_shared<const Bytes>(std::move(bytes)));
}

asio::awaitable<Result<void>> Retrying::put_shared(std::string key, store::SharedBytes bytes) {
  // Every try reads the one shared buffer, which stays for the next try.
  co_return co_await again<void>([&]() { return inner_.put_shared(key, bytes); });
}

asio::awaitable<Result<std::optional<Bytes>>> Retrying::get(std::string key) {
  // Capturing by reference works because this coroutine stays suspended, with key in its frame,
  // until again has finished. Each try gets a copy of key, which leaves it intact for the next.
  co_return co_await again<std::optional<Bytes>>([&]() { return inner_.get(key); });
}

asio::awaitable<Result<std::vector<std::string>>> Retrying::list(std::string prefix) {
  co_return co_await again<std::vector<std::string>>([&]() { return inner_.list(prefix); });
}

asio::awaitable<Result<void>> Retrying::remove(std::string key) {
  co_return co_await again<void>([&]() { return inner_.remove(key); });
}

}  // namespace kestrin_remote::backup

namespace kestrin_remote::backup {

namespace {

StoreError cancelled_error() { return StoreError::other("cancelled"); }

}  // namespace

template <class T>
asio::awaitable<Result<T>> Cancellable::until_cancelled(asio::awaitable<Result<T>> op) {
  // An awaitable does not run until it is awaited or spawned, so returning here drops op before
  // its first step.
  if (cancel_->load()) co_return std::unexpected(cancelled_error());
  auto ex = co_await asio::this_coro::executor;
  // The operation runs as a task of its own beside this one, on the same
  // executor, so that it can be let go where it stands; everything here
  // runs on that executor, so the shared state needs no lock.
  struct Shared {
    explicit Shared(const asio::any_io_executor& e) : timer(e) {}
    asio::steady_timer timer;
    asio::cancellation_signal stop;
    std::optional<Result<T>> result;
  };
  // Held by both sides, since either may end first: the completion handler of an abandoned
  // operation still writes here after this coroutine has returned.
  auto shared = std::make_shared<Shared>(ex);
  asio::co_spawn(ex, std::move(op),
                 asio::bind_cancellation_slot(
                     shared->stop.slot(), [shared](std::exception_ptr e, Result<T> r) {
                       // An exception from the operation becomes an ordinary store error and is
                       // not thrown on to the caller.
                       if (e) {
                         shared->result.emplace(std::unexpected(StoreError::other("failed")));
                       } else {
                         shared->result.emplace(std::move(r));
                       }
                       // Wakes the loop below at once; otherwise a finished operation would wait
                       // for the rest of the poll interval.
                       shared->timer.cancel();
                     }));
  // The stored result decides, not the timer: a handler that ran before the wait began had no wait
  // to cancel, and this test still sees its result.
  while (!shared->result) {
    if (cancel_->load()) {
      shared->stop.emit(asio::cancellation_type::all);
      co_return std::unexpected(cancelled_error());
    }
    shared->timer.expires_after(kPoll);
    // Left unread: the wait ends the same way for this loop whether the interval ran out or the
    // handler cancelled the timer. Redirecting the error keeps that cancel from being thrown.
    std::error_code ec;
    try {
      co_await shared->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    } catch (...) {
      // This operation was cancelled from above: so is the one it runs.
      shared->stop.emit(asio::cancellation_type::all);
      throw;
    }
    // Tested before the cancellation state, so an operation that has finished keeps its result
    // even if a cancellation arrived meanwhile.
    if (shared->result) break;
    const auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
      shared->stop.emit(asio::cancellation_type::all);
      // A cancellation from above is reported as a timeout, a kind that Retrying::again tries
      // again, unlike the error for the job's flag.
      co_return std::unexpected(StoreError(StoreError::Kind::timeout));
    }
  }
  co_return std::move(*shared->result);
}

asio::awaitable<Result<void>> Cancellable::put(std::string key, Bytes bytes) {
  co_return co_await put_shared(std::move(key), std::make_shared<const Bytes>(std::move(bytes)));
}

asio::awaitable<Result<void>> Cancellable::put_shared(std::string key, store::SharedBytes bytes) {
  // Named first: g++ 12 mishandles a temporary argument of a co_await.
  auto op = inner_.put_shared(std::move(key), std::move(bytes));
  co_return co_await until_cancelled<void>(std::move(op));
}

asio::awaitable<Result<std::optional<Bytes>>> Cancellable::get(std::string key) {
  // The key is handed over to the operation, which may outlive this coroutine once abandoned; a
  // reference to the local key would then dangle.
  auto op = inner_.get(std::move(key));
  co_return co_await until_cancelled<std::optional<Bytes>>(std::move(op));
}

asio::awaitable<Result<std::vector<std::string>>> Cancellable::list(std::string prefix) {
  auto op = inner_.list(std::move(prefix));
  co_return co_await until_cancelled<std::vector<std::string>>(std::move(op));
}

asio::awaitable<Result<void>> Cancellable::remove(std::string key) {
  // The result of an abandoned remove is dropped, so after "cancelled" the caller cannot tell
  // whether the object is gone.
  auto op = inner_.remove(std::move(key));
  co_return co_await until_cancelled<void>(std::move(op));
}

}  // namespace kestrin_remote::backup
