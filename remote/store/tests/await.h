#pragma once
// Runs one store coroutine to its end from a plain test body.

#include <optional>
#include <utility>

#include "remote/store/runtime.h"

namespace kestrin_remote::store::testing {

template <class T>
T await(asio::awaitable<T> op) {
  std::optional<T> out;
  run_blocking([&]() -> asio::awaitable<void> { out.emplace(co_await std::move(op)); });
  return std::move(*out);
}

inline Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

}  // namespace kestrin_remote::store::testing
