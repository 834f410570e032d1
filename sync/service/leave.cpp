// How sharing a folder ends: the owner ending it (tombstones), a member
// leaving it (leave notices delivered later), the owner's answers to late
// members, and the hold map of folders this device cannot reach for now.

#include <algorithm>
#include <filesystem>

#include "cloud/cloud.h"
#include "sync/folder/moves.h"
#include "sync/msg/msg.h"
#include "sync/msg/wire.h"
#include "sync/service/helpers.h"
#include "sync/service/service.h"
#include "sync/service/sharing.h"

namespace kestrin_sync::service {

namespace base = kestrin::base;
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kTombstoneAge = 7'776'000;  // 90 days
constexpr std::string_view kSession = "session";

IoError err(base::IoKind kind, std::string_view text) {
  return IoError::custom(kind, std::string(text));
}

}  // namespace

// Tells a device asking about a share why it is over for that device; an empty result means there
// is no end to report. A share still in the store decides first: its owner answers "revoked" to a
// device not among the peers. Tombstones count only when the share is gone.
std::optional<std::string> SyncService::end_reason(const std::string& share_id,
                                                   const net::PublicKey& key) {
  std::lock_guard lock(mu_);
  const std::uint64_t t = env_->wall_secs();
  std::erase_if(store_.ended, [&](const Tombstone& s) {
    // The times are unsigned, so a tombstone dated after a clock set back would get a huge age and
    // be dropped; it counts as age 0 instead.
    const std::uint64_t age = t > s.at ? t - s.at : 0;
    return age > kTombstoneAge;
  });
  for (const auto& s : store_.shares) {
    if (s.id != share_id) continue;
    const Peer* p = peer_of_key(key);
    if (p != nullptr && std::find(s.peers.begin(), s.peers.end(), p->id) != s.peers.end()) {
      return std::nullopt;
    }
    if (s.owner) return std::string("revoked");
    return std::nullopt;
  }
  for (const auto& s : store_.ended) {
    if (s.share == share_id) return std::string(s.remove ? "removed" : "stopped");
  }
  return std::nullopt;
}

std::optional<std::string> SyncService::held_reason(const std::string& share_id) {
  std::lock_guard lock(hold_mu_);
  auto it = holds_.find(share_id);
  if (it == holds_.end()) return std::nullopt;
  return it->second;
}

// Replaces the whole hold map, so a folder absent from reasons is released. Paths must equal the
// stored ones exactly. Returns the number of shares held; a path that belongs to no share is not
// counted.
std::size_t SyncService::hold_folders(const std::map<std::string, std::string>& reasons) {
  std::map<std::string, std::string> fresh;
  {
    std::lock_guard lock(mu_);
    for (const auto& s : store_.shares) {
      if (auto it = reasons.find(s.folder); it != reasons.end()) fresh[s.id] = it->second;
    }
  }
  bool released = false;
  const std::size_t n = fresh.size();
  {
    std::lock_guard lock(hold_mu_);
    // With a and b held and b and c in the new map, a is released, and one sync starts below,
    // after the lock is gone, to catch up.
    for (const auto& [id, why] : holds_) {
      if (fresh.count(id) == 0) released = true;
    }
    holds_ = std::move(fresh);
  }
  if (released) (void)sync_now();
  return n;
}

// Removes what this device recorded about its rounds with one other device. The device id becomes
// part of a file name, hence the plain_name check; files that do not exist are no error.
void SyncService::forget_base(const std::string& share_id, const std::string& device) {
  auto state = share_dir(share_id);
  if (!state || !plain_name(device)) return;
  std::error_code ec;
  fs::remove(*state / ("base-" + device + ".json"), ec);
  fs::remove(*state / folder::moves_file(device), ec);
}

void SyncService::drop_share_state(const std::string& share_id) {
  auto state = share_dir(share_id);
  if (!state) return;
  {
    // Once a round of the share that still runs has ended.
    std::lock_guard held(*folder_lock(share_id));
    std::error_code ec;
    fs::remove_all(*state, ec);
  }
  // Its traffic goes with it, so that no later save writes the folder anew.
  std::lock_guard lock(traffic_mu_);
  ledgers_.erase(share_id);
}

