#pragma once
// A store that connects on its first operation, keeps the connected store for
// the rest of the job, and connects anew on the next operation when a connect
// fails. For targets whose connection is costly and stateful.
//
// A connected store that can lose its connection for good says so through
// `Severable`: after one of its operations failed and it reports itself
// lost, the lazy store lets it go (once the operations still running on it
// end) and connects anew on the next operation.
//
// One task connects at a time; the others wait for the permit and then use
// the store it made, or try their own connect when it failed. A connect that
// outlives the target's time-out is abandoned and fails with timeout.

#include <functional>
#include <mutex>

#include "remote/store/profile.h"
#include "remote/store/runtime.h"
#include "remote/store/secrets.h"
#include "remote/store/store.h"

namespace kestrin_remote::store {

class Severable {
 public:
  virtual ~Severable() = default;
  // Whether the store has no connection left and never will.
  virtual bool lost() const = 0;
};

class LazyStore : public RemoteStore {
 public:
  // Connects one store of the target.
  using Connect = std::function<asio::awaitable<Result<StorePtr>>(const profile::Profile&,
                                                                  const secrets::JobSecrets&)>;

  LazyStore(profile::Profile profile, secrets::JobSecrets secrets, Connect connect);
  // Wipes the secrets and drops the connected store, closing its connection.
  ~LazyStore() override;

  // The connected store, connecting first when there is none.
  asio::awaitable<Result<std::shared_ptr<RemoteStore>>> connected();

  asio::awaitable<Result<void>> put(std::string key, Bytes bytes) override;
  asio::awaitable<Result<std::optional<Bytes>>> get(std::string key) override;
  asio::awaitable<Result<std::vector<std::string>>> list(std::string prefix) override;
  asio::awaitable<Result<void>> remove(std::string key) override;

 private:
  profile::Profile profile_;
  secrets::JobSecrets secrets_;
  Connect connect_;
  template <class T>
  Result<T> checked(const std::shared_ptr<RemoteStore>& store, Result<T> result);

  Permit permit_;
  // The connected store; read and written under the mutex, which is held
  // only while the pointer is copied.
  std::mutex mutex_;
  std::shared_ptr<RemoteStore> store_;
};

}  // namespace kestrin_remote::store
