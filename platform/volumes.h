#pragma once
// The volume a file lies on: on this platform, the mount point of the file
// system that holds it.

#include <expected>
#include <filesystem>
#include <string_view>
#include <vector>

#include "base/io_error.h"

namespace kestrin::platform {

// The mount point of the file system that holds `path`, which must be an
// absolute, canonical path that exists. The deepest mount point the mount
// table lists above the path, whose file system is the path's own; where the
// table cannot be read or names none, the topmost folder above the path on
// the same device. Fails only when the path itself cannot be examined.
std::expected<std::filesystem::path, base::IoError> mount_point_of(
    const std::filesystem::path& path);

// The mount points listed in a mount table in the form of
// /proc/self/mountinfo, their escapes (\040 and the like) undone; lines that
// do not have that form are skipped.
std::vector<std::filesystem::path> mount_points(std::string_view mountinfo);

}  // namespace kestrin::platform
