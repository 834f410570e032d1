// Keeping folders on a paired server: asking a server to keep a folder (by
// hand or by the automatic pass), the server's answers, and the server
// retiring a kept folder that no device uses any more.

#include <algorithm>
#include <filesystem>
#include <thread>

#include "base/utf8.h"
#include "sync/blocks/paths.h"
#include "sync/msg/msg.h"
#include "sync/msg/wire.h"
#include "sync/service/helpers.h"
#include "sync/service/service.h"
#include "sync/service/sharing.h"

namespace kestrin_sync::service {

namespace base = kestrin::base;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSession = "session";
// Ten minutes in nanoseconds, to compare with differences of mono_ns(). The product is
// 600,000,000,000, far beyond 32 bits, hence the 64-bit first factor.
constexpr std::int64_t kRetryNs = std::int64_t{600} * 1'000'000'000;

IoError err(base::IoKind kind, std::string_view text) {
  return IoError::custom(kind, std::string(text));
}

// Gives the raw key of a channel the same hex form as Peer::public_key, so that the two can be
// compared as text.
std::string key_hex(const net::PublicKey& k) { return hex(base::ByteView(k.data(), k.size())); }

}  // namespace

// An ended share does not count, even if it still lists the server. The method takes mu_ itself,
// so auto_keep_tick calls it after letting go of its own lock.
bool SyncService::kept_on(const std::string& folder, const std::string& server) {
  std::lock_guard lock(mu_);
  return std::any_of(store_.shares.begin(), store_.shares.end(), [&](const Share& s) {
    return same_folder(s.folder, folder) && !s.ended &&
           std::find(s.peers.begin(), s.peers.end(), server) != s.peers.end();
  });
}

// The request by hand. Passing true drops the folder's skip mark, since an explicit wish overrides
// an earlier removal; the automatic pass passes false and respects the mark.
std::expected<std::string, IoError> SyncService::keep_on_server(const std::string& server,
                                                                const std::string& folder) {
  return keep_on_server_with(server, folder, true);
}

