// The cache cap of on-demand folders: how much of a folder is here, bringing
// it back under its cap, and the user's pins and frees.

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <limits>
#include <map>

#include "base/time.h"
#include "sync/blocks/cache.h"
#include "sync/blocks/paths.h"
#include "sync/folder/folder.h"
#include "sync/ondemand/cap.h"
#include "sync/ondemand/catalog.h"
#include "sync/service/helpers.h"
#include "sync/service/service.h"
#include "sync/service/views.h"

namespace kestrin_sync::service {

namespace base = kestrin::base;
namespace fs = std::filesystem;

namespace {

// Measures how much of a shared folder is held on this disk and gives space back, either to get
// under a cap or because the user asked. Local files, the block cache and the opened folder all
// count as used. Eviction draws its candidates from the folder index, leaves out paths that a
// running fetch or read has leased, and is handed a check against the base map agreed with the
// first peer. Pins live in the catalog, which the user's calls load, change and save under the
// folder lock.
constexpr std::string_view kNotOnDemand = "not an on-demand folder";

std::unexpected<IoError> fail(base::IoKind kind, std::string_view text) {
  return std::unexpected(IoError::custom(kind, std::string(text)));
}

// The base map of the device listed first in the folder's peers: what both
// last agreed on.
folder::BaseMap agreed(const Share& share, const fs::path& state) {
  // With no peers the map is empty, so in_step answers no for every path.
  if (share.peers.empty()) return {};
  return folder::load_base(state, share.peers.front());
}

// The returned check keeps a reference to the map, so the map must outlive it; callers hold it in
// a local variable until evict returns. A path is in step only when it is in the map with the very
// same hash.
ondemand::InStep in_step(const folder::BaseMap& base) {
  return [&base](const std::string& p, const std::string& h) {
    auto it = base.find(p);
    return it != base.end() && it->second == h;
  };
}

}  // namespace

std::optional<std::uint64_t> Env::volume_bytes(const fs::path& folder) {
  struct statvfs st {};
  if (::statvfs(folder.c_str(), &st) != 0) return std::nullopt;
  const std::uint64_t unit = st.f_frsize;
  const std::uint64_t count = st.f_blocks;
  // Dividing the limit tests for overflow without causing it. With a unit of 4096, counts from
  // 2^52 up would pass 64 bits and are reported as the maximum instead.
  if (unit != 0 && count > std::numeric_limits<std::uint64_t>::max() / unit) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return unit * count;
}

json::Value CacheView::to_json() const {
  return json::Object{
      {"files", files}, {"cloud", cloud}, {"used", used}, {"cap", cap}, {"total", total}};
}

// Walks the tree with its own stack instead of recursion. Since lstat does not follow links, a
// link adds its own size and is never entered, which keeps the walk inside the tree and free of
// loops. A folder that can't be opened adds nothing, so a missing path gives 0.
std::uint64_t dir_size(const fs::path& path) {
  std::uint64_t total = 0;
  std::vector<fs::path> stack{path};
  while (!stack.empty()) {
    const fs::path dir = std::move(stack.back());
    stack.pop_back();
    std::error_code ec;
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
      struct stat st {};
      if (::lstat(it->path().c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        stack.push_back(it->path());
      } else {
        total = base::saturating_add(total, static_cast<std::uint64_t>(st.st_size));
      }
    }
  }
  return total;
}

// The first request for a share creates the object and later ones get the same one, so all holders
// see each other's leases.
std::shared_ptr<ondemand::Leases> SyncService::leases(const std::string& share_id) {
  std::lock_guard lock(leases_mu_);
  auto& l = leases_[share_id];
  if (!l) l = std::make_shared<ondemand::Leases>();
  return l;
}

std::expected<CacheView, IoError> SyncService::cache_info(const std::string& share_id) {
  auto share = share_by_id(share_id);
  if (!share) return std::unexpected(share.error());
  auto listing = files(share->id);
  if (!listing) return std::unexpected(listing.error());
  auto state = share_state(share->id);
  if (!state) return std::unexpected(state.error());
  CacheView v;
  for (const auto& f : *listing) {
    v.files += 1;
    v.total = base::saturating_add(v.total, f.s);
    if (f.cloud) {
      v.cloud += 1;
    } else {
      v.used = base::saturating_add(v.used, f.s);
    }
  }
  // Cached blocks and opened entries take up disk too, though they are not files of the listing,
  // so they count as used but not in the total.
  v.used = base::saturating_add(v.used, blocks::BlockCache(*state / "cache").size());
  v.used = base::saturating_add(v.used, dir_size(*state / "opened"));
  const auto volume = env_->volume_bytes(share->folder);
  // The cap is 5 percent of the volume. Dividing first can't overflow, even when the volume size
  // was clamped to the maximum, and drops the remainder: 1,000,099 bytes give 10,000, then 50,000.
  // An unknown volume size gives the largest cap, so enforce_cap never finds it exceeded.
  v.cap = volume ? *volume / 100 * 5 : std::numeric_limits<std::uint64_t>::max();
  return v;
}

void SyncService::enforce_cap(const Share& share, ondemand::Catalog& catalog,
                              const std::string& keep) {
  auto view = cache_info(share.id);
  if (!view || view->used <= view->cap) return;
  auto state = share_state(share.id);
  if (!state) return;
  // The block cache and the opened folder go first, but never what a
  // running fetch or read still uses: only blocks no swarm of the folder
  // needs, and the opened folder only while nothing of the folder runs.
  const auto held = leases(share.id);
  std::uint64_t cleared = ondemand::clear_unleased(*state / "cache", *held);
  if (!held->busy()) {
    const std::uint64_t opened = dir_size(*state / "opened");
    std::error_code ec;
    fs::remove_all(*state / "opened", ec);
    // The opened folder counts as cleared only when its removal succeeded; otherwise eviction
    // would aim too low.
    if (!ec) cleared = base::saturating_add(cleared, opened);
  }
  std::map<std::string, folder::Entry> candidates = folder::load_index(*state).files;
  // The file the caller names must survive this pass even if it is the best candidate.
  candidates.erase(keep);
  std::erase_if(candidates, [&](const auto& kv) { return held->uses_path(kv.first); });
  const folder::BaseMap base = agreed(share, *state);
  // Evict is told what is left after the clearing above: 900 used with 300 cleared gives 600 to
  // bring under the cap. The test keeps the unsigned subtraction from wrapping below zero.
  const std::uint64_t used = view->used > cleared ? view->used - cleared : 0;
  (void)ondemand::evict(share.folder, candidates, catalog, used, view->cap, in_step(base));
}

std::expected<std::uint64_t, IoError> SyncService::free(const std::string& share_id,
                                                        const std::string& path) {
  auto share = share_by_id(share_id);
  if (!share) return std::unexpected(share.error());
  if (!share->on_demand) return fail(base::IoKind::InvalidInput, kNotOnDemand);
  auto state = share_state(share->id);
  if (!state) return std::unexpected(state.error());
  // Held from loading the catalog to saving it, so another holder of the folder lock can't change
  // it in between and have its change overwritten.
  auto lock = folder_lock(share->id);
  std::lock_guard held_lock(*lock);
  auto catalog = ondemand::load_catalog(*state);
  if (!catalog) return std::unexpected(catalog.error());
  // The user's wish to free the path overrides earlier pins, so these leave the catalog before
  // evict is given it.
  std::erase_if(catalog->pinned, [&](const std::string& p) { return under(p, path); });
  std::map<std::string, folder::Entry> candidates;
  for (auto& [p, e] : folder::load_index(*state).files) {
    if (under(p, path)) candidates.emplace(p, e);
  }
  const auto held = leases(share->id);
  std::erase_if(candidates, [&](const auto& kv) { return held->uses_path(kv.first); });
  const folder::BaseMap base = agreed(*share, *state);
  // Claiming the maximum in use against a cap of zero sets a target that no real set of files can
  // meet early, so the candidates and the checks decide what goes, not the amount.
  const std::uint64_t freed =
      ondemand::evict(share->folder, candidates, *catalog,
                      std::numeric_limits<std::uint64_t>::max(), 0, in_step(base));
  if (auto r = ondemand::save_catalog(*state, *catalog); !r) return std::unexpected(r.error());
  return freed;
}

std::expected<void, IoError> SyncService::pin(const std::string& share_id, const std::string& path,
                                              bool on) {
  auto share = share_by_id(share_id);
  if (!share) return std::unexpected(share.error());
  std::string bare = path;
  while (!bare.empty() && bare.back() == '/') bare.pop_back();
  if (!share->on_demand || (!path.empty() && !folder::safe_rel(bare))) {
    return fail(base::IoKind::InvalidInput, kNotOnDemand);
  }
  // The whole folder has no pin of its own: it is kept here whole by
  // leaving on-demand mode.
  if (on && bare.empty()) return fail(base::IoKind::InvalidInput, "name a file or folder to pin");
  auto state = share_state(share->id);
  if (!state) return std::unexpected(state.error());
  std::expected<void, IoError> saved;
  {
    auto lock = folder_lock(share->id);
    std::lock_guard held_lock(*lock);
    auto catalog = ondemand::load_catalog(*state);
    if (!catalog) return std::unexpected(catalog.error());
    // What the path names, however it is written: a listed file pins
    // itself, a folder everything in it (its element ends in "/").
    std::map<std::string, folder::Entry> listed = folder::load_index(*state).files;
    // Index entries with an empty hash don't count as listed, so such a path can only be pinned if
    // a placeholder or a folder bears it out.
    std::erase_if(listed, [](const auto& kv) { return kv.second.h.empty(); });
    listed.insert(catalog->placeholders.begin(), catalog->placeholders.end());
    const std::string inside = bare + "/";
    const bool file = listed.contains(bare);
    // The first key not below "docs/" shows whether anything lies inside: "docs/a.txt" proves a
    // folder, while "docs2/b" means there is none. This finds folders that exist only as
    // placeholders and have no directory on disk.
    const auto next = listed.lower_bound(inside);
    const bool dir = !file && (bare.empty() || folder::is_folder(share->folder, bare) ||
                               (next != listed.end() && next->first.starts_with(inside)));
    // The size is compared after the erase, so a drop shows that pins were removed even if the
    // path is no longer listed.
    const std::size_t before = catalog->pinned.size();
    if (!on) {
      std::erase_if(catalog->pinned, [&](const std::string& p) { return under(p, bare); });
    }
    // Unpinning what is no longer listed still takes its pins away.
    if (!file && !dir && catalog->pinned.size() == before) {
      return fail(base::IoKind::NotFound, "no such file or folder");
    }
    if (on) catalog->pinned.insert(file ? bare : inside);
    saved = ondemand::save_catalog(*state, *catalog);
  }
  if (!saved) return saved;
  // Runs after the folder lock is released and only once the pins are saved.
  kick_rounds();
  return {};
}

}  // namespace kestrin_sync::service
