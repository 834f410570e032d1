// Sharing a folder by invitation: the invitation list and invites.json, the
// owner's side of an invite session, and the user's yes or no to a device
// that asks to join.

#include <algorithm>
#include <filesystem>

#include "base/file.h"
#include "base/time.h"
#include "base/utf8.h"
#include "sync/code/invitation.h"
#include "sync/ledger/activity.h"
#include "sync/msg/msg.h"
#include "sync/msg/wire.h"
#include "sync/service/helpers.h"
#include "sync/service/service.h"
#include "sync/service/sharing.h"

namespace kestrin_sync::service {

namespace base = kestrin::base;
namespace fs = std::filesystem;

namespace {

// How long serve_join holds its session open for the user's answer. The 200 s that join_now allows
// on the joining side must stay above this, or a refusal sent at the last moment would arrive too
// late.
constexpr std::chrono::seconds kDecideWait{180};

IoError err(base::IoKind kind, std::string_view text) {
  return IoError::custom(kind, std::string(text));
}

json::Value opt_u64(const std::optional<std::uint64_t>& n) {
  return n ? json::Value(*n) : json::Value(nullptr);
}

// The expiry second itself counts as expired: with expires at 1000, an invitation is open at 999
// and closed at 1000. load_invites draws the line at the same point. An invitation with no expiry
// closes only by being used.
bool open_now(const Invite& inv, std::uint64_t now) {
  return !inv.used && (!inv.view.expires || *inv.view.expires > now);
}

// The invitation's parts as an Invite: id text, QR image and key.
Invite invite_from(const code::Invitation& inv, std::string share) {
  Invite out;
  out.id_bytes = inv.id;
  out.view.id = hex(base::ByteView(inv.id.data(), inv.id.size()));
  out.view.share = std::move(share);
  out.view.code = inv.to_code();
  // A QR image that cannot be made is no error: qr_svg stays empty and the text code still works.
  if (auto svg = inv.to_qr_svg()) out.view.qr_svg = std::move(*svg);
  out.key = inv.key();
  return out;
}

}  // namespace

// ---- views and the answer channel ----------------------------------------------

json::Value InviteView::to_json(bool reveal) const {
  // Without `reveal`, the code and its QR image, which carry the secret, become empty strings. The
  // keys stay, so a reader finds the same fields either way.
  return json::Object{{"id", id},
                      {"share", share},
                      {"code", reveal ? std::string(code.view()) : std::string()},
                      {"qr_svg", reveal ? std::string(qr_svg.view()) : std::string()},
                      {"expires", opt_u64(expires)},
                      {"multi", multi},
                      {"joined", static_cast<std::uint64_t>(joined)}};
}

json::Value PendingView::to_json() const {
  return json::Object{{"id", id}, {"device", device}, {"share_name", share_name}, {"check", check}};
}

// Hands the user's answer to the thread blocked in wait. False means that the wait had already
// ended, so the answer changes nothing.
bool Answer::send(bool allow) {
  {
    std::lock_guard lock(mu_);
    if (gone_) return false;
    value_ = allow;
  }
  cv_.notify_all();
  return true;
}

// An answer sent before this call is not lost, because the predicate is tested before sleeping.
// gone_ is set under the same lock that send takes, so an answer is either returned here or turned
// down there. Nothing within `limit` gives nullopt.
std::optional<bool> Answer::wait(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, limit, [&] { return value_.has_value(); });
  gone_ = true;
  return value_;
}

// ---- sharing and the invitation list --------------------------------------------

