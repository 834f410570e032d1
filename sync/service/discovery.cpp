// LAN discovery in the service: starting and stopping the announcer and
// browser, keeping the presence record current, learning trusted devices'
// addresses from their presence records, filling the nearby map from
// pairing records, and the presence key itself.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>
#include <thread>

#include "base/file.h"
#include "base/secret.h"
#include "sync/discover/discover.h"
#include "sync/service/disc.h"
#include "sync/service/helpers.h"
#include "sync/service/service.h"

namespace kestrin_sync::service {

namespace base = kestrin::base;
namespace fs = std::filesystem;

namespace {

// Runs discovery on the local network: it announces this device under a tag derived from its
// presence key, and sorts the records the browser reports. Presence records refresh the addresses
// of trusted peers, while pairing offers fill the nearby map that the status shows. Starting
// creates the announcer and a background refresh loop; stopping raises the generation, which ends
// that loop. The store is guarded by mu_ and the discovery state by disc_->mu; code that needs
// both at once takes mu_ first.
constexpr std::int64_t kNsPerSec = 1'000'000'000;
constexpr std::int64_t kRequestAgeSecs = 300;
constexpr std::uint64_t kTagWindowSecs = 600;

discover::IpAddress ip_of(const net::SocketAddr& a) {
  discover::IpAddress ip;
  const auto b = a.ip();
  if (a.is_v4()) {
    ip.family = discover::IpAddress::Family::V4;
  } else {
    ip.family = discover::IpAddress::Family::V6;
  }
  std::copy(b.begin(), b.end(), ip.bytes.begin());
  return ip;
}

net::SocketAddr addr_of(const discover::SocketAddress& a) {
  if (a.ip.is_v4()) {
    return net::SocketAddr::v4({a.ip.bytes[0], a.ip.bytes[1], a.ip.bytes[2], a.ip.bytes[3]},
                               a.port);
  }
  return net::SocketAddr::v6(a.ip.bytes, a.port);
}

bool hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A stored presence key: 64 hex digits that decode to 32 bytes.
std::optional<discover::PresenceKey> presence_key_of(const std::optional<std::string>& text) {
  // The odd length is turned away before decoding, and only a result of exactly 32 bytes becomes a
  // key.
  if (!text || text->size() % 2 != 0) return std::nullopt;
  const base::Bytes raw = unhex(*text);
  if (raw.size() != 32) return std::nullopt;
  discover::PresenceKey key{};
  std::copy(raw.begin(), raw.end(), key.begin());
  return key;
}

std::vector<discover::NearbyView> sorted_views(std::vector<discover::NearbyView> v) {
  std::stable_sort(v.begin(), v.end(), [](const auto& a, const auto& b) {
    // Devices may share a name, so the id settles ties and the order does not depend on the map's.
    return a.name != b.name ? a.name < b.name : a.id < b.id;
  });
  return v;
}

}  // namespace

std::vector<discover::IpAddress> private_ips(const std::vector<net::SocketAddr>& addrs) {
  std::vector<discover::IpAddress> out;
  for (const auto& a : addrs) {
    const auto ip = ip_of(a);
    if (discover::is_private(ip)) out.push_back(ip);
  }
  return out;
}

std::uint16_t SyncService::my_port() const {
  // Zero means no port has been bound yet, and the configured one is given until then.
  const std::uint16_t bound = bound_port_.load();
  return bound != 0 ? bound : port_;
}

// ---- starting and stopping ----------------------------------------------------------

void SyncService::discovery_start() {
  {
    std::lock_guard lock(mu_);
    if (store_.discovery_off) return;
  }
  DiscoveryStarter starter;
  {
    std::lock_guard lock(starter_mu_);
    // Copied out so that the starter is called without starter_mu_ held.
    starter = starter_;
  }
  if (!starter) return;
  // Stays 0 unless an announcer is put in place below, which tells the code after the lock whether
  // there is anything to refresh.
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(disc_->mu);
    Disc& d = *disc_;
    // A second start while one is running changes nothing, so callers need not check first.
    if (d.announcer) return;
    // The callback holds only a weak reference: the service owns the announcer, and a strong one
    // would keep both alive forever. Events that arrive after the service is gone are dropped.
    auto cb = [weak = weak_from_this()](discover::Browse event) {
      if (auto self = weak.lock()) self->discovery_event(event);
    };
    auto announcer = starter(std::move(cb));
    if (!announcer) {
      // Why it does not work is kept for the status and said on the output
      // below; the offers thread and the next pair window try again.
      d.error = announcer.error().message();
    } else if (*announcer) {
      // Both labels are drawn before the announcer is stored, so a running announcer has its
      // labels from the start.
      auto instance = discover::random_label();
      auto host = discover::random_label();
      if (!instance || !host) return;
      d.announcer = std::move(*announcer);
      d.error.reset();
      d.labels = std::pair{*instance, *host};
      d.presence_record.reset();
      // Each start and each stop takes a new number, which is how a loop learns that it is
      // outdated.
      generation = ++d.generation;
    }
  }
  tell_parts();
  if (generation == 0) return;  // not started
  discovery_refresh();
  try {
    // The thread is detached, so it must not keep the service alive: it holds a strong reference
    // only during a refresh and sleeps in 100 ms steps to notice the end soon.
    std::thread([weak = weak_from_this(), generation] {
      for (;;) {
        // Five seconds between refreshes, ended early once the service is
        // gone.
        for (int i = 0; i < 50; ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          if (weak.expired()) return;
        }
        auto self = weak.lock();
        if (!self) return;
        {
          std::lock_guard lock(self->disc_->mu);
          // If a start made generation 1, a stop makes it 2 and the next start 3. The first loop
          // then finds 3 instead of 1 and ends, so two loops don't go on side by side.
          if (self->disc_->generation != generation) return;
        }
        self->discovery_refresh();
      }
    }).detach();
  } catch (const std::system_error&) {
  }
}

