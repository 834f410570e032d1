#pragma once
// The group database: one SQLite file per group that remembers, per member,
// what its last scan found (scan) and what it held when the group last
// agreed on a path (base); per path, what the group agreed on (agreed); and
// hashes computed during analyses (cache). An analysis stages the rows it
// settles without file work in temporary tables, which a run commits.
//
// Every SQLite failure is an error of kind other whose text begins with
// "relation database: ".

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "sync/groups/groups.h"

namespace kestrin::sqlite {
class Connection;
}

namespace kestrin_sync::groups::db {

// One scan row of a member.
struct Seen {
  std::int64_t s = 0;
  std::int64_t m = 0;
  std::string fid;
  bool cloud = false;
  std::optional<std::string> h;
  bool operator==(const Seen&) const = default;
};

// A known state of a copy: a base row, a present agreed row, a staged row.
struct Known {
  std::int64_t s = 0;
  std::int64_t m = 0;
  std::optional<std::string> h;
  bool operator==(const Known&) const = default;
};

// What the group agreed on for a path.
struct Agreed {
  enum class State : std::uint8_t { Nothing, Absent, Present };
  State state = State::Nothing;
  Known known;  // when present
};

// The rows of a member's walk, one file at a time: true with the next pair,
// false at the end, or an error that abandons the write.
using Walk = std::function<Result<bool>(std::string& p, Seen& seen)>;

// The error of a SQLite failure, from its text.
Error sql(std::string_view text);

class Db {
 public:
  static Result<Db> open(const std::string& path);
  Db(Db&&) noexcept;
  Db& operator=(Db&&) noexcept;
  ~Db();

  Result<std::uint64_t> put_scan(const std::string& member, const Walk& walk);
  Result<std::uint64_t> attach_known(const std::string& member);
  // Reads the scan and base rows of the given members and the agreed rows
  // of every path from `first` to `last` (both included, in byte order) in
  // one pass per table: until the next write other than staging or a hash,
  // `seen`, `base` and `agreed` answer for those paths from memory instead
  // of one lookup each. An analysis reads each page of paths ahead so.
  Result<void> read_ahead(const std::vector<std::string>& members, const std::string& first,
                          const std::string& last);

  Result<std::optional<Seen>> seen(const std::string& member, const std::string& p);
  Result<std::optional<Known>> base(const std::string& member, const std::string& p);
  Result<Agreed> agreed(const std::string& p);
  Result<std::uint64_t> base_count(const std::string& member);
  Result<void> set_base(const std::string& member, const std::string& p,
                        const std::optional<Known>& k);
  Result<void> set_agreed(const std::string& p, const std::optional<Known>& k);
  Result<void> settle_base(const std::string& member, const std::string& p,
                           const std::optional<Known>& k);
  Result<void> settle_agreed(const std::string& p, const std::optional<Known>& k);
  Result<void> unsettle_member(const std::string& member);
  Result<void> reset_settle();
  Result<void> commit_settle();
  Result<std::set<std::string>> prepare_paths();
  Result<std::vector<std::string>> paths_after(const std::string& after, std::int64_t limit);
  Result<void> put_hash(const std::string& member, const std::string& p, std::int64_t s,
                        std::int64_t m, const std::string& h);
  Result<void> tidy();
  // A transaction left open across calls: the run's writes of many paths
  // are committed together. `rollback` drops what is not committed yet (a
  // failure of it is ignored).
  Result<void> begin();
  Result<void> commit();
  void rollback();

  // Runs `unit` inside one transaction: committed when it succeeds, rolled
  // back when it fails.
  Result<void> batch(const std::function<Result<void>(Db&)>& unit);

  // Runs plain SQL without parameters (tests look at the tables this way).
  Result<void> exec(const char* sql_text);
  Result<std::int64_t> count(const std::string& query);

 private:
  struct Ahead;
  explicit Db(std::unique_ptr<kestrin::sqlite::Connection> conn);
  // The rows read ahead, when they still answer for `p`; none otherwise.
  const Ahead* ahead_for(const std::string& p) const;
  std::unique_ptr<kestrin::sqlite::Connection> conn_;
  std::unique_ptr<Ahead> ahead_;
};

}  // namespace kestrin_sync::groups::db
