#pragma once
// The deleted-files folder ".sync_deleted" at the root of every member: what
// a run removes or replaces lands there, below a stamp folder named by the
// run's UTC time ("2024-03-05 071502"), and stamp folders older than the
// member's keep time are swept after each run.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/file.h"
#include "sync/groups/groups.h"

namespace kestrin_sync::groups::deleted {

// The stamp of a time given as seconds since the epoch (before 1970: 0).
std::string stamp(std::int64_t unix_secs);
// The seconds of a stamp folder's name, or none when it is not a stamp.
std::optional<std::int64_t> parse(std::string_view name);
// Days from 1970-01-01 to a date of the proleptic Gregorian calendar; none
// when the count does not fit 64 bits.
std::optional<std::int64_t> days_from_civil(std::int64_t year, std::uint32_t month,
                                            std::uint32_t day);

// Where a file was moved aside: its path, and the folder it now lies in,
// held open, with its name there.
struct Moved {
  std::string path;
  kestrin::base::UniqueFd dir;
  std::string name;
};

// Moves the file at `rel` below `root` into the stamp folder, under a free
// name; returns where it went. Both ends are reached from `root` without
// following a symbolic link (a deleted-files folder that is a link is
// refused too), so nothing from outside the member is moved and nothing is
// moved out of it.
Result<Moved> move_aside(const std::string& root, std::string_view rel, std::string_view stamp);

// Removes the stamp folders older than `keep_days` days at `now_secs`;
// returns how many it removed. None keeps everything. Links are never
// followed: not to the deleted-files folder, not inside a stamp folder.
std::uint64_t sweep(const std::string& root, std::optional<std::uint32_t> keep_days,
                    std::int64_t now_secs);

}  // namespace kestrin_sync::groups::deleted
