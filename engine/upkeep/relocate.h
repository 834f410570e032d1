#pragma once
// Moving a whole vault folder to a new place, or only its index database to
// another index location.
//
// These work on the folder and the manifest directly, not through an open
// vault, and keep writers out with the vault's lock, which they hold from
// the first read of the manifest until the vault is complete at its new
// place. Within one volume a move is a rename; across volumes every file is
// copied under a temporary name, flushed, compared by BLAKE3 with its source
// and only then renamed into place, after a check that the target volume
// has room; the source is removed only once the whole copy is durable. A
// failed copy removes what it made and leaves the source untouched.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "base/file.h"
#include "base/io_error.h"
#include "engine/core/error.h"

namespace kestrin::manifest {
enum class IndexLocation : std::uint8_t;
}

namespace kestrin::relocate {

namespace fs = std::filesystem;
using error::Error;
using error::Result;

// Free space a copy leaves on the target volume beyond what it copies.
inline constexpr std::uint64_t kRoomMargin = 64ull << 20;
inline constexpr std::string_view kLockFile = "vault.lock";

// What a move carried: the regular files and their bytes, whether it
// copied them or moved the whole tree with one rename.
struct MoveReport {
  std::uint64_t files = 0;  // files moved
  std::uint64_t bytes = 0;  // their bytes
  bool renamed = false;     // the move was one rename
  bool operator==(const MoveReport&) const = default;
};

// The system services a move uses, replaced by tests to act out another
// volume, a given amount of free space, or a copy that came out wrong.
struct MoveCalls {
  // rename(2); a move across volumes sees it fail.
  std::function<int(const char* from, const char* to)> rename;
  // Bytes available to an unprivileged user on the volume holding `path`.
  std::function<std::expected<std::uint64_t, base::IoError>(const fs::path& path)> available;
  // Called with each copy's temporary file once it is flushed, before it is
  // compared with its source.
  std::function<void(const fs::path& temporary)> copied;
};

// Moves the vault folder to `new_vault`, and its index too when the index is
// central and the central roots differ. The manifest is not rewritten. An
// index that must follow but cannot (missing, not a database, or something
// already at its new path) is found before anything moves.
Result<MoveReport> move_vault(const fs::path& vault, const fs::path& old_central,
                              const fs::path& new_vault, const fs::path& new_central,
                              const MoveCalls& calls = {});

// Moves the vault's index to `location` ("folder" takes `folder`, which must
// be absolute) and rewrites the manifest to name it there. The folder that
// holds only the index is the vault's own: made 0700, and beside the vault
// made private also when it was there already.
Result<MoveReport> move_index(const fs::path& vault, const fs::path& central,
                              manifest::IndexLocation location,
                              const std::optional<fs::path>& folder, const MoveCalls& calls = {});

// Moves a folder tree: `to` must be missing or an empty folder, and neither
// may lie inside the other. A copy leaves out every file whose name is in
// `skip`, and carries no symbolic links; folders and files keep their
// permission bits.
Result<MoveReport> move_tree(const fs::path& from, const fs::path& to,
                             std::span<const std::string> skip, const MoveCalls& calls = {});

// ---- the steps, for the command line and for tests ---------------------------

// Takes the vault's lock without waiting; held while the descriptor is open.
// Held elsewhere: "the vault is in use by another process".
Result<base::UniqueFd> lock(const fs::path& vault);

// Fails with "not enough free space there: {} bytes needed, {} free" unless
// the volume of `path` (or of its nearest existing folder) has `needed` plus
// kRoomMargin available.
Result<void> room(const fs::path& path, std::uint64_t needed, const MoveCalls& calls = {});

// Regular files below `folder` (symbolic links not followed): count and bytes.
Result<std::pair<std::uint64_t, std::uint64_t>> tree_size(const fs::path& folder);

// Copies one file with its permission bits through ".ksmove-<name>.part"
// beside `to`, flushed and compared with its source; answers the bytes copied.
Result<std::uint64_t> copy_verified(const fs::path& from, const fs::path& to,
                                    const MoveCalls& calls = {});

// Copies an index database whole to `to`, where nothing may be yet, and
// checks the copy; answers the bytes copied. A missing source is refused.
// The folder of `to`, when missing, is made 0700 (the folders above it as
// any other).
Result<std::uint64_t> copy_index(const fs::path& from, const fs::path& to,
                                 const MoveCalls& calls = {});

// The checks `copy_index` makes before it copies anything: nothing at `to`,
// which has a parent; `from` an existing database, checkpointed into its
// main file.
Result<void> index_copyable(const fs::path& from, const fs::path& to);

// Removes an index file with its "-wal" and "-shm" files, and its folder
// when that is left empty. Failures are ignored.
void remove_index(const fs::path& path);

}  // namespace kestrin::relocate
