#include "remote/store/lazy.h"

namespace kestrin_remote::store {

LazyStore::LazyStore(profile::Profile profile, secrets::JobSecrets secrets, Connect connect)
    : profile_(std::move(profile)), secrets_(std::move(secrets)), connect_(std::move(connect)) {}

LazyStore::~LazyStore() {
  // Every value wipes its bytes as the map drops it; the connected store
  // closes its connection as it is dropped.
  secrets_.clear();
  std::lock_guard lock(mutex_);
  store_.reset();
}

asio::awaitable<Result<std::shared_ptr<RemoteStore>>> LazyStore::connected() {
  const auto current = [this] {
    std::lock_guard lock(mutex_);
    return store_;
  };
  if (auto s = current()) co_return s;
  co_await permit_.acquire();
  // Another task may have connected while this one waited.
  if (auto s = current()) {
    permit_.release();
    co_return s;
  }
  Result<StorePtr> made = std::unexpected(StoreError::Kind::unsupported);
  try {
    made = co_await within(std::chrono::duration_cast<Duration>(profile_.timeout()),
                           connect_(profile_, secrets_));
  } catch (...) {
    permit_.release();
    throw;
  }
  if (!made || !*made) {
    permit_.release();
    co_return std::unexpected(made ? StoreError::other("failed") : made.error());
  }
  std::shared_ptr<RemoteStore> s(std::move(*made));
  {
    std::lock_guard lock(mutex_);
    store_ = s;
  }
  permit_.release();
  co_return s;
}

template <class T>
Result<T> LazyStore::checked(const std::shared_ptr<RemoteStore>& store, Result<T> result) {
  if (result) return result;
  const auto* severable = dynamic_cast<const Severable*>(store.get());
  if (severable && severable->lost()) {
    // Later operations connect anew; this one keeps its failure.
    std::lock_guard lock(mutex_);
    if (store_ == store) store_.reset();
  }
  return result;
}

asio::awaitable<Result<void>> LazyStore::put(std::string key, Bytes bytes) {
  auto s = co_await connected();
  if (!s) co_return std::unexpected(s.error());
  co_return checked(*s, co_await (*s)->put(std::move(key), std::move(bytes)));
}

asio::awaitable<Result<std::optional<Bytes>>> LazyStore::get(std::string key) {
  auto s = co_await connected();
  if (!s) co_return std::unexpected(s.error());
  co_return checked(*s, co_await (*s)->get(std::move(key)));
}

asio::awaitable<Result<std::vector<std::string>>> LazyStore::list(std::string prefix) {
  auto s = co_await connected();
  if (!s) co_return std::unexpected(s.error());
  co_return checked(*s, co_await (*s)->list(std::move(prefix)));
}

asio::awaitable<Result<void>> LazyStore::remove(std::string key) {
  auto s = co_await connected();
  if (!s) co_return std::unexpected(s.error());
  co_return checked(*s, co_await (*s)->remove(std::move(key)));
}

}  // namespace kestrin_remote::store
