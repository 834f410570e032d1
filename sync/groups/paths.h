#pragma once
// Path helpers the group modules share: joining a relative path below a
// member folder, the names that are never synced, the relative paths a scan
// accepts (the shared folders' rule), and the modification time of a file in
// nanoseconds.

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "sync/blocks/paths.h"
#include "sync/folder/folder.h"

namespace kestrin_sync::groups::paths {

// The root with each "/"-separated segment of `rel` appended; the empty
// relative path gives the root itself. Nothing is checked.
std::string full(std::string_view root, std::string_view rel);

// Names never synced, as in shared folders.
using folder::is_junk;

// A relative path the scan can record: the same rule as a peer's path in a
// shared folder.
using folder::safe_rel;

// The modification time in nanoseconds since the epoch; 0 before it.
using folder::mtime_ns;

}  // namespace kestrin_sync::groups::paths
