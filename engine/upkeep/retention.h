#pragma once
// The retention planner: which saved revisions may leave the vault.
//
// A pure computation over a snapshot of the index (`evict::planner_input`
// loads one). It keeps the newest revisions of every file up to a count,
// everything captured within an age, every pinned revision and every base a
// kept delta needs, and then, when the vault still takes more than its share
// of the disk, gives up the oldest revisions that nothing else protects. It
// reads and writes nothing and cannot fail; every sum and product saturates.

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace kestrin::manifest {
struct Retention;
}

namespace kestrin::retention {

// One revision as the planner sees it.
struct RevInfo {
  std::int64_t id = 0;
  std::int64_t node_id = 0;
  std::int64_t seq = 0;
  std::int64_t captured_ns = 0;
  std::uint64_t stored_size = 0;  // a negative column value reads as 0
  std::optional<std::int64_t> base_rev;
  bool pinned = false;
  bool committed = false;  // state 1; damaged and being-evicted rows are not
  bool operator==(const RevInfo&) const = default;
};

// Why a revision stays; the first reason that applies, in this order.
enum class KeepReason : std::uint8_t {
  Frozen = 0,       // the vault is frozen: everything stays
  Uncommitted = 1,  // damaged, or already being evicted
  Latest = 2,       // the newest of its file, or the newest committed one
  Pinned = 3,
  DeltaBase = 4,     // a kept revision is a delta against it
  WithinLimits = 5,  // inside the count, age and size limits
};

struct Settings {
  std::uint32_t max_revisions = 20;
  std::uint32_t max_age_days = 30;
  std::uint8_t cap_percent = 5;

  static Settings of(const manifest::Retention& r);
};

struct Plan {
  std::vector<std::int64_t> evict;                        // ascending
  std::vector<std::pair<std::int64_t, KeepReason>> keep;  // ascending by id
  std::uint64_t kept_bytes = 0;
  std::uint64_t cap_bytes = 0;
  bool over_cap = false;  // kept_bytes > cap_bytes
  bool operator==(const Plan&) const = default;
};

inline constexpr std::int64_t kNanosPerDay = 86'400'000'000'000;

// cap_percent of the volume, rounded down; the largest value when it does
// not fit.
std::uint64_t cap_bytes(std::uint64_t capacity_bytes, std::uint8_t cap_percent);

// `revisions` in any order, ids unique. `capacity_bytes` is the size of the
// volume that holds the vault (the largest value when it is unknown).
Plan plan(std::span<const RevInfo> revisions, const Settings& settings, std::int64_t now_ns,
          std::uint64_t capacity_bytes, bool frozen);

}  // namespace kestrin::retention
