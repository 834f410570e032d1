#pragma once
// Runs a blocking call on a thread of its own and resumes the awaiting
// coroutine on its executor with the result. While the call runs the
// executor counts it as outstanding work, so a run time does not end under
// it. When the awaiting operation is cancelled (a deadline passed), the
// call's cancel flag is set; the call is expected to notice it and end soon.

#include <openssl/crypto.h>
#include <pthread.h>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

namespace kestrin_remote::object {

// Not a coroutine itself: the call is moved straight into the operation
// that the awaiting coroutine suspends on, and from there into the thread.
// The thread keeps nothing of it: the call, its result and the awaiting
// coroutine go back to the run time together and are dropped there, and
// the last the thread does with the run time is to let go of its count of
// work.
template <class T>
asio::awaitable<T> offload(std::function<T(const std::atomic<bool>&)> call) {
  auto start = [](auto handler, std::function<T(const std::atomic<bool>&)> call) {
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      slot.assign([cancel](asio::cancellation_type) { cancel->store(true); });
    }
    auto ex = asio::prefer(asio::get_associated_executor(handler),
                           asio::execution::outstanding_work.tracked);
    using Handler = decltype(handler);
    struct Errand {
      std::function<T(const std::atomic<bool>&)> call;
      std::shared_ptr<std::atomic<bool>> cancel;
      Handler waiting;
      std::optional<T> result;
    };
    auto errand = std::make_unique<Errand>(
        Errand{std::move(call), std::move(cancel), std::move(handler), std::nullopt});
    std::thread([errand = std::move(errand), ex = std::move(ex)]() mutable {
      pthread_setname_np(pthread_self(), "kestrin-store");
      errand->result.emplace(errand->call(*errand->cancel));
      // What OpenSSL keeps for this thread (curl signs, hashes and speaks
      // TLS with it) is let go before the result goes back: once it has,
      // the caller may end the program while this thread is still ending.
      OPENSSL_thread_stop();
      asio::post(ex, [errand = std::move(errand)]() mutable {
        // The call is dropped before the coroutine goes on.
        auto waiting = std::move(errand->waiting);
        T result = std::move(*errand->result);
        errand.reset();
        std::move(waiting)(std::move(result));
      });
    }).detach();
  };
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(T)>(start, asio::use_awaitable,
                                                                       std::move(call));
}

}  // namespace kestrin_remote::object
