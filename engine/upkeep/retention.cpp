#include "engine/upkeep/retention.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <map>
#include <queue>
#include <set>

#include "base/time.h"
#include "engine/core/manifest.h"

namespace kestrin::retention {

Settings Settings::of(const manifest::Retention& r) {
  return {r.max_revisions, r.max_age_days, r.cap_percent};
}

namespace {

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

// Newest first: by seq, then capture time, then id, all descending.
bool newer(const RevInfo* a, const RevInfo* b) {
  if (a->seq != b->seq) return a->seq > b->seq;
  if (a->captured_ns != b->captured_ns) return a->captured_ns > b->captured_ns;
  return a->id > b->id;
}

// The oldest capture time that still counts as within `max_age_days`.
std::int64_t age_cutoff(std::int64_t now_ns, std::uint32_t max_age_days) {
  const std::int64_t span =
      base::saturating_mul(static_cast<std::int64_t>(max_age_days), kNanosPerDay);
  return base::saturating_add(now_ns, -span);
}

// One planning pass over a vault's revisions: what must stay, what the
// count and age limits give up, and what the size cap gives up on top.
class Pass {
 public:
  explicit Pass(std::span<const RevInfo> revisions) {
    for (const RevInfo& r : revisions) by_id_.emplace(r.id, &r);
  }

  // Every revision, kept for a frozen vault.
  void keep_all(Plan& out) const {
    for (const auto& [id, r] : by_id_) {
      out.keep.emplace_back(id, KeepReason::Frozen);
      out.kept_bytes = base::saturating_add(out.kept_bytes, r->stored_size);
    }
  }

  // The newest revision of a file stays whatever its state. When that one is
  // damaged or on its way out, the newest committed revision is what capture
  // builds on and what a restore of the file gives back, so it stays too:
  // otherwise the only restorable copy could go. Older committed revisions
  // past the count or the age limit are given up unless pinned.
  void apply_limits(const Settings& settings, std::int64_t now_ns) {
    std::map<std::int64_t, std::vector<const RevInfo*>> by_file;
    for (const auto& [id, r] : by_id_) by_file[r->node_id].push_back(r);
    const std::int64_t cutoff = age_cutoff(now_ns, settings.max_age_days);
    for (auto& [node, list] : by_file) {
      std::sort(list.begin(), list.end(), newer);
      latest_.insert(list.front()->id);
      auto committed =
          std::find_if(list.begin(), list.end(), [](const RevInfo* r) { return r->committed; });
      if (committed != list.end()) latest_.insert((*committed)->id);
      for (std::size_t i = 1; i < list.size(); ++i) {
        const RevInfo* r = list[i];
        if (r->captured_ns < cutoff || i >= settings.max_revisions) candidates_.insert(r->id);
      }
    }
    std::erase_if(candidates_, [&](std::int64_t id) {
      const RevInfo* r = by_id_.at(id);
      return !r->committed || r->pinned || latest_.contains(id);
    });
  }

  // Whatever stays keeps every revision it depends on, down its whole chain;
  // answers the bytes kept.
  std::uint64_t keep_chains() {
    std::vector<const RevInfo*> work;
    for (const auto& [id, r] : by_id_)
      if (!candidates_.contains(id)) work.push_back(r);
    while (!work.empty()) {
      const RevInfo* r = work.back();
      work.pop_back();
      if (r->base_rev && candidates_.erase(*r->base_rev) > 0) {
        work.push_back(by_id_.at(*r->base_rev));
      }
    }
    std::uint64_t kept = 0;
    for (const auto& [id, r] : by_id_) {
      if (candidates_.contains(id)) continue;
      kept = base::saturating_add(kept, r->stored_size);
      if (r->base_rev && by_id_.contains(*r->base_rev)) ++dependents_[*r->base_rev];
    }
    return kept;
  }

  // Gives up the oldest expendable revisions (and then the bases they
  // freed) until the kept bytes fit under the cap.
  void apply_cap(Plan& out) {
    using Entry = std::pair<std::int64_t, std::int64_t>;  // captured_ns, id
    std::priority_queue<Entry, std::vector<Entry>, std::greater<>> oldest;
    for (const auto& [id, r] : by_id_)
      if (expendable(r)) oldest.emplace(r->captured_ns, id);
    while (!oldest.empty() && out.kept_bytes > out.cap_bytes) {
      const std::int64_t id = oldest.top().second;
      oldest.pop();
      if (!candidates_.insert(id).second) continue;
      const RevInfo* r = by_id_.at(id);
      out.kept_bytes -= std::min(out.kept_bytes, r->stored_size);
      if (r->base_rev) {
        if (auto it = dependents_.find(*r->base_rev); it != dependents_.end() && it->second > 0)
          --it->second;
        if (auto base = by_id_.find(*r->base_rev); base != by_id_.end() && expendable(base->second))
          oldest.emplace(base->second->captured_ns, base->first);
      }
    }
  }

  // The verdict on every revision, with the reason for those that stay.
  void decide(Plan& out) const {
    for (const auto& [id, r] : by_id_) {
      if (candidates_.contains(id)) {
        out.evict.push_back(id);
        continue;
      }
      KeepReason why = KeepReason::WithinLimits;
      if (!r->committed) {
        why = KeepReason::Uncommitted;
      } else if (latest_.contains(id)) {
        why = KeepReason::Latest;
      } else if (r->pinned) {
        why = KeepReason::Pinned;
      } else if (dependents_of(id) > 0) {
        why = KeepReason::DeltaBase;
      }
      out.keep.emplace_back(id, why);
    }
  }

 private:
  std::uint64_t dependents_of(std::int64_t id) const {
    auto it = dependents_.find(id);
    return it == dependents_.end() ? std::uint64_t{0} : it->second;
  }
  // A revision the size cap may give up: kept only by the count and age limits.
  bool expendable(const RevInfo* r) const {
    return !candidates_.contains(r->id) && r->committed && !r->pinned && !latest_.contains(r->id) &&
           dependents_of(r->id) == 0;
  }

  std::map<std::int64_t, const RevInfo*> by_id_;
  std::set<std::int64_t> latest_;
  std::set<std::int64_t> candidates_;  // to be given up
  std::map<std::int64_t, std::uint64_t> dependents_;
};

}  // namespace

std::uint64_t cap_bytes(std::uint64_t capacity_bytes, std::uint8_t cap_percent) {
  const unsigned __int128 cap = static_cast<unsigned __int128>(capacity_bytes) * cap_percent / 100;
  return cap > kMaxU64 ? kMaxU64 : static_cast<std::uint64_t>(cap);
}

Plan plan(std::span<const RevInfo> revisions, const Settings& settings, std::int64_t now_ns,
          std::uint64_t capacity_bytes, bool frozen) {
  Plan out;
  out.cap_bytes = cap_bytes(capacity_bytes, settings.cap_percent);
  Pass pass(revisions);
  if (frozen) {
    pass.keep_all(out);
  } else {
    pass.apply_limits(settings, now_ns);
    out.kept_bytes = pass.keep_chains();
    if (out.kept_bytes > out.cap_bytes) pass.apply_cap(out);
    pass.decide(out);
  }
  out.over_cap = out.kept_bytes > out.cap_bytes;
  return out;
}

}  // namespace kestrin::retention
