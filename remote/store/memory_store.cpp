/*
 * Keeps objects in an ordered map behind the asynchronous store interface, and wraps that map in a
 * second store that injects delays and failures. A wrapped operation first raises the in-flight
 * count, then passes through enter, which counts the call, sleeps and picks a failure; it reaches
 * the inner map when no failure was picked. The two classes each guard their own state with their
 * own mutex. No lock is held across a co_await.
 */
#include "remote/store/memory_store.h"

#include <algorithm>

namespace kestrin_remote::store {

namespace {

// Index into queued_, always_ and calls_, which have four entries each: put is 0 and remove is 3.
// Another Op needs those arrays enlarged.
std::size_t slot(FakeStore::Op op) { return static_cast<std::size_t>(op); }

}  // namespace

asio::awaitable<Result<void>> MemoryStore::put(std::string key, Bytes bytes) {
  if (auto ok = valid_key(key); !ok) co_return std::unexpected(ok.error());
  // The limit is inclusive: with the default of 64u << 20, an object of 67108864 bytes is stored
  // and one byte more fails.
  if (bytes.size() > max_object_) co_return std::unexpected(StoreError::Kind::too_large);
  std::lock_guard lock(mutex_);
  objects_.insert_or_assign(std::move(key), std::move(bytes));
  co_return Result<void>{};
}

asio::awaitable<Result<std::optional<Bytes>>> MemoryStore::get(std::string key) {
  if (auto ok = valid_key(key); !ok) co_return std::unexpected(ok.error());
  std::optional<Bytes> out;
  {
    std::lock_guard lock(mutex_);
    // The bytes are copied out under the lock, so a later put cannot change what the caller holds.
    // A missing key is a success with an empty optional, not an error.
    if (auto it = objects_.find(key); it != objects_.end()) out = it->second;
  }
  co_return out;
}

asio::awaitable<Result<std::vector<std::string>>> MemoryStore::list(std::string prefix) {
  if (auto ok = valid_prefix(prefix); !ok) co_return std::unexpected(ok.error());
  std::vector<std::string> out;
  {
    std::lock_guard lock(mutex_);
    // Keys that share a prefix stand together in the ordered map, so the scan ends at the first
    // mismatch. With keys "a", "a/1", "a/2" and "b", prefix "a/" starts at "a/1" and stops at "b".
    for (auto it = objects_.lower_bound(prefix);
         it != objects_.end() && it->first.starts_with(prefix); ++it) {
      out.push_back(it->first);
    }
  }
  co_return out;
}

asio::awaitable<Result<void>> MemoryStore::remove(std::string key) {
  if (auto ok = valid_key(key); !ok) co_return std::unexpected(ok.error());
  std::lock_guard lock(mutex_);
  // Erasing an absent key does nothing and still succeeds, so a remove can be repeated.
  objects_.erase(key);
  co_return Result<void>{};
}

std::map<std::string, Bytes> MemoryStore::objects() const {
  std::lock_guard lock(mutex_);
  return objects_;
}

// Skips the key and size checks of put, so a test can plant objects that put would refuse.
void MemoryStore::set(std::string key, Bytes bytes) {
  std::lock_guard lock(mutex_);
  objects_.insert_or_assign(std::move(key), std::move(bytes));
}

void FakeStore::set_latency(Duration d) {
  std::lock_guard lock(mutex_);
  latency_ = d;
}

void FakeStore::fail_next(Op op, StoreError error, int times) {
  std::lock_guard lock(mutex_);
  // One queue entry per failure; a count of zero or less adds nothing.
  for (int i = 0; i < times; ++i) queued_[slot(op)].push_back(error);
}

void FakeStore::fail_always(Op op, StoreError error) {
  std::lock_guard lock(mutex_);
  always_[slot(op)] = error;
}

void FakeStore::clear_failures() {
  std::lock_guard lock(mutex_);
  for (auto& q : queued_) q.clear();
  // Latency, call counts, peak and put log stay as they are.
  for (auto& a : always_) a.reset();
}

std::size_t FakeStore::calls(Op op) const {
  std::lock_guard lock(mutex_);
  return calls_[slot(op)];
}

std::size_t FakeStore::in_flight() const {
  std::lock_guard lock(mutex_);
  return in_flight_;
}

std::size_t FakeStore::peak_in_flight() const {
  std::lock_guard lock(mutex_);
  return peak_;
}

std::vector<std::pair<std::string, Bytes>> FakeStore::put_log() const {
  std::lock_guard lock(mutex_);
  return put_log_;
}

asio::awaitable<std::optional<StoreError>> FakeStore::enter(Op op) {
  Duration wait{0};
  {
    std::lock_guard lock(mutex_);
    ++calls_[slot(op)];
    wait = latency_;
  }
  // Sleeps with the mutex free, or every other operation would block for the whole latency. The
  // failure is picked afterwards, so one set during the wait still hits this call.
  if (wait.count() > 0) co_await sleep_(wait);
  std::lock_guard lock(mutex_);
  auto& queue = queued_[slot(op)];
  // Queued failures go before the standing one. With two queued timeouts and a standing connect
  // error, calls one and two time out and the third gets the connect error.
  if (!queue.empty()) {
    const StoreError e = queue.front();
    queue.pop_front();
    co_return e;
  }
  co_return always_[slot(op)];
}

FakeStore::InFlight::InFlight(FakeStore& store) : store_(store) {
  std::lock_guard lock(store_.mutex_);
  ++store_.in_flight_;
  // Raised under the same lock as the count, so no overlap is missed: three overlapping operations
  // leave a peak of 3 after the count is back at 0.
  store_.peak_ = std::max(store_.peak_, store_.in_flight_);
}

// Locks the store's mutex, so the store must outlive its operations, abandoned ones included.
FakeStore::InFlight::~InFlight() {
  std::lock_guard lock(store_.mutex_);
  --store_.in_flight_;
}

// (No co_await inside a conditional expression: g++ 12 miscompiles it.)
asio::awaitable<Result<void>> FakeStore::put(std::string key, Bytes bytes) {
  {
    std::lock_guard lock(mutex_);
    // Logged before the wait, so the order is that in which puts start, not finish. Key and bytes
    // are copied because the inner put still needs them.
    put_log_.emplace_back(key, bytes);
  }
  InFlight counted(*this);
  if (const auto failure = co_await enter(Op::put)) co_return std::unexpected(*failure);
  co_return co_await memory_.put(std::move(key), std::move(bytes));
}

asio::awaitable<Result<std::optional<Bytes>>> FakeStore::get(std::string key) {
  InFlight counted(*this);
  if (const auto failure = co_await enter(Op::get)) co_return std::unexpected(*failure);
  co_return co_await memory_.get(std::move(key));
}

asio::awaitable<Result<std::vector<std::string>>> FakeStore::list(std::string prefix) {
  InFlight counted(*this);
  if (const auto failure = co_await enter(Op::list)) co_return std::unexpected(*failure);
  co_return co_await memory_.list(std::move(prefix));
}

asio::awaitable<Result<void>> FakeStore::remove(std::string key) {
  InFlight counted(*this);
  if (const auto failure = co_await enter(Op::remove)) co_return std::unexpected(*failure);
  co_return co_await memory_.remove(std::move(key));
}

}  // namespace kestrin_remote::store
