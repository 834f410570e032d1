// The placeholders of folders kept on demand, and switching a member's
// folder between a full copy and on-demand mode.

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <system_error>

#include "base/file.h"
#include "base/json_record.h"
#include "cloud/cloud.h"
#include "sync/blocks/paths.h"
#include "sync/folder/folder.h"
#include "sync/ondemand/catalog.h"
#include "sync/service/on_demand.h"

namespace kestrin_sync::service {

namespace fs = std::filesystem;
namespace base = kestrin::base;
using folder::Entry;

// Held through shared_ptr: the connection is destroyed when the last holder lets go, which need
// not be the moment its map entry is erased.
struct SyncService::ExplorerLink {
  kestrin_cloud::Connection connection;
};

namespace {

constexpr std::uint64_t kMaxStateFile = std::uint64_t{512} << 20;
constexpr std::size_t kMaxDepth = 128;

// Whether anything stands at `rel` under `root`, links not followed.
bool exists_here(const fs::path& root, std::string_view rel) {
  auto parent = folder::open_parent(root, rel, false);
  if (!parent) return false;
  struct stat st {};
  return ::fstatat(parent->first.get(), parent->second.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// The local entry of `p` when it is in step with the agreed version.
const Entry* in_step(const std::map<std::string, Entry>& files,
                     const std::map<std::string, std::string>& base, const std::string& p) {
  auto f = files.find(p);
  if (f == files.end() || f->second.h.empty()) return nullptr;
  auto b = base.find(p);
  if (b == base.end() || b->second != f->second.h) return nullptr;
  return &f->second;
}

}  // namespace

void clear_placeholders(const fs::path& root) {
  // This platform keeps no placeholder files, so there is nothing to walk
  // for; only the registration is dropped.
  (void)kestrin_cloud::unregister(root);
}

// Returns the number of folders handled, not of placeholders. A state file that cannot be read or
// parsed gives 0, and a member folder that is no longer a directory is passed over without being
// counted.
std::uint64_t cleanup_explorer(const fs::path& data_dir) {
  auto bytes = base::read_file(data_dir / "sync.json", kMaxStateFile);
  if (!bytes) return 0;
  auto store = store_from_text(base::as_text(*bytes));
  if (!store) return 0;
  std::uint64_t cleared = 0;
  for (const Share& s : store->shares) {
    if (!s.on_demand || s.owner) continue;
    std::error_code ec;
    if (!fs::is_directory(s.folder, ec)) continue;
    clear_placeholders(s.folder);
    ++cleared;
  }
  return cleared;
}

bool SyncService::explorer_on(const std::string& share_id) {
  std::lock_guard lock(explorer_mu_);
  return explorer_.count(share_id) != 0;
}

// Does nothing for a share without a link. Otherwise the entry is moved out under explorer_mu_,
// the reference is dropped after the lock is released, and the registration is removed last.
void SyncService::detach_explorer(const Share& share) {
  std::shared_ptr<ExplorerLink> link;
  {
    std::lock_guard lock(explorer_mu_);
    auto it = explorer_.find(share.id);
    if (it == explorer_.end()) return;
    link = std::move(it->second);
    explorer_.erase(it);
  }
  link.reset();
  clear_placeholders(share.folder);
}

// Works in two passes, and their order matters: a path whose unsynced mark is lifted in the first
// can be turned into a placeholder in the second, while one still marked is passed over there.
void SyncService::settle_explorer(const fs::path& root, const std::map<std::string, Entry>& files,
                                  const std::map<std::string, std::string>& base,
                                  ondemand::Catalog& catalog,
                                  const std::vector<std::string>& scanned) {
  // A copy, because the loop erases from catalog.unsynced while it walks.
  const auto unsynced = catalog.unsynced;
  for (const std::string& p : unsynced) {
    if (in_step(files, base, p) != nullptr) {
      // Something that is not a regular file loses its mark without a call to the platform. For a
      // regular file the mark goes only if mark_synced succeeds; otherwise it stays for a later
      // call.
      if (!folder::is_regular(root, p) ||
          kestrin_cloud::mark_synced(folder::full(root, p), p).has_value()) {
        catalog.unsynced.erase(p);
      }
      continue;
    }
    // A change still to reach the owner keeps its mark; a file that is gone
    // has nothing left to mark.
    auto f = files.find(p);
    if (f == files.end() || f->second.h.empty()) catalog.unsynced.erase(p);
  }
  for (const std::string& p : scanned) {
    const Entry* e = in_step(files, base, p);
    if (e == nullptr || catalog.is_pinned(p) || catalog.unsynced.count(p) != 0) continue;
    // The catalog entry is written only after dehydrate succeeds, so a file that could not be
    // dehydrated is not listed as a placeholder.
    if (!kestrin_cloud::dehydrate(folder::full(root, p))) continue;
    catalog.placeholders[p] = *e;
  }
}

void SyncService::project(const Share& share, ondemand::Catalog& catalog) {
  if (!explorer_on(share.id)) return;
  const fs::path root = share.folder;
  // Entries are grouped by parent folder because create takes one folder at a time: "a/b/c.txt"
  // goes into group "a/b" and "top.txt" into the empty group, which stands for the root.
  std::map<std::string, std::vector<Entry>> groups;
  for (const auto& [p, e] : catalog.placeholders) {
    if (!folder::safe_rel(p) || exists_here(root, p)) continue;
    const auto slash = p.rfind('/');
    groups[slash == std::string::npos ? std::string() : p.substr(0, slash)].push_back(e);
  }
  for (const auto& [dir, entries] : groups) {
    const fs::path folder_path = dir.empty() ? root : folder::full(root, dir);
    if (!dir.empty()) {
      // The made-up last part "x" makes dir itself the parent to be opened. If that fails, the
      // whole group is skipped.
      if (!folder::open_parent(root, dir + "/x", true)) continue;
    }
    std::vector<kestrin_cloud::PlaceholderItem> items;
    for (const Entry& e : entries) {
      const auto slash = e.p.rfind('/');
      items.push_back({slash == std::string::npos ? e.p : e.p.substr(slash + 1), e.p, e.s, e.m});
    }
    // Goes slice by slice, the last one possibly shorter: 5 items with a slice of 2 would give the
    // ranges 0-2, 2-4 and 4-5.
    for (std::size_t i = 0; i < items.size(); i += kPlaceholderSlice) {
      const auto end = items.begin() +
                       static_cast<std::ptrdiff_t>(std::min(items.size(), i + kPlaceholderSlice));
      (void)kestrin_cloud::create(folder_path,
                                  std::vector<kestrin_cloud::PlaceholderItem>(
                                      items.begin() + static_cast<std::ptrdiff_t>(i), end));
    }
  }
  // The results of create were ignored, so projected is rebuilt from what now stands on disk.
  catalog.projected.clear();
  for (const auto& [p, e] : catalog.placeholders) {
    if (exists_here(root, p)) catalog.projected.insert(p);
  }
  std::erase_if(catalog.origin,
                [&](const auto& kv) { return catalog.placeholders.count(kv.first) == 0; });
}

// Asking for the mode already set succeeds without touching anything. The folder lock is held from
// reading the state until the new mode is saved; explorer_mu_ and mu_ are taken inside it, one
// after the other.
std::expected<void, IoError> SyncService::set_mode(const std::string& share_id, bool on_demand) {
  auto share = share_by_id(share_id);
  if (!share) return std::unexpected(share.error());
  if (share->owner) {
    return std::unexpected(IoError::custom(
        base::IoKind::InvalidInput, "a folder shared from this computer is always a full copy"));
  }
  if (share->on_demand == on_demand) return {};
  {
    auto lock_of = folder_lock(share_id);
    std::lock_guard share_lock(*lock_of);
    auto state = share_state(share_id);
    if (!state) return std::unexpected(state.error());
    if (!on_demand) {
      {
        // The inner scopes release explorer_mu_ first and then drop this reference to the link,
        // before the placeholders are cleared.
        std::shared_ptr<ExplorerLink> link;
        {
          std::lock_guard lock(explorer_mu_);
          if (auto it = explorer_.find(share_id); it != explorer_.end()) {
            link = std::move(it->second);
            explorer_.erase(it);
          }
        }
      }
      if (placeholder_layer_) clear_placeholders(share->folder);
      // The catalog must be read: without it the online-only files would
      // stay in the index as held files that the next scan finds missing,
      // and the owner would be told they were deleted here.
      auto catalog = ondemand::load_catalog(*state);
      if (!catalog) return std::unexpected(catalog.error());
      // The index is cleaned first, then the base files, and the catalog is removed last. If a
      // save fails in between, the catalog still lists the paths and the call can be repeated,
      // since erasing an absent path does nothing.
      folder::LocalIndex index = folder::load_index(*state);
      for (const auto& [p, e] : catalog->placeholders) index.files.erase(p);
      if (auto r = folder::save_index(*state, index); !r) return r;
      std::error_code ec;
      fs::directory_iterator it(*state, ec);
      if (ec) return std::unexpected(IoError::from_errno(ec.value()).context(state->string()));
      for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return std::unexpected(IoError::from_errno(ec.value()).context(state->string()));
        const std::string name = it->path().filename().string();
        if (!name.starts_with("base-") || !name.ends_with(".json")) continue;
        auto bytes = base::read_file(it->path(), kMaxStateFile);
        if (!bytes) continue;
        auto map = kestrin::json::read<folder::BaseMap>(base::as_text(*bytes), kMaxDepth);
        if (!map) continue;
        for (const auto& [p, e] : catalog->placeholders) map->erase(p);
        // Cuts off "base-" and ".json", five characters each: "base-ab12.json" has 14, so the 4
        // from position 5 give "ab12".
        const std::string device = name.substr(5, name.size() - 5 - 5);
        if (auto r = folder::save_base(*state, device, *map); !r) return r;
      }
      (void)ondemand::remove_catalog(*state);
    }
    std::lock_guard lock(mu_);
    // Looked up again under mu_, because the share may have gone from the store since share_by_id.
    auto s = std::find_if(store_.shares.begin(), store_.shares.end(),
                          [&](const Share& x) { return x.id == share_id; });
    if (s == store_.shares.end()) {
      return std::unexpected(IoError::custom(base::IoKind::NotFound, "no such shared folder"));
    }
    s->on_demand = on_demand;
    if (auto r = save_locked(); !r) return r;
  }
  // Runs after the folder lock and mu_ have been released.
  kick_rounds();
  return {};
}

}  // namespace kestrin_sync::service
