#pragma once
// Block fetch: a large file is put together from the blocks this device
// already holds (an older copy, similar files, blocks left by an earlier
// attempt) and only the rest is asked of the other device, into the
// "partial" block cache of the share's state folder, before it is landed.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "sync/blocks/cache.h"
#include "sync/transfer/whole.h"

namespace kestrin_sync::transfer {

inline constexpr std::size_t kBlocksPerRequest = 32;
inline constexpr std::size_t kGroupsPerRequest = 64;
// Block data may exceed the block's length by this much (a zstd frame of
// incompressible bytes is never sent, but a little slack is allowed).
inline constexpr std::uint64_t kBlockSlack = 1024;

struct Landed {
  std::string path;
  folder::Entry entry;
};
// The other device no longer has this version of the file.
struct Skipped {};
// The file came but could not be landed here (its landing file could not be
// made or written, its bytes do not match its hash, it could not be put in
// place); the link is at the next answer all the same.
struct Unlanded {
  IoError cause;
};
using FetchResult = std::variant<Landed, Skipped, Unlanded>;

// Fetches one want by blocks at protocol `version` (groups from 4 on),
// telling `notes` (when given) as the file is put in place. An error is the
// link's or the other device's, and leaves the link unusable.
Result<FetchResult> fetch_blocks(net::Channel& channel, const std::filesystem::path& root,
                                 const std::filesystem::path& state_folder, std::uint32_t version,
                                 const Want& want, std::string_view conflict_label, Stats& stats,
                                 const OnBytes& on_bytes, PlaceNotes* notes = nullptr);

// Carries out one get_blocks request of at most 32 indices: true when every
// block came and was stored, false when the other device answered missing.
Result<bool> receive_blocks(net::Channel& channel, const std::vector<blocks::Block>& blocks,
                            const std::vector<std::uint32_t>& indices,
                            const blocks::BlockCache& partial, Stats& stats,
                            const OnBytes& on_bytes);

// Removes manifests and partial blocks older than three days; errors are
// ignored.
void prune_partial(const std::filesystem::path& state_folder);

}  // namespace kestrin_sync::transfer
