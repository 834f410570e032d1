#include <set>
#include <string>
#include <variant>

#include "sync/folder/land.h"
#include "sync/folder/plan.h"
#include "sync/ondemand/catalog.h"
#include "sync/service/on_demand.h"
#include "sync/service/rounds.h"

namespace kestrin_sync::service {

namespace fs = std::filesystem;
using folder::Entry;

std::expected<GotList, IoError> fetch_on_demand(net::Channel& channel, const fs::path& root,
                                                const fs::path& state,
                                                std::map<std::string, Entry>& files,
                                                folder::BaseMap& base, ondemand::Catalog& catalog,
                                                const std::vector<Entry>& owner_files,
                                                std::string_view owner_name, Meter& meter,
                                                std::uint64_t now_secs) {
  folder::empty_recycle(state, now_secs);
  const auto actions = folder::plan(files, owner_files, base);
  struct Wanted {
    Entry e;
    bool conflict = false;
  };
  std::vector<Wanted> wants;
  std::set<std::string> wanted_paths;
  GotList got;
  auto want = [&](const Entry& e, bool conflict) {
    wants.push_back(Wanted{e, conflict});
    wanted_paths.insert(e.p);
  };

  for (const auto& a : actions) {
    const Entry* theirs = nullptr;
    bool conflict = false;
    if (const auto* f = std::get_if<folder::Fetch>(&a)) theirs = &f->e;
    if (const auto* c = std::get_if<folder::Conflict>(&a)) {
      theirs = &c->e;
      conflict = true;
    }
    if (theirs != nullptr) {
      const std::string& p = theirs->p;
      // A regular file held here (not through a link) is kept up to date.
      if (catalog.placeholders.count(p) == 0 && folder::is_regular(root, p)) {
        want(*theirs, conflict);
        continue;
      }
      if (catalog.is_pinned(p)) {
        want(*theirs, conflict);
        continue;
      }
      // Nothing here worth keeping: the file is, or stays, online-only.
      catalog.placeholders[p] = *theirs;
      files[p] = *theirs;
      base[p] = theirs->h;
      got.emplace_back(p, theirs->h);
    } else if (const auto* d = std::get_if<folder::Delete>(&a)) {
      if (auto it = catalog.placeholders.find(d->p); it != catalog.placeholders.end()) {
        catalog.placeholders.erase(it);
        (void)folder::remove_cloud(root, d->p);
      } else {
        auto gone = folder::recycle_if(root, d->p, d->h, state, now_secs);
        if (!gone) return std::unexpected(gone.error());
        // Changed here since: the change goes to the owner instead.
        if (!*gone) continue;
      }
      folder::remove_empty_folders(root, d->p);
      meter.event(activity::Kind::Recycled, d->p);
      catalog.opened.erase(d->p);
      catalog.opens.erase(d->p);
      files[d->p] = folder::deleted_entry(d->p);
      base[d->p] = std::string();
    } else if (const auto* g = std::get_if<folder::Agree>(&a)) {
      base[g->p] = g->h;
    }
  }

  // Pinned files whose content is not here yet come in this round too.
  const auto placeholders = catalog.placeholders;
  for (const auto& [p, e] : placeholders) {
    if (catalog.is_pinned(p) && wanted_paths.count(p) == 0) want(e, false);
  }

  for (const auto& w : wants) {
    const std::string& p = w.e.p;
    // Nothing is landed through a link on the way to the file.
    if (rounds::crosses_link(root, p)) continue;
    transfer::Want target{w.e, p, std::string(), {}};
    if (catalog.placeholders.count(p) != 0) {
      // Online-only: nothing of ours stands at the path.
    } else if (w.conflict) {
      target.path = rounds::free_conflict_name(root, p, owner_name, now_secs);
    } else if (auto it = files.find(p); it != files.end()) {
      target.local_hash = it->second.h;
    }
    auto r = rounds::receive(channel, root, target, owner_name, meter);
    if (!r) return std::unexpected(r.error());
    // The owner no longer has it: the path stays as it was.
    if (std::holds_alternative<transfer::Skipped>(*r)) continue;
    if (const auto* u = std::get_if<transfer::Unlanded>(&*r)) return std::unexpected(u->cause);
    const auto& [landed, entry] = std::get<transfer::Landed>(*r);
    if (landed == p) {
      meter.event(activity::Kind::Received, landed);
      catalog.placeholders.erase(p);
      files[p] = Entry{p, entry.h, entry.s, entry.m};
    } else {
      meter.event(activity::Kind::Conflict, landed);
    }
    base[p] = entry.h;
    got.emplace_back(p, entry.h);
  }
  return got;
}

}  // namespace kestrin_sync::service
