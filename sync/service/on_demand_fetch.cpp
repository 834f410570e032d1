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

std::expected<rounds::Fetched, IoError> fetch_on_demand(
    net::Channel& channel, const fs::path& root, const fs::path& state,
    std::map<std::string, Entry>& files, folder::BaseMap& base, ondemand::Catalog& catalog,
    const std::vector<Entry>& owner_files, std::string_view owner_name, Meter& meter,
    std::uint64_t now_secs, const rounds::StepLog& log) {
  folder::empty_recycle(state, now_secs);
  const auto actions = folder::plan(files, owner_files, base);
  rounds::Fetched out;
  auto agree = [&](const std::string& p, const std::string& h) {
    std::string& at = base[p];
    if (at == h) return;
    out.moves.push_back(folder::Move{0, p, h, at});
    at = h;
  };

  // What each action comes to is settled before anything is done, so that
  // the steps can be written down first.
  struct Wanted {
    Entry e;
    bool conflict = false;
  };
  std::vector<Wanted> wants;
  std::set<std::string> wanted_paths;
  std::vector<Entry> online;
  std::vector<folder::Planned> steps;
  auto want = [&](const Entry& e, bool conflict) {
    wants.push_back(Wanted{e, conflict});
    wanted_paths.insert(e.p);
    steps.push_back({std::string(folder::kLand), e.p, e.h, folder::agreed(base, e.p)});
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
      // A regular file held here (not through a link) is kept up to date,
      // and so is a pinned one.
      if ((catalog.placeholders.count(p) == 0 && folder::is_regular(root, p)) ||
          catalog.is_pinned(p)) {
        want(*theirs, conflict);
        continue;
      }
      // Nothing here worth keeping: the file is, or stays, online-only.
      online.push_back(*theirs);
      steps.push_back({std::string(folder::kOnline), p, theirs->h, folder::agreed(base, p)});
    } else if (const auto* d = std::get_if<folder::Delete>(&a)) {
      steps.push_back({std::string(folder::kDelete), d->p, "", folder::agreed(base, d->p)});
    } else if (const auto* g = std::get_if<folder::Agree>(&a)) {
      steps.push_back({std::string(folder::kAgree), g->p, g->h, folder::agreed(base, g->p)});
    }
  }
  // Pinned files whose content is not here yet come in this round too.
  for (const auto& [p, e] : catalog.placeholders) {
    if (catalog.is_pinned(p) && wanted_paths.count(p) == 0) {
      wants.push_back(Wanted{e, false});
      steps.push_back({std::string(folder::kLand), p, e.h, folder::agreed(base, p)});
    }
  }
  if (log.planned && !steps.empty()) {
    if (auto r = log.planned(std::move(steps)); !r) return std::unexpected(r.error());
  }

  for (const Entry& e : online) {
    catalog.placeholders[e.p] = e;
    files[e.p] = e;
    agree(e.p, e.h);
    out.got.emplace_back(e.p, e.h);
  }
  for (const auto& a : actions) {
    if (const auto* d = std::get_if<folder::Delete>(&a)) {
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
      agree(d->p, std::string());
    } else if (const auto* g = std::get_if<folder::Agree>(&a)) {
      agree(g->p, g->h);
    }
  }

  for (const auto& w : wants) {
    const std::string& p = w.e.p;
    // Nothing is landed through a link on the way to the file.
    if (rounds::crosses_link(root, p)) continue;
    transfer::Want target{w.e, p, std::string(), {}};
    if (catalog.placeholders.count(p) != 0) {
      // Online-only: nothing of ours stands at the path.
    } else if (w.conflict) {
      target.path =
          rounds::free_conflict_name(root, p, owner_name, now_secs, [&](const std::string& q) {
            const auto it = files.find(q);
            return it != files.end() && !it->second.h.empty();
          });
    } else if (auto it = files.find(p); it != files.end()) {
      target.local_hash = it->second.h;
    }
    auto r = rounds::receive(channel, root, target, owner_name, meter, log.placing);
    if (!r) return std::unexpected(r.error());
    // The owner no longer has it: the path stays as it was.
    if (std::holds_alternative<transfer::Skipped>(*r)) continue;
    if (const auto* u = std::get_if<transfer::Unlanded>(&*r)) return std::unexpected(u->cause);
    const auto& [landed, entry] = std::get<transfer::Landed>(*r);
    if (log.landed) log.landed(p, entry.h);
    if (landed == p) {
      meter.event(activity::Kind::Received, landed);
      catalog.placeholders.erase(p);
      files[p] = Entry{p, entry.h, entry.s, entry.m};
    } else {
      meter.event(activity::Kind::Conflict, landed);
    }
    agree(p, entry.h);
    out.got.emplace_back(p, entry.h);
  }
  return out;
}

}  // namespace kestrin_sync::service