void SyncService::discovery_stop() {
  std::vector<std::string> names;
  std::shared_ptr<discover::Announcer> announcer;
  {
    std::lock_guard lock(disc_->mu);
    Disc& d = *disc_;
    // Raised even when nothing is running, which is harmless because loops only compare for
    // equality.
    ++d.generation;
    if (d.presence_record) names.push_back(d.presence_record->registered);
    d.presence_record.reset();
    if (d.window && d.window->registered) names.push_back(*d.window->registered);
    d.window.reset();
    d.nearby.clear();
    d.labels.reset();
    d.error.reset();
    // The move leaves the shared pointer null, so discovery_running answers no from here on. The
    // records are withdrawn through the local copy once the lock is released.
    announcer = std::move(d.announcer);
  }
  if (announcer) {
    for (const auto& n : names) announcer->withdraw(n);
  }
  tell_parts();
}

bool SyncService::discovery_running() {
  std::lock_guard lock(disc_->mu);
  return disc_->announcer != nullptr;
}

std::optional<std::string> SyncService::discovery_error() {
  std::lock_guard lock(disc_->mu);
  return disc_->error;
}

std::expected<void, IoError> SyncService::set_discovery(bool on) {
  {
    std::lock_guard lock(mu_);
    // The flag must be set before the calls below, since discovery_start gives up while it is off.
    // The block ends first because discovery_start locks mu_ itself.
    store_.discovery_off = !on;
    if (auto saved = save_locked(); !saved) return saved;
  }
  if (on) {
    discovery_start();
  } else {
    discovery_stop();
  }
  return {};
}

bool SyncService::discovery_enabled() {
  std::lock_guard lock(mu_);
  return !store_.discovery_off;
}

// ---- the presence record ------------------------------------------------------------

void SyncService::discovery_refresh() {
  bool expired = false;
  {
    std::lock_guard lock(disc_->mu);
    // The deadline is only read here; the window is closed after this lock is released.
    expired = disc_->window && env_->mono_ns() >= disc_->window->deadline_ns;
  }
  if (expired) close_window(false);
  if (!listening_) return;

  const auto ips = private_ips(my_addrs());
  discover::PresenceKey key{};
  {
    std::lock_guard lock(presence_mu_);
    std::copy_n(presence_key_.data(), 32, key.begin());
  }
  // The tag changes every ten minutes with the number of the time window: second 1,200,599 falls
  // in window 2000 and 1,200,600 in window 2001. The local copy of the key is wiped once the tag
  // is made.
  const std::string tag = discover::tag(key, env_->wall_secs() / kTagWindowSecs);
  base::wipe(key.data(), key.size());

  std::lock_guard lock(disc_->mu);
  Disc& d = *disc_;
  if (!d.announcer) return;
  // With the same tag and addresses the record stays as it is, so the refresh every five seconds
  // causes no new announcement.
  if (d.presence_record && d.presence_record->tag == tag && d.presence_record->ips == ips) return;
  if (d.presence_record) {
    d.announcer->withdraw(d.presence_record->registered);
    d.presence_record.reset();
  }
  // The outdated record is already withdrawn at this point, so a device left without a private
  // address announces nothing.
  if (!d.labels || ips.empty()) return;
  discover::Announcement a;
  a.instance = d.labels->first;
  a.host_label = d.labels->second;
  a.addresses = ips;
  a.port = my_port();
  a.txt = discover::presence_txt(tag);
  // If announcing fails, no record is kept and the next refresh tries again.
  if (auto name = d.announcer->announce(a)) d.presence_record = PresenceRecord{*name, tag, ips};
}