// Returns the share id, by one of three ways. A folder not shared yet is created on the server,
// which owns the share, and this device joins it. A folder this device owns is offered to the
// server under its existing id. A folder already joined from that server just gives back its id.
// In the first case the id is returned while the join still runs on another thread, so success
// does not yet mean that the files are in step.
std::expected<std::string, IoError> SyncService::keep_on_server_with(const std::string& server,
                                                                     const std::string& folder,
                                                                     bool clear_skip) {
  if (clear_skip) {
    std::lock_guard lock(mu_);
    const std::size_t before = store_.auto_skip.size();
    std::erase_if(store_.auto_skip, [&](const std::string& f) { return same_folder(f, folder); });
    // The store is written only if a mark was really dropped. A failed save ends the request
    // before the server is contacted.
    if (store_.auto_skip.size() != before) {
      if (auto r = save_locked(); !r) return std::unexpected(r.error());
    }
  }
  // Works on a copy, so that mu_ is not held during the network calls below. The decisions that
  // follow rest on this snapshot.
  std::optional<Share> share;
  {
    std::lock_guard lock(mu_);
    for (const auto& s : store_.shares) {
      if (same_folder(s.folder, folder)) {
        share = s;
        break;
      }
    }
  }
  // Returns copies of the peer and its addresses, so dialling needs no lock. A peer whose kind is
  // unset does not equal "server" and is passed over.
  auto find_server =
      [&]() -> std::expected<std::pair<Peer, std::vector<net::SocketAddr>>, IoError> {
    std::lock_guard lock(mu_);
    for (const auto& p : store_.peers) {
      if (p.id == server && p.trusted && p.kind == std::optional<std::string>("server")) {
        return std::pair{p, peer_addrs(store_, p)};
      }
    }
    return std::unexpected(err(base::IoKind::NotFound, "not a paired Kestrin Server"));
  };
  // Compares the key proven in the handshake with the one stored at pairing before any Hello goes
  // out, so a different device at the same address learns neither the folder's name nor its id.
  auto open =
      [&](const Peer& p,
          const std::vector<net::SocketAddr>& addrs) -> std::expected<net::Channel, IoError> {
    auto stream = net::dial(addrs);
    if (!stream) return std::unexpected(stream.error());
    auto ch = net::connect(std::move(*stream), private_, net::kSessionTrusted,
                           base::as_bytes(kSession), nullptr);
    if (!ch) return std::unexpected(ch.error());
    if (key_hex(ch->remote_key()) != p.public_key) {
      return std::unexpected(err(base::IoKind::PermissionDenied, "the server's key changed"));
    }
    return ch;
  };
  const std::string not_mine = "only the computer that shared this folder can keep it on a server";

  if (!share) {
    auto checked = check_folder(folder);
    if (!checked) return std::unexpected(checked.error());
    // check_folder has three outcomes: an error, no folder at all, or the path to use. From here
    // on the checked path is used, not the caller's text.
    if (!*checked) return std::unexpected(err(base::IoKind::InvalidInput, "choose a folder"));
    std::error_code ec;
    if (!fs::is_directory(**checked, ec)) {
      return std::unexpected(err(base::IoKind::InvalidInput, "choose an existing folder"));
    }
    auto found = find_server();
    if (!found) return std::unexpected(found.error());
    // filename() is empty for a root or for a path ending in a separator: "/data/photos" gives
    // "photos", but "/data/photos/" gives "" and so the fallback name.
    const std::string last = fs::path(**checked).filename().string();
    const std::string name = last.empty() ? std::string("Shared folder") : base::lossy_utf8(last);
    std::string new_id;
    {
      auto ch = open(found->first, found->second);
      if (!ch) return std::unexpected(ch.error());
      // No share id is sent here: the server picks one and returns it in Created. Another kind of
      // answer makes get_if return null and ends in the error below.
      msg::Hello hello;
      hello.v = version_;
      hello.addrs = my_addrs();
      hello.create = name;
      if (auto r = send(*ch, Msg(std::move(hello))); !r) return std::unexpected(r.error());
      auto answer = recv(*ch);
      if (!answer) return std::unexpected(answer.error());
      const auto* c = answer->get_if<msg::Created>();
      // The id names this device's state folder of the share: only a plain
      // share id is taken.
      if (c == nullptr || !blocks::valid_share_id(c->share)) {
        return std::unexpected(err(base::IoKind::PermissionDenied,
                                   "the server did not accept the folder (this device may not "
                                   "add folders there)"));
      }
      new_id = c->share;
    }
    // Once begin_join succeeds, end_join has to follow on every path: at the end of the thread, or
    // below if the thread could not start.
    if (auto r = begin_join(false); !r) return std::unexpected(r.error());
    // The thread outlives this call, so it captures copies rather than references to found and
    // checked.
    const Peer peer = found->first;
    const auto addrs = found->second;
    const std::string place_at = **checked;
    auto started = spawn_detached([this, peer, addrs, new_id, place_at] {
      auto r = join_trusted(peer, addrs, new_id, place_at, false);
      // A result of false is not an error but a join still waiting for a decision. It is answered
      // with "merge" here, as no one is asked, and the outcome of resolve_join then replaces the
      // result.
      if (r && !*r) {
        auto merged = resolve_join("merge");
        r = merged ? std::expected<bool, IoError>(true)
                   : std::expected<bool, IoError>(std::unexpected(merged.error()));
      }
      end_join(r);
    });
    if (!started) {
      end_join(std::unexpected(started.error()));
      return std::unexpected(started.error());
    }
    return new_id;
  }

  // A share without peers also enters this branch, but unless it is owned it leaves at once with
  // the error. Past the next line the share is therefore owned, and peers may be empty.
  if (share->owner || share->peers.empty()) {
    if (!share->owner) return std::unexpected(err(base::IoKind::PermissionDenied, not_mine));
    if (share->ended) {
      return std::unexpected(err(base::IoKind::InvalidInput, "this shared folder has ended"));
    }
    // The server already has the folder, so a repeated request succeeds without a connection.
    if (std::find(share->peers.begin(), share->peers.end(), server) != share->peers.end()) {
      return share->id;
    }
    auto found = find_server();
    if (!found) return std::unexpected(found.error());
    // The listener has to run before the request goes out: serve_keep joins the folder from this
    // device's addresses first and answers afterwards, while this call is still waiting in recv.
    ensure_listener();
    auto ch = open(found->first, found->second);
    if (!ch) return std::unexpected(ch.error());
    msg::Hello hello;
    // Unlike the request for a new folder, this one names the share. With keep set, the server
    // takes over this id instead of making its own.
    hello.share = share->id;
    hello.v = version_;
    hello.addrs = my_addrs();
    hello.create = share->name;
    hello.keep = true;
    if (auto r = send(*ch, Msg(std::move(hello))); !r) return std::unexpected(r.error());
    auto answer = recv(*ch);
    if (!answer) return std::unexpected(answer.error());
    const auto* c = answer->get_if<msg::Created>();
    // The answer must name the very share that was offered; a Created for another id counts as a
    // refusal.
    if (c == nullptr || c->share != share->id) {
      return std::unexpected(
          err(base::IoKind::PermissionDenied,
              "the server did not take the folder (this device may not add folders there)"));
    }
    return share->id;
  }
  // Here the share is joined, not owned, and has at least one peer, so front() is valid. The first
  // peer is treated as the side the folder came from, as in remove_with.
  if (share->peers.front() == server && !share->ended) return share->id;
  return std::unexpected(err(base::IoKind::PermissionDenied, not_mine));
}

