#pragma once
// Path helpers the group modules share: joining a relative path below a
// member folder, the names that are never synced, the relative paths a scan
// accepts (the shared folders' rule), the modification time of a file in
// nanoseconds, and reaching a path below a member folder.
//
// Every file a group reads, writes, moves or removes is reached from the
// member's folder one component at a time, never through a symbolic link
// (the member's folder itself may be one: the user chose it), as shared
// folders reach theirs: a folder replaced by a link between a scan and a run
// cannot lead a run outside its members.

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

// The folder that holds a relative path below a member folder, opened without
// following a link, with the name in it; a folder below an open folder, or
// below a member folder; a regular file of an open folder. A link on the way
// fails with ELOOP (sync/blocks/paths.h).
using folder::open_below;
using folder::open_folder;
using folder::open_parent;
using folder::open_regular_at;
// The names in an open folder.
using folder::list_names;

// The part of `rel` before its last "/" (empty for a name in the root).
std::string_view parent_of(std::string_view rel);

}  // namespace kestrin_sync::groups::paths