// ---- what the browser sees ----------------------------------------------------------

void SyncService::discovery_event(const discover::Browse& event) {
  {
    std::lock_guard lock(mu_);
    // Events can still arrive after discovery was switched off, and must not fill the map again.
    if (store_.discovery_off) return;
  }
  if (const auto* lost = std::get_if<discover::Lost>(&event)) {
    std::lock_guard lock(disc_->mu);
    disc_->nearby.erase(lost->name);
    return;
  }
  const auto& found = std::get<discover::Found>(event);
  const discover::SeenKind kind = found.seen.kind();

  if (const auto* presence = std::get_if<discover::Presence>(&kind)) {
    std::vector<net::SocketAddr> addrs;
    for (const auto& a : found.addrs) {
      // At most four addresses are kept, and only private ones, so a record can't point a peer at
      // an address outside the local network.
      if (addrs.size() >= 4) break;
      if (discover::is_private(a.ip)) addrs.push_back(addr_of(a));
    }
    // A record without a usable address leaves the addresses learned earlier in place.
    if (addrs.empty()) return;
    const std::uint64_t t = env_->wall_secs();
    bool changed = false;
    {
      std::lock_guard lock(mu_);
      Peer* seen = nullptr;
      for (auto& p : store_.peers) {
        if (!p.trusted) continue;
        auto key = presence_key_of(p.presence);
        if (!key) continue;
        // The record carries no name, only a tag, so each trusted peer's stored key is tried until
        // one matches. The decoded key is wiped after each try, whether it matched or not.
        const bool match = discover::tag_matches(*key, presence->t, t);
        base::wipe(key->data(), key->size());
        if (match) {
          seen = &p;
          break;
        }
      }
      if (seen == nullptr) return;
      if (seen->addrs != addrs) {
        seen->addrs = addrs;
        changed = true;
      }
      for (auto& s : store_.shares) {
        // Only folders shared by others matter here, and in those the first peer is taken as the
        // owner whose addresses are kept.
        if (s.owner || s.peers.empty() || s.peers.front() != seen->id) continue;
        if (s.owner_addrs != addrs) {
          s.owner_addrs = addrs;
          changed = true;
        }
      }
      // Presence records may repeat often, so the store is written and rounds are started only
      // when an address really changed.
      if (changed) (void)save_locked();
    }
    if (changed) kick_rounds();
    return;
  }

  const auto* offer = std::get_if<discover::PairOffer>(&kind);
  if (offer == nullptr) return;
  bool known = false;
  {
    std::lock_guard lock(mu_);
    known = std::any_of(store_.peers.begin(), store_.peers.end(), [&](const Peer& p) {
      // Stored names go through clean_name before they are compared with the name in the offer.
      return p.trusted && discover::clean_name(p.name) == offer->name;
    });
  }
  bool new_label = false;
  bool window_open = false;
  {
    std::lock_guard lock(disc_->mu);
    Disc& d = *disc_;
    if (d.window && d.window->label == offer->n) return;  // this device's own record
    const std::int64_t now = env_->mono_ns();
    window_open = d.window && now < d.window->deadline_ns;
    std::vector<net::SocketAddr> addrs;
    for (const auto& a : found.addrs) addrs.push_back(addr_of(a));
    auto it = d.nearby.find(found.name);
    if (it != d.nearby.end()) {
      Nearby& n = it->second;
      // A new label under the same record name is a new offer, so an earlier dismissal no longer
      // applies and the user may be told again. The same label only brings the entry up to date.
      if (n.label != offer->n) {
        n.dismissed = false;
        new_label = true;
      }
      n.name = offer->name;
      n.label = offer->n;
      n.addrs = std::move(addrs);
      n.server = offer->server;
      n.seen_ns = now;
    } else {
      // A full map turns away new devices, while those already in it are still updated above.
      if (d.nearby.size() >= kMaxNearby) return;
      // Four random bytes give the 8 hex digits of the id.
      auto id = random(4);
      if (!id) return;
      Nearby n;
      n.id = hex(*id);
      n.name = offer->name;
      n.label = offer->n;
      n.addrs = std::move(addrs);
      n.seen_ns = now;
      n.server = offer->server;
      d.nearby.emplace(found.name, std::move(n));
      new_label = true;
    }
  }
  // The user hears of an offer once per label, and not for a trusted device's name, an empty name,
  // or while the own pair window is open and already shows devices nearby.
  if (new_label && !known && !window_open && !offer->name.empty()) {
    tell(LinkRequest{offer->name});
  }
}

