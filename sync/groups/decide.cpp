// The decision for one path of a group.
#include <algorithm>

#include "sync/groups/paths.h"
#include "sync/groups/plan.h"

namespace kestrin_sync::groups::plan {

namespace {

// Times in the rows are counted in nanoseconds, so a multiple of this value is a time without a
// fraction of a second.
constexpr std::int64_t kSecond = 1000000000;

// What one member holds for the path. The two optionals are filled only when `in_view` is set, so
// an empty `seen` means "no file" only for a member in view.
struct Here {
  bool in_view = false;
  std::optional<db::Seen> seen;
  std::optional<db::Known> base;
};

// Two times close enough for file systems that keep whole seconds: one of
// them a whole second, and at most 2 s apart.
bool close_times(std::int64_t a, std::int64_t b) {
  // Two times that both carry a fraction come from file systems that keep one, so their difference
  // counts as a real one and no slack is given.
  if (a % kSecond != 0 && b % kSecond != 0) return false;
  // The difference of two 64-bit times can exceed 64 bits, so it is taken in 128.
  const __int128 d = static_cast<__int128>(a) - static_cast<__int128>(b);
  // Exactly 2 s still passes: 2000000000 is accepted, 2000000001 is not.
  return (d < 0 ? -d : d) < 2 * kSecond + 1;
}

// An empty gap covers the whole member. The check for "/" keeps the match on segment borders: the
// gap "a/b" covers "a/b/c" but not "a/bc".
bool under_gap(const std::string& p, const std::vector<std::string>& gaps) {
  for (const auto& g : gaps) {
    if (g.empty() || g == p) return true;
    if (p.size() > g.size() && p.compare(0, g.size(), g) == 0 && p[g.size()] == '/') return true;
  }
  return false;
}

bool changed(State s) { return s == State::New || s == State::Deleted || s == State::Changed; }

// The cloud mark is dropped, and the hash stays empty when the row has none.
db::Known known_of(const db::Seen& s) { return db::Known{s.s, s.m, s.h}; }

}  // namespace

// Goes from cheap to costly: the hash in the caller's row, then the stored row, then reading the
// file. What was read is stored, so later comparisons need not read it again.
Result<std::string> hash_of(Ctx& ctx, const std::string& p, std::size_t member,
                            const db::Seen& row) {
  if (row.h) return *row.h;
  const Member& m = ctx.group.members[member];
  // The caller's row is a copy loaded earlier. When one source is compared with several members,
  // the first comparison may have stored a hash that this copy lacks.
  auto again = ctx.db.seen(m.id, p);
  if (!again) return std::unexpected(again.error());
  if (*again && (*again)->h) return *(*again)->h;
  auto h = hash_counted(m.path, p, ctx.meter, false);
  if (!h) return std::unexpected(h.error());
  if (auto r = ctx.db.put_hash(m.id, p, row.s, row.m, *h); !r) return std::unexpected(r.error());
  return h;
}

// Compares size first, then hashes if both rows have one. Only with `deep` do times count, and
// after them the content. Without `deep`, two rows of equal size that lack a hash count as
// different, even with equal times.
Result<bool> same_seen(Ctx& ctx, const std::string& p, std::size_t a, const db::Seen& ra,
                       std::size_t b, const db::Seen& rb, bool deep) {
  if (ra.s != rb.s) return false;
  if (ra.h && rb.h) return *ra.h == *rb.h;
  if (!deep) return false;
  if (ra.m == rb.m) return true;
  if (close_times(ra.m, rb.m)) return true;
  // Hashing needs the content, so a pair with a cloud row is called different here rather than
  // read.
  if (ra.cloud || rb.cloud) return false;
  auto ha = hash_of(ctx, p, a, ra);
  if (!ha) return std::unexpected(ha.error());
  auto hb = hash_of(ctx, p, b, rb);
  if (!hb) return std::unexpected(hb.error());
  return *ha == *hb;
}

// Members are addressed by index throughout: `ctx.available`, `ctx.rules`, `ctx.gaps`,
// `analysis.members` and `mirror_changes` must each have an entry for every member of the group.
// The path ends either as queued work or as records settled at once, never both.
Result<void> decide(Ctx& ctx, const std::string& p, std::optional<std::size_t> override_member,
                    const Options& options, Analysis& analysis,
                    std::vector<std::uint64_t>& mirror_changes) {
  const auto& members = ctx.group.members;
  const std::size_t n = members.size();

  // 1. View.
  std::vector<Here> here(n);
  for (std::size_t i = 0; i < n; ++i) {
    // A member that is unavailable, excludes the path or has a gap over it must stay out of view.
    // Otherwise its missing row next to an old base would read as a deletion and spread to the
    // others.
    if (!ctx.available[i] || ctx.rules[i].excluded(p, false) || under_gap(p, ctx.gaps[i])) continue;
    here[i].in_view = true;
    auto seen = ctx.db.seen(members[i].id, p);
    if (!seen) return std::unexpected(seen.error());
    here[i].seen = std::move(*seen);
    auto base = ctx.db.base(members[i].id, p);
    if (!base) return std::unexpected(base.error());
    here[i].base = std::move(*base);
  }

  // 2. Cell states.
  std::vector<std::pair<State, Act>> cells(n, {State::Out, Act::None});
  for (std::size_t i = 0; i < n; ++i) {
    const Here& h = here[i];
    if (!h.in_view) continue;
    State s;
    if (!h.base) {
      s = h.seen ? State::New : State::Missing;
    } else if (!h.seen) {
      s = State::Deleted;
    } else {
      // The hash plays no part here. A file with a new time but the old content is Changed at
      // first, and may still match the target in step 6.
      s = (h.seen->s == h.base->s && h.seen->m == h.base->m) ? State::Same : State::Changed;
    }
    cells[i].first = s;
  }

  // 3. Changers.
  std::vector<std::size_t> changers;
  for (std::size_t i = 0; i < n; ++i) {
    if (!changed(cells[i].first)) continue;
    switch (members[i].role) {
      case Role::TwoWay:
      case Role::SendOnly:
        changers.push_back(i);
        break;
      case Role::ReceiveOnly:
        // A change on a receive-only member never sets the target; step 7 may overwrite or remove
        // it. It is counted unless the member is confirmed or an override is given.
        if (!options.confirmed.contains(members[i].id) && !override_member) mirror_changes[i] += 1;
        break;
      case Role::UpdateOnly:
        break;
    }
  }

  // 4. Override.
  if (override_member) {
    // The chosen member becomes the only changer, even if its own state is Same or Missing. If it
    // has no file the target stays empty and the path is removed elsewhere; if it is out of view,
    // the agreed state decides. With one changer at most, no conflict can arise.
    changers.clear();
    if (here[*override_member].in_view) changers.push_back(*override_member);
  }

  // 5. Target and conflict.
  std::optional<db::Known> target;
  std::optional<std::size_t> source;  // the target source of a changer target
  bool conflict = false;
  const auto rank_order = [&](std::size_t a, std::size_t b) {
    // The index breaks ties between equal ranks, so the choice of source is the same on every run.
    return std::pair(members[a].rank, a) < std::pair(members[b].rank, b);
  };
  if (!changers.empty()) {
    std::vector<std::size_t> present;
    bool someone_deleted = false;
    for (auto c : changers) {
      if (here[c].seen) {
        present.push_back(c);
      } else {
        someone_deleted = true;
      }
    }
    // A file that is present wins over a deletion, though without an override the deletion makes
    // it a conflict. If all changers deleted the path, the target stays empty, which means the
    // path should be gone.
    if (!present.empty()) {
      std::sort(present.begin(), present.end(), rank_order);
      source = present[0];
      bool differ = false;
      for (std::size_t k = 1; k < present.size(); ++k) {
        auto same = same_seen(ctx, p, *source, *here[*source].seen, present[k],
                              *here[present[k]].seen, true);
        if (!same) return std::unexpected(same.error());
        if (!*same) differ = true;
      }
      target = known_of(*here[*source].seen);
      conflict = override_member ? differ : (differ || someone_deleted);
    }
  } else {
    auto agreed = ctx.db.agreed(p);
    if (!agreed) return std::unexpected(agreed.error());
    // `source` stays empty on this branch, so step 6 compares the members with the stored record
    // instead of another member's row.
    if (agreed->state == db::Agreed::State::Present) target = agreed->known;
  }

  // 6. Matches and holders.
  std::vector<bool> matches(n, false);
  for (std::size_t i = 0; i < n; ++i) {
    const Here& h = here[i];
    if (!h.in_view) continue;
    if (!target) {
      matches[i] = !h.seen;
    } else if (!h.seen) {
      matches[i] = false;
    } else if (source && i == *source) {
      matches[i] = true;
    } else if (!source) {
      const db::Seen& s = *h.seen;
      if (s.s != target->s) {
        matches[i] = false;
      } else if (s.h && target->h) {
        matches[i] = *s.h == *target->h;
      } else {
        // With a hash missing on either side, equal size and near times must do. A target time of
        // 10.0 s matches a row at 11.5 s, but a target at 10.2 s does not.
        matches[i] = s.m == target->m || close_times(s.m, target->m);
      }
    } else {
      // Only new or changed files may be read for the comparison. An unchanged one without a hash
      // counts as different from the changed source, which saves reading it.
      const bool deep = cells[i].first == State::New || cells[i].first == State::Changed;
      auto same = same_seen(ctx, p, *source, *here[*source].seen, i, *h.seen, deep);
      if (!same) return std::unexpected(same.error());
      matches[i] = *same;
    }
  }
  std::vector<std::size_t> holders;
  for (std::size_t i = 0; i < n; ++i) {
    if (matches[i] && here[i].seen) holders.push_back(i);
  }
  // False sorts before true, so a local file is preferred as the copy source whatever its rank: a
  // local holder of rank 5 comes before a cloud holder of rank 1.
  std::stable_sort(holders.begin(), holders.end(), [&](std::size_t a, std::size_t b) {
    return std::tuple(here[a].seen->cloud, members[a].rank, a) <
           std::tuple(here[b].seen->cloud, members[b].rank, b);
  });
  const bool have_holder = !holders.empty();
  // The 0 is not used as a source, since `receive` is set only when there is a holder.
  const std::size_t copy_source = have_holder ? holders[0] : 0;

  // 7. and 8. The path's work.
  Work work;
  work.p = p;
  work.target = target;
  bool flag = conflict;
  for (std::size_t i = 0; i < n; ++i) {
    const Here& h = here[i];
    if (!h.in_view) continue;
    MemberPlan& mp = analysis.members[i];
    if (matches[i]) {
      std::optional<db::Known> next;
      if (h.seen) {
        mp.same += 1;
        next = known_of(*h.seen);
        // The row was judged equal to the target, so the target's hash can stand for it and later
        // runs can compare by hash.
        if (!next->h && target) next->h = target->h;
      }
      // An empty `next` is queued too: it clears the base of a member where the file is gone and
      // should be.
      if (next != h.base) work.settle.emplace_back(i, next);
      continue;
    }
    bool receive = false;
    bool remove = false;
    switch (members[i].role) {
      case Role::SendOnly:
        break;
      case Role::UpdateOnly:
        if (target) {
          // Without changers this role only gets a file it lacks and keeps a differing one of its
          // own. With changers it takes the new version. An empty target leaves it alone, so
          // deletions do not reach it.
          receive = changers.empty() ? (have_holder && !h.seen) : have_holder;
        }
        break;
      case Role::TwoWay:
      case Role::ReceiveOnly:
        if (target) {
          receive = have_holder;
        } else {
          // No match with an empty target means that the member has the file, so `h.seen` can be
          // dereferenced below.
          remove = true;
        }
        break;
    }
    if (receive) {
      const std::size_t c = copy_source;
      const db::Seen& from = *here[c].seen;
      // Local holders sort first, so a cloud source here means that every holder is a cloud one.
      if (from.cloud && ctx.group.never_download_online_only) {
        mp.online_left += 1;
        continue;
      }
      mp.receive_files += 1;
      mp.receive_bytes += static_cast<std::uint64_t>(target->s);
      if (h.seen) mp.to_deleted += 1;
      analysis.members[c].send_files += 1;
      if (from.cloud) analysis.members[c].download_online += static_cast<std::uint64_t>(target->s);
      cells[i].second = Act::Receive;
      // The source matches the target and so has no action of its own that this could overwrite.
      cells[c].second = Act::Send;
      work.actions.push_back(Action{Action::Kind::Receive, c, from, i, h.seen});
      flag = true;
    } else if (remove) {
      mp.to_deleted += 1;
      cells[i].second = Act::Remove;
      work.actions.push_back(Action{Action::Kind::Remove, i, *h.seen, i, h.seen});
      flag = true;
    }
  }

  // 9. Counting.
  if (conflict) analysis.conflicts += 1;
  if (flag) {
    analysis.rows_total += 1;
    // Only the list of rows is capped at `kShown`; `rows_total` goes on counting.
    if (analysis.rows.size() < kShown) analysis.rows.push_back(Row{p, std::move(cells), conflict});
  }

  // 10. Settling.
  if (!work.actions.empty()) {
    // The base rows and the target travel with the actions. Writing them now would record a state
    // that the members have not reached yet.
    analysis.work.push_back(std::move(work));
    return {};
  }
  for (const auto& [i, row] : work.settle) {
    if (auto r = ctx.db.settle_base(members[i].id, p, row); !r) return r;
  }
  auto agreed = ctx.db.agreed(p);
  if (!agreed) return std::unexpected(agreed.error());
  bool stage = false;
  switch (agreed->state) {
    case db::Agreed::State::Nothing:
      // A path without any record gets one even when the target is empty, so that its absence is
      // known from then on.
      stage = true;
      break;
    case db::Agreed::State::Absent:
      stage = target.has_value();
      break;
    case db::Agreed::State::Present:
      // An unchanged record is not written again.
      stage = !target || *target != agreed->known;
      break;
  }
  if (stage) {
    if (auto r = ctx.db.settle_agreed(p, target); !r) return r;
  }
  return {};
}

}  // namespace kestrin_sync::groups::plan
