/*
 * Turns held files into online-only ones until the folder fits its cap, and keeps a registry of
 * what running work uses. evict filters the candidates, sorts them by last open and gives them up
 * in turn; it changes the disk and the passed catalog but leaves saving the catalog to the caller.
 * Leases guards its map with one mutex, and clear_unleased gives the block cache a test that asks
 * that map.
 */
#include "sync/ondemand/cap.h"

#include <algorithm>

#include "cloud/cloud.h"
#include "sync/blocks/cache.h"
#include "sync/blocks/paths.h"
#include "sync/folder/land.h"

namespace kestrin_sync::ondemand {

namespace fs = std::filesystem;

std::uint64_t evict(const fs::path& root, const std::map<std::string, Entry>& candidates,
                    Catalog& catalog, std::uint64_t used, std::uint64_t cap,
                    const InStep& in_step) {
  if (used <= cap) return 0;
  std::vector<const Entry*> order;
  for (const auto& [p, e] : candidates) {
    if (e.h.empty() || catalog.placeholders.contains(p) || catalog.is_pinned(p)) continue;
    if (in_step && !in_step(p, e.h)) continue;
    order.push_back(&e);
  }
  auto opened = [&](const Entry* e) -> std::uint64_t {
    auto it = catalog.opened.find(e->p);
    return it == catalog.opened.end() ? 0 : it->second;
  };
  // A path with no open record counts as 0, and the stable sort keeps the path order in which the
  // map gave the entries.
  std::stable_sort(order.begin(), order.end(),
                   [&](const Entry* a, const Entry* b) { return opened(a) < opened(b); });

  std::uint64_t freed = 0;
  for (const Entry* e : order) {
    // With 100 used, a cap of 70 and files of 20 each, two go: 80 is still above the cap, 60 is
    // not. The clamp on `freed` keeps this subtraction from wrapping.
    if (used - freed <= cap) break;
    const fs::path full = folder::full(root, e->p);
    bool evicted = false;
    if (!kestrin_cloud::state_of(full).any()) {
      // Hashed anew, since the file may have changed after the candidates were gathered.
      auto h = folder::hash_file(full);
      if (h && *h == e->h) {
        evicted = kestrin_cloud::dehydrate(full).has_value();
        if (!evicted && kestrin_cloud::mark_synced(full, e->p)) {
          evicted = kestrin_cloud::dehydrate(full).has_value();
        }
      }
    }
    if (!evicted) {
      auto gone = folder::delete_if(root, e->p, e->h);
      evicted = gone && *gone;
    }
    if (!evicted) continue;
    catalog.placeholders[e->p] = *e;
    freed = std::min(used, freed + e->s);
  }
  return freed;
}

Leases::Handle Leases::hold(const std::shared_ptr<Leases>& leases, std::vector<std::string> blocks,
                            std::vector<std::string> paths) {
  std::uint64_t id = 0;
  {
    std::lock_guard lock(leases->mu_);
    id = leases->next_++;
    leases->held_.emplace(id, Held{std::move(blocks), std::move(paths)});
  }
  // The deleter holds a shared pointer to the registry, so the registry outlives the last copy of
  // the handle.
  return Handle(static_cast<void*>(leases.get()), [leases, id](void*) { leases->release(id); });
}

void Leases::release(std::uint64_t id) {
  std::lock_guard lock(mu_);
  held_.erase(id);
}

bool Leases::busy() const {
  std::lock_guard lock(mu_);
  return !held_.empty();
}

bool Leases::uses_block(const std::string& hash) const {
  std::lock_guard lock(mu_);
  for (const auto& [id, h] : held_) {
    if (std::find(h.blocks.begin(), h.blocks.end(), hash) != h.blocks.end()) return true;
  }
  return false;
}

bool Leases::uses_path(const std::string& path) const {
  std::lock_guard lock(mu_);
  for (const auto& [id, h] : held_) {
    if (std::find(h.paths.begin(), h.paths.end(), path) != h.paths.end()) return true;
  }
  return false;
}

std::uint64_t clear_unleased(const fs::path& cache, const Leases& leases) {
  return blocks::BlockCache(cache).clear(
      [&](std::string_view hash) { return leases.uses_block(std::string(hash)); });
}

}  // namespace kestrin_sync::ondemand
