#pragma once
// The store a backup run reaches its target through: each operation is the
// decorated store's, tried again after a timeout or connect failure, at most
// three tries with waits of one and then two base delays between them. Every
// other failure is returned at once; the last failure when the tries are used
// up. It owns nothing and keeps no state between operations.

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
