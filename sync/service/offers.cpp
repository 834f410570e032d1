// The folders trusted devices offer each other: answering another device's
// question, and asking every trusted device in turn.

#include <algorithm>
#include <filesystem>
#include <thread>

#include "base/time.h"
#include "sync/folder/folder.h"
#include "sync/msg/msg.h"
#include "sync/msg/wire.h"
#include "sync/service/helpers.h"
#include "sync/service/service.h"
#include "sync/service/sharing.h"

namespace kestrin_sync::service {

namespace base = kestrin::base;
namespace fs = std::filesystem;

namespace {

// The most offers kept from one device's answer; what a longer list holds beyond them is dropped.
constexpr std::size_t kMaxOffers = 500;
constexpr std::string_view kSession = "session";

IoError err(base::IoKind kind, std::string_view text) {
  return IoError::custom(kind, std::string(text));
}

}  // namespace

// Takes mu_ twice, briefly: once to match the channel's key to a trusted peer, once to copy the
// shares that peer may see. Loading indexes and counting files, which can be slow, then run on the
// copies without the lock.
Served SyncService::serve_offers(net::Channel& channel, const msg::Hello& hello) {
  std::string asker;
  std::vector<Share> shares;
  {
    std::lock_guard lock(mu_);
    const Peer* p = peer_of_key(channel.remote_key());
    if (p == nullptr || !p->trusted) {
      return std::unexpected(err(base::IoKind::PermissionDenied, "not a trusted device"));
    }
    asker = p->id;
  }
  note_peer(asker, hello.v, private_addrs(hello.addrs, 4));
  {
    std::lock_guard lock(mu_);
    for (const auto& s : store_.shares) {
      if (!s.owner || !s.offer || s.ended) continue;
      // A device whose access to a share was revoked is not told of the share at all.
      if (std::find(s.revoked.begin(), s.revoked.end(), asker) != s.revoked.end()) continue;
      shares.push_back(s);
    }
  }
  msg::Offers answer;
  for (const auto& s : shares) {
    Offer o;
    o.id = s.id;
    o.name = s.name;
    // Tells the asker whether it is still counted as a member; refresh_offers on the other side
    // uses this to notice a share it no longer has.
    o.member = std::find(s.peers.begin(), s.peers.end(), asker) != s.peers.end();
    std::error_code ec;
    const auto state = share_dir(s.id);
    // A saved index gives the counts without walking the folder; only a share that has none yet is
    // counted on disk.
    if (state && fs::exists(*state / "local.json", ec)) {
      const folder::LocalIndex index = folder::load_index(*state);
      for (const auto& [p, e] : index.files) {
        // Entries without a hash add to neither the file count nor the bytes.
        if (e.h.empty()) continue;
        ++o.files;
        o.bytes = base::saturating_add(o.bytes, e.s);
      }
    } else {
      const folder::FileCount c = folder::count_files(s.folder);
      o.files = c.files;
      o.bytes = c.bytes;
    }
    answer.list.push_back(std::move(o));
  }
  if (hello.v >= 5 && version_ >= 5) {
    answer.presence = presence_hex();
    // An asker of an earlier version is told the version it was always told.
    answer.v = hello.v >= kMovesVersion ? version_ : std::min(version_, kMovesVersion - 1);
  }
  return send(channel, Msg(std::move(answer)));
}

void SyncService::note_reach(const std::string& device, bool worked) {
  const std::uint64_t t = env_->wall_secs();
  std::lock_guard lock(mu_);
  sharing_->note_reach(device, worked, t);
}

// Runs in three steps: copy the trusted devices that have addresses under mu_, ask them all at
// once without it, then apply the answers under it again. The network waits therefore never hold
// the lock, but the store may have changed by the last step, which looks each device up anew.
void SyncService::refresh_offers() {
  send_leaves();
  std::vector<std::pair<Peer, std::vector<net::SocketAddr>>> devices;
  {
    std::lock_guard lock(mu_);
    for (const auto& p : store_.peers) {
      if (!p.trusted) continue;
      auto addrs = peer_addrs(store_, p);
      if (!addrs.empty()) devices.emplace_back(p, std::move(addrs));
    }
  }
  // One slot per device, sized before any thread starts, so each thread writes only its own
  // element and needs no lock. `reached` holds char because the packed bits of a vector<bool>
  // would make neighbouring writes race.
  std::vector<std::optional<std::vector<Offer>>> answers(devices.size());
  // Whether the device itself was reached, whatever it answered.
  std::vector<char> reached(devices.size(), 0);
  auto poll = [&](std::size_t i) -> std::optional<std::vector<Offer>> {
    const Peer& peer = devices[i].first;
    auto stream = net::dial(devices[i].second);
    if (!stream) return std::nullopt;
    auto ch = net::connect(std::move(*stream), private_, net::kSessionTrusted,
                           base::as_bytes(kSession), nullptr);
    if (!ch) return std::nullopt;
    // Whoever answers at a stored address must hold the key known for that device; otherwise it
    // counts as not reached and its offers are not asked for.
    if (hex(base::ByteView(ch->remote_key().data(), ch->remote_key().size())) != peer.public_key) {
      return std::nullopt;  // key changed
    }
    msg::Hello hello;
    hello.v = version_;
    if (listening()) hello.addrs = my_addrs();
    if (version_ >= 5 && peer.v >= 5 && peer.trusted) {
      hello.presence = presence_hex();
    }
    hello.offers = true;
    if (!send(*ch, Msg(std::move(hello)))) return std::nullopt;
    auto answer = recv(*ch);
    if (!answer) return std::nullopt;
    // Set before the answer's type is looked at: a device that replies with something else was
    // reached, yet its earlier offers stay.
    reached[i] = 1;
    auto* offers = answer->get_if<msg::Offers>();
    if (offers == nullptr) return std::nullopt;
    ops_->learn_presence(*this, ch->remote_key(), offers->v, offers->presence);
    if (offers->list.size() > kMaxOffers) offers->list.resize(kMaxOffers);
    return std::move(offers->list);
  };
  {
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < devices.size(); ++i) {
      try {
        threads.emplace_back([&, i] { answers[i] = poll(i); });
      } catch (const std::system_error&) {
        // Leaves the loop instead of letting the exception out, because destroying threads not yet
        // joined would end the program. Devices without a thread keep an empty answer.
        break;
      }
    }
    for (auto& t : threads) t.join();
  }
  const std::uint64_t t = env_->wall_secs();
  bool queued = false;
  {
    std::lock_guard lock(mu_);
    // While a join is under way, a server may already count this device as a member of a share not
    // yet in the store, which would look like one left behind.
    const bool joining = sharing_->join && sharing_->join->busy();
    for (std::size_t i = 0; i < devices.size(); ++i) {
      const std::string& id = devices[i].first.id;
      // A device that did not answer keeps its offers for a while, but is
      // not shown reachable.
      sharing_->note_reach(id, reached[i] != 0, t);
      if (!answers[i]) continue;
      const auto stored = std::find_if(store_.peers.begin(), store_.peers.end(),
                                       [&](const Peer& p) { return p.id == id; });
      // A device forgotten or no longer trusted while it was asked keeps
      // no offers: its answer would list it as reachable again.
      if (stored == store_.peers.end() || !stored->trusted ||
          stored->public_key != devices[i].first.public_key) {
        continue;
      }
      const bool server = stored->kind == std::optional<std::string>("server");
      if (server && !joining) {
        // If the server lists this device as a member of a share that is neither in the store nor
        // among the leaves, a leave is queued for it. The `told` test keeps later refreshes from
        // queuing the same share again.
        for (const auto& o : *answers[i]) {
          if (!o.member || !is_hex16(o.id)) continue;
          const bool have = std::any_of(store_.shares.begin(), store_.shares.end(),
                                        [&](const Share& s) { return s.id == o.id; });
          const bool told = std::any_of(store_.leaving.begin(), store_.leaving.end(),
                                        [&](const Leaving& l) { return l.share == o.id; });
          if (!have && !told) {
            store_.leaving.push_back(Leaving{id, o.id, false});
            queued = true;
          }
        }
      }
      // Replaces the device's whole earlier list, so a share it has stopped offering disappears
      // here.
      sharing_->offers[id] = OfferEntry{t, std::move(*answers[i])};
    }
    if (queued) (void)save_locked();
  }
  // Called after the lock is released and the queue saved, so new leaves go out now rather than at
  // the next refresh.
  if (queued) send_leaves();
}

}  // namespace kestrin_sync::service
