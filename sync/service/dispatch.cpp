// The sessions the listener accepts: the connection hello picks the kind,
// and a trusted session's hello picks its handler by the rules in order.

#include <optional>
#include <string>
#include <utility>

#include "sync/msg/msg.h"
#include "sync/msg/wire.h"
#include "sync/service/helpers.h"
#include "sync/service/service.h"

namespace kestrin_sync::service {

namespace base = kestrin::base;

// Reads the first message under kStrangerWait and the kStrangerMessage bound. The place is given
// back whether the read succeeded or failed, so it is held no longer than this one read.
std::expected<Msg, IoError> recv_first(net::Channel& channel, Strangers::Place& place) {
  net::Stream& stream = channel.stream();
  stream.set_deadline(net::Clock::now() + kStrangerWait);
  auto first = recv(channel, kStrangerMessage);
  // The stream lives on after this read, and a deadline left in place would cut into the rest of
  // the session.
  stream.set_deadline(std::nullopt);
  place.leave();
  return first;
}

Served SyncService::serve(net::Stream stream, Strangers::Place place) {
  auto hello = net::accept_hello(stream);
  if (!hello) return std::unexpected(hello.error());
  switch (hello->kind) {
    case 1:
      return ops_->serve_join(*this, std::move(stream), hello->body, std::move(place));
    case 3:
      return ops_->pairing_gate(*this, std::move(stream), hello->body, std::move(place));
    case 2:
      break;
    default:
      return std::unexpected(IoError::custom(base::IoKind::InvalidData, "unknown connection"));
  }
  auto channel = net::accept(std::move(stream), private_, 2, hello->body, nullptr);
  if (!channel) return std::unexpected(channel.error());
  // A paired device is known now and gives its place back; a trusted one
  // keeps the link's own limits, while any other key has its small first
  // message read under the strangers' bounds.
  bool known = false;
  bool trusted = false;
  {
    // Both flags are copied out under mu_ and p is not used afterwards, so the lock is not held
    // while the message is awaited.
    std::lock_guard lock(mu_);
    const Peer* p = peer_of_key(channel->remote_key());
    known = p != nullptr;
    trusted = known && p->trusted;
  }
  // A known but untrusted peer leaves here and again in recv_first, so leave has to bear a second
  // call.
  if (known) place.leave();
  auto first = trusted ? recv(*channel) : recv_first(*channel, place);
  if (!first) return std::unexpected(first.error());
  const auto* h = first->get_if<msg::Hello>();
  if (h == nullptr) {
    return std::unexpected(IoError::custom(base::IoKind::InvalidData, "expected hello"));
  }
  ops_->learn_presence(*this, channel->remote_key(), h->v, h->presence);
  return dispatch(*channel, *h);
}

// The order of the tests decides when a hello carries several flags: leave with create is served
// as a leave, and create with keep must be tested before create alone. If chosen is given, it is
// set before the handler runs, so it names the route even when the handler fails.
Served SyncService::dispatch(net::Channel& ch, const msg::Hello& h, Route* chosen) {
  auto pick = [&](Route r) {
    if (chosen != nullptr) *chosen = r;
  };
  const net::PublicKey& key = ch.remote_key();
  if (h.leave) return pick(Route::Leave), ops_->serve_leave(*this, ch, h);
  if (h.create && h.keep) return pick(Route::Keep), ops_->serve_keep(*this, ch, h);
  if (h.create) return pick(Route::Create), ops_->serve_create(*this, ch, h);
  if (h.offers) return pick(Route::Offers), ops_->serve_offers(*this, ch, h);
  if (h.join) return pick(Route::TrustedJoin), ops_->serve_trusted_join(*this, ch, h);
  if (auto why = access_reason(h.share, key)) {
    // When the share has also ended for this key, the access reason is not sent, which lets the
    // Ended answer further down be reached.
    if (!ops_->end_reason(*this, h.share, key)) {
      pick(Route::HeldByAccess);
      return send(ch, Msg(msg::Held{*why}));
    }
  }
  if (h.bench && version_ >= 8) return pick(Route::Bench), ops_->serve_bench(*this, ch, h);
  if (h.fetch) return pick(Route::FetchSession), ops_->serve_fetch_session(*this, ch, h);
  if (auto why = ops_->end_reason(*this, h.share, key)) {
    pick(Route::Ended);
    return send(ch, Msg(msg::Ended{*why}));
  }
  if (auto why = ops_->held_reason(*this, h.share)) {
    pick(Route::Held);
    return send(ch, Msg(msg::Held{*why}));
  }
  pick(Route::OwnerRound);
  return ops_->owner_round(*this, ch, h);
}

// Takes mu_ itself, so dispatch calls it without the lock. A share not owned here, or a device
// with no access entry, gives no reason.
std::optional<std::string> SyncService::access_reason(const std::string& share_id,
                                                      const net::PublicKey& key) {
  std::lock_guard lock(mu_);
  for (const auto& s : store_.shares) {
    if (s.id != share_id || !s.owner) continue;
    const auto it = s.access.find(service::device_id(key));
    if (it == s.access.end()) return std::nullopt;
    if (it->second.role == Role::None) return "no_access";
    // The end second itself counts as expired: with expires at 1000, second 999 passes and 1000
    // does not.
    if (it->second.expires && env_->wall_secs() >= *it->second.expires) return "expired";
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace kestrin_sync::service
