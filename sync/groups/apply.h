#pragma once
// Applying an analysis: every planned receive and removal carried out on the
// member folders, each old copy first moved into the member's deleted-files
// folder, each new copy written under a temporary name and renamed into
// place; then the group database settled and old deleted copies swept.
// Copies are made a little ahead of the run on a few worker threads (in plan
// order when a fault hook is given); each is synced before it is renamed into
// place, and every folder a run renamed entries in is synced before the
// database is settled.
//
// File errors never end a run: each is the failure of one action, and a
// member whose disk is full, whose folder is gone or whose actions fail too
// often is stopped for the rest of the run. Only a database error ends a run.
//
// Every path is reached from its member's folder one component at a time,
// never through a symbolic link: an action whose path crosses one fails on
// its own, named with kThroughLink, and the run goes on.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "sync/groups/db.h"
#include "sync/groups/groups.h"
#include "sync/groups/plan.h"

namespace kestrin_sync::groups::apply {

struct MemberRun {
  std::string id;
  std::uint64_t actions = 0;
  std::uint64_t received = 0;
  std::uint64_t received_bytes = 0;
  std::uint64_t to_deleted = 0;
  std::uint64_t failed = 0;
  std::uint64_t skipped = 0;
  std::optional<std::string> stopped;
  std::uint64_t swept = 0;

  static constexpr std::string_view json_name = "struct MemberRun";
  static constexpr auto json_fields();
};

struct Failure {
  std::string member;
  std::string p;
  std::string reason;

  static constexpr std::string_view json_name = "struct Failure";
  static constexpr auto json_fields();
};

struct RunReport {
  std::string group;
  std::string run;
  std::vector<MemberRun> members;
  std::vector<Failure> failures;
  std::uint64_t read_bytes = 0;
  std::uint64_t online_bytes = 0;
  bool stopped = false;

  static constexpr std::string_view json_name = "struct RunReport";
  static constexpr auto json_fields();

  kestrin::json::Value to_json_value() const;
  // Compact text, for the group's run file.
  std::string to_json_text() const;
  static std::expected<RunReport, std::string> from_json_value(const kestrin::json::Value& v);
};

inline constexpr std::string_view kDiskFull = "the disk is full";
inline constexpr std::string_view kTooManyFailures = "more than 10 % of its actions failed";
inline constexpr std::string_view kFolderMissing = "the member's folder is missing";
// Why an action was refused whose path leads through a symbolic link: a
// folder replaced by a link since the scan, say. Nothing is read, written,
// moved or removed through it.
inline constexpr std::string_view kThroughLink = "the path crosses a symbolic link";

// The file-system steps of a run, for the fault hook.
enum class Step : std::uint8_t {
  MakeFolders,  // the target's folders
  CreateTemp,   // the temporary copy
  OpenSource,
  Read,
  Write,
  Sync,
  SetTime,
  MoveAside,  // a removal, or the old copy of a receive
  Rename,     // the temporary copy into place
};

// Asked before each file-system step with the path it concerns; an error it
// returns is taken as that step's failure. Tests use it to stand for faults
// that cannot be made for real, such as a full disk.
using FaultHook = std::function<std::optional<Error>(Step step, const std::string& path)>;

Result<RunReport> run(db::Db& db, const Group& group, const plan::Analysis& analysis, Meter& meter,
                      std::int64_t now_secs, const FaultHook& hook = {});

// The short text of a file-system error for people.
std::string reason(const Error& e);

// Whether the entry at `rel` below the member folder `root` is still what
// the scan saw (row), or still nothing (no row). The path is followed from
// `root` without following a symbolic link: a link on the way is an error
// (its reason is kThroughLink), not what the link points to.
Result<bool> same_meta(const std::string& root, std::string_view rel,
                       const std::optional<db::Seen>& row);

}  // namespace kestrin_sync::groups::apply
