#pragma once
// Paths that outside input takes part in: relative paths a peer names inside
// a shared folder, and share ids that name a share's state folder.
//
// Files under a shared folder are reached from an open handle on the
// folder's root, one component at a time, never following a symbolic link on
// the way: a peer's path cannot lead out of the folder, whatever links a
// user or another program left inside it.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/file.h"
#include "base/io_error.h"

namespace kestrin_sync::folder {

// True only for a path of 1 to 1,024 bytes that does not start with "/", has
// no empty, "." or ".." segment and no ':', '\' or control character
// (U+0000 to U+001F, U+007F to U+009F).
bool safe_rel(std::string_view rel);

// The root joined with each '/'-separated segment in turn; touches no disk.
std::filesystem::path full(const std::filesystem::path& root, std::string_view rel);

// The folder `rel` ('/'-separated; empty: `dir` itself) below the open
// folder `dir`, opened one component at a time without following a symbolic
// link. With `create`, missing folders are made (0777 before the
// file-creation mask). An empty, "." or ".." component fails with the
// invalid-input error "unsafe path"; a symbolic link on the way with the
// system's error for a link refused (ELOOP), whatever it points to.
std::expected<kestrin::base::UniqueFd, kestrin::base::IoError> open_below(int dir,
                                                                          std::string_view rel,
                                                                          bool create);

// The folder `rel` below `root` (empty: the root), as `open_below` from the
// root; the root itself may be a link. For paths this device makes itself:
// only the components `open_below` refuses are checked.
std::expected<kestrin::base::UniqueFd, kestrin::base::IoError> open_folder(
    const std::filesystem::path& root, std::string_view rel, bool create);

// The folder that holds `rel` under `root` and the file name within it,
// opened without following a symbolic link in any component below the root
// (the root itself may be one). With `create`, missing folders are made
// (0777 before the file-creation mask), and `*made` (when given) tells how
// many: the folders made are always the last ones on the way. A path
// `safe_rel` refuses fails with the invalid-input error "unsafe path"; a
// link on the way as in `open_below`.
std::expected<std::pair<kestrin::base::UniqueFd, std::string>, kestrin::base::IoError> open_parent(
    const std::filesystem::path& root, std::string_view rel, bool create,
    std::size_t* made = nullptr);

// Removes the folders `open_parent` made on the way to `rel` (`made` of
// them), from `dir` (the folder it returned) upward, each only while it is
// empty: a landing that failed leaves no empty folders behind.
void remove_made_folders(int dir, std::string_view rel, std::size_t made);

// The names in the open folder `dir`, "." and ".." left out; an error while
// reading fails the whole listing. `dir` stays open and where it was.
std::expected<std::vector<std::string>, kestrin::base::IoError> list_names(int dir);

// Opens the entry `name` of the open folder `dir` for reading without
// following a symbolic link, refusing anything but a regular file
// (invalid-input "not a regular file"); a fifo or device is never waited on.
std::expected<kestrin::base::UniqueFd, kestrin::base::IoError> open_regular_at(
    int dir, const std::string& name);

// Opens the file `rel` under `root` for reading, refusing a symbolic link in
// any component, the last one included, and anything but a regular file
// (invalid-input "not a regular file").
std::expected<kestrin::base::UniqueFd, kestrin::base::IoError> open_regular(
    const std::filesystem::path& root, std::string_view rel);

// Whether `rel` under `root` is a regular file, judged without following a
// symbolic link anywhere on the way.
bool is_regular(const std::filesystem::path& root, std::string_view rel);
// The same for a folder.
bool is_folder(const std::filesystem::path& root, std::string_view rel);

}  // namespace kestrin_sync::folder

namespace kestrin_sync::blocks {

// A share id is 16 lower-case hex digits.
bool valid_share_id(std::string_view id);

// The state folder of a share: `shares_dir` joined with the id, only for an
// id that passes `valid_share_id` (else the invalid-input error "bad share
// id"). Every path built from a share id goes through here.
std::expected<std::filesystem::path, kestrin::base::IoError> share_folder(
    const std::filesystem::path& shares_dir, std::string_view share_id);

// Whether `text` is 64 characters, each a digit or a lower-case a to f.
bool is_hex64(std::string_view text);

}  // namespace kestrin_sync::blocks
