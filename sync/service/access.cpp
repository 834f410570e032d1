// The owner's word on each member of a shared folder: its role and expiry,
// and taking a device out of the folder.

#include <algorithm>

#include "sync/ledger/activity.h"
#include "sync/service/helpers.h"
#include "sync/service/service.h"

namespace kestrin_sync::service {

namespace base = kestrin::base;

namespace {

// Lets the owner of a shared folder change or withdraw a member device's access. Both service
// calls hold mu_ while owned_member finds the share and rules out the wrong caller or device; they
// then edit the share in place and save the store before the lock is released. What follows a
// successful save, starting rounds or logging the event, happens after the lock is dropped.
IoError err(base::IoKind kind, std::string_view text) {
  return IoError::custom(kind, std::string(text));
}

// The owned share and the member in it, or why not.
std::expected<Share*, IoError> owned_member(Store& store, const std::string& share_id,
                                            const std::string& device, std::string_view not_owner) {
  auto s = std::find_if(store.shares.begin(), store.shares.end(),
                        [&](const Share& x) { return x.id == share_id; });
  if (s == store.shares.end()) {
    return std::unexpected(err(base::IoKind::NotFound, "no such shared folder"));
  }
  if (!s->owner) return std::unexpected(err(base::IoKind::PermissionDenied, not_owner));
  if (std::find(s->peers.begin(), s->peers.end(), device) == s->peers.end()) {
    return std::unexpected(err(base::IoKind::NotFound, "that device is not in this shared folder"));
  }
  // The pointer leads into store.shares itself, so it holds only while the caller keeps mu_ and
  // leaves that container unchanged.
  return &*s;
}

}  // namespace

std::expected<void, IoError> SyncService::set_access(const std::string& share_id,
                                                     const std::string& device, Role role,
                                                     std::optional<std::uint64_t> expires) {
  {
    std::lock_guard lock(mu_);
    auto s = owned_member(store_, share_id, device,
                          "only the computer that shared the folder sets access");
    if (!s) return std::unexpected(s.error());
    // Write without an expiry is stored as no entry at all, so a member missing from the map has
    // exactly that. Write with expiry 1000 is stored, and so is any other role, with or without an
    // expiry.
    if (role == Role::Write && !expires) {
      (*s)->access.erase(device);
    } else {
      (*s)->access[device] = Access{role, expires};
    }
    if (auto r = save_locked(); !r) return std::unexpected(r.error());
  }
  kick_rounds();
  return {};
}

std::expected<void, IoError> SyncService::revoke(const std::string& share_id,
                                                 const std::string& device) {
  // The id stands in for the name when no known peer carries it.
  std::string name = device;
  {
    std::lock_guard lock(mu_);
    auto s = owned_member(store_, share_id, device,
                          "only the computer that shared the folder revokes access");
    if (!s) return std::unexpected(s.error());
    std::erase((*s)->peers, device);
    (*s)->access.erase(device);
    // A device revoked, added again and revoked once more is still listed once.
    if (std::find((*s)->revoked.begin(), (*s)->revoked.end(), device) == (*s)->revoked.end()) {
      (*s)->revoked.push_back(device);
    }
    forget_base(share_id, device);
    notes_.erase({share_id, device});
    auto r = save_locked();
    for (const auto& p : store_.peers) {
      if (p.id == device) name = p.name;
    }
    if (!r) return std::unexpected(r.error());
  }
  // Reached only after the save succeeded, so a failed revoke logs nothing.
  log_event(share_id, activity::Event::at(env_->wall_secs(), activity::Kind::Revoked, name));
  return {};
}

}  // namespace kestrin_sync::service
