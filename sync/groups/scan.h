#pragma once
// The scan of one member folder: its files walked into the group database as
// the member's new scan rows, with what could not be looked at kept as gaps.
// A scan never fails as a whole; what went wrong is in its report.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "sync/groups/groups.h"

namespace kestrin_sync::groups::db {
class Db;
}

namespace kestrin_sync::groups::scan {

struct ScanReport {
  std::string member;
  bool reachable = false;
  std::optional<std::string> error;
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  std::uint64_t online_only = 0;
  std::vector<std::string> gaps;
  std::uint64_t links = 0;
  std::uint64_t hashed_known = 0;

  kestrin::json::Value to_json_value() const;
};

ScanReport scan(db::Db& db, const Group& group, const Member& member);

}  // namespace kestrin_sync::groups::scan
