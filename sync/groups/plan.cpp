/*
 * Makes the plan for a group: scans the members and holds those that cannot take part, then walks
 * the recorded paths in pages and has decide() add work, rows and counts for each. Holds found by
 * the scan take a member out before any path is decided. Mirror holds are known only after the
 * last path, so what was planned into those members is taken back at the end. One member index is
 * shared by group.members, out.members, the Ctx vectors and the mirror counts. The result can be
 * turned into JSON for the user.
 */
#include "sync/groups/plan.h"

namespace kestrin_sync::groups::plan {

namespace json = kestrin::json;

std::uint64_t Analysis::action_count() const {
  std::uint64_t n = 0;
  for (const auto& w : work) n += w.actions.size();
  return n;
}

namespace {

// Both tables are indexed by the enum's number, so their order must follow State and Act in
// plan.h.
constexpr std::string_view kStateWords[] = {"same", "changed", "new", "deleted", "missing", "out"};
constexpr std::string_view kActWords[] = {"none", "receive", "remove", "send", "held"};

json::Value hold_json(const std::optional<Hold>& h) {
  if (!h) return json::Value();
  switch (h->kind) {
    case Hold::Kind::Unreachable:
      return json::Object{{"kind", "unreachable"}, {"reason", h->reason}};
    case Hold::Kind::LooksEmpty:
      return json::Object{{"kind", "looks_empty"}, {"known", h->known}};
    case Hold::Kind::MirrorChanged:
      return json::Object{{"kind", "mirror_changed"}, {"changes", h->changes}};
    case Hold::Kind::Disabled:
      break;
  }
  return json::Object{{"kind", "disabled"}};
}

}  // namespace

json::Value to_json_value(const Analysis* a) {
  if (a == nullptr) return json::Value();
  json::Array members;
  for (const auto& m : a->members) {
    members.emplace_back(json::Object{
        {"id", m.id},
        {"scan", m.scan.to_json_value()},
        {"hold", hold_json(m.hold)},
        {"receive_files", m.receive_files},
        {"receive_bytes", m.receive_bytes},
        {"to_deleted", m.to_deleted},
        {"send_files", m.send_files},
        {"download_online", m.download_online},
        {"same", m.same},
        {"online_left", m.online_left},
    });
  }
  json::Array rows;
  rows.reserve(a->rows.size());
  for (const auto& r : a->rows) {
    json::Array cells;
    cells.reserve(r.cells.size());
    // A cell becomes a pair of words, for example ["new", "send"].
    for (const auto& [s, act] : r.cells) {
      cells.emplace_back(json::Array{json::Value(kStateWords[static_cast<int>(s)]),
                                     json::Value(kActWords[static_cast<int>(act)])});
    }
    rows.emplace_back(
        json::Object{{"p", r.p}, {"cells", std::move(cells)}, {"conflict", r.conflict}});
  }
  json::Array clashes;
  for (const auto& c : a->case_clashes) clashes.emplace_back(c);
  return json::Object{
      {"group", a->group},           {"members", std::move(members)},
      {"rows", std::move(rows)},     {"rows_total", a->rows_total},
      {"conflicts", a->conflicts},   {"case_clashes", std::move(clashes)},
      {"read_bytes", a->read_bytes},
  };
}

Result<Analysis> analyse(db::Db& db, const Group& group, const Options& options, Meter& meter) {
  // The meter belongs to the caller and may already hold a count, so only the difference from here
  // is reported.
  const std::uint64_t read_at_start = meter.read_bytes.load();
  Analysis out;
  out.group = group.id;
  Ctx ctx{group, {}, {}, {}, meter, db};
  const std::size_t n = group.members.size();

  // 3. Scans and holds.
  for (std::size_t i = 0; i < n; ++i) {
    const Member& m = group.members[i];
    auto rules = exclude::Excludes::make(group.excludes, m.excludes);
    if (!rules) return std::unexpected(other(rules.error()));
    ctx.rules.push_back(std::move(*rules));
    MemberPlan mp;
    mp.id = m.id;
    if (!m.enabled) {
      mp.hold = Hold{Hold::Kind::Disabled, {}, 0, 0};
    } else {
      mp.scan = scan::scan(db, group, m);
      if (mp.scan.reachable) {
        auto known = db.base_count(m.id);
        if (!known) return std::unexpected(known.error());
        // Without this hold, an emptied folder would read as a deletion of all its files. With a
        // known count of 120 and no file found, the member is held until its id is in confirmed;
        // with a known count of 0 it may be empty.
        if (*known > 0 && mp.scan.files == 0 && !options.confirmed.contains(m.id)) {
          mp.hold = Hold{Hold::Kind::LooksEmpty, {}, *known, 0};
        }
      } else {
        mp.hold = Hold{Hold::Kind::Unreachable, mp.scan.error.value_or(""), 0, 0};
      }
    }
    // Pushed for held members too, so that index i keeps meaning the same member in every list.
    ctx.gaps.push_back(mp.scan.gaps);
    ctx.available.push_back(!mp.hold.has_value());
    out.members.push_back(std::move(mp));
  }

  // 4. The override member.
  std::optional<std::size_t> override_member;
  if (options.override_from) {
    for (std::size_t i = 0; i < n && !override_member; ++i) {
      if (group.members[i].id == *options.override_from) override_member = i;
    }
    if (!override_member) return std::unexpected(other("no such member"));
    if (!ctx.available[*override_member]) {
      return std::unexpected(other("the member to override from is not available"));
    }
  }

  // 5. and 6. Fresh staging, and the paths that clash by case.
  if (auto r = db.reset_settle(); !r) return std::unexpected(r.error());
  auto clashes = db.prepare_paths();
  if (!clashes) return std::unexpected(clashes.error());
  for (const auto& c : *clashes) {
    // Only the list for the user is capped; the page loop skips paths by the full set.
    if (out.case_clashes.size() >= kShown) break;
    out.case_clashes.push_back(c);
  }

  // 7. and 8. Every other path, a page at a time, its rows read ahead.
  std::vector<std::string> in_view;
  for (std::size_t i = 0; i < n; ++i) {
    if (ctx.available[i]) in_view.push_back(group.members[i].id);
  }
  std::vector<std::uint64_t> mirror(n, 0);
  std::string after;
  for (;;) {
    auto page = db.paths_after(after, static_cast<std::int64_t>(kPage));
    if (!page) return std::unexpected(page.error());
    if (page->empty()) break;
    // The last path is the cursor for the next page. With kPage at 2000, 4500 paths would come as
    // 2000, 2000 and 500, and an empty page then ends the loop.
    after = page->back();
    auto worked = db.batch([&](db::Db&) -> Result<void> {
      if (auto r = db.read_ahead(in_view, page->front(), page->back()); !r) return r;
      for (const auto& p : *page) {
        if (clashes->contains(p)) continue;
        if (auto r = decide(ctx, p, override_member, options, out, mirror); !r) return r;
      }
      return {};
    });
    if (!worked) return std::unexpected(worked.error());
  }

  // 9. Mirror holds.
  std::vector<bool> held(n, false);
  bool any = false;
  for (std::size_t i = 0; i < n; ++i) {
    if (mirror[i] == 0) continue;
    MemberPlan& mp = out.members[i];
    mp.hold = Hold{Hold::Kind::MirrorChanged, {}, 0, mirror[i]};
    if (auto r = db.unsettle_member(group.members[i].id); !r) return std::unexpected(r.error());
    mp.receive_files = 0;
    mp.receive_bytes = 0;
    mp.to_deleted = 0;
    held[i] = true;
    any = true;
  }
  if (any) {
    for (auto& w : out.work) {
      // Only the receiving side is tested: an action that reads from a held member stays, and a
      // work entry may be left with no actions.
      std::erase_if(w.actions, [&](const Action& a) { return held[a.member]; });
    }
    for (auto& r : out.rows) {
      for (std::size_t i = 0; i < n; ++i) {
        auto& act = r.cells[i].second;
        // Cells with None or Send stay as decided, in step with the actions kept above.
        if (held[i] && (act == Act::Receive || act == Act::Remove)) act = Act::Held;
      }
    }
  }

  // 10.
  out.read_bytes = meter.read_bytes.load() - read_at_start;
  return out;
}

}  // namespace kestrin_sync::groups::plan