std::expected<InviteView, IoError> SyncService::share(const std::string& folder,
                                                      std::optional<std::uint64_t> expires_in,
                                                      bool multi) {
  std::error_code ec;
  const fs::path path(folder);
  if (!path.is_absolute() || !fs::is_directory(path, ec)) {
    return std::unexpected(err(base::IoKind::InvalidInput, "choose an existing folder"));
  }
  // A listener on a port of the system's choice must be bound before its
  // port can go into the code.
  if (port_ == 0) ensure_listener();
  // The addresses go into the code, which is all the joining device has to find this one. With
  // none, an invitation could not be used, so it is refused before anything is stored.
  const std::vector<net::SocketAddr> addrs = my_addrs();
  if (addrs.empty()) {
    return std::unexpected(
        err(base::IoKind::NotFound, "this computer has no private network address"));
  }

  InviteView view;
  {
    std::lock_guard lock(mu_);
    std::string share_id;
    // A folder that is already shared from here keeps its share id, so further invitations lead to
    // the same share instead of making a second one.
    for (const auto& s : store_.shares) {
      if (s.owner && s.folder == folder) {
        share_id = s.id;
        break;
      }
    }
    if (share_id.empty()) {
      auto id = random(8);
      if (!id) return std::unexpected(err(base::IoKind::Other, "no random source"));
      Share s;
      s.id = hex(*id);
      // "/home/me/Photos/" is named Photos too; the root keeps its text.
      std::string last = path.filename().string();
      if (last.empty() && path.has_relative_path()) last = path.parent_path().filename().string();
      s.name = last.empty() ? folder : base::lossy_utf8(last);
      s.folder = folder;
      s.owner = true;
      s.offer = true;
      share_id = s.id;
      store_.shares.push_back(std::move(s));
      // The new share is saved before its invitation is made, so that invites.json does not come
      // to name a share the store has not recorded.
      if (auto r = save_locked(); !r) return std::unexpected(r.error());
    }

    code::Invitation inv;
    inv.addrs = addrs;
    // The 4-byte id only finds the invitation and is sent as the opening body of the session. The
    // 10-byte secret is what the joining device has to prove in the handshake.
    auto id = random(4);
    auto secret = random(10);
    if (!id || !secret) return std::unexpected(err(base::IoKind::Other, "no random source"));
    std::copy_n(id->begin(), 4, inv.id.begin());
    std::copy_n(secret->begin(), 10, inv.secret.data());
    std::fill(secret->begin(), secret->end(), 0);
    Invite made = invite_from(inv, share_id);
    // A plain sum could wrap round for a very large expires_in and give a moment in the past,
    // which would close the invitation at once.
    if (expires_in) made.view.expires = base::saturating_add(env_->wall_secs(), *expires_in);
    made.view.multi = multi;
    view = made.view;
    sharing_->invites.push_back(std::move(made));
    if (auto r = save_invites_locked(); !r) return std::unexpected(r.error());
  }
  // With a fixed port the earlier call was skipped, so the listener is asked for here, once the
  // invitation is in the list and mu_ is released.
  ensure_listener();
  return view;
}

// A join that is already waiting for the user is stopped too: serve_join looks the invitation up
// again after the answer and refuses when it is gone.
void SyncService::cancel_invite(const std::string& id) {
  std::lock_guard lock(mu_);
  std::erase_if(sharing_->invites, [&](const Invite& i) { return i.view.id == id; });
  (void)save_invites_locked();
}

// Answers one pending request. The entry is erased under mu_, so a second answer to the same id
// finds nothing and returns false. The shared pointer keeps the Answer alive although its entry is
// gone, and send runs after mu_ is released.
bool SyncService::decide(const std::string& pending_id, bool allow) {
  std::shared_ptr<Answer> answer;
  {
    std::lock_guard lock(mu_);
    auto it = std::find_if(sharing_->pending.begin(), sharing_->pending.end(),
                           [&](const Pending& p) { return p.view.id == pending_id; });
    if (it == sharing_->pending.end()) return false;
    answer = it->answer;
    sharing_->pending.erase(it);
  }
  return answer->send(allow);
}

// The caller holds mu_. The result is one array with an object for each invitation, such as
// [{"code":"...","share":"...","expires":null,"multi":false,"used":false,"joined":0}], and an
// empty list gives []. load_invites reads the same field names, so both must change together.
std::expected<void, IoError> SyncService::save_invites_locked() {
  // The codes carry the invitations' secrets: the text is built in a wiped
  // buffer and the file is the user's alone.
  base::SecretString text;
  text.reserve(128);
  text.push_back('[');
  bool first = true;
  for (const auto& inv : sharing_->invites) {
    if (!first) text.push_back(',');
    first = false;
    text.append("{\"code\":\"");
    // The code goes in without JSON escaping, so its alphabet must stay free of quotes,
    // backslashes and control characters.
    text.append(inv.view.code.view());
    text.append("\",\"share\":");
    // The remaining fields hold no secret, so an ordinary string will do for them.
    std::string rest;
    json::write(rest, json::Value(inv.view.share));
    rest += ",\"expires\":";
    json::write(rest, opt_u64(inv.view.expires));
    rest += ",\"multi\":";
    rest += inv.view.multi ? "true" : "false";
    rest += ",\"used\":";
    rest += inv.used ? "true" : "false";
    rest += ",\"joined\":" + std::to_string(inv.view.joined) + "}";
    text.append(rest);
  }
  text.push_back(']');
  base::WriteOptions options;
  options.mode = 0600;
  options.temp_prefix = "invites.tmp-";
  return base::replace_file(
      fs::path(data_dir_) / "invites.json",
      base::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), options);
}

