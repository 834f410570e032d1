// The service's activity log and traffic ledgers, the meter of one
// exchange, and the status view.

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/time.h"
#include "sync/service/helpers.h"
#include "sync/service/service.h"
#include "sync/service/sharing.h"

namespace kestrin_sync::service {

namespace base = kestrin::base;

namespace {

constexpr std::int64_t kNsPerSec = 1'000'000'000;

json::Value opt_text(const std::optional<std::string>& s) {
  return s ? json::Value(*s) : json::Value(nullptr);
}
json::Value opt_u64(const std::optional<std::uint64_t>& n) {
  return n ? json::Value(*n) : json::Value(nullptr);
}
json::Value role_text(Role r) {
  // Anything but Read and Write comes out as "none".
  return json::Value(r == Role::Read ? "read" : r == Role::Write ? "write" : "none");
}

}  // namespace

// ---- activity and traffic ---------------------------------------------------------

void SyncService::log_event(const std::string& share_id, activity::Event event) {
  // Without a state directory the event is dropped and notice_logged is not told of it.
  const auto state = share_dir(share_id);
  if (!state) return;
  // Has to come before the event is moved away below.
  notice_logged(share_id, event);
  std::vector<activity::Event> one;
  one.push_back(std::move(event));
  // An append rewrites the whole log: under the share lock, as a round's
  // own append, so that neither loses the other's events.
  std::lock_guard held(*folder_lock(share_id));
  (void)activity::append(*state, std::move(one));
}

std::expected<std::vector<activity::Event>, IoError> SyncService::activity(
    const std::string& share_id) {
  {
    // The lock covers the lookup alone; the log is read after it is released. An unknown id is
    // answered here, before share_dir is asked.
    std::lock_guard lock(mu_);
    const bool known = std::any_of(store_.shares.begin(), store_.shares.end(),
                                   [&](const Share& s) { return s.id == share_id; });
    if (!known) {
      return std::unexpected(IoError::custom(base::IoKind::NotFound, "no such shared folder"));
    }
  }
  const auto state = share_dir(share_id);
  if (!state) return std::unexpected(state.error());
  return activity::read_oldest_first(*state);
}

// Adds counts to the folder's ledger in memory and writes the file at most about once a minute. No
// timer is involved: a save happens when traffic arrives here, and flush_traffic writes what is
// left over.
void SyncService::record_traffic(const std::string& share_id, const std::string& device,
                                 const std::string& name, const traffic::Counts& counts) {
  if (counts.is_empty()) return;
  const auto state = share_dir(share_id);
  if (!state) return;
  // Held through load, add and save, so two exchanges that end together cannot both load the
  // ledger and lose one another's counts.
  std::lock_guard lock(traffic_mu_);
  auto it = ledgers_.find(share_id);
  if (it == ledgers_.end()) {
    TrafficLedger entry;
    entry.ledger = traffic::Ledger::load(*state);
    // Set to now rather than 0, so the first save comes 60 seconds after the load and not at once.
    entry.last_save_ns = env_->mono_ns();
    it = ledgers_.emplace(share_id, std::move(entry)).first;
  }
  TrafficLedger& e = it->second;
  // The wall clock dates the traffic; the save interval uses the monotonic clock, which a change
  // of the system time does not disturb.
  e.ledger.add(env_->wall_secs(), device, name, counts);
  e.dirty = true;
  const std::int64_t t = env_->mono_ns();
  // With a load at 0 s, counts added at 59 s stay in memory and those at 60 s trigger the save. If
  // it fails, both fields keep their values and the next call tries again.
  if (t - e.last_save_ns >= 60 * kNsPerSec) {
    if (e.ledger.save(*state)) {
      e.last_save_ns = t;
      e.dirty = false;
    }
  }
}

// Writes the changed ledgers without regard to the interval. Until this runs, or a later
// record_traffic saves, the latest counts exist in memory alone. A ledger that fails to save stays
// dirty for the next call.
void SyncService::flush_traffic() {
  std::lock_guard lock(traffic_mu_);
  for (auto& [id, e] : ledgers_) {
    if (!e.dirty) continue;
    const auto state = share_dir(id);
    if (state && e.ledger.save(*state)) {
      e.dirty = false;
      e.last_save_ns = env_->mono_ns();
    }
  }
}

// Sums the ledgers of all folders three ways: by device, by folder and device, and as points over
// time. Names and folders are copied under mu_ first, so no ledger is read while that lock is
// held.
json::Value SyncService::traffic(std::uint64_t since) {
  std::vector<std::pair<std::string, std::string>> shares;
  std::map<std::string, std::string> names;
  {
    std::lock_guard lock(mu_);
    for (const auto& s : store_.shares) shares.emplace_back(s.id, s.name);
    for (const auto& p : store_.peers) names.emplace(p.id, p.name);
  }
  const std::uint64_t t_now = env_->wall_secs();
  // A since that lies in the future gives age 0 instead of a huge wrapped number.
  const std::uint64_t age = t_now > since ? t_now - since : 0;
  // Points are hourly while since is within the time hours are kept. A since of 0 asks for
  // everything and gets daily points.
  const std::uint64_t step = (since != 0 && age <= traffic::kHourKeep) ? 3600 : 86400;
  std::map<std::string, traffic::Counts> all;
  std::map<std::pair<std::uint64_t, std::string>, std::pair<std::uint64_t, std::uint64_t>> series;
  std::vector<std::pair<std::size_t, std::map<std::string, traffic::Counts>>> per_share;
  for (std::size_t i = 0; i < shares.size(); ++i) {
    std::optional<traffic::Ledger> ledger;
    {
      std::lock_guard lock(traffic_mu_);
      if (auto it = ledgers_.find(shares[i].first); it != ledgers_.end()) {
        ledger = it->second.ledger;
      }
    }
    if (!ledger) {
      const auto state = share_dir(shares[i].first);
      ledger = state ? traffic::Ledger::load(*state) : traffic::Ledger{};
    }
    // emplace leaves an existing name alone, so the store's names win and a ledger fills in just
    // the devices the store lacks.
    for (const auto& [id, name] : ledger->names) names.emplace(id, name);
    std::map<std::string, traffic::Counts> mine;
    // Adds one bucket to the three sums. Days and hours both pass through here, so the totals hold
    // only if a ledger keeps the same traffic in one of its two lists.
    auto take = [&](const traffic::Bucket& b, std::uint64_t width) {
      // A bucket that straddles since is taken whole; one that ends exactly at since is left out.
      if (b.t + width <= since) return;
      mine[b.d] += b.c;
      all[b.d] += b.c;
      // The start is rounded down to the step. An hour starting at 180,000 joins the point at
      // 172,800 when the step is 86,400, and keeps its own when it is 3600.
      auto& point = series[{b.t - b.t % step, b.d}];
      point.first = base::saturating_add(point.first, b.c.rx);
      point.second = base::saturating_add(point.second, b.c.tx);
    };
    for (const auto& b : ledger->days) take(b, traffic::kDay);
    for (const auto& b : ledger->hours) take(b, traffic::kHour);
    // Kept even when nothing was taken, so a folder without traffic still appears, with an empty
    // device list.
    per_share.emplace_back(i, std::move(mine));
  }
  auto device_view = [&](const std::string& id, const std::string& name, const traffic::Counts& c) {
    json::Object o{{"id", id}, {"name", name}};
    c.write_flat(o);
    return json::Value(std::move(o));
  };
  auto name_of = [&](const std::string& id) {
    auto it = names.find(id);
    return it == names.end() ? std::string() : it->second;
  };
  traffic::Counts total;
  json::Array devices;
  for (const auto& [id, c] : all) {
    // The sum over the other devices is shown as this device's own traffic under "me".
    total += c;
    devices.push_back(device_view(id, name_of(id), c));
  }
  json::Array share_views;
  for (const auto& [i, mine] : per_share) {
    json::Array ds;
    for (const auto& [id, c] : mine) ds.push_back(device_view(id, name_of(id), c));
    share_views.push_back(json::Object{
        {"id", shares[i].first}, {"name", shares[i].second}, {"devices", std::move(ds)}});
  }
  json::Array points;
  // The map's key puts the points in order of time, then of device.
  for (const auto& [key, rxtx] : series) {
    points.push_back(
        json::Object{{"t", key.first}, {"d", key.second}, {"rx", rxtx.first}, {"tx", rxtx.second}});
  }
  return json::Object{{"since", since},
                      {"now", t_now},
                      {"step", step},
                      {"me", device_view(device_id(), name_, total)},
                      {"devices", std::move(devices)},
                      {"shares", std::move(share_views)},
                      {"series", std::move(points)}};
}

// ---- meter -----------------------------------------------------------------------

Meter::Meter(SyncService& service, std::string share, std::string device, std::string device_name)
    : service_(service),
      share_(std::move(share)),
      device_(std::move(device)),
      device_name_(std::move(device_name)) {}

// Received bytes are noted twice: in the live PeerView that status() shows, and in counts_, the
// tally of this exchange. note() is called before counts_mu_ is taken, so the two are not nested.
// Sums stop at the largest value instead of wrapping.
void Meter::rx(std::uint64_t bytes) {
  service_.note(share_, device_, [&](PeerView& v) {
    v.bytes_received = base::saturating_add(v.bytes_received, bytes);
  });
  std::lock_guard lock(counts_mu_);
  counts_.zin = base::saturating_add(counts_.zin, bytes);
}

// The counterpart of rx for sent bytes, with the same order of steps.
void Meter::tx(std::uint64_t bytes) {
  service_.note(share_, device_,
                [&](PeerView& v) { v.bytes_sent = base::saturating_add(v.bytes_sent, bytes); });
  std::lock_guard lock(counts_mu_);
  counts_.zout = base::saturating_add(counts_.zout, bytes);
}

void Meter::event(activity::Kind kind, std::string_view path) {
  activity::Event e = activity::Event::at(service_.env().wall_secs(), kind, device_name_);
  // The path is cut to kTextLimit, which bounds what one event adds to the log.
  e.p = activity::clip(path, activity::kTextLimit);
  std::lock_guard lock(batch_mu_);
  batch_.push(std::move(e));
}

// Takes a finished event as it is; its time, device and text are up to the caller, unlike in
// event().
void Meter::push(activity::Event event) {
  std::lock_guard lock(batch_mu_);
  batch_.push(std::move(event));
}

// Merges into this exchange's tally and leaves the live PeerView untouched, unlike rx and tx.
void Meter::add(const traffic::Counts& counts) {
  std::lock_guard lock(counts_mu_);
  counts_ += counts;
}

// A copy; the tally is not reset, so recording the result of two calls would count the earlier
// bytes twice.
traffic::Counts Meter::counts() {
  std::lock_guard lock(counts_mu_);
  return counts_;
}

// Hands the events over and leaves an empty batch in one step under the lock, so an event is given
// out once and one arriving later starts the next batch.
activity::Batch Meter::take_batch() {
  std::lock_guard lock(batch_mu_);
  return std::exchange(batch_, activity::Batch{});
}

// ---- status ---------------------------------------------------------------------

json::Value PeerView::to_json() const {
  return json::Object{
      {"id", id},
      {"name", name},
      {"last_sync", opt_u64(last_sync)},
      {"error", opt_text(error)},
      {"received", received},
      {"sent", sent},
      {"bytes_received", bytes_received},
      {"bytes_sent", bytes_sent},
      {"active", active},
      {"connected", connected},
      {"transfer", json::Object{{"whole", transfer.whole},
                                {"by_blocks", transfer.by_blocks},
                                {"blocks_reused", transfer.blocks_reused},
                                {"blocks_received", transfer.blocks_received},
                                {"wire", transfer.wire},
                                {"manifest", transfer.manifest}}},
      {"role", role_text(role)},
      {"set_role", role_text(set_role)},
      {"expires", opt_u64(expires)},
  };
}

// Builds one view per peer id in the share's order. Connected needs a last round less than 26
// seconds old: at t = 100 a round at 75 counts, one at 74 does not. A stored error or a later cut
// ends it sooner.
std::vector<PeerView> SyncService::share_peer_views(const Share& share, std::uint64_t t) {
  // The caller holds the service lock.
  std::vector<PeerView> out;
  for (const auto& id : share.peers) {
    PeerView v;
    // The note supplies the counters and the last round. A peer without one keeps the defaults of
    // PeerView.
    if (auto it = notes_.find({share.id, id}); it != notes_.end()) v = it->second;
    v.id = id;
    // The note's name is thrown away in favour of the store's; a peer that has left the store
    // shows an empty one.
    v.name.clear();
    for (const auto& p : store_.peers) {
      if (p.id == id) {
        v.name = p.name;
        break;
      }
    }
    // A link from here that failed since the last good round says the
    // device is gone, before that round grows old.
    v.connected = v.last_sync && !v.error && (t > *v.last_sync ? t - *v.last_sync : 0) < 26 &&
                  !sharing_->cut_since(id, *v.last_sync);
    // Access is worked out here for folders this device owns. For others the role fields stay as
    // the note had them.
    if (share.owner) {
      if (auto a = share.access.find(id); a != share.access.end()) {
        v.set_role = a->second.role;
        v.expires = a->second.expires;
        // set_role keeps what was granted while role is what holds now: with Write expiring at
        // 1000, role is Write at t = 999 and None at 1000.
        v.role = (a->second.expires && t >= *a->second.expires) ? Role::None : a->second.role;
      } else {
        // A peer with no entry in access may write, without an end.
        v.role = v.set_role = Role::Write;
        v.expires.reset();
      }
    }
    out.push_back(std::move(v));
  }
  return out;
}

// Holds mu_ from start to end, so the parts of the view fit together; share_peer_views and the
// helpers with _locked in their names rely on that.
json::Value SyncService::status(const std::string& reveal) {
  std::lock_guard lock(mu_);
  const std::uint64_t t = env_->wall_secs();
  // Asking for the status also drops used and expired invites. The file is written only if some
  // went, so repeated calls do not rewrite it, and a failed write does not spoil the view.
  const std::size_t open_before = sharing_->invites.size();
  std::erase_if(sharing_->invites, [&](const Invite& i) {
    return i.used || (i.view.expires && t >= *i.view.expires);
  });
  if (sharing_->invites.size() != open_before) (void)save_invites_locked();
  const std::string me = device_id();
  std::map<std::string, std::string> names;
  for (const auto& p : store_.peers) names.emplace(p.id, p.name);
  auto name_of = [&](const std::string& id) {
    auto it = names.find(id);
    return it == names.end() ? std::string() : it->second;
  };

  json::Array shares;
  for (const auto& s : store_.shares) {
    auto peers = share_peer_views(s, t);
    json::Array peer_views;
    // Starts at 1 for this device, matching "devices", which adds 1 to the peers: three peers with
    // two connected show as 3 of 4.
    std::uint64_t connected = 1;
    for (const auto& v : peers) {
      if (v.connected) ++connected;
      peer_views.push_back(v.to_json());
    }
    // In an ended folder this device counts alone, whatever its peers' views say.
    if (s.ended) connected = 1;
    // The first peer is the owner when this device is not; with no peers the id stays empty.
    const std::string owner_id = s.owner ? me : (s.peers.empty() ? std::string() : s.peers[0]);
    const std::string owner_name = s.owner ? name_ : name_of(owner_id);
    // Stays null when no access of this device is recorded, which is different from "none" for
    // access that has run out.
    json::Value my_role(nullptr);
    if (s.my_access) {
      my_role = (s.my_access->expires && t >= *s.my_access->expires) ? role_text(Role::None)
                                                                     : role_text(s.my_access->role);
    }
    shares.push_back(json::Object{
        {"id", s.id},
        {"name", s.name},
        {"folder", s.folder},
        {"owner", s.owner},
        {"on_demand", s.on_demand},
        {"explorer", explorer_on(s.id)},
        {"explorer_error", nullptr},
        {"peers", std::move(peer_views)},
        {"owner_id", owner_id},
        {"owner_name", owner_name},
        {"devices", static_cast<std::uint64_t>(s.peers.size()) + 1},
        {"connected", connected},
        {"ended", opt_text(s.ended)},
        {"held", opt_text(ops_->held_reason(*this, s.id))},
        {"my_role", std::move(my_role)},
        {"my_expires", s.my_access ? opt_u64(s.my_access->expires) : json::Value(nullptr)},
    });
  }

  json::Array pending;
  for (const auto& p : sharing_->pending) pending.push_back(p.view.to_json());
  json::Array invites;
  for (const auto& i : sharing_->invites) {
    // The flag is true just for the invite whose id was asked for; an empty reveal matches none.
    invites.push_back(i.view.to_json(!reveal.empty() && i.view.id == reveal));
  }
  json::Array offered;
  // An offer list stays up through 120 seconds; one dated ahead of the clock counts as age 0.
  auto recent = [&](const OfferEntry& e) { return (t > e.at ? t - e.at : 0) <= 120; };
  for (const auto& [device, entry] : sharing_->offers) {
    if (!recent(entry)) continue;
    for (const auto& o : entry.list) {
      bool mine = false;
      bool joined = false;
      for (const auto& s : store_.shares) {
        if (s.id != o.id) continue;
        joined = true;
        mine = mine || s.owner;
      }
      // A folder owned here is not shown as an offer. One joined from elsewhere is, marked as
      // joined.
      if (mine) continue;
      offered.push_back(json::Object{{"device", device},
                                     {"device_name", name_of(device)},
                                     {"share", o.id},
                                     {"name", o.name},
                                     {"files", o.files},
                                     {"bytes", o.bytes},
                                     {"joined", joined}});
    }
  }

  json::Array devices;
  for (const auto& p : store_.peers) {
    // Reachable needs an offer list no older than 120 seconds, the same limit as above in whole
    // seconds, and no entry in unreachable. A device that has sent no list is therefore not
    // reachable.
    const auto seen = sharing_->offers.find(p.id);
    json::Object d{{"id", p.id},
                   {"name", p.name},
                   {"trusted", p.trusted},
                   {"reachable", seen != sharing_->offers.end() &&
                                     (t > seen->second.at ? t - seen->second.at : 0) < 121 &&
                                     sharing_->unreachable.count(p.id) == 0},
                   {"server", p.kind == std::optional<std::string>("server")},
                   {"admin", p.admin}};
    // The key is left out when there is no page, where other fields would hold null.
    if (auto web = device_web_page(p.kind, p.addrs)) d.push_back({"web", *web});
    devices.push_back(std::move(d));
  }

  return json::Object{
      {"device_id", me},
      {"device_name", name_},
      {"port", static_cast<std::uint64_t>(port_)},
      {"listening", listening_.load()},
      {"listen_error", opt_text(listen_error_)},
      {"shares", std::move(shares)},
      {"pending", std::move(pending)},
      {"invites", std::move(invites)},
      {"join", sharing_->join ? sharing_->join->to_json() : json::Value(nullptr)},
      {"opening", opening_locked()},
      {"offered", std::move(offered)},
      {"devices", std::move(devices)},
      {"repairs", repairs_view_locked()},
      {"discovery", discovery_view_locked()},
      {"server", server_mode()},
      {"auto_keep", opt_text(store_.auto_keep)},
  };
}

}  // namespace kestrin_sync::service