// ---- the presence key ---------------------------------------------------------------

std::expected<void, IoError> SyncService::rotate_presence() {
  auto fresh = random(32);
  if (!fresh) return std::unexpected(IoError::custom(base::IoKind::Other, "no random source"));
  const fs::path dir(data_dir_);
  // The key is written beside the real file and then renamed over it, so a failed write leaves the
  // old presence.key untouched.
  const fs::path tmp = dir / "presence.tmp";
  auto written = write_private(tmp, *fresh);
  std::error_code ec;
  if (written) {
    fs::rename(tmp, dir / "presence.key", ec);
    if (ec) written = std::unexpected(IoError::from_errno(ec.value()).context("presence.key"));
  }
  if (!written) {
    base::wipe(fresh->data(), fresh->size());
    fs::remove(tmp, ec);
    return std::unexpected(written.error());
  }
  {
    // The key in memory changes only after the file did, so a failure leaves the old key in force
    // in both places.
    std::lock_guard lock(presence_mu_);
    std::copy_n(fresh->begin(), 32, presence_key_.data());
  }
  base::wipe(fresh->data(), fresh->size());
  // A new key gives a new tag, so this refresh replaces the announced record at once instead of at
  // the next turn of the loop.
  discovery_refresh();
  kick_rounds();
  return {};
}

void SyncService::learn_presence(const net::PublicKey& key, std::uint32_t v,
                                 const std::optional<std::string>& presence) {
  // Both sides must be above version 4, or nothing is learned.
  if (v <= 4 || version_ <= 4) return;
  const std::string id = service::device_id(key);
  const std::string text = hex(key);
  std::lock_guard lock(mu_);
  auto it = std::find_if(store_.peers.begin(), store_.peers.end(), [&](const Peer& p) {
    // The id alone is not enough: the full public key must match too, and the peer must be
    // trusted.
    return p.id == id && p.public_key == text && p.trusted;
  });
  if (it == store_.peers.end()) return;
  bool changed = false;
  if (it->v != v) {
    it->v = v;
    changed = true;
  }
  // Only 64 hex digits are stored, the form presence_key_of can decode. Anything else leaves the
  // known key as it was.
  if (presence && presence->size() == 64 &&
      std::all_of(presence->begin(), presence->end(), hex_digit) && it->presence != presence) {
    it->presence = presence;
    changed = true;
  }
  if (changed) (void)save_locked();
}

std::string SyncService::presence_hex() {
  std::lock_guard lock(presence_mu_);
  return hex(base::ByteView(presence_key_.data(), 32));
}

// ---- the status's view --------------------------------------------------------------

json::Value SyncService::discovery_view_locked() {
  // The caller must hold mu_, since the store is read here without locking it. Taking disc_->mu
  // inside sets the order of the two locks, so nothing may wait for mu_ while holding disc_->mu.
  discover::DiscoveryView v;
  v.enabled = !store_.discovery_off;
  {
    std::lock_guard lock(disc_->mu);
    const Disc& d = *disc_;
    const std::int64_t now = env_->mono_ns();
    const bool open = d.window && now < d.window->deadline_ns;
    // Whole seconds are reported, rounded down: 2.5 seconds left show as 2. Below one second the
    // field is left unset, even though the window still counts as open.
    if (d.window && d.window->deadline_ns - now >= kNsPerSec) {
      v.window_secs_left = static_cast<std::uint64_t>((d.window->deadline_ns - now) / kNsPerSec);
    }
    std::vector<discover::NearbyView> nearby;
    std::vector<discover::NearbyView> requests;
    for (const auto& [key, n] : d.nearby) {
      discover::NearbyView row{n.id, n.name, "", n.server};
      // The window decides which list a device goes to. While it is open, every device but this
      // one is nearby; while it is closed, a device shows as a request if no pairing is busy, it
      // was not dismissed and it was seen less than 300 seconds ago.
      if (open && n.label != d.window->label) nearby.push_back(row);
      if (!open && !d.busy && !n.dismissed && now - n.seen_ns < kRequestAgeSecs * kNsPerSec) {
        requests.push_back(row);
      }
    }
    v.nearby = sorted_views(std::move(nearby));
    v.requests = sorted_views(std::move(requests));
    v.pairing = d.view;
    if (v.enabled) v.error = d.error;
  }
  auto parsed = json::parse(discover::to_json(v), 16);
  // Text that does not parse gives a null value, so the status can still be built.
  return parsed ? std::move(*parsed) : json::Value(nullptr);
}

}  // namespace kestrin_sync::service
