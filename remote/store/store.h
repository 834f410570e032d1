#pragma once
// The one interface every remote backup target is reached through: a flat
// key space of byte objects with four operations.
//
// A store is shared by the concurrent tasks of one run, so every operation
// may be called from several tasks at once; implementations serialise
// internally where their connection needs it. Operations are coroutines of
// the job's asynchronous run time (Asio): arguments are taken by value, so a
// caller may drop its own copies as soon as the call is made.
//
// Tasks that share a store run on one strand of the run time (or a
// single-threaded one): deadlines and cancellation are signalled on the
// caller's executor.
//
// This header only needs asio/awaitable.hpp; timers, contexts and the
// deadline helper live in runtime.h and deadline.h, which only the files that
// use them include.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "remote/store/error.h"

namespace kestrin_remote::store {

using Bytes = std::vector<std::uint8_t>;
// Bytes several tries of one upload read without copying them.
using SharedBytes = std::shared_ptr<const Bytes>;

template <class T>
using Result = std::expected<T, StoreError>;

class RemoteStore {
 public:
  virtual ~RemoteStore() = default;

  // Stores the bytes as the whole object under the key, replacing what was
  // stored there.
  virtual asio::awaitable<Result<void>> put(std::string key, Bytes bytes) = 0;
  // The same as put, for bytes that stay with the caller (who may try them
  // again): a store that can read them in place overrides this; the others
  // store a copy. The pointer is never null; the bytes are not changed while
  // any holder keeps the pointer.
  virtual asio::awaitable<Result<void>> put_shared(std::string key, SharedBytes bytes) {
    return put(std::move(key), Bytes(*bytes));
  }
  // The object's bytes, or none when nothing is stored under the key (an
  // absent object is a success).
  virtual asio::awaitable<Result<std::optional<Bytes>>> get(std::string key) = 0;
  // The full keys of every object whose key starts with the prefix, at any
  // depth. The order is not part of the contract.
  virtual asio::awaitable<Result<std::vector<std::string>>> list(std::string prefix) = 0;
  // Removes the object under the key; removing a missing object succeeds.
  virtual asio::awaitable<Result<void>> remove(std::string key) = 0;

  // The fingerprint of a server certificate or host key that connecting
  // refused (a target without a pin, or with another one), for the user to
  // check and pin; none for stores that pin nothing.
  virtual std::optional<std::string> seen_fingerprint() const { return std::nullopt; }
  // What the target last refused, in words, for an operation that failed
  // with denied: whether it refused the sign-in, or what action on which
  // path; none when the store cannot tell (or nothing was refused).
  virtual std::optional<std::string> refusal() const { return std::nullopt; }
};

using StorePtr = std::unique_ptr<RemoteStore>;

}  // namespace kestrin_remote::store
