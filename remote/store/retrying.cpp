#include "remote/store/retrying.h"

namespace kestrin_remote::backup {

using store::Bytes;
using store::Result;
using store::StoreError;

template <class T>
asio::awaitable<Result<T>> Retrying::again(std::function<asio::awaitable<Result<T>>()> attempt) {
  for (int tries = 1;; ++tries) {
    Result<T> r = co_await attempt();
    if (r) co_return r;
    const auto kind = r.error().kind();
    const bool transient = kind == StoreError::Kind::timeout || kind == StoreError::Kind::connect;
    if (!transient || tries >= kMaxAttempts) co_return r;
    co_await sleep_(base_ * tries);
  }
}

template asio::awaitable<Result<void>> Retrying::again(
    std::function<asio::awaitable<Result<void>>()>);
template asio::awaitable<Result<std::optional<Bytes>>> Retrying::again(
    std::function<asio::awaitable<Result<std::optional<Bytes>>>()>);
template asio::awaitable<Result<std::vector<std::string>>> Retrying::again(
    std::function<asio::awaitable<Result<std::vector<std::string>>>()>);

asio::awaitable<Result<void>> Retrying::put(std::string key, Bytes bytes) {
  co_return co_await put_shared(std::move(key), std::make_shared<const Bytes>(std::move(bytes)));
}

asio::awaitable<Result<void>> Retrying::put_shared(std::string key, store::SharedBytes bytes) {
  // Every try reads the one shared buffer, which stays for the next try.
  co_return co_await again<void>([&]() { return inner_.put_shared(key, bytes); });
}

asio::awaitable<Result<std::optional<Bytes>>> Retrying::get(std::string key) {
  co_return co_await again<std::optional<Bytes>>([&]() { return inner_.get(key); });
}

asio::awaitable<Result<std::vector<std::string>>> Retrying::list(std::string prefix) {
  co_return co_await again<std::vector<std::string>>([&]() { return inner_.list(prefix); });
}

asio::awaitable<Result<void>> Retrying::remove(std::string key) {
  co_return co_await again<void>([&]() { return inner_.remove(key); });
}

}  // namespace kestrin_remote::backup
