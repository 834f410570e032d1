#include "remote/store/lazy.h"

namespace kestrin_remote::store {

LazyStore::LazyStore(profile::Profile profile, secrets::JobSecrets secrets, Connect connect)
    : profile_(std::move(profile)), secrets_(std::move(secrets)), connect_(std::move(connect)) {}

LazyStore::~LazyStore() {
  // Every value wipes its bytes as the map drops it; the connected store
  // closes its connection as it is dropped.
  secrets_.clear();
  ready_.store(nullptr);
  store_.reset();
}

asio::awaitable<Result<RemoteStore*>> LazyStore::connected() {
  if (RemoteStore* s = ready_.load(std::memory_order_acquire)) co_return s;
  co_await permit_.acquire();
  // Another task may have connected while this one waited.
  if (RemoteStore* s = ready_.load(std::memory_order_acquire)) {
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
  store_ = std::move(*made);
  ready_.store(store_.get(), std::memory_order_release);
  // The cell is set for good; later callers read it without the permit.
  permit_.release();
  co_return store_.get();
}

asio::awaitable<Result<void>> LazyStore::put(std::string key, Bytes bytes) {
  auto s = co_await connected();
  if (!s) co_return std::unexpected(s.error());
  co_return co_await (*s)->put(std::move(key), std::move(bytes));
}

asio::awaitable<Result<std::optional<Bytes>>> LazyStore::get(std::string key) {
  auto s = co_await connected();
  if (!s) co_return std::unexpected(s.error());
  co_return co_await (*s)->get(std::move(key));
}

asio::awaitable<Result<std::vector<std::string>>> LazyStore::list(std::string prefix) {
  auto s = co_await connected();
  if (!s) co_return std::unexpected(s.error());
  co_return co_await (*s)->list(std::move(prefix));
}

asio::awaitable<Result<void>> LazyStore::remove(std::string key) {
  auto s = co_await connected();
  if (!s) co_return std::unexpected(s.error());
  co_return co_await (*s)->remove(std::move(key));
}

}  // namespace kestrin_remote::store
