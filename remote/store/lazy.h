#pragma once
// A store that connects on its first operation, keeps the connected store for
// the rest of the job, and connects anew on the next operation when a connect
// fails. For targets whose connection is costly and stateful.
//
// A connected store is let go (once the operations still running on it end)
// and the next operation connects anew when one of its operations failed
// with connect (a server or network that dropped an idle connection), or
// failed otherwise and the store says through `Severable` that it has lost
// its connection for good. When an operation failed with connect on a
// connection an earlier operation made, it is tried once more at once on a
// new one, so a pause never fails a run.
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
  // The fingerprint the last connect attempt refused, if any.
  using Seen = std::function<std::optional<std::string>()>;
  // What the target last refused, in words (a connect's sign-in or a
  // connected store's operation), if any.
  using Refusal = std::function<std::optional<std::string>()>;

  LazyStore(profile::Profile profile, secrets::JobSecrets secrets, Connect connect, Seen seen = {},
            Refusal refusal = {});
  // Wipes the secrets and drops the connected store, closing its connection.
  ~LazyStore() override;

  // The connected store, connecting first when there is none; `fresh` tells
  // whether this call connected it.
  asio::awaitable<Result<std::shared_ptr<RemoteStore>>> connected(bool* fresh = nullptr);

  asio::awaitable<Result<void>> put(std::string key, Bytes bytes) override;
  asio::awaitable<Result<void>> put_shared(std::string key, SharedBytes bytes) override;
  asio::awaitable<Result<std::optional<Bytes>>> get(std::string key) override;
  asio::awaitable<Result<std::vector<std::string>>> list(std::string prefix) override;
  asio::awaitable<Result<void>> remove(std::string key) override;
  std::optional<std::string> seen_fingerprint() const override;
  std::optional<std::string> refusal() const override;

 private:
  profile::Profile profile_;
  secrets::JobSecrets secrets_;
  Connect connect_;
  Seen seen_;
  Refusal refusal_;
  // Runs one operation on the connected store, replacing a store that lost
  // its connection; `op` may be tried again, `last` is the last try.
  template <class T>
  asio::awaitable<Result<T>> through(std::function<asio::awaitable<Result<T>>(RemoteStore&)> op,
                                     std::function<asio::awaitable<Result<T>>(RemoteStore&)> last);
  // Lets the store go when the failure means its connection is lost; says
  // whether it did.
  bool drop_if_lost(const std::shared_ptr<RemoteStore>& store, const StoreError& error);

  Permit permit_;
  // The connected store; read and written under the mutex, which is held
  // only while the pointer is copied.
  std::mutex mutex_;
  std::shared_ptr<RemoteStore> store_;
};

}  // namespace kestrin_remote::store
