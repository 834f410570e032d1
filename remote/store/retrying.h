#pragma once
// The stores a job reaches its target through.
//
// Retrying: each operation is the decorated store's, tried again after a
// timeout or connect failure, at most three tries with waits of one and then
// two base delays between them. Every other failure is returned at once; the
// last failure when the tries are used up. It owns nothing and keeps no state
// between operations.
//
// Cancellable: each operation is the decorated store's until the job's
// cancel flag is set (it is read every 20 ms); then the operation is
// abandoned as at its deadline (its body stops where it stands, its result
// is dropped) and fails at once with other "cancelled", which no retry
// repeats. An operation started once the flag is set fails before it reaches
// the target. So a cancel ends a job within moments whatever the server
// does. The decorated store must outlive the run time the operations ran on:
// an abandoned operation may still be ending there.

#include <atomic>
#include <memory>

#include "remote/store/runtime.h"
#include "remote/store/store.h"

namespace kestrin_remote::backup {

class Retrying : public store::RemoteStore {
 public:
  static constexpr int kMaxAttempts = 3;

  Retrying(store::RemoteStore& inner, store::Duration base_delay,
           store::Sleep sleep = store::timer_sleep())
      : inner_(inner), base_(base_delay), sleep_(std::move(sleep)) {}

  asio::awaitable<store::Result<void>> put(std::string key, store::Bytes bytes) override;
  asio::awaitable<store::Result<void>> put_shared(std::string key,
                                                  store::SharedBytes bytes) override;
  asio::awaitable<store::Result<std::optional<store::Bytes>>> get(std::string key) override;
  asio::awaitable<store::Result<std::vector<std::string>>> list(std::string prefix) override;
  asio::awaitable<store::Result<void>> remove(std::string key) override;

  // The retry rule around one operation: `attempt` starts one try.
  template <class T>
  asio::awaitable<store::Result<T>> again(
      std::function<asio::awaitable<store::Result<T>>()> attempt);

 private:
  store::RemoteStore& inner_;
  store::Duration base_;
  store::Sleep sleep_;
};

}  // namespace kestrin_remote::backup

namespace kestrin_remote::backup {

class Cancellable : public store::RemoteStore {
 public:
  static constexpr store::Duration kPoll{20};

  Cancellable(store::RemoteStore& inner, std::shared_ptr<const std::atomic<bool>> cancel)
      : inner_(inner), cancel_(std::move(cancel)) {}

  asio::awaitable<store::Result<void>> put(std::string key, store::Bytes bytes) override;
  asio::awaitable<store::Result<void>> put_shared(std::string key,
                                                  store::SharedBytes bytes) override;
  asio::awaitable<store::Result<std::optional<store::Bytes>>> get(std::string key) override;
  asio::awaitable<store::Result<std::vector<std::string>>> list(std::string prefix) override;
  asio::awaitable<store::Result<void>> remove(std::string key) override;
  std::optional<std::string> seen_fingerprint() const override { return inner_.seen_fingerprint(); }
  std::optional<std::string> refusal() const override { return inner_.refusal(); }

 private:
  template <class T>
  asio::awaitable<store::Result<T>> until_cancelled(asio::awaitable<store::Result<T>> op);

  store::RemoteStore& inner_;
  std::shared_ptr<const std::atomic<bool>> cancel_;
};

}  // namespace kestrin_remote::backup
