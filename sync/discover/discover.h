#pragma once
// LAN discovery: devices announce and find each other with multicast DNS
// service discovery under one service type.
//
// A device announces a presence record while its sync listener runs (its
// only property is a tag that changes every 10 minutes and that only holders
// of the device's presence key can recompute) and a pairing record while its
// pair window is open (the device name and the window's label). One browse
// thread reports what other devices announce; `Seen::kind` tells the two
// kinds apart. Only private addresses are ever announced or reported.

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/io_error.h"
#include "platform/mdns.h"
#include "sync/discover/discover_fwd.h"

namespace kestrin_sync::discover {

using kestrin::base::IoError;
using kestrin::platform::mdns::IpAddress;

// The service type every record is an instance of.
inline constexpr std::string_view kServiceType = "_pelon._tcp.local.";

// TXT properties: key and value texts in their order.
using Txt = std::vector<std::pair<std::string, std::string>>;

// An address paired with a port.
struct SocketAddress {
  IpAddress ip;
  std::uint16_t port = 0;
  bool operator==(const SocketAddress&) const = default;
};

// IPv4 10/8, 127/8, 172.16/12, 192.168/16, 169.254/16, 100.64/10 and IPv6 ::1.
bool is_private(const IpAddress& ip);

// What to announce. The record's host name is `host_label` + ".local.".
struct Announcement {
  std::string instance;
  std::string host_label;
  std::vector<IpAddress> addresses;
  Txt txt;
  std::uint16_t port = 0;
};

struct Presence {
  std::string t;
  bool operator==(const Presence&) const = default;
};
struct PairOffer {
  std::string n;
  std::string name;
  bool server = false;
  bool operator==(const PairOffer&) const = default;
};
// What a record is: nothing (std::monostate), a presence record or a
// pairing offer.
using SeenKind = std::variant<std::monostate, Presence, PairOffer>;

// The TXT properties of a found record: at most 16 pairs, keys lower-case, at
// most 16 bytes and unique, values at most 255 bytes without control
// characters.
struct Seen {
  Txt pairs;

  // The value of the first pair with exactly this key.
  std::optional<std::string_view> get(std::string_view key) const;
  SeenKind kind() const;
  // The text without the characters below U+0020 and from U+007F to U+009F.
  static std::string bounded(std::string_view text);
  // The properties of a resolved record as the browse keeps them.
  static Seen from_properties(const std::vector<kestrin::platform::mdns::RawProperty>& raw);

  bool operator==(const Seen&) const = default;
};

// One report of the browse thread.
struct Found {
  std::string name;                  // full service name, control characters removed
  std::vector<SocketAddress> addrs;  // 1 to 4 private addresses
  Seen seen;
};
struct Lost {
  std::string name;  // full service name as received
};
using Browse = std::variant<Found, Lost>;

// What the browse thread reports for one event of the responder; none when
// the event is ignored.
std::optional<Browse> report(const kestrin::platform::mdns::Event& event);

// The announcing side, shared by the sync service.
class Announcer {
 public:
  virtual ~Announcer() = default;
  // Registers the record; returns the full service name to withdraw it by.
  virtual std::expected<std::string, IoError> announce(const Announcement& a) = 0;
  // Asks for the record to be withdrawn and returns at once; errors are
  // ignored.
  virtual void withdraw(const std::string& full_name) = 0;
};

// The announcer and browser over the system's mDNS responder.
class Mdns final : public Announcer {
 public:
  using Callback = BrowseCallback;

  // Connects to the responder, browses the service type and starts the
  // browse thread ("mdns-browse", detached), which calls `callback` for
  // every report, one at a time, until the responder shuts down. When no
  // responder runs, the error says in one line that LAN discovery is off.
  static std::expected<std::shared_ptr<Announcer>, IoError> start(Callback callback);

  // Shuts the responder down (everything announced is withdrawn), waiting
  // at most 1 s for it.
  ~Mdns() override;

  std::expected<std::string, IoError> announce(const Announcement& a) override;
  void withdraw(const std::string& full_name) override;

 private:
  explicit Mdns(std::unique_ptr<kestrin::platform::mdns::Responder> responder);
  std::unique_ptr<kestrin::platform::mdns::Responder> responder_;
};

// The presence record's properties: app, v, t.
Txt presence_txt(std::string_view tag);
// The pairing record's properties: app, v, mode, name (cleaned), n, and k
// on a server.
Txt pair_txt_kind(std::string_view device_name, std::string_view window_label, bool server);

// "ks-" and 12 lower-case hex digits of 6 random bytes.
std::expected<std::string, IoError> random_label();

// A device name as shown: control characters dropped, cut to at most 63
// bytes of whole characters, white space trimmed at both ends.
std::string clean_name(std::string_view text);

// Exactly 16 hex digits of either case.
bool is_hex(std::string_view text);

using PresenceKey = std::array<std::uint8_t, 32>;

// The presence tag of a 10-minute window: 16 lower-case hex digits.
std::string tag(const PresenceKey& key, std::uint64_t window);
// True when `text` is the tag of the window of `now` (Unix seconds) or of
// the window before it; compared without stopping at the first difference.
bool tag_matches(const PresenceKey& key, std::string_view text, std::uint64_t now);

// The views the sync service fills for its status.
struct NearbyView {
  std::string id;
  std::string name;
  std::string os;
  bool server = false;
  bool operator==(const NearbyView&) const = default;
};
struct PairingView {
  std::string name;
  std::string check;
  std::string state;
  std::optional<std::string> why;
  bool operator==(const PairingView&) const = default;
};
struct DiscoveryView {
  bool enabled = false;
  std::optional<std::uint64_t> window_secs_left;
  std::vector<NearbyView> nearby;
  std::vector<NearbyView> requests;
  std::optional<PairingView> pairing;
  // Why LAN discovery does not work though it is on (no mDNS responder, or
  // no thread for it); none while it works or is off.
  std::optional<std::string> error;
  bool operator==(const DiscoveryView&) const = default;
};

// Compact JSON, keys in declaration order, absent optionals as null.
std::string to_json(const DiscoveryView& v);
std::string to_json(const NearbyView& v);
// The pairing view alone, or null.
std::string to_json(const std::optional<PairingView>& v);

}  // namespace kestrin_sync::discover
