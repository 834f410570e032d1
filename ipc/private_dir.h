#pragma once
// Making the system's own folders owner-only.

#include <expected>
#include <filesystem>

#include "base/io_error.h"

namespace kestrin_ipc::private_dir {

enum class Outcome {
  AlreadyPrivate,  // no group or other permission bit was set; nothing changed
  MadePrivate,     // the mode was set to 0700
  Relocked,        // put back to owner-only after a change (platforms with access lists)
  NoAccessLists,   // on a drive without access lists (platforms with access lists)
};

// Reads the folder's mode (following links); when a group or other bit is
// set, sets the mode to exactly 0700.
std::expected<Outcome, kestrin::base::IoError> lock(const std::filesystem::path& folder);

}  // namespace kestrin_ipc::private_dir