// An empty value turns the automatic pass off. Checking the peer and storing its id happen under
// one lock, so the peer list cannot change in between.
std::expected<void, IoError> SyncService::set_auto_keep(const std::optional<std::string>& server) {
  {
    std::lock_guard lock(mu_);
    if (server) {
      const bool ok = std::any_of(store_.peers.begin(), store_.peers.end(), [&](const Peer& p) {
        return p.id == *server && p.trusted && p.kind == std::optional<std::string>("server");
      });
      if (!ok) return std::unexpected(err(base::IoKind::NotFound, "not a paired Kestrin Server"));
    }
    store_.auto_keep = server;
    if (auto r = save_locked(); !r) return std::unexpected(r.error());
  }
  // Earlier failures may belong to another server. Forgetting them lets the next pass try those
  // folders at once instead of waiting out the ten minutes. mu_ is released by now, so the two
  // locks are not nested.
  std::lock_guard lock(auto_keep_mu_);
  auto_keep_failed_.clear();
  return {};
}

// Starts one background pass over the folders and returns at once. The thread has its own copies
// of the list and the server id, so a change of server takes effect with a later pass.
void SyncService::auto_keep_tick(const std::vector<std::string>& folders) {
  std::optional<std::string> server;
  {
    std::lock_guard lock(mu_);
    server = store_.auto_keep;
  }
  if (!server) return;
  // exchange tests and sets the flag in one step, so of two ticks at the same time just one starts
  // a pass. The flag is cleared at the end of the thread.
  if (auto_keep_running_.exchange(true)) return;
  auto started = spawn_detached([this, s = *server, folders] {
    for (const auto& f : folders) {
      if (stopping_) break;
      bool skip = false;
      {
        std::lock_guard lock(mu_);
        for (const auto& sh : store_.shares) {
          if (!same_folder(sh.folder, f) || sh.owner) continue;
          // A folder joined from elsewhere, or joined but without peers, would be refused by
          // keep_on_server_with, so it is not tried. With s "B" and peers {"A"} it is skipped.
          // Owned shares pass this loop and are judged by kept_on.
          if (sh.peers.empty() || sh.peers.front() != s) skip = true;
        }
        skip = skip || std::any_of(store_.auto_skip.begin(), store_.auto_skip.end(),
                                   [&](const std::string& x) { return same_folder(x, f); });
      }
      if (skip || kept_on(f, s)) continue;
      {
        std::lock_guard lock(auto_keep_mu_);
        auto it = auto_keep_failed_.find(f);
        // A folder that failed at 100 s is passed over at 400 s, as 300 s is under the limit, and
        // tried again from 700 s on.
        if (it != auto_keep_failed_.end() && env_->mono_ns() - it->second < kRetryNs) continue;
      }
      auto r = keep_on_server_with(s, f, false);
      if (!r) {
        std::lock_guard lock(auto_keep_mu_);
        auto_keep_failed_[f] = env_->mono_ns();
        continue;
      }
      // A new folder's join goes on in the background after the call returns, and the join state
      // is shared, so the next folder waits for it. The wait is at most 600 steps of 100 ms, about
      // a minute, and ends early on shutdown.
      for (int i = 0; i < 600 && !stopping_; ++i) {
        {
          std::lock_guard lock(mu_);
          if (!sharing_->join || !sharing_->join->busy()) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
    auto_keep_running_ = false;
  });
  // No thread exists to clear the flag; left set, it would block all later passes.
  if (!started) auto_keep_running_ = false;
}

// ---- the server's side -----------------------------------------------------------------

Served SyncService::serve_keep(net::Channel& channel, const msg::Hello& hello) {
  Peer asker;
  {
    std::lock_guard lock(mu_);
    const Peer* p = peer_of_key(channel.remote_key());
    if (p == nullptr || !p->trusted || !p->admin || !folders_root_) {
      return send(channel, Msg(msg::Refused{}));
    }
    // Copied because the pointer leads into the store and is used only under mu_.
    asker = *p;
  }
  const std::string name = folder_name(hello.create.value_or(std::string()));
  // The limit counts bytes, not characters: 80 pass, 81 are refused. Refusing a leading dot also
  // rules out "." and ".." as places under the root.
  if (!is_hex16(hello.share) || name.starts_with(".") || name.size() >= 81) {
    return send(channel, Msg(msg::Refused{}));
  }
  {
    std::lock_guard lock(mu_);
    // A repeated request for a share already held is answered with Created again and starts no
    // second join.
    for (const auto& s : store_.shares) {
      if (s.id == hello.share) return send(channel, Msg(msg::Created{hello.share, name}));
    }
  }
  // The id becomes the name of a state folder here: upper-case digits are
  // not taken.
  if (!blocks::valid_share_id(hello.share)) return send(channel, Msg(msg::Refused{}));
  note_peer(asker.id, hello.v, private_addrs(hello.addrs, 4));
  std::vector<net::SocketAddr> addrs;
  fs::path place;
  {
    std::lock_guard lock(mu_);
    // Reads the peer again, since note_peer has just been given its version and addresses and the
    // copy from above may be out of date.
    for (const auto& p : store_.peers) {
      if (p.id == asker.id) asker = p;
    }
    addrs = peer_addrs(store_, asker);
    const fs::path root(*folders_root_);
    place = root / name;
    std::error_code ec;
    // Looks for a free place. If "Photos" exists on disk and "Photos (2)" belongs to a share, the
    // result is "Photos (3)". symlink_status does not follow links, so a dangling link counts as
    // used; the store is searched too, because a share's folder may be missing on disk.
    for (unsigned n = 2;; ++n) {
      const bool used = fs::exists(fs::symlink_status(place, ec)) ||
                        std::any_of(store_.shares.begin(), store_.shares.end(),
                                    [&](const Share& s) { return fs::path(s.folder) == place; });
      if (!used) break;
      place = root / (name + " (" + std::to_string(n) + ")");
    }
  }
  if (!begin_join(false)) return send(channel, Msg(msg::Refused{}));
  auto r = join_trusted(asker, addrs, hello.share, place.string(), false);
  if (r && !*r) {
    auto merged = resolve_join("merge");
    r = merged ? std::expected<bool, IoError>(true)
               : std::expected<bool, IoError>(std::unexpected(merged.error()));
  }
  end_join(r);
  if (!r) return send(channel, Msg(msg::Refused{}));
  return send(channel, Msg(msg::Created{hello.share, name}));
}

// Makes a new share that this server owns, or takes up an earlier one made for the same device.
// The asker is not yet among the peers when Created is sent; it joins afterwards with the returned
// id.
Served SyncService::serve_create(net::Channel& channel, const msg::Hello& hello) {
  std::string asker;
  {
    std::lock_guard lock(mu_);
    const Peer* p = peer_of_key(channel.remote_key());
    if (p == nullptr || !p->trusted || !p->admin || !folders_root_) {
      return send(channel, Msg(msg::Refused{}));
    }
    asker = p->id;
  }
  const std::string name = folder_name(hello.create.value_or(std::string()));
  if (name.starts_with(".") || name.size() >= 81) return send(channel, Msg(msg::Refused{}));
  std::optional<std::string> revived;
  {
    std::lock_guard lock(mu_);
    for (auto& s : store_.shares) {
      std::error_code ec;
      // A share is taken up again if it was made for this asker under the same name and its
      // directory still exists. One marked "deleting" is left out, because server_recycle may be
      // moving its files at this moment.
      if (!s.owner || s.created_for != std::optional<std::string>(asker) || s.name != name ||
          s.ended == std::optional<std::string>("deleting") || !fs::is_directory(s.folder, ec)) {
        continue;
      }
      s.ended.reset();
      std::erase(s.revoked, asker);
      if (auto r = save_locked(); !r) return std::unexpected(r.error());
      revived = s.id;
      break;
    }
  }
  if (revived) {
    ensure_listener();
    return send(channel, Msg(msg::Created{*revived, name}));
  }
  // Eight random bytes become sixteen hex digits, the length of a share id.
  auto id = random(8);
  if (!id) return std::unexpected(err(base::IoKind::Other, "no random source"));
  Share s;
  {
    // Choosing the place, creating the directory and recording the share happen under one lock, so
    // two requests for the same name cannot settle on the same place.
    std::lock_guard lock(mu_);
    const fs::path root(*folders_root_);
    fs::path place = root / name;
    std::error_code ec;
    for (unsigned n = 2;; ++n) {
      const bool used = fs::exists(fs::symlink_status(place, ec)) ||
                        std::any_of(store_.shares.begin(), store_.shares.end(),
                                    [&](const Share& x) { return fs::path(x.folder) == place; });
      if (!used) break;
      place = root / (name + " (" + std::to_string(n) + ")");
    }
    // The directory comes before the record, so a failure here leaves no share in the store.
    fs::create_directories(place, ec);
    if (ec) return std::unexpected(IoError::from_errno(ec.value()).context(place.string()));
    s.id = hex(*id);
    s.name = name;
    s.folder = place.string();
    s.owner = true;
    s.offer = true;
    s.created_for = asker;
    store_.shares.push_back(s);
    if (auto r = save_locked(); !r) return std::unexpected(r.error());
  }
  ensure_listener();
  return send(channel, Msg(msg::Created{s.id, name}));
}

// Accepts an owned share that has ended and has no peers left, on a server with a folders root.
std::expected<void, IoError> SyncService::server_remove(const std::string& share_id) {
  {
    std::lock_guard lock(mu_);
    auto s = std::find_if(store_.shares.begin(), store_.shares.end(),
                          [&](const Share& x) { return x.id == share_id && x.owner; });
    if (s == store_.shares.end()) {
      return std::unexpected(err(base::IoKind::NotFound, "no such folder"));
    }
    if (s->nas) {
      return std::unexpected(
          err(base::IoKind::InvalidInput, "a NAS folder is never moved: stop sharing it instead"));
    }
    if (!folders_root_ || !s->ended || !s->peers.empty()) {
      return std::unexpected(
          err(base::IoKind::InvalidInput, "only a folder no device uses can be removed"));
    }
    // Saved before the move starts, so that serve_create does not revive the share meanwhile. The
    // lock ends with this block because server_recycle takes mu_ itself.
    s->ended = "deleting";
    if (auto r = save_locked(); !r) return std::unexpected(r.error());
  }
  return server_recycle(share_id);
}

// Moves the folder into "#recycle" instead of deleting it, then replaces the share's record with a
// tombstone. An unknown id counts as success, with nothing to do.
std::expected<void, IoError> SyncService::server_recycle(const std::string& share_id) {
  if (!folders_root_) return {};
  std::optional<Share> share;
  {
    std::lock_guard lock(mu_);
    for (const auto& s : store_.shares) {
      if (s.id == share_id) share = s;
    }
  }
  if (!share) return {};
  if (share->nas)
    return std::unexpected(err(base::IoKind::InvalidInput, "a NAS folder is never moved"));
  std::optional<IoError> move_error;
  {
    // The share's folder lock keeps a sync round from working in the folder during the move. mu_
    // stays free, so a slow disk does not hold up the rest of the service.
    auto lock_of = folder_lock(share_id);
    std::lock_guard held(*lock_of);
    std::error_code ec;
    // A missing folder, or a link in its place, is not moved, yet the share's record is still
    // dropped below.
    if (fs::is_directory(fs::symlink_status(share->folder, ec))) {
      const fs::path bin = fs::path(*folders_root_) / "#recycle";
      // "Photos" removed at second 1700000000 becomes "Photos 1700000000", and " (2)" is added if
      // that is taken, so an earlier removal is not overwritten.
      const std::string stem = folder_name(share->name) + " " + std::to_string(env_->wall_secs());
      fs::path target = bin / stem;
      for (unsigned n = 2; fs::exists(fs::symlink_status(target, ec)); ++n) {
        target = bin / (stem + " (" + std::to_string(n) + ")");
      }
      fs::create_directories(bin, ec);
      // A rename does not cross filesystems; that too sets ec and becomes move_error.
      if (!ec) fs::rename(share->folder, target, ec);
      if (ec) move_error = IoError::from_errno(ec.value()).context(share->folder);
    }
  }
  {
    std::lock_guard lock(mu_);
    // After a failed move the mark goes back from "deleting" to "left", so the share can be
    // revived by serve_create or removed again by server_remove.
    if (move_error) {
      for (auto& s : store_.shares) {
        if (s.id == share_id) s.ended = "left";
      }
      if (auto r = save_locked(); !r) return std::unexpected(r.error());
      return std::unexpected(*move_error);
    }
    std::erase_if(store_.shares, [&](const Share& s) { return s.id == share_id; });
    // Any older tombstone goes first, leaving one per share. The false makes end_reason tell late
    // members "stopped", not "removed".
    std::erase_if(store_.ended, [&](const Tombstone& t) { return t.share == share_id; });
    store_.ended.push_back(Tombstone{share_id, false, env_->wall_secs()});
    if (auto r = save_locked(); !r) return std::unexpected(r.error());
  }
  // Called with both locks released, as drop_share_state takes the folder lock itself.
  drop_share_state(share_id);
  return {};
}

}  // namespace kestrin_sync::service
