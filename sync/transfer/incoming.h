#pragma once
// A received file being landed: a landing file ".kssync-<12 hex>.part" beside
// its target, opened from the shared folder's root one component at a time
// without following a symbolic link, and the running BLAKE3 of what was
// written. Dropping one that was not finished removes its landing file.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/blake3.h"
#include "base/file.h"
#include "sync/msg/records.h"
#include "sync/transfer/frames.h"

namespace kestrin_sync::transfer {

class Incoming {
 public:
  // Creates the target's missing parent folders and a new landing file. An
  // unsafe relative path is refused before anything is made.
  static Result<Incoming> start(const std::filesystem::path& root, std::string_view rel);

  Incoming(Incoming&&) noexcept = default;
  Incoming& operator=(Incoming&&) noexcept;
  ~Incoming();

  // Hashes and writes; "closed" once the file was closed.
  Result<void> write(ByteView bytes);
  std::uint64_t written() const { return written_; }

  // Checks the hash ("received file does not match its hash"), flushes, sets
  // the time from entry.m when it is 1 or more, and renames the landing file
  // onto entry.p when the file there has `local_hash` or entry.h (a missing
  // file or anything but a regular file counts as the empty hash; with an
  // empty `local_hash` nothing that appeared meanwhile is replaced), else
  // onto the first free conflict-copy name made with `label`. The landed
  // relative path.
  Result<std::string> finish(const folder::Entry& entry, std::string_view local_hash,
                             std::string_view label);

 private:
  Incoming() = default;
  void discard();

  kestrin::base::UniqueFd dir_;
  kestrin::base::UniqueFd fd_;
  std::string rel_;   // the target, relative to the root
  std::string leaf_;  // the target's name in dir_
  std::string name_;  // the landing file's name in dir_
  kestrin::base::Blake3 hasher_;
  std::uint64_t written_ = 0;
};

// "YYYY-MM-DD HHMM" in UTC of a time in Unix seconds (0 before 1970).
std::string stamp(std::int64_t unix_seconds);

// "{stem} (conflict {device} {stamp}){ext}" of a relative path, the device
// text being the label's letters, digits, blanks and '-', at most 32 of
// them; from the second on (n > 1) " {n}" follows the stamp, so that copies
// made in the same minute each get a name of their own.
std::string conflict_name(std::string_view rel, std::string_view label, std::int64_t unix_seconds,
                          unsigned n = 1);

}  // namespace kestrin_sync::transfer
