#pragma once
// The analysis of a group: every enabled member scanned, every path of the
// group decided three ways (what each member holds now, what it held when the
// group last agreed, what the group agreed on), giving the plan of receives
// and removals that a run carries out, the rows the user reviews, and the
// members that are left alone (holds). Nothing in the member folders changes.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "sync/groups/db.h"
#include "sync/groups/exclude.h"
#include "sync/groups/groups.h"
#include "sync/groups/scan.h"

namespace kestrin_sync::groups {

// The options of one analysis.
struct Options {
  // The member whose state is the truth for every path.
  std::optional<std::string> override_from;
  // Members whose state the user confirmed: not held as looking empty, and
  // a receive-only member's own changes are undone instead of held.
  std::set<std::string> confirmed;
};

}  // namespace kestrin_sync::groups

namespace kestrin_sync::groups::plan {

inline constexpr std::size_t kPage = 2000;
inline constexpr std::size_t kShown = 5000;

struct Hold {
  enum class Kind : std::uint8_t { Unreachable, LooksEmpty, MirrorChanged, Disabled };
  Kind kind = Kind::Disabled;
  std::string reason;         // unreachable
  std::uint64_t known = 0;    // looks_empty
  std::uint64_t changes = 0;  // mirror_changed
};

struct MemberPlan {
  std::string id;
  scan::ScanReport scan;
  std::optional<Hold> hold;
  std::uint64_t receive_files = 0;
  std::uint64_t receive_bytes = 0;
  std::uint64_t to_deleted = 0;
  std::uint64_t send_files = 0;
  std::uint64_t download_online = 0;
  std::uint64_t same = 0;
  std::uint64_t online_left = 0;
};

enum class State : std::uint8_t { Same, Changed, New, Deleted, Missing, Out };
enum class Act : std::uint8_t { None, Receive, Remove, Send, Held };

struct Row {
  std::string p;
  std::vector<std::pair<State, Act>> cells;
  bool conflict = false;
};

// One file action: a receive into `member` from `from`, or a removal from
// `member`. `row` is the member's scan row (none for a receive into a member
// that holds no copy); `from_row` the source's.
struct Action {
  enum class Kind : std::uint8_t { Receive, Remove };
  Kind kind = Kind::Receive;
  std::size_t from = 0;
  db::Seen from_row;
  std::size_t member = 0;
  std::optional<db::Seen> row;
};

struct Work {
  std::string p;
  std::vector<Action> actions;
  std::vector<std::pair<std::size_t, std::optional<db::Known>>> settle;
  std::optional<db::Known> target;
};

struct Analysis {
  std::string group;
  std::vector<MemberPlan> members;
  std::vector<Row> rows;
  std::uint64_t rows_total = 0;
  std::uint64_t conflicts = 0;
  std::vector<std::string> case_clashes;
  std::uint64_t read_bytes = 0;
  std::vector<Work> work;

  // The number of actions of all planned work.
  std::uint64_t action_count() const;
};

// The JSON the user reviews (null for no analysis); the planned work is not
// written.
kestrin::json::Value to_json_value(const Analysis* a);

// What every decision of one analysis works with.
struct Ctx {
  const Group& group;
  std::vector<exclude::Excludes> rules;
  std::vector<std::vector<std::string>> gaps;
  std::vector<bool> available;
  Meter& meter;
  db::Db& db;
};

Result<Analysis> analyse(db::Db& db, const Group& group, const Options& options, Meter& meter);

// Decides one path and adds its outcome to the analysis.
Result<void> decide(Ctx& ctx, const std::string& p, std::optional<std::size_t> override_member,
                    const Options& options, Analysis& analysis,
                    std::vector<std::uint64_t>& mirror_changes);

// Whether the copies of members a and b at p have the same content; `deep`
// allows the time rule and hashing.
Result<bool> same_seen(Ctx& ctx, const std::string& p, std::size_t a, const db::Seen& ra,
                       std::size_t b, const db::Seen& rb, bool deep);

// The BLAKE3 of a member's copy at p, hashed and cached when not yet known.
Result<std::string> hash_of(Ctx& ctx, const std::string& p, std::size_t member,
                            const db::Seen& row);

}  // namespace kestrin_sync::groups::plan
