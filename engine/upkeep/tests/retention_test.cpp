// The retention plan: what stays by count, age, pin, chain and state, what the
// size cap gives up, and the frozen vault.

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>
#include <numeric>
#include <set>
#include <string>
#include <vector>

#include "engine/upkeep/retention.h"

namespace kestrin::retention {
namespace {

constexpr std::int64_t D = kNanosPerDay;
constexpr std::int64_t kNow = 100 * D;
// Serves as the default volume size in the table: even 5 percent of it is about 9.2e17 bytes, so
// the cap stays out of play unless a case sets its own capacity.
constexpr std::uint64_t kHuge = std::numeric_limits<std::uint64_t>::max();

// The defaults describe an ordinary revision (ten bytes, no base, unpinned, committed), so a table
// row spells out just the fields that matter to its case.
struct R {
  std::int64_t id;
  std::int64_t node;
  std::int64_t seq;
  std::int64_t captured;
  std::uint64_t size = 10;
  std::optional<std::int64_t> base = std::nullopt;
  bool pinned = false;
  bool committed = true;
};

// Fills RevInfo by position. Several neighbouring values are plain integers, so reordering its
// fields could still compile and quietly mix them up.
RevInfo info(const R& r) {
  return {r.id, r.node, r.seq, r.captured, r.size, r.base, r.pinned, r.committed};
}

// `count` revisions of one file, ids and seqs from 1, captured a second apart
// and all recent.
std::vector<R> series(std::int64_t node, int count, std::int64_t first_id = 1) {
  std::vector<R> out;
  // With 25 revisions the captures span 24 seconds starting one day before kNow, well inside a
  // 30-day limit, so the count limit alone decides.
  for (int i = 0; i < count; ++i)
    out.push_back({first_id + i, node, i + 1, kNow - D + i * 1'000'000'000LL});
  return out;
}

using K = KeepReason;

// Rows use designated initializers, which must follow the order of declaration here; moving a
// field breaks the rows that name it.
struct Case {
  const char* name;
  std::vector<R> revisions;
  // Rows give these by position: count limit per file, age limit in days, then the cap as a
  // percentage of `capacity`.
  Settings settings;
  std::uint64_t capacity = kHuge;
  bool frozen = false;
  // Must be listed ascending, since it is compared whole with the plan's sorted list.
  std::vector<std::int64_t> evict;
  std::map<std::int64_t, K> reasons;  // the reasons of these kept ids
  bool over_cap = false;
  std::int64_t now = kNow;
};

std::vector<Case> cases() {
  std::vector<Case> out;
  out.push_back(
      {.name = "empty index", .revisions = {}, .settings = {}, .evict = {}, .reasons = {}});
  out.push_back({.name = "a lone ancient revision stays as the latest",
                 .revisions = {{1, 7, 1, 0}},
                 .settings = {},
                 .evict = {},
                 .reasons = {{1, K::Latest}}});
  // The latest takes one of the 20 places: seqs 6 to 25 stay, which is 19 within the limit plus
  // the latest.
  out.push_back({.name = "count limit of 20 evicts the five lowest seqs of 25",
                 .revisions = series(1, 25),
                 .settings = {20, 30, 5},
                 .evict = {1, 2, 3, 4, 5},
                 .reasons = {{6, K::WithinLimits}, {25, K::Latest}}});
  out.push_back({.name = "count limit 0 keeps only the latest",
                 .revisions = series(1, 4),
                 .settings = {0, 30, 5},
                 .evict = {1, 2, 3},
                 .reasons = {{4, K::Latest}}});
  // With age 0 the cutoff is now itself and the comparison is strict, so revision 2, captured
  // exactly at the cutoff, survives.
  out.push_back({.name = "age 0: captured before now goes, captured at now stays",
                 .revisions = {{1, 1, 1, kNow - 1}, {2, 1, 2, kNow}, {3, 1, 3, kNow}},
                 .settings = {20, 0, 5},
                 .evict = {1},
                 .reasons = {{2, K::WithinLimits}, {3, K::Latest}}});
  // The cutoff is day 70. Revision 3, from day 20, is past it but has the highest seq; revision 4
  // is just as safe as the sole revision of node 2.
  out.push_back(
      {.name = "the highest seq is the latest however old; files are separate",
       .revisions = {{1, 1, 1, 10 * D}, {2, 1, 2, 90 * D}, {3, 1, 3, 20 * D}, {4, 2, 1, 5 * D}},
       .settings = {20, 30, 5},
       .evict = {1},
       .reasons = {{2, K::WithinLimits}, {3, K::Latest}, {4, K::Latest}}});
  // Revision 5 is recent and needs 3, which needs 2, which needs 1, so all three outlive the day
  // 70 cutoff. Revision 4 is as old but nothing builds on it.
  out.push_back({.name = "old bases of a kept delta stay down the chain",
                 .revisions = {{1, 1, 1, 1 * D},
                               {2, 1, 2, 2 * D, 10, 1},
                               {3, 1, 3, 3 * D, 10, 2},
                               {4, 1, 4, 4 * D},
                               {5, 1, 5, 99 * D, 10, 3},
                               {6, 1, 6, 99 * D}},
                 .settings = {20, 30, 5},
                 .evict = {4},
                 .reasons = {{1, K::DeltaBase},
                             {2, K::DeltaBase},
                             {3, K::DeltaBase},
                             {5, K::WithinLimits},
                             {6, K::Latest}}});
  out.push_back({.name = "a base whose only dependent goes, goes too",
                 .revisions = {{1, 1, 1, 1 * D}, {2, 1, 2, 2 * D, 10, 1}, {3, 1, 3, 99 * D}},
                 .settings = {20, 30, 5},
                 .evict = {1, 2},
                 .reasons = {{3, K::Latest}}});
  // The cap is 1 percent of 1000, or 10 bytes, while 1010 bytes are kept. Nothing may go, so the
  // plan reports the excess instead.
  out.push_back({.name = "pinned stays against age, count and cap, and its bytes count",
                 .revisions = {{1, 1, 1, 1 * D, 500, std::nullopt, true},
                               {2, 1, 2, 2 * D, 500, std::nullopt, true},
                               {3, 1, 3, 99 * D, 10}},
                 .settings = {0, 30, 1},
                 .capacity = 1000,
                 .evict = {},
                 .reasons = {{1, K::Pinned}, {2, K::Pinned}, {3, K::Latest}},
                 .over_cap = true});
  out.push_back({.name = "a revision being evicted or damaged is never a candidate",
                 .revisions = {{1, 1, 1, 1 * D, 10, std::nullopt, false, false},
                               {2, 1, 2, 2 * D, 10, std::nullopt, true, false},
                               {3, 1, 3, 99 * D}},
                 .settings = {0, 30, 5},
                 .evict = {},
                 .reasons = {{1, K::Uncommitted}, {2, K::Uncommitted}, {3, K::Latest}}});
  out.push_back({.name = "latest and uncommitted outrank pinned",
                 .revisions = {{1, 1, 1, 1 * D, 10, std::nullopt, true, false},
                               {2, 1, 2, 99 * D, 10, std::nullopt, true}},
                 .settings = {},
                 .evict = {},
                 .reasons = {{1, K::Uncommitted}, {2, K::Latest}}});
  // Evicting 2 and then 3, both from day 40, brings 500 bytes to 400 and then 300. Exactly at the
  // cap counts as under it, so revision 1 stays.
  out.push_back({.name = "cap: oldest first, lower id first at equal times, stop once under",
                 .revisions = {{1, 1, 1, 50 * D, 100},
                               {2, 1, 2, 40 * D, 100},
                               {3, 1, 3, 40 * D, 100},
                               {4, 1, 4, 60 * D, 100},
                               {5, 1, 5, 99 * D, 100}},
                 .settings = {20, 3650, 10},
                 .capacity = 3000,  // cap 300 of 500 kept
                 .evict = {2, 3},
                 .reasons = {{1, K::WithinLimits}, {4, K::WithinLimits}, {5, K::Latest}}});
  // Revision 1 cannot go while 2 builds on it. Evicting 2, the oldest, leaves 200 bytes and frees
  // 1, whose eviction reaches the cap of 100.
  out.push_back(
      {.name = "cap: evicting a delta frees its base in the same run",
       .revisions = {{1, 1, 1, 50 * D, 100}, {2, 1, 2, 10 * D, 100, 1}, {3, 1, 3, 99 * D, 100}},
       .settings = {20, 3650, 10},
       .capacity = 1000,  // cap 100 of 300 kept
       .evict = {1, 2},
       .reasons = {{3, K::Latest}}});
  out.push_back(
      {.name = "cap cannot touch latest revisions: over cap with the count's choice",
       .revisions = {{1, 1, 1, 99 * D, 100}, {2, 1, 2, 99 * D, 1000}, {3, 2, 1, 99 * D, 1000}},
       .settings = {1, 30, 1},
       .capacity = 10000,
       .evict = {1},
       .reasons = {{2, K::Latest}, {3, K::Latest}},
       .over_cap = true});
  out.push_back({.name = "frozen keeps everything and still reports the cap",
                 .revisions = {{1, 1, 1, 0, 600}, {2, 1, 2, 0, 600}},
                 .settings = {0, 0, 1},
                 .capacity = 1000,
                 .frozen = true,
                 .evict = {},
                 .reasons = {{1, K::Frozen}, {2, K::Frozen}},
                 .over_cap = true});
  // Revision 3 has the highest seq but is not committed, so protection falls to 2. One percent of
  // a one-byte volume rounds down to a cap of 0.
  out.push_back({.name = "a damaged newest revision leaves the newest committed one protected",
                 .revisions = {{1, 1, 1, 1 * D, 100},
                               {2, 1, 2, 2 * D, 100},
                               {3, 1, 3, 99 * D, 100, std::nullopt, false, false}},
                 .settings = {0, 0, 1},
                 .capacity = 1,
                 .evict = {1},
                 .reasons = {{2, K::Latest}, {3, K::Uncommitted}},
                 .over_cap = true});
  // The age in nanoseconds exceeds 64 bits, and now is only 5 above the minimum, so the cutoff has
  // to clamp rather than wrap. Revision 1 sits at that minimum and still is not older than the
  // cutoff.
  out.push_back({.name = "an age beyond the time range evicts nothing by age",
                 .revisions = {{1, 1, 1, std::numeric_limits<std::int64_t>::min()}, {2, 1, 2, 0}},
                 .settings = {20, std::numeric_limits<std::uint32_t>::max(), 5},
                 .evict = {},
                 .reasons = {{1, K::WithinLimits}},
                 .now = std::numeric_limits<std::int64_t>::min() + 5});
  return out;
}

TEST(RetentionPlan, CaseTable) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    std::vector<RevInfo> input;
    for (const R& r : c.revisions) input.push_back(info(r));
    // The plan takes its input in any order.
    std::reverse(input.begin(), input.end());
    const Plan p = plan(input, c.settings, c.now, c.capacity, c.frozen);

    EXPECT_EQ(p.evict, c.evict);
    // A map would silently drop a repeated id, so duplicates are caught by the `seen` check below.
    std::map<std::int64_t, K> kept(p.keep.begin(), p.keep.end());
    for (const auto& [id, why] : c.reasons) {
      // Fatal, because `kept.at` would throw on a missing id; a failure here also ends the
      // remaining cases.
      ASSERT_TRUE(kept.contains(id)) << "revision " << id << " was not kept";
      EXPECT_EQ(static_cast<int>(kept.at(id)), static_cast<int>(why)) << "revision " << id;
    }
    // Every revision is either evicted or kept, once, both lists ascending,
    // and the kept bytes are exactly those of the kept revisions.
    std::set<std::int64_t> seen(p.evict.begin(), p.evict.end());
    std::uint64_t kept_bytes = 0;
    for (const auto& [id, why] : p.keep) {
      // `seen` starts with the evicted ids, so the insert fails for an id in both lists and for
      // one kept twice.
      EXPECT_TRUE(seen.insert(id).second) << "revision " << id << " both kept and evicted";
      for (const R& r : c.revisions)
        if (r.id == id) kept_bytes += r.size;
    }
    EXPECT_EQ(seen.size(), c.revisions.size());
    EXPECT_TRUE(std::is_sorted(p.evict.begin(), p.evict.end()));
    EXPECT_TRUE(std::is_sorted(p.keep.begin(), p.keep.end()));
    EXPECT_EQ(p.kept_bytes, kept_bytes);
    EXPECT_EQ(p.over_cap, c.over_cap);
    // Checks only that the plan uses the same helper; the next test pins the helper's actual
    // values.
    EXPECT_EQ(p.cap_bytes, cap_bytes(c.capacity, c.settings.cap_percent));
  }
}

TEST(RetentionPlan, CapIsAShareOfTheVolumeRoundedDownAndSaturating) {
  // The exact share ends in .75 and is rounded down. Multiplying by 5 in 64 bits before dividing
  // would wrap.
  EXPECT_EQ(cap_bytes(kHuge, 5), 922'337'203'685'477'580u);
  EXPECT_EQ(cap_bytes(kHuge, 100), kHuge);
  // A percentage above 100 yields the whole volume, never more.
  EXPECT_EQ(cap_bytes(kHuge, 255), kHuge);
  EXPECT_EQ(cap_bytes(199, 1), 1u);
  EXPECT_EQ(cap_bytes(0, 50), 0u);
}

TEST(RetentionPlan, StoredSizesSaturateInsteadOfWrapping) {
  // Separate nodes make both revisions the latest of their file, so neither can be evicted and
  // both sizes must be summed.
  const std::vector<RevInfo> input{{1, 1, 1, kNow, kHuge, {}, false, true},
                                   {2, 2, 1, kNow, kHuge, {}, false, true}};
  const Plan p = plan(input, {}, kNow, kHuge, false);
  // A wrapped sum would be kHuge - 1, so this exact comparison tells saturation from wrapping.
  EXPECT_EQ(p.kept_bytes, kHuge);
  EXPECT_TRUE(p.over_cap);
  EXPECT_TRUE(p.evict.empty());
}

}  // namespace
}  // namespace kestrin::retention
