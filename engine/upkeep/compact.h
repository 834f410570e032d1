#pragma once
// Compaction of small-object packs.
//
// Eviction leaves dead entries in packs, and many captures leave many small
// packs. Compaction copies the live entries of small or sparse packs into
// new packs, points the `packed` rows at their new places in one durable
// transaction, and only then deletes the old packs that nothing names any
// more. A crash before that transaction leaves new packs nothing names, a
// crash after it old packs nothing names; the sweep at the next writable
// open deletes both.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/core/error.h"
#include "engine/index/index.h"
#include "engine/upkeep/pack_shapes.h"

namespace kestrin::store {
class ObjectStore;
}

namespace kestrin::compact {

using error::Error;
using error::Result;

// A pack shorter than this is small.
inline constexpr std::uint64_t kSmallPack = 256 * 1024;
// Small packs are merged once there are this many of them.
inline constexpr std::size_t kMergeCount = 8;
// Most payload bytes one new pack takes (a single larger entry gets its own).
inline constexpr std::uint64_t kMaxPackPayload = 8 * 1024 * 1024;

struct Counts {
  std::uint64_t packs_removed = 0;
  std::uint64_t packs_written = 0;
  std::uint64_t bytes_removed = 0;  // lengths of the deleted old packs
  std::uint64_t bytes_written = 0;  // lengths of the new packs
  bool operator==(const Counts&) const = default;
};

// Rewrites small and sparse packs; `generation` is the vault's counter, raised
// once for every new pack. `shapes`, when given, is kept by the caller between
// passes; only packs still named by the index stay in it.
Result<Counts> compact(const index::Index& index, const store::ObjectStore& store,
                       std::uint64_t& generation, PackShapes* shapes = nullptr);

// How many `packed` and `journal` rows name the pack.
Result<std::uint64_t> references(const index::Index& index, std::string_view pack);

// Deletes every pack that no index row names and that holds no entry of a
// capture still at its intent; answers how many it deleted.
Result<std::uint64_t> sweep_orphans(const index::Index& index, const store::ObjectStore& store);

}  // namespace kestrin::compact
