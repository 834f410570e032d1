#pragma once
// The main loop's message channel and the host requests it carries: the
// request bytes, where the answer goes, and whether it is still wanted.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "base/bytes.h"
#include "platform/file_events.h"

namespace kestrin_host {

namespace file_events = kestrin::platform::file_events;
using Clock = std::chrono::steady_clock;

// ---- channels -----------------------------------------------------------------------

// An unbounded channel with many senders and one receiver. A send fails once
// the receiver is gone or closed. A receiver stops waiting when every sender
// is gone.
template <class T>
class Channel {
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<T> items;
    std::size_t senders = 0;
    bool closed = false;
    bool woken = false;
  };

 public:
  class Sender {
   public:
    Sender(const Sender& o) : state_(o.state_) { join(); }
    Sender(Sender&& o) noexcept : state_(std::move(o.state_)) {}
    Sender& operator=(Sender o) noexcept {
      std::swap(state_, o.state_);
      return *this;
    }
    ~Sender() {
      if (!state_) return;
      bool last = false;
      {
        std::lock_guard lock(state_->mu);
        last = --state_->senders == 0;
      }
      if (last) state_->cv.notify_all();
    }

    // False when the receiver is gone: the item is dropped.
    bool send(T item) const {
      {
        std::lock_guard lock(state_->mu);
        if (state_->closed) return false;
        state_->items.push_back(std::move(item));
      }
      state_->cv.notify_one();
      return true;
    }
    // Makes a waiting receiver return early, without an item.
    void wake() const {
      {
        std::lock_guard lock(state_->mu);
        state_->woken = true;
      }
      state_->cv.notify_one();
    }

   private:
    friend class Channel;
    explicit Sender(std::shared_ptr<State> s) : state_(std::move(s)) { join(); }
    void join() {
      std::lock_guard lock(state_->mu);
      ++state_->senders;
    }
    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = default;
    ~Receiver() {
      if (state_) close();
    }
    // The next item, waiting at most `timeout`; none on time-out, on a wake,
    // or once no sender is left.
    std::optional<T> recv_for(Clock::duration timeout) {
      std::unique_lock lock(state_->mu);
      state_->cv.wait_for(lock, timeout, [&] {
        return !state_->items.empty() || state_->woken || state_->senders == 0;
      });
      state_->woken = false;
      return take();
    }
    // The next item if one waits already.
    std::optional<T> try_recv() {
      std::lock_guard lock(state_->mu);
      return take();
    }
    // Refuses further sends and drops what waits.
    void close() {
      std::deque<T> dropped;
      {
        std::lock_guard lock(state_->mu);
        state_->closed = true;
        dropped.swap(state_->items);
      }
      // The items (and the senders they may hold) go outside the lock.
    }

   private:
    friend class Channel;
    explicit Receiver(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::optional<T> take() {
      if (state_->items.empty()) return std::nullopt;
      T item = std::move(state_->items.front());
      state_->items.pop_front();
      return item;
    }
    std::shared_ptr<State> state_;
  };

  static std::pair<Sender, Receiver> make() {
    auto s = std::make_shared<State>();
    return {Sender(s), Receiver(s)};
  }
};

using AnswerChannel = Channel<kestrin::base::Bytes>;

// Whether a host request is still wanted. The side that waits for the answer
// gives up on it once it has waited too long; the main loop takes it up when
// its turn comes. Whichever comes first wins: a request given up on is never
// carried out, and one taken up is carried out whole.
class RequestTicket {
 public:
  // The main loop's side: false when the request was given up on.
  bool take() { return settle(kTaken); }
  // The waiting side's: false when the main loop has taken it up already.
  bool give_up() { return settle(kGivenUp); }

 private:
  static constexpr std::uint8_t kWaiting = 0;
  static constexpr std::uint8_t kTaken = 1;
  static constexpr std::uint8_t kGivenUp = 2;
  bool settle(std::uint8_t to) {
    std::uint8_t expected = kWaiting;
    return state_.compare_exchange_strong(expected, to) || expected == to;
  }
  std::atomic<std::uint8_t> state_{kWaiting};
};

// One host request on its way to the main loop: the bytes exactly as
// received, where the one answer (the compact JSON of a `Response`) goes,
// and the ticket that says whether it is still wanted (none: always).
struct ControlRequest {
  kestrin::base::Bytes bytes;
  AnswerChannel::Sender answer;
  std::shared_ptr<RequestTicket> ticket;
};

// A line about a sync event, from the sync service's threads, for the main
// loop to print with the others.
struct SyncLine {
  std::string text;
};

// One message on the main loop's channel: what the change source reported,
// a control request, or a line to print.
struct Msg {
  std::variant<file_events::Result, ControlRequest, SyncLine> value;
};

using MsgChannel = Channel<Msg>;

}  // namespace kestrin_host
