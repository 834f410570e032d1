#pragma once
// Runs one store coroutine to its end from a plain test body.
//
// Every call of one test thread runs on the same run time (restarted each
// time), as the operations of one backup run do: a store may keep
// connections made by one call for the next.

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <exception>
#include <optional>
#include <utility>

#include "remote/store/runtime.h"

namespace kestrin_remote::store::testing {

inline asio::io_context& test_context() {
  static thread_local asio::io_context io;
  return io;
}

template <class T>
T await(asio::awaitable<T> op) {
  auto& io = test_context();
  io.restart();
  std::optional<T> out;
  std::exception_ptr failure;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(op)); },
      [&](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

inline Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

}  // namespace kestrin_remote::store::testing