// Ends a share in three steps: the owner records a tombstone, a running round is waited for, and
// remove_with drops the record. everywhere decides between "removed" and "stopped" for late
// members, or goes into a member's leave notice.
std::expected<std::uint64_t, IoError> SyncService::delete_share(const std::string& share_id,
                                                                bool everywhere, bool recycle) {
  std::optional<Share> share;
  {
    std::lock_guard lock(mu_);
    for (const auto& s : store_.shares) {
      if (s.id == share_id) share = s;
    }
  }
  if (!share) return std::unexpected(err(base::IoKind::NotFound, "no such shared folder"));
  // Refused before anything is changed or saved.
  if (recycle) {
    return std::unexpected(err(base::IoKind::Unsupported, "the Recycle Bin is not available here"));
  }
  if (share->owner) {
    // Saved while the share still exists, so there is no moment when members find neither share
    // nor tombstone. end_reason looks at it once the share has gone.
    std::lock_guard lock(mu_);
    std::erase_if(store_.ended, [&](const Tombstone& t) { return t.share == share_id; });
    store_.ended.push_back(Tombstone{share_id, everywhere, env_->wall_secs()});
    if (auto r = save_locked(); !r) return std::unexpected(r.error());
  }
  {
    // Waits for a round that runs on the share.
    auto lock_of = folder_lock(share_id);
    // Held just for this block: it waits for the present round but does not keep the folder locked
    // during the removal.
    std::lock_guard wait(*lock_of);
  }
  if (auto r = remove_with(share_id, everywhere); !r) return std::unexpected(r.error());
  return 0;
}

std::expected<void, IoError> SyncService::remove(const std::string& share_id) {
  return remove_with(share_id, false);
}

std::expected<void, IoError> SyncService::remove_with(const std::string& share_id, bool remove) {
  std::expected<void, IoError> result;
  // Comes first, because it needs the share's record, which is erased below.
  if (auto share = share_by_id(share_id)) {
    detach_explorer(*share);
    if (share->quick_access && placeholder_layer_) {
      (void)kestrin_cloud::quick_access(share->folder, false);
    }
  }
  {
    std::lock_guard lock(mu_);
    auto s = std::find_if(store_.shares.begin(), store_.shares.end(),
                          [&](const Share& x) { return x.id == share_id; });
    if (s != store_.shares.end()) {
      // Only a member of a live share has someone to tell, and its first peer gets the notice. An
      // owner relies on tombstones instead.
      if (!s->owner && !s->ended && !s->peers.empty()) {
        const Leaving notice{s->peers.front(), share_id, remove};
        if (std::find(store_.leaving.begin(), store_.leaving.end(), notice) ==
            store_.leaving.end()) {
          store_.leaving.push_back(notice);
        }
      }
      skip_on_servers_locked(*s);
    }
    std::erase_if(store_.shares, [&](const Share& x) { return x.id == share_id; });
    std::erase_if(sharing_->invites, [&](const Invite& i) { return i.view.share == share_id; });
    // Both saves are tried even if the first fails, and the first error is the one reported. The
    // removal in memory stands in either case.
    auto a = save_invites_locked();
    auto b = save_locked();
    if (!a) {
      result = std::unexpected(a.error());
    } else if (!b) {
      result = std::unexpected(b.error());
    }
  }
  kick_rounds();
  return result;
}

// The caller holds mu_. Without this mark the automatic pass would put the folder back on the
// server it was just removed from; keep_on_server clears it. One entry covers the folder for every
// server, so the first match ends the search.
void SyncService::skip_on_servers_locked(const Share& share) {
  for (const auto& p : store_.peers) {
    if (p.kind != std::optional<std::string>("server")) continue;
    if (std::find(share.peers.begin(), share.peers.end(), p.id) == share.peers.end()) continue;
    const bool skipped =
        std::any_of(store_.auto_skip.begin(), store_.auto_skip.end(),
                    [&](const std::string& f) { return same_folder(f, share.folder); });
    if (!skipped) store_.auto_skip.push_back(share.folder);
    return;
  }
}