void SyncService::load_invites() {
  // Reads at most 16 MiB. If the file cannot be read, or is not a JSON array, the list in memory
  // stays as it is.
  auto bytes = base::read_file(fs::path(data_dir_) / "invites.json", std::uint64_t{16} << 20);
  if (!bytes) return;
  auto parsed = json::parse(base::as_text(*bytes), 16);
  std::fill(bytes->begin(), bytes->end(), 0);
  if (!parsed || parsed->as_array() == nullptr) return;
  const std::uint64_t t = env_->wall_secs();
  std::vector<Invite> kept;
  for (const json::Value& e : *parsed->as_array()) {
    const std::string* c = e.find("code") ? e.find("code")->as_string() : nullptr;
    const std::string* share = e.find("share") ? e.find("share")->as_string() : nullptr;
    const bool* multi = e.find("multi") ? e.find("multi")->as_bool() : nullptr;
    const bool* used = e.find("used") ? e.find("used")->as_bool() : nullptr;
    const std::uint64_t* joined = e.find("joined") ? e.find("joined")->as_u64() : nullptr;
    const json::Value* expires = e.find("expires");
    // An entry with a missing or mistyped field is skipped alone and the others still load. The
    // bound on `joined` keeps the narrowing cast below from cutting the number.
    if (!c || !share || !multi || !used || !joined || *joined > UINT32_MAX) continue;
    // A missing or null expiry means none. Any other value that is not an unsigned number drops
    // the entry, rather than turning it into an invitation that stays open for good.
    if (expires != nullptr && !expires->is_null() && expires->as_u64() == nullptr) continue;
    auto inv = code::Invitation::parse(*c);
    if (!inv) continue;
    std::optional<std::uint64_t> until;
    if (expires != nullptr && !expires->is_null()) until = *expires->as_u64();
    if (*used || (until && *until <= t)) continue;
    // The id, the key and the QR image are not fields of the file: they are derived again from the
    // code.
    Invite made = invite_from(*inv, *share);
    made.view.expires = until;
    made.view.multi = *multi;
    made.view.joined = static_cast<std::uint32_t>(*joined);
    kept.push_back(std::move(made));
  }
  // The file is read and parsed without the lock, which is needed only to swap in the finished
  // list.
  std::lock_guard lock(mu_);
  sharing_->invites = std::move(kept);
}

// ---- the owner's side of an invite session ---------------------------------------

