#pragma once
// What a round does to the files of a shared folder besides landing
// received ones (sync/transfer/incoming.h): conflict-copy names, the
// recycle folder of the share's state folder (recycle/<Unix seconds>/<path>,
// kept 30 days), guarded deletions, and moving a read-only member's own
// changes aside so the owner's version can come back.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "sync/blocks/cache.h"
#include "sync/folder/folder.h"
#include "sync/transfer/incoming.h"

namespace kestrin_sync::folder {

using transfer::conflict_name;
using transfer::Incoming;
using transfer::stamp;

// Time folders older than this many seconds are removed.
inline constexpr std::uint64_t kRecycleKeepSecs = 2'592'000;

// Moves the file `rel` of the shared folder `root` to the recycle folder of
// `state` when it still holds `expected`. True: the file is no longer in
// its place (recycled, or already gone); false: it changed here, or a link
// or something other than a regular file stands on its path, and it stays.
// The path is walked without following a link.
Result<bool> recycle_if(const std::filesystem::path& root, std::string_view rel,
                        std::string_view expected, const std::filesystem::path& state,
                        std::uint64_t now_secs);

// The same decision, deleting the file instead.
Result<bool> delete_if(const std::filesystem::path& root, std::string_view rel,
                       std::string_view expected);

// Removes the folders on the way to `rel` that are empty, the deepest
// first, up to the first that is not (never `root` itself): a folder
// emptied by deleting `rel` goes too. A folder that still holds anything,
// a file this device alone knows included, stays with everything above it.
// Reached without following a link; what cannot be removed stays.
void remove_empty_folders(const std::filesystem::path& root, std::string_view rel);

// Deletes an online-only placeholder; this platform has none, so nothing is
// ever one: false, and nothing is touched.
bool remove_cloud(const std::filesystem::path& root, std::string_view rel);

// Removes the time folders of the recycle folder older than 30 days at
// `now_secs`; how many went.
std::uint64_t empty_recycle(const std::filesystem::path& state, std::uint64_t now_secs);

// What taking up leftover landing files did.
struct TakenUp {
  std::uint64_t files = 0;   // landing files removed
  std::uint64_t blocks = 0;  // blocks of theirs stored in the block cache
  bool operator==(const TakenUp&) const = default;
};

// A landing file that no transfer of this process has under way (see
// transfer::LandingClaim) was left by one that ended while it landed it.
// Each of `rels` (relative to `root`, as a scan or `find_landing_files`
// reports them) that has a landing file's name and is such a regular file
// is taken up: from the size of a largest block on, it is cut into blocks
// as any file is, and each block goes into the block cache `partial` under
// the hash of its own bytes, so that a fetch of the file it was becoming
// asks only for the rest (no block can ever stand in for another); then it
// is removed. Nothing is followed through a link; a link, a folder, a file
// a transfer has under way and every other name stay as they are.
TakenUp take_up_landing_files(const std::filesystem::path& root,
                              const std::vector<std::string>& rels,
                              const blocks::BlockCache& partial);

// The landing files below `root`, as a scan would come across them: junk
// folders and links passed by.
std::vector<std::string> find_landing_files(const std::filesystem::path& root);

// A read-only member's pass before its fetch: each file it changed that the
// owner lists is moved to a conflict-copy name ("read-only <device>") so the
// owner's version lands in its place. How many files were moved.
std::uint64_t owner_wins(const std::filesystem::path& root, LocalIndex& index, BaseMap& base,
                         const std::vector<Entry>& owner_files, std::string_view device,
                         std::int64_t now_secs);

}  // namespace kestrin_sync::folder
