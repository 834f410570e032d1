#pragma once
// Stores kept in memory: for tests of everything built on the store
// interface, and the reference the store conformance tests are written
// against.
//
// MemoryStore holds its objects in a map. FakeStore wraps one and adds
// faults: a latency before every operation, failures of chosen kinds for
// chosen operations, and counters of calls and of operations in flight.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "remote/store/runtime.h"
#include "remote/store/store.h"

namespace kestrin_remote::store {

class MemoryStore : public RemoteStore {
 public:
  // Objects above `max_object` bytes fail with too_large.
  explicit MemoryStore(std::size_t max_object = 64u << 20) : max_object_(max_object) {}

  asio::awaitable<Result<void>> put(std::string key, Bytes bytes) override;
  asio::awaitable<Result<std::optional<Bytes>>> get(std::string key) override;
  asio::awaitable<Result<std::vector<std::string>>> list(std::string prefix) override;
  asio::awaitable<Result<void>> remove(std::string key) override;

  // Direct access for tests, without the run time.
  std::map<std::string, Bytes> objects() const;
  void set(std::string key, Bytes bytes);

 private:
  std::size_t max_object_;
  mutable std::mutex mutex_;
  std::map<std::string, Bytes> objects_;
};

class FakeStore : public RemoteStore {
 public:
  enum class Op : std::uint8_t { put, get, list, remove };

  explicit FakeStore(std::size_t max_object = 64u << 20, Sleep sleep = timer_sleep())
      : memory_(max_object), sleep_(std::move(sleep)) {}

  asio::awaitable<Result<void>> put(std::string key, Bytes bytes) override;
  asio::awaitable<Result<std::optional<Bytes>>> get(std::string key) override;
  asio::awaitable<Result<std::vector<std::string>>> list(std::string prefix) override;
  asio::awaitable<Result<void>> remove(std::string key) override;

  // Every operation first waits this long (zero: no wait).
  void set_latency(Duration d);
  // The next `times` calls of the operation fail with the error, after the
  // latency and without touching the objects. Queued failures are used in
  // the order they were added.
  void fail_next(Op op, StoreError error, int times = 1);
  // Every call of the operation fails with the error until cleared.
  void fail_always(Op op, StoreError error);
  void clear_failures();

  // Calls of each operation so far, failed ones included.
  std::size_t calls(Op op) const;
  // Operations running now, and the most that ever ran at once.
  std::size_t in_flight() const;
  std::size_t peak_in_flight() const;
  // The (key, bytes) of every put call, failed ones included, in order.
  std::vector<std::pair<std::string, Bytes>> put_log() const;

  MemoryStore& memory() { return memory_; }

 private:
  // Counts the call, waits the latency and picks the failure, if any.
  asio::awaitable<std::optional<StoreError>> enter(Op op);
  // Counts an operation in flight for as long as it lives, also when its
  // coroutine is abandoned.
  class InFlight {
   public:
    explicit InFlight(FakeStore& store);
    ~InFlight();
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;

   private:
    FakeStore& store_;
  };

  MemoryStore memory_;
  Sleep sleep_;
  mutable std::mutex mutex_;
  Duration latency_{0};
  std::array<std::deque<StoreError>, 4> queued_;
  std::array<std::optional<StoreError>, 4> always_;
  std::array<std::size_t, 4> calls_{};
  std::size_t in_flight_ = 0;
  std::size_t peak_ = 0;
  std::vector<std::pair<std::string, Bytes>> put_log_;
};

}  // namespace kestrin_remote::store
