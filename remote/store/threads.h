#pragma once
// The threads that blocking calls run on, away from a run time: a bounded
// set started as calls need them, and the way a coroutine hands a call to
// one and awaits its result. A thread the system will not start (a process
// or task limit, or no room for its stack) never ends the program: the call
// is served by a thread already running, or its operation ends with the
// word "thread_start_failed".

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/execution/context.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/execution_context.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/query.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "remote/store/store.h"

namespace kestrin_remote::store {

// At most this many store threads per run time.
inline constexpr unsigned kStoreThreads = 8;

// Up to `most` threads named `name` (at most 15 characters are kept) that
// run the calls handed to them in order, each on the first free thread. A
// thread is started when a call finds none free, and they all live until
// the set is dropped; what each thread kept of OpenSSL is let go before it
// ends.
class CallThreads {
 public:
  using Call = std::move_only_function<void()>;

  CallThreads(std::string name, unsigned most);
  // Runs what is still queued, then joins the threads (as `stop`).
  ~CallThreads();
  CallThreads(const CallThreads&) = delete;
  CallThreads& operator=(const CallThreads&) = delete;

  // Queues `call` (taking it) for a free thread, starting one when none is
  // free and fewer than `most` run. False when no thread runs and none can
  // be started: `call` is then left as it was. Also false once the set
  // stops.
  bool submit(Call& call);

  // The threads running now.
  unsigned running() const;

  // Refuses calls from now on, lets the threads run what is still queued
  // and joins them.
  void stop();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The store threads of the run time that owns `context`: made on its first
// use, joined when the run time is dropped, at most kStoreThreads.
CallThreads& store_threads(asio::execution_context& context);

namespace detail {

// An operation's call on its way to a thread and back. The call, its result
// and the awaiting handler go back to the run time together and are dropped
// there.
template <class T, class Handler>
struct Errand {
  std::function<T(const std::atomic<bool>&)> call;
  std::shared_ptr<std::atomic<bool>> cancel;
  Handler waiting;
  std::optional<T> result;
};

}  // namespace detail

// Runs `call` on one of `threads` (the run time's store threads when null)
// and resumes the awaiting coroutine on its executor with the result, or
// with `refused` when no thread can take it. While the call is away the
// executor counts it as outstanding work, so a run time does not end under
// it. When the awaiting operation is cancelled (a deadline passed) the
// call's flag is set; the call is expected to notice it and end soon.
//
// Not a coroutine itself: the call is moved straight into the operation
// that the awaiting coroutine suspends on, and from there to the thread.
// The start of the operation throws nothing but a failed allocation.
template <class T>
asio::awaitable<T> on_threads(CallThreads* threads, std::function<T(const std::atomic<bool>&)> call,
                              T refused) {
  auto start = [threads](auto handler, std::function<T(const std::atomic<bool>&)> call, T refused) {
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      slot.assign([cancel](asio::cancellation_type) { cancel->store(true); });
    }
    auto ex = asio::prefer(asio::get_associated_executor(handler),
                           asio::execution::outstanding_work.tracked);
    CallThreads& set =
        threads != nullptr ? *threads : store_threads(asio::query(ex, asio::execution::context));
    using Errand = detail::Errand<T, decltype(handler)>;
    auto errand = std::make_unique<Errand>(
        Errand{std::move(call), std::move(cancel), std::move(handler), {}});
    Errand* const at = errand.get();
    // The call's result goes back to the run time with the errand, and the
    // call is dropped there before the coroutine goes on. A result already
    // there (refused) is sent back without a call.
    CallThreads::Call job = [errand = std::move(errand), ex]() mutable {
      if (!errand->result) errand->result.emplace(errand->call(*errand->cancel));
      asio::post(ex, [errand = std::move(errand)]() mutable {
        auto waiting = std::move(errand->waiting);
        T result = std::move(*errand->result);
        errand.reset();
        std::move(waiting)(std::move(result));
      });
    };
    if (set.submit(job)) return;
    // No thread: the operation ends with `refused`, on its own executor.
    at->result.emplace(std::move(refused));
    job();
  };
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(T)>(
      start, asio::use_awaitable, std::move(call), std::move(refused));
}

// A blocking call of a store on the run time's store threads. A call whose
// operation was abandoned before a thread took it up is not made.
template <class T>
asio::awaitable<T> offload(std::function<T(const std::atomic<bool>&)> call) {
  std::function<T(const std::atomic<bool>&)> checked =
      [call = std::move(call)](const std::atomic<bool>& cancel) -> T {
    if (cancel.load()) return T(std::unexpected(StoreError(StoreError::Kind::timeout)));
    return call(cancel);
  };
  return on_threads<T>(nullptr, std::move(checked),
                       T(std::unexpected(StoreError::other(kThreadStartFailed))));
}

}  // namespace kestrin_remote::store
