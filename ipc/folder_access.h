#pragma once
// Who owns a folder, what its access state is, and whether the running user
// can read and write it; and putting a recorded owner and access state back.
//
// The access state text is "<uid>:<mode bits in octal>" (mode & 07777), for
// example "501:755"; it serves both as the restorable state and as the
// fingerprint compared to notice a change.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/io_error.h"

namespace kestrin_ipc::folder_access {

using kestrin::base::IoError;

struct Access {
  std::string owner;        // the owner's user id in decimal
  std::string acl;          // the access state text
  std::string fingerprint;  // the same text, compared to notice a change
  bool can_read = false;    // the running user may list and enter the folder
  bool can_write = false;   // the running user may create entries in it

  bool operator==(const Access&) const = default;
};

// The running user's identity: the effective user id in decimal.
std::expected<std::string, IoError> me();

// The folder's state (following links). No record is possible on platforms
// that cannot describe a folder; this one always gives a record or an error.
std::expected<std::optional<Access>, IoError> read(const std::filesystem::path& path);

// A recorded state read back from its text: user id and permission bits.
struct State {
  std::uint32_t uid = 0;
  std::uint32_t mode = 0;
};
// Fails with InvalidData ("not a recorded state") unless the text is a
// decimal number, a colon and an octal number (each with an optional "+").
std::expected<State, IoError> parse_state(std::string_view text);

// Sets the folder's owner (group unchanged) and permission bits to the
// recorded ones. The path must name a folder itself: a symbolic link or
// anything but a folder is refused, so that a recorded state can never be
// applied to whatever a link points at.
std::expected<void, IoError> restore(const std::filesystem::path& path, std::string_view state);

}  // namespace kestrin_ipc::folder_access