// Copies the notices under mu_, delivers them without it, then locks again to strike off the
// delivered ones. A notice that fails on the way stays for a later call.
void SyncService::send_leaves() {
  struct Todo {
    Leaving notice;
    Peer peer;
    std::vector<net::SocketAddr> addrs;
  };
  std::vector<Todo> todo;
  {
    std::lock_guard lock(mu_);
    for (const auto& l : store_.leaving) {
      for (const auto& p : store_.peers) {
        if (p.id == l.device) {
          todo.push_back(Todo{l, p, peer_addrs(store_, p)});
          break;
        }
      }
    }
  }
  std::vector<Leaving> done;
  for (const auto& t : todo) {
    if (t.addrs.empty()) continue;
    auto stream = net::dial(t.addrs);
    if (!stream) continue;
    auto ch = net::connect(std::move(*stream), private_, net::kSessionTrusted,
                           base::as_bytes(kSession), nullptr);
    if (!ch) continue;
    if (hex(base::ByteView(ch->remote_key().data(), ch->remote_key().size())) !=
        t.peer.public_key) {
      continue;  // key changed
    }
    msg::Hello hello;
    hello.share = t.notice.share;
    hello.v = version_;
    hello.leave = t.notice.remove;
    if (!send(*ch, Msg(std::move(hello)))) continue;
    auto answer = recv(*ch);
    if (!answer) continue;
    // These three answers are final. serve_leave, for example, sends Refused when it owns no such
    // share, so asking again would gain nothing.
    if (answer->holds<msg::Left>() || answer->holds<msg::Ended>() ||
        answer->holds<msg::Refused>()) {
      done.push_back(t.notice);
    }
  }
  std::lock_guard lock(mu_);
  const std::size_t before = store_.leaving.size();
  // Filters the list as it is now, so notices added during delivery survive. Those for a device no
  // longer paired are dropped too, as there is no address or key left to reach it with.
  std::erase_if(store_.leaving, [&](const Leaving& l) {
    if (std::find(done.begin(), done.end(), l) != done.end()) return true;
    return std::none_of(store_.peers.begin(), store_.peers.end(),
                        [&](const Peer& p) { return p.id == l.device; });
  });
  if (store_.leaving.size() != before) (void)save_locked();
}

// Takes the sender out of an owned share and, on a server, ends the share when its last device has
// gone.
Served SyncService::serve_leave(net::Channel& channel, const msg::Hello& hello) {
  bool recycle = false;
  {
    std::lock_guard lock(mu_);
    const Peer* p = peer_of_key(channel.remote_key());
    auto s = std::find_if(store_.shares.begin(), store_.shares.end(),
                          [&](const Share& x) { return x.id == hello.share && x.owner; });
    if (s == store_.shares.end()) return send(channel, Msg(msg::Refused{}));
    // Only a trusted device of the folder takes itself out of it; anyone
    // else is answered as if it had left already.
    if (p != nullptr && p->trusted &&
        std::find(s->peers.begin(), s->peers.end(), p->id) != s->peers.end()) {
      const std::string id = p->id;
      std::erase(s->peers, id);
      s->access.erase(id);
      if (s->peers.empty() && folders_root_ && !s->nas) {
        // If "A" had the folder created and is the last to leave, it is recycled even without
        // asking. If "B" is the last and did not ask for removal, the share is marked "left" and
        // its files stay in place.
        if (hello.leave.value_or(false) || s->created_for == std::optional<std::string>(id)) {
          s->ended = "deleting";
          recycle = true;
        } else {
          s->ended = "left";
        }
      }
      if (auto r = save_locked(); !r) return std::unexpected(r.error());
    }
  }
  // The answer goes out before the move, which runs on its own thread because it may have to wait
  // for the folder lock.
  auto sent = send(channel, Msg(msg::Left{}));
  if (recycle && sent) {
    const std::string id = hello.share;
    if (auto r = spawn_detached([this, id] { (void)server_recycle(id); }); !r) {
      return std::unexpected(r.error());
    }
  }
  return sent;
}

}  // namespace kestrin_sync::service
