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

namespace kestrin_sync::groups::paths {

// The root with each "/"-separated segment of `rel` appended; the empty
// relative path gives the root itself. Nothing is checked.
std::string full(std::string_view root, std::string_view rel);

// True for names never synced: folder names such as ".git" or "node_modules"
// when `folder` is set, temporary and system files otherwise. ASCII letters
// compare without regard to case.
bool is_junk(std::string_view name, bool folder);

// A relative path the scan can record: the same rule as a peer's path in a
// shared folder.
using folder::safe_rel;

// The modification time of `st` in nanoseconds since the epoch; 0 before it.
std::int64_t mtime_ns(const struct stat& st);

}  // namespace kestrin_sync::groups::paths
