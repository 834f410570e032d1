#include "remote/store/lazy.h"

namespace kestrin_remote::store {

LazyStore::LazyStore(profile::Profile profile, secrets::JobSecrets secrets, Connect connect,
                     Seen seen, Refusal refusal)
    : profile_(std::move(profile)),
      secrets_(std::move(secrets)),
      connect_(std::move(connect)),
      seen_(std::move(seen)),
      refusal_(std::move(refusal)) {}

LazyStore::~LazyStore() {
  // Every value wipes its bytes as the map drops it; the connected store
  // closes its connection as it is dropped.
  secrets_.clear();
  std::lock_guard lock(mutex_);
  store_.reset();
}

std::optional<std::string> LazyStore::seen_fingerprint() const {
  return seen_ ? seen_() : std::nullopt;
}

std::optional<std::string> LazyStore::refusal() const {
  return refusal_ ? refusal_() : std::nullopt;
}

asio::awaitable<Result<std::shared_ptr<RemoteStore>>> LazyStore::connected(bool* fresh) {
  if (fresh) *fresh = false;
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
  if (fresh) *fresh = true;
  permit_.release();
  co_return s;
}

bool LazyStore::drop_if_lost(const std::shared_ptr<RemoteStore>& store, const StoreError& error) {
  const auto* severable = dynamic_cast<const Severable*>(store.get());
  if (error.kind() != StoreError::Kind::connect && !(severable && severable->lost())) return false;
  // Later operations connect anew; the operations still running on it keep
  // it until they end.
  std::lock_guard lock(mutex_);
  if (store_ == store) store_.reset();
  return true;
}

template <class T>
asio::awaitable<Result<T>> LazyStore::through(
    std::function<asio::awaitable<Result<T>>(RemoteStore&)> op,
    std::function<asio::awaitable<Result<T>>(RemoteStore&)> last) {
  bool fresh = false;
  auto s = co_await connected(&fresh);
  if (!s) co_return std::unexpected(s.error());
  auto r = co_await (fresh ? last : op)(**s);
  if (r) co_return r;
  const bool dropped = drop_if_lost(*s, r.error());
  if (fresh || !dropped || r.error().kind() != StoreError::Kind::connect) co_return r;
  // The connection was made for an earlier operation and has since been
  // lost: one more try, on a new one.
  s = co_await connected(&fresh);
  if (!s) co_return std::unexpected(s.error());
  r = co_await last(**s);
  if (!r) drop_if_lost(*s, r.error());
  co_return r;
}

asio::awaitable<Result<void>> LazyStore::put(std::string key, Bytes bytes) {
  // A try that may be repeated works on copies; the last one takes the bytes.
  // (The steps are named: g++ 12 mishandles lambda temporaries in a co_await.)
  std::function<asio::awaitable<Result<void>>(RemoteStore&)> again = [&](RemoteStore& s) {
    return s.put(key, bytes);
  };
  std::function<asio::awaitable<Result<void>>(RemoteStore&)> last = [&](RemoteStore& s) {
    return s.put(key, std::move(bytes));
  };
  co_return co_await through<void>(std::move(again), std::move(last));
}

asio::awaitable<Result<void>> LazyStore::put_shared(std::string key, SharedBytes bytes) {
  // Every try hands on the shared bytes; none copies them here.
  std::function<asio::awaitable<Result<void>>(RemoteStore&)> op = [&](RemoteStore& s) {
    return s.put_shared(key, bytes);
  };
  co_return co_await through<void>(op, op);
}

asio::awaitable<Result<std::optional<Bytes>>> LazyStore::get(std::string key) {
  std::function<asio::awaitable<Result<std::optional<Bytes>>>(RemoteStore&)> op =
      [&](RemoteStore& s) { return s.get(key); };
  co_return co_await through<std::optional<Bytes>>(op, op);
}

asio::awaitable<Result<std::vector<std::string>>> LazyStore::list(std::string prefix) {
  std::function<asio::awaitable<Result<std::vector<std::string>>>(RemoteStore&)> op =
      [&](RemoteStore& s) { return s.list(prefix); };
  co_return co_await through<std::vector<std::string>>(op, op);
}

asio::awaitable<Result<void>> LazyStore::remove(std::string key) {
  std::function<asio::awaitable<Result<void>>(RemoteStore&)> op = [&](RemoteStore& s) {
    return s.remove(key);
  };
  co_return co_await through<void>(op, op);
}

}  // namespace kestrin_remote::store
