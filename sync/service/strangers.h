#pragma once
// The connections whose other device is not known yet: from the moment the
// listener accepts one until the device's key turns out to be a paired
// device's, or until its first message (a hello, a pair_hello or a join) has
// been read. Only so many may be in that state at once, and the first
// message of such a device is small and must come soon, so that nobody
// unpaired can make this device hold much memory or many threads.
//
// When every place is taken, a new connection gets one at the cost of the
// oldest connection of the address that holds the most places, whose socket
// is shut down; a connection from that very address is closed at once
// instead. A host that opens many silent connections, from one address or
// from a few, thus only ever stands in its own way: a paired device, which
// holds a place for one round trip at a time, always gets in. Connections
// from an address where a paired device was last seen give their places up
// only when nothing else holds one.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include "base/io_error.h"
#include "sync/net/net.h"

namespace kestrin_sync::service {

struct Msg;

// How many accepted connections may wait to be known at once.
inline constexpr std::size_t kMostStrangers = 32;
// The most text the first message of a device not known yet may take: a
// hello, pair_hello or join holds a few hundred bytes.
inline constexpr std::size_t kStrangerMessage = std::size_t{64} << 10;
// How long such a device has for its first message once the handshake is
// done.
inline constexpr std::chrono::seconds kStrangerWait{20};
// How long the listener waits for connections it pushed out to end while as
// many as the bound have not yet; after that it closes the new one.
inline constexpr std::chrono::seconds kPushedOutWait{2};

class Strangers {
  struct Book;

 public:
  // One connection's place among them; given back when dropped, or earlier
  // with `leave` once its device is known. An empty place holds nothing.
  class Place {
   public:
    Place() = default;
    Place(Place&& other) noexcept;
    Place& operator=(Place&& other) noexcept;
    ~Place() { leave(); }
    void leave();

   private:
    friend class Strangers;
    Place(std::shared_ptr<Book> book, std::uint64_t id) : book_(std::move(book)), id_(id) {}
    std::shared_ptr<Book> book_;
    std::uint64_t id_ = 0;
  };

  explicit Strangers(std::size_t most = kMostStrangers,
                     std::chrono::milliseconds pushed_out_wait = kPushedOutWait);

  // A place for the connection `fd` from `from`, which the caller keeps open
  // for as long as it holds the place; `paired_address` when a paired
  // device was last seen at that address. When all are taken, the rules
  // above pick whose place it takes, or none. The book outlives this
  // object, so a place may be given back after it is gone.
  std::optional<Place> enter(const net::SocketAddr& from, int fd, bool paired_address);

  // Connections that hold a place now, those pushed out not counted.
  std::size_t waiting() const;

 private:
  std::size_t most_;
  std::chrono::milliseconds wait_;
  std::shared_ptr<Book> book_;
};

// Reads the first message of a device not known yet: its text at most
// kStrangerMessage bytes ("message too long" beyond), all of it within
// kStrangerWait. The place is given back once the read has ended, whatever
// its outcome.
std::expected<Msg, kestrin::base::IoError> recv_first(net::Channel& channel,
                                                      Strangers::Place& place);

}  // namespace kestrin_sync::service
