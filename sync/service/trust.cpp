// Trust after pairing: switching a paired device's trust off and on,
// forgetting a device with every trace of it, and marking a server's
// administrators. Distrusting or forgetting a device replaces the presence
// key, so that it can no longer recognise this device's presence record.

#include <algorithm>

#include "sync/service/service.h"
#include "sync/service/sharing.h"

namespace kestrin_sync::service {

namespace base = kestrin::base;

namespace {

IoError no_such_device() { return IoError::custom(base::IoKind::NotFound, "no such device"); }

void erase_id(std::vector<std::string>& ids, const std::string& id) {
  ids.erase(std::remove(ids.begin(), ids.end(), id), ids.end());
}

}  // namespace

std::expected<void, IoError> SyncService::trust(const std::string& id, bool trusted) {
  {
    std::lock_guard lock(mu_);
    auto it = std::find_if(store_.peers.begin(), store_.peers.end(),
                           [&](const Peer& p) { return p.id == id; });
    if (it == store_.peers.end()) return std::unexpected(no_such_device());
    it->trusted = trusted;
    if (!trusted) {
      for (auto& s : store_.shares) {
        if (s.owner) erase_id(s.peers, id);
      }
      // What it offered and whether it was reachable go with the trust.
      sharing_->offers.erase(id);
      sharing_->unreachable.erase(id);
    }
    if (auto saved = save_locked(); !saved) return saved;
  }
  if (!trusted) return rotate_presence();
  return {};
}

std::expected<void, IoError> SyncService::forget(const std::string& id, bool recycle) {
  std::vector<std::string> theirs;
  {
    std::lock_guard lock(mu_);
    const bool known = std::any_of(store_.peers.begin(), store_.peers.end(),
                                   [&](const Peer& p) { return p.id == id; });
    if (!known) return std::unexpected(no_such_device());
    for (const auto& s : store_.shares) {
      if (!s.owner && !s.peers.empty() && s.peers.front() == id) theirs.push_back(s.id);
    }
  }
  for (const auto& share : theirs) {
    if (auto dropped = drop_joined_share(share, recycle); !dropped) return dropped;
  }
  {
    std::lock_guard lock(mu_);
    for (auto& s : store_.shares) {
      if (s.owner || s.peers.empty() || s.peers.front() != id) erase_id(s.peers, id);
    }
    std::erase_if(store_.peers, [&](const Peer& p) { return p.id == id; });
    sharing_->offers.erase(id);
    sharing_->unreachable.erase(id);
    std::erase_if(notes_, [&](const auto& kv) { return kv.first.second == id; });
    if (auto saved = save_locked(); !saved) return saved;
  }
  return rotate_presence();
}

std::expected<void, IoError> SyncService::set_admin(const std::string& id, bool admin) {
  std::lock_guard lock(mu_);
  auto it = std::find_if(store_.peers.begin(), store_.peers.end(),
                         [&](const Peer& p) { return p.id == id; });
  if (it == store_.peers.end()) return std::unexpected(no_such_device());
  it->admin = server_mode() && admin;
  return save_locked();
}

std::expected<void, IoError> SyncService::drop_joined_share(const std::string& share_id,
                                                            bool recycle) {
  if (auto found = share_by_id(share_id); !found) return std::unexpected(found.error());
  if (recycle) {
    return std::unexpected(
        IoError::custom(base::IoKind::Unsupported, "the Recycle Bin is not available here"));
  }
  // Waits for a round of this share that is running to finish.
  { std::lock_guard wait(*folder_lock(share_id)); }
  {
    std::lock_guard lock(mu_);
    // As when the user removes it: a server's folder is not kept there
    // again by the automatic pass.
    for (const auto& s : store_.shares) {
      if (s.id == share_id) {
        skip_on_servers_locked(s);
        break;
      }
    }
    std::erase_if(store_.shares, [&](const Share& s) { return s.id == share_id; });
    if (auto saved = save_locked(); !saved) return saved;
  }
  // The member thread finds its share gone and ends.
  kick_rounds();
  return {};
}

}  // namespace kestrin_sync::service
