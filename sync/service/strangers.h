#pragma once
// The connections whose other device is not known yet: from the moment the
// listener accepts one until the device's key turns out to be a trusted
// device's, or until its first message (a hello, a pair_hello or a join) has
// been read. Only so many may be in that state at once, and the first
// message of such a device is small and must come soon, so that nobody
// unpaired can make this device hold much memory or many threads.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>

#include "base/io_error.h"
#include "sync/net/net.h"

namespace kestrin_sync::service {

struct Msg;

// How many accepted connections may wait to be known at once; the listener
// closes any further one as soon as it has accepted it.
inline constexpr std::size_t kMostStrangers = 32;
// The most text the first message of a device not known yet may take: a
// hello, pair_hello or join holds a few hundred bytes.
inline constexpr std::size_t kStrangerMessage = std::size_t{64} << 10;
// How long such a device has for its first message once the handshake is
// done.
inline constexpr std::chrono::seconds kStrangerWait{20};

class Strangers {
 public:
  // One connection's place among them; given back when dropped, or earlier
  // with `leave` once its device is known. An empty place holds nothing.
  class Place {
   public:
    Place() = default;
    Place(Place&& other) noexcept : count_(std::move(other.count_)) {}
    Place& operator=(Place&& other) noexcept {
      if (this != &other) {
        leave();
        count_ = std::move(other.count_);
      }
      return *this;
    }
    ~Place() { leave(); }
    void leave() {
      if (count_) count_->fetch_sub(1, std::memory_order_acq_rel);
      count_.reset();
    }

   private:
    friend class Strangers;
    explicit Place(std::shared_ptr<std::atomic<std::size_t>> count) : count_(std::move(count)) {}
    std::shared_ptr<std::atomic<std::size_t>> count_;
  };

  explicit Strangers(std::size_t most = kMostStrangers) : most_(most) {}
  // A place, or none while all are taken. The count outlives this object,
  // so a place may be given back after it is gone.
  std::optional<Place> enter() {
    std::size_t n = count_->load(std::memory_order_acquire);
    do {
      if (n >= most_) return std::nullopt;
    } while (!count_->compare_exchange_weak(n, n + 1, std::memory_order_acq_rel));
    return Place(count_);
  }

 private:
  std::size_t most_;
  std::shared_ptr<std::atomic<std::size_t>> count_ = std::make_shared<std::atomic<std::size_t>>(0);
};

// Reads the first message of a device not known yet: its text at most
// kStrangerMessage bytes ("message too long" beyond), all of it within
// kStrangerWait. The place is given back once the read has ended, whatever
// its outcome.
std::expected<Msg, kestrin::base::IoError> recv_first(net::Channel& channel,
                                                      Strangers::Place& place);

}  // namespace kestrin_sync::service