Served SyncService::serve_join(net::Stream stream, const base::Bytes& body,
                               Strangers::Place place) {
  // The body must be exactly the invitation's 4-byte id. The size is tested first, so the
  // comparison cannot run past id_bytes. The test is made twice, before the handshake and after
  // the user's answer.
  auto matches = [&](const Invite& inv, std::uint64_t t) {
    return body.size() == 4 && std::equal(body.begin(), body.end(), inv.id_bytes.begin()) &&
           open_now(inv, t);
  };
  net::Psk key;
  std::string share_id;
  {
    std::lock_guard lock(mu_);
    const std::uint64_t t = env_->wall_secs();
    auto it = std::find_if(sharing_->invites.begin(), sharing_->invites.end(),
                           [&](const Invite& i) { return matches(i, t); });
    if (it == sharing_->invites.end()) {
      // Closing before the handshake is the signal that join_now reports as a wrong, used or
      // expired code.
      stream.close();
      return std::unexpected(err(base::IoKind::PermissionDenied, "no such invitation"));
    }
    // Key and share id are copied because the lock is dropped for the slow network steps, during
    // which the list may change and the iterator would no longer hold.
    key = it->key;
    share_id = it->view.share;
  }
  auto channel = net::accept(std::move(stream), private_, net::kSessionInvite, body, &key);
  key.clear();
  if (!channel) return std::unexpected(channel.error());
  // The joining device learns at once that its code's secret was right (a
  // wrong one is refused by the handshake): an empty piece, which a device
  // that does not wait for it takes as the start of the answer to its join.
  if (auto r = channel->send(net::kFramePiece, {}); !r) return std::unexpected(r.error());
  auto first = recv_first(*channel, place);
  if (!first) return std::unexpected(first.error());
  const auto* j = first->get_if<msg::Join>();
  if (j == nullptr) return std::unexpected(err(base::IoKind::InvalidData, "expected a join"));
  const std::string device = activity::clip(j->name, activity::kNameLimit);

  auto pending_id = random(6);
  if (!pending_id) return std::unexpected(err(base::IoKind::Other, "no random source"));
  auto answer = std::make_shared<Answer>();
  const std::string id = hex(*pending_id);
  std::string share_name;
  {
    std::lock_guard lock(mu_);
    for (const auto& s : store_.shares) {
      if (s.id == share_id) {
        share_name = s.name;
        break;
      }
    }
    // channel->code() is the check number; the joining device shows the code of its own end of the
    // channel, so the two users can compare them.
    sharing_->pending.push_back(Pending{{id, device, share_name, channel->code()}, answer});
  }
  tell(JoinRequest{device, share_name});
  // Blocks for up to 180 s without holding mu_, so decide can get in. No answer counts as a no
  // below.
  const std::optional<bool> allowed = answer->wait(kDecideWait);

  const std::string remote_id = service::device_id(
      base::ByteView(channel->remote_key().data(), channel->remote_key().size()));
  const std::string remote_hex =
      hex(base::ByteView(channel->remote_key().data(), channel->remote_key().size()));
  bool added = false;
  std::string stored_name;
  {
    std::lock_guard lock(mu_);
    // decide has already removed an answered request; this clears one that timed out.
    std::erase_if(sharing_->pending, [&](const Pending& p) { return p.view.id == id; });
    const std::uint64_t t = env_->wall_secs();
    // Invitation and share are looked up again, since either may have changed during the wait. If
    // two devices wait on one single-use invitation and the user allows both, the first marks it
    // used and the second is refused here.
    auto inv = std::find_if(sharing_->invites.begin(), sharing_->invites.end(),
                            [&](const Invite& i) { return matches(i, t); });
    auto share = std::find_if(store_.shares.begin(), store_.shares.end(),
                              [&](const Share& s) { return s.id == share_id && s.owner; });
    auto peer = std::find_if(store_.peers.begin(), store_.peers.end(),
                             [&](const Peer& p) { return p.id == remote_id; });
    // A device already known here under this id is admitted only with the
    // key it paired with: another key would take over its place.
    const bool key_differs = peer != store_.peers.end() && peer->public_key != remote_hex;
    if (inv == sharing_->invites.end() || allowed != std::optional<bool>(true) ||
        share == store_.shares.end() || key_differs) {
      return send(*channel, Msg(msg::Refused{}));
    }
    if (peer == store_.peers.end()) {
      Peer p;
      p.id = remote_id;
      p.public_key = remote_hex;
      p.name = device;
      p.addrs = private_addrs(j->addrs, 4);
      p.paired_at = t;
      p.v = j->v;
      p.trusted = true;
      store_.peers.push_back(std::move(p));
      stored_name = device;
    } else {
      // A known device becomes trusted again but keeps the name and addresses stored for it.
      peer->trusted = true;
      stored_name = peer->name;
    }
    // A fresh invitation lifts an earlier revocation, which serve_trusted_join would still refuse.
    std::erase(share->revoked, remote_id);
    // Only a device that is new to the share sets `added`, so joining again writes no second Added
    // event.
    if (std::find(share->peers.begin(), share->peers.end(), remote_id) == share->peers.end()) {
      forget_base(share_id, remote_id);
      share->peers.push_back(remote_id);
      added = true;
    }
    for (auto& i : sharing_->invites) {
      if (i.id_bytes == inv->id_bytes) {
        ++i.view.joined;
        if (!i.view.multi) i.used = true;
        break;
      }
    }
    // The invitations are written first: if the second write fails, the file already shows the
    // code as spent, so a restart does not open it again.
    if (auto r = save_invites_locked(); !r) return std::unexpected(r.error());
    if (auto r = save_locked(); !r) return std::unexpected(r.error());
  }
  // Answered first: the log waits for a round of the folder that may be
  // running, and the joining device should not.
  const std::uint64_t t = env_->wall_secs();
  auto sent = send(*channel, Msg(msg::Accepted{share_id, share_name, name_}));
  if (added) log_event(share_id, activity::Event::at(t, activity::Kind::Added, stored_name));
  return sent;
}

}  // namespace kestrin_sync::service
