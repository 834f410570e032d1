#pragma once
// The system's mDNS / DNS-SD responder on Linux: avahi-daemon, reached over
// the system D-Bus through libavahi-client.
//
// A Responder browses one service type and publishes services of it under
// host names of their own. What the browser sees arrives as events in a
// channel that the caller drains on a thread of its own; the responder's
// loop never runs caller code. A service is resolved on every interface and
// protocol the daemon sees it on; each resolution reports the addresses
// known for the service on all of them, and a service is reported removed
// once it is gone from every one.
//
// Every failure of the daemon comes back as an IoError of kind Other whose
// text is the daemon's message; when no daemon answers, the text says so in
// one line.

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/io_error.h"

namespace kestrin::platform::mdns {

using base::IoError;

// An IPv4 or IPv6 address, in network order; IPv4 uses the first 4 bytes.
struct IpAddress {
  enum class Family : std::uint8_t { V4, V6 };
  Family family = Family::V4;
  std::array<std::uint8_t, 16> bytes{};

  static IpAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    return IpAddress{Family::V4, {a, b, c, d}};
  }
  static IpAddress v6(const std::array<std::uint8_t, 16>& a) { return IpAddress{Family::V6, a}; }
  // The usual text ("10.0.0.1", "::1"); none for anything else.
  static std::optional<IpAddress> parse(std::string_view text);
  std::string to_string() const;
  bool is_v4() const { return family == Family::V4; }

  bool operator==(const IpAddress&) const = default;
};

// TXT properties as key and value texts, in the order they are published.
using Txt = std::vector<std::pair<std::string, std::string>>;

// One TXT property as received: the key's bytes and the value's bytes, none
// when the property has no "=".
using RawProperty = std::pair<std::string, std::optional<std::string>>;

// A service seen and resolved. `full_name` is "{instance}.{type}.{domain}.".
struct Resolved {
  std::string full_name;
  std::uint16_t port = 0;
  std::vector<IpAddress> addresses;
  std::vector<RawProperty> txt;
};

// A service gone, by the full name it was resolved under.
struct Removed {
  std::string full_name;
};

using Event = std::variant<Resolved, Removed>;

// The events of a browse, in the order the responder saw them. Closed when
// the responder shuts down or loses its daemon.
class EventChannel {
 public:
  // Events not yet taken, at most; while the channel is that full, a busy
  // network's further events are dropped rather than held.
  static constexpr std::size_t kMaxQueued = 4096;

  void push(Event event);
  void close();
  // The next event; none once the channel is closed and drained.
  std::optional<Event> pop();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Event> queue_;
  bool closed_ = false;
};

// One service to publish.
struct Service {
  std::string instance;              // instance name, one DNS label
  std::string host;                  // host name, e.g. "ks-0123456789ab.local"
  std::vector<IpAddress> addresses;  // the only addresses published for `host`
  std::uint16_t port = 0;
  Txt txt;
};

// The responder's own checks of TXT properties: keys of printable ASCII
// without "=", not empty, and key, "=" and value together at most 255 bytes.
std::expected<void, IoError> check_txt(const Txt& txt);

class Responder {
 public:
  // Connects to the daemon and browses `type` (e.g. "_pelon._tcp") in the
  // domain "local".
  static std::expected<std::unique_ptr<Responder>, IoError> start(std::string type);
  // Withdraws everything published, shuts the daemon connection down and
  // waits at most 1 s for that to finish; the channel is closed first.
  ~Responder();
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;

  // The browse's events; the channel outlives the responder.
  std::shared_ptr<EventChannel> events() const { return events_; }

  // Publishes a service of the browsed type and returns its full name
  // ("{instance}.{type}.local."). Returns once the daemon has taken it;
  // probing for name conflicts goes on afterwards.
  std::expected<std::string, IoError> publish(const Service& service);
  // Withdraws a service published under this full name; does nothing when
  // there is none.
  void withdraw(std::string_view full_name);

  struct State;

 private:
  Responder(std::unique_ptr<State> state, std::shared_ptr<EventChannel> events);
  std::unique_ptr<State> state_;
  std::shared_ptr<EventChannel> events_;
};

}  // namespace kestrin::platform::mdns
