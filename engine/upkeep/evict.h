#pragma once
// Eviction: the revisions the retention plan chose leave the index, and the
// stored files that only they used leave the vault.
//
// It survives a crash at any point. The intent is written first, durably, as
// the revisions' move from state 1 (committed) to state 3 (being evicted) in
// one transaction; everything after that is idempotent and is done by
// `resume`, which the vault runs at every writable open and which `execute`
// runs before and after marking. A revision's commit markers and object file
// go before its row; a pack file goes once nothing names it any more.
//
// Nothing is removed that something kept still needs: the newest revision of
// a file and its newest committed one, pinned revisions, delta bases of
// revisions that stay, objects another revision or a journal row shares, and
// packs that still hold live entries.

#include <cstdint>
#include <span>
#include <vector>

#include "engine/core/error.h"
#include "engine/index/index.h"
#include "engine/upkeep/retention.h"

namespace kestrin::store {
class ObjectStore;
}

namespace kestrin::evict {

using error::Error;
using error::Result;

struct EvictReport {
  // Rows deleted, in completion order (ascending from `execute` when it
  // marked revisions).
  std::vector<std::int64_t> evicted;
  // Requested revisions `recheck` refused, ascending.
  std::vector<std::int64_t> skipped;
  std::uint64_t markers_removed = 0;
  std::uint64_t files_removed = 0;  // object and pack files
  // The stored size of each removed object, the length of each removed pack.
  std::uint64_t bytes_freed = 0;
  bool operator==(const EvictReport&) const = default;
};

struct Recheck {
  std::vector<std::int64_t> accepted;  // ascending
  std::vector<std::int64_t> refused;   // ascending
  bool operator==(const Recheck&) const = default;
};

// The points an eviction passes, each right after a step became durable.
enum class Point : std::uint8_t {
  Marked,        // the accepted revisions are in state 3
  FilesRemoved,  // one revision's markers and object are gone, its row not yet
};

// Consulted at every point; a failure stops the eviction there and is
// returned as it stands, as if the process had died. Tests use it to leave
// what a crash leaves.
class Stops {
 public:
  virtual ~Stops() = default;
  virtual Result<void> reached(Point point) = 0;
};

// Every revision of the index as the planner sees it, ascending by id.
Result<std::vector<retention::RevInfo>> planner_input(const index::Index& index);

// Which requested revisions may still go, judged against the index as it is
// now: committed, not pinned, neither the newest nor the newest committed
// revision of its file, and not the base of any revision that stays.
Result<Recheck> recheck(const index::Index& index, std::span<const std::int64_t> ids);

// Finishes leftover evictions, marks the accepted revisions and evicts them.
// A set frozen flag refuses with "vault is frozen; eviction refused".
Result<EvictReport> execute(const index::Index& index, const store::ObjectStore& store,
                            std::span<const std::int64_t> ids, bool frozen, Stops* stops = nullptr);

// Completes the eviction of every revision in state 3 that no revision
// depends on any more.
Result<EvictReport> resume(const index::Index& index, const store::ObjectStore& store,
                           Stops* stops = nullptr);

}  // namespace kestrin::evict
