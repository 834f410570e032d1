#pragma once
// A store that connects on its first operation, keeps the connected store for
// the rest of the job, and connects anew on the next operation when a connect
// fails. For targets whose connection is costly and stateful.
//
// A connected store whose operation fails with connect has lost its
// connection (a server or network that dropped an idle one): it is replaced.
// When it was connected by an earlier operation, the operation is tried once
// more on a new connection at once, so a pause never fails a run.
//
// One task connects at a time; the others wait for the permit and then use
// the store it made, or try their own connect when it failed. A connect that
// outlives the target's time-out is abandoned and fails with timeout.

#include <atomic>
#include <functional>

#include "remote/store/profile.h"
#include "remote/store/runtime.h"
#include "remote/store/secrets.h"
#include "remote/store/store.h"

namespace kestrin_remote::store {

class LazyStore : public RemoteStore {
 public:
  // Connects one store of the target.
  using Connect = std::function<asio::awaitable<Result<StorePtr>>(const profile::Profile&,
                                                                  const secrets::JobSecrets&)>;
  // The fingerprint the last connect attempt refused, if any.
  using Seen = std::function<std::optional<std::string>()>;

  LazyStore(profile::Profile profile, secrets::JobSecrets secrets, Connect connect, Seen seen = {});
  // Wipes the secrets and drops the connected store, closing its connection.
  ~LazyStore() override;

  // The connected store, connecting first when there is none; `fresh` tells
  // whether this call connected it.
  asio::awaitable<Result<RemoteStore*>> connected(bool* fresh = nullptr);

  asio::awaitable<Result<void>> put(std::string key, Bytes bytes) override;
  asio::awaitable<Result<std::optional<Bytes>>> get(std::string key) override;
  asio::awaitable<Result<std::vector<std::string>>> list(std::string prefix) override;
  asio::awaitable<Result<void>> remove(std::string key) override;
  std::optional<std::string> seen_fingerprint() const override;

 private:
  // Runs one operation on the connected store, replacing a store that lost
  // its connection.
  template <class T>
  asio::awaitable<Result<T>> through(std::function<asio::awaitable<Result<T>>(RemoteStore&)> op,
                                     std::function<asio::awaitable<Result<T>>(RemoteStore&)> last);
  void retire(RemoteStore* store);

  profile::Profile profile_;
  secrets::JobSecrets secrets_;
  Connect connect_;
  Seen seen_;
  Permit permit_;
  StorePtr store_;
  // Stores that lost their connection, kept until the end for any operation
  // still running on them.
  std::vector<StorePtr> retired_;
  // Set once store_ holds the connected store; read without the permit.
  std::atomic<RemoteStore*> ready_{nullptr};
};

}  // namespace kestrin_remote::store
