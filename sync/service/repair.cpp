// Repair: every file of a shared folder that looks unchanged since it was
// indexed (same size and modification time) is read again and its hash
// compared with the index, so content that changed behind the file
// system's back is found and reported.

#include <pthread.h>
#include <sys/stat.h>

#include <system_error>

#include "sync/blocks/paths.h"
#include "sync/folder/folder.h"
#include "sync/service/service.h"

namespace kestrin_sync::service {

namespace fs = std::filesystem;
namespace base = kestrin::base;

// The damaged list stops growing at kRepairListed paths while damaged_total goes on counting, so
// the total can be larger than the list is long.
json::Value RepairView::to_json() const {
  json::Array list;
  for (const auto& p : damaged) list.push_back(p);
  return json::Object{
      {"share", share},
      {"state", state},
      {"checked", checked},
      {"damaged", std::move(list)},
      {"damaged_total", damaged_total},
      {"placeholders_fixed", placeholders_fixed},
      {"placeholders_made", placeholders_made},
      {"error", error ? json::Value(*error) : json::Value(nullptr)},
  };
}

// The caller holds mu_, because the repair thread changes these views under the same lock.
json::Value SyncService::repairs_view_locked() const {
  json::Array out;
  for (const auto& [id, view] : repairs_) out.push_back(view.to_json());
  return out;
}

// Registers a view under the lock and leaves the reading to a detached thread, so success here
// means started, not finished; the outcome is found in the view. The share is copied because the
// thread runs on after this call, when store_ may have changed.
std::expected<void, IoError> SyncService::repair(const std::string& share_id) {
  Share share;
  {
    std::lock_guard lock(mu_);
    auto s = std::find_if(store_.shares.begin(), store_.shares.end(),
                          [&](const Share& x) { return x.id == share_id; });
    if (s == store_.shares.end()) {
      return std::unexpected(IoError::custom(base::IoKind::NotFound, "no such shared folder"));
    }
    share = *s;
    // One repair at a time for a share, since two would count into the same view. A view that is
    // done or failed is replaced, and its counts go with it.
    if (auto v = repairs_.find(share_id); v != repairs_.end() && v->second.state == "running") {
      return std::unexpected(IoError::custom(base::IoKind::WouldBlock, "a repair is running"));
    }
    RepairView view;
    view.share = share_id;
    repairs_[share_id] = std::move(view);
  }
  // Started with mu_ released, because the thread takes that lock itself.
  auto started = spawn_detached([this, share] {
    ::pthread_setname_np(::pthread_self(), "kestrin-repair");
    auto result = repair_now(share);
    {
      std::lock_guard lock(mu_);
      if (auto v = repairs_.find(share.id); v != repairs_.end()) {
        v->second.state = result ? "done" : "failed";
        if (!result) v->second.error = result.error().message();
      }
      // Errors noted earlier for this share are dropped whether the repair succeeded or not. The
      // sync after it is asked for once the lock is released.
      for (auto& [key, note] : notes_) {
        if (key.first == share.id) note.error.reset();
      }
    }
    (void)sync_now();
  });
  if (!started) {
    // Nothing runs: the view says so rather than stay "running" for good.
    std::lock_guard lock(mu_);
    if (auto v = repairs_.find(share_id); v != repairs_.end()) {
      v->second.state = "failed";
      v->second.error = started.error().message();
    }
    return std::unexpected(started.error());
  }
  return {};
}

// Damage is recorded in the view and is not an error here: only a missing folder or unreadable
// state makes the repair fail.
std::expected<void, IoError> SyncService::repair_now(const Share& share) {
  std::error_code ec;
  if (!fs::is_directory(share.folder, ec)) {
    return std::unexpected(
        IoError::custom(base::IoKind::NotFound, "the shared folder is missing on this computer"));
  }
  auto state = share_state(share.id);
  if (!state) return std::unexpected(state.error());
  const folder::LocalIndex index = folder::load_index(*state);
  const fs::path root = share.folder;
  for (const auto& [p, e] : index.files) {
    if (stopping_) break;
    // An empty hash leaves no content to compare.
    if (e.h.empty() || !folder::safe_rel(p)) continue;
    struct stat st {};
    if (::stat(folder::full(root, p).c_str(), &st) != 0) continue;
    if (static_cast<std::uint64_t>(st.st_size) != e.s) continue;
    const std::int64_t m = folder::mtime_ns(st);
    if (m != e.m) continue;
    auto h = folder::hash_file(folder::full(root, p));
    // Locked only after the hashing, so that reading a large file does not hold up everything else
    // that needs mu_.
    std::lock_guard lock(mu_);
    auto v = repairs_.find(share.id);
    if (v == repairs_.end()) continue;
    ++v->second.checked;
    if (h && *h != e.h) {
      ++v->second.damaged_total;
      if (v->second.damaged.size() < kRepairListed) v->second.damaged.push_back(p);
    }
  }
  return {};
}

}  // namespace kestrin_sync::service
