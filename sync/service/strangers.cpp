#include "sync/service/strangers.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "base/file.h"

namespace kestrin_sync::service {

struct Strangers::Book {
  struct Held {
    std::uint64_t id = 0;
    std::string from;     // the address's bytes, the port left out
    bool paired = false;  // a paired device was last seen there
    // A second descriptor of the socket, through which it is shut down when
    // its place is taken; closed then.
    kestrin::base::UniqueFd watch;
    bool out = false;  // pushed out, its thread not yet done with it
  };
  std::mutex mu;
  std::condition_variable gone;
  std::list<Held> held;  // the oldest first
  std::size_t out = 0;   // how many of them are pushed out
  std::uint64_t next = 1;
};

Strangers::Place::Place(Place&& other) noexcept
    : book_(std::move(other.book_)), id_(std::exchange(other.id_, 0)) {}

Strangers::Place& Strangers::Place::operator=(Place&& other) noexcept {
  if (this != &other) {
    leave();
    book_ = std::move(other.book_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void Strangers::Place::leave() {
  if (!book_) return;
  {
    std::lock_guard lock(book_->mu);
    auto& held = book_->held;
    const auto it =
        std::find_if(held.begin(), held.end(), [&](const Book::Held& h) { return h.id == id_; });
    if (it != held.end()) {
      if (it->out) --book_->out;
      held.erase(it);
    }
  }
  book_->gone.notify_all();
  book_.reset();
  id_ = 0;
}

Strangers::Strangers(std::size_t most, std::chrono::milliseconds pushed_out_wait)
    : most_(most), wait_(pushed_out_wait), book_(std::make_shared<Book>()) {}

std::optional<Strangers::Place> Strangers::enter(const net::SocketAddr& from, int fd,
                                                 bool paired_address) {
  kestrin::base::UniqueFd watch(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!watch) return std::nullopt;
  const net::ByteView ip = from.ip();
  std::string key(reinterpret_cast<const char*>(ip.data()), ip.size());

  Book& b = *book_;
  std::unique_lock lock(b.mu);
  // Connections pushed out end as soon as their threads see the socket shut
  // down; should that lag, new ones wait for them rather than pile up.
  if (!b.gone.wait_for(lock, wait_, [&] { return b.out < most_; })) return std::nullopt;
  if (b.held.size() - b.out >= most_) {
    // The places that may be taken: those of connections from addresses
    // where no paired device was seen, while any holds one; else those from
    // paired devices' addresses.
    const bool others = std::any_of(b.held.begin(), b.held.end(),
                                    [](const Book::Held& h) { return !h.out && !h.paired; });
    const bool pool = !others;
    if (pool && !paired_address) return std::nullopt;
    std::map<std::string, std::size_t> count;
    for (const auto& h : b.held) {
      if (!h.out && h.paired == pool) ++count[h.from];
    }
    std::size_t top = 0;
    for (const auto& [addr, n] : count) top = std::max(top, n);
    // A connection whose own address would then hold the most is the one
    // turned away.
    if (paired_address == pool) {
      const auto mine = count.find(key);
      if (mine != count.end() && mine->second >= top) return std::nullopt;
    }
    // The oldest connection of the address that holds the most (of those
    // that hold as many, the one whose connection is oldest).
    for (auto& h : b.held) {
      if (h.out || h.paired != pool || count[h.from] != top) continue;
      ::shutdown(h.watch.get(), SHUT_RDWR);
      h.watch.reset();
      h.out = true;
      ++b.out;
      break;
    }
  }
  const std::uint64_t id = b.next++;
  b.held.push_back(Book::Held{id, std::move(key), paired_address, std::move(watch), false});
  return Place(book_, id);
}

std::size_t Strangers::waiting() const {
  std::lock_guard lock(book_->mu);
  return book_->held.size() - book_->out;
}

}  // namespace kestrin_sync::service
