// Retention and sweeping: which generations a target keeps, the deletion of
// what only the dropped ones referenced, and the removal of objects no
// catalog references at all. Neither step fails a run: a deletion that
// fails becomes the run's warning and stops the step.

#include <algorithm>
#include <limits>
#include <optional>
#include <set>
#include <vector>

#include "remote/backup/envelope.h"
#include "remote/backup/run.h"
#include "remote/backup/scan.h"
#include "remote/store/profile.h"
#include "remote/store/store.h"

namespace kestrin_remote::backup {

namespace {

// Caps at the maximum instead of wrapping, so an overflowing total still compares as over a limit
// rather than as a small number.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

std::string warning_for(const store::StoreError& e) {
  return e.kind() == store::StoreError::Kind::denied ? "prune_denied" : "prune_incomplete";
}

}  // namespace

void fill_space(const State& state, RunReport& report) {
  SpaceReport s;
  space(state, s);
  report.stored_bytes = s.stored_bytes;
  report.full_bytes = s.full_bytes;
  report.growth_per_day = s.growth_per_day;
  report.kept = s.kept;
}

// Returns the oldest generation to keep. The age rule picks the first one created within
// keep_days, but the newest keep_min, at least one, stay whatever their age. With generations 3 to
// 7, keep_min 2 and only 7 recent enough, i is 4 and n - m is 3, so the result is 6.
std::uint64_t keep_from(const State& state, const profile::Retention& retention,
                        std::uint64_t pending, std::uint64_t now) {
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> g(state.generations.begin(),
                                                               state.generations.end());
  const std::size_t n = g.size();
  if (n == 0) return 0;
  const std::size_t m = std::min<std::size_t>(retention.keep_min == 0 ? 1 : retention.keep_min, n);
  const std::uint64_t span = std::uint64_t{retention.keep_days} * 86'400;
  // A span longer than the clock's value gives 0, so all generations then count as recent.
  const std::uint64_t t = now > span ? now - span : 0;
  // Stays at n when no generation is recent; the minimum below then brings the index back into
  // range.
  std::size_t i = n;
  for (std::size_t k = 0; k < n; ++k) {
    if (g[k].second >= t) {
      i = k;
      break;
    }
  }
  std::size_t j = std::min(i, n - m);
  // The size rule can only move the cut forward. An object counts while its last generation is at
  // or past the cut, so one last seen in 4 drops out when the cut reaches 5. The loop stops at
  // keep_min generations even if the limit is still exceeded.
  if (retention.max_gb != 0) {
    const std::uint64_t limit = std::uint64_t{retention.max_gb} * 1'000'000'000ull;
    while (n - j > m) {
      std::uint64_t referenced = 0;
      for (const auto& [name, seen] : state.seen) {
        if (seen.last >= g[j].first) referenced = sat_add(referenced, seen.size);
      }
      if (sat_add(referenced, pending) <= limit) break;
      ++j;
    }
  }
  return g[j].first;
}

// An entry leaves the state only after its deletion has succeeded, so after a failure the state
// still lists what remains and a later call can try again. The changes are in memory only: the
// caller has to save the state.
asio::awaitable<void> prune(store::RemoteStore& store, std::string root, State& state,
                            const profile::Retention& retention, RunReport& report,
                            std::uint64_t pending) {
  const std::uint64_t cut = keep_from(state, retention, pending, now());
  if (retention.prune) {
    std::optional<store::StoreError> failure;
    // Catalogs first, so a remaining catalog never names a deleted object.
    std::vector<std::uint64_t> dropped;
    // The numbers are collected first because the deletion loop erases from the map walked here.
    for (const auto& [g, created] : state.generations) {
      if (g < cut) dropped.push_back(g);
    }
    for (const std::uint64_t g : dropped) {
      auto r = co_await store.remove(catalog_name(root, g));
      if (!r) {
        failure = r.error();
        break;
      }
      state.generations.erase(g);
      ++report.pruned_generations;
    }
    if (!failure) {
      std::vector<std::string> gone;
      for (const auto& [name, seen] : state.seen) {
        // The last generation to name an object decides: with a cut of 6, one last seen in 5 goes,
        // while one last seen in 6 is still needed.
        if (seen.last < cut) gone.push_back(name);
      }
      for (const std::string& name : gone) {
        // A copy, because the size is read after the entry has been erased.
        const Seen seen = state.seen.at(name);
        bool all = true;
        for (std::uint32_t n = 0; n < std::max<std::uint32_t>(seen.parts, 1); ++n) {
          auto r = co_await store.remove(part_key(name, n));
          if (!r) {
            failure = r.error();
            all = false;
            break;
          }
        }
        if (!all) break;
        state.seen.erase(name);
        ++report.pruned_objects;
        report.pruned_bytes = sat_add(report.pruned_bytes, seen.size);
      }
    }
    if (failure) {
      report.warning = warning_for(*failure);
    } else {
      // A run can prune twice, before and after its upload; a complete second pass clears the
      // warning the first one left.
      report.warning.reset();
    }
  }
  fill_space(state, report);
}

namespace {

// Every part key the target's catalogs name; none when the catalogs cannot
// all be listed, read and checked.
asio::awaitable<std::optional<std::set<std::string>>> referenced_parts(
    store::RemoteStore& store, const std::string& root, const BackupOptions& options) {
  std::uint64_t foreign = 0;
  auto listing = co_await catalog_listing(store, root, foreign);
  if (!listing) co_return std::nullopt;
  std::set<std::string> referenced;
  for (const auto& [g, name] : *listing) {
    auto bytes = co_await store.get(name);
    // One unreadable catalog gives up the whole set, since a partial set would make the objects
    // that catalog names look unused.
    if (!bytes || !*bytes) co_return std::nullopt;
    auto checked = check_catalog(**bytes, name, g, options);
    if (!checked) co_return std::nullopt;
    for (const Entry& e : checked->body.entries) {
      for (std::uint32_t n = 0; n < std::max<std::uint32_t>(e.parts, 1); ++n) {
        referenced.insert(part_key(e.key, n));
      }
    }
  }
  co_return referenced;
}

}  // namespace

asio::awaitable<void> sweep_unused(store::RemoteStore& store, std::string root,
                                   const BackupOptions& options,
                                   const std::set<std::string>& listed, RunReport& report) {
  const auto referenced = co_await referenced_parts(store, root, options);
  if (!referenced) co_return;
  const std::string catalogs = root + "/catalog/";
  std::vector<std::string> candidates;
  for (const std::string& name : listed) {
    if (!name.starts_with(catalogs) && !referenced->contains(name)) candidates.push_back(name);
  }
  // Stops quietly when the catalogs name nothing or when more than half of the listing would go.
  // With 11 listed names the half is 5, so 5 candidates are deleted but 6 are left alone.
  if (referenced->empty() || candidates.size() > listed.size() / 2) co_return;
  for (const std::string& name : candidates) {
    auto r = co_await store.remove(name);
    if (!r) {
      report.warning = warning_for(r.error());
      co_return;
    }
    ++report.swept_objects;
  }
}

asio::awaitable<void> remove_unfinished(store::RemoteStore& store, std::string root,
                                        const BackupOptions& options,
                                        const std::map<std::string, Written>& written,
                                        const State& state, RunReport& report) {
  // The parts beyond those the state names for the object (all of them for
  // an object it does not name).
  std::vector<std::string> candidates;
  const std::string catalogs = root + "/catalog/";
  for (const auto& [name, w] : written) {
    // Only objects a run stores: below the root, never a catalog.
    if (!name.starts_with(root + "/") || name.starts_with(catalogs)) continue;
    // The count of leading parts to spare: the higher of what the current upload records and the
    // history give, or 0 if neither names the object.
    std::uint32_t kept = 0;
    if (auto it = state.uploaded.find(name); it != state.uploaded.end()) {
      kept = std::max<std::uint32_t>(it->second.parts, 1);
    }
    if (auto it = state.seen.find(name); it != state.seen.end()) {
      kept = std::max<std::uint32_t>({kept, it->second.parts, 1});
    }
    // Part numbers start at 0, so with 5 written parts and 3 kept, parts 3 and 4 become
    // candidates.
    for (std::size_t n = kept; n < w.part_hashes.size(); ++n) {
      candidates.push_back(part_key(name, static_cast<std::uint32_t>(n)));
    }
  }
  if (candidates.empty()) co_return;
  // Nothing a catalog names is ever removed, whatever the state says; no
  // full picture, no removal.
  const auto referenced = co_await referenced_parts(store, root, options);
  if (!referenced) co_return;
  for (const std::string& name : candidates) {
    if (referenced->contains(name)) continue;
    auto r = co_await store.remove(name);
    if (!r) {
      // An earlier warning stays, unlike in the sweep, which the run starts only when there is
      // none.
      if (!report.warning) report.warning = warning_for(r.error());
      co_return;
    }
    ++report.swept_objects;
  }
}

}  // namespace kestrin_remote::backup
