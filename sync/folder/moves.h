#pragma once
// Keeping two devices' agreed versions in step when a round is cut short.
//
// Each device keeps, per other device, a base map (folder.h): the version of
// each path both last held. A round moves it path by path (a file landed, a
// deletion carried out, the same version found on both sides) and tells the
// other device in its got list, which moves that device's base the same
// way. A round cut short (a kill, a lost link) used to leave the two apart:
// a file that had landed here with nothing recorded passed for a change
// made here, and a step one side took that the other never heard of left
// the two planning from different bases, each waiting for the other to act.
//
// So beside each base a device keeps a log of its steps ("moves-<device>.json"
// in the share's state folder, synced when written):
// - `planned`: the steps a fetch is about to take, written before it touches
//   the folder. When the round does not end, the next one looks at the
//   folder to see which were taken (a landed file holds its version, a
//   deleted one is gone) and takes those into the base.
// - `out`: the steps taken here that the other device may not have taken,
//   numbered; sent again at the start of every round until the other device
//   says (`taken`) that it has them.
// - `taken`: the number of the other device's last step taken here.
// A step is taken into a base only from the version it started from, so a
// step that comes twice, or late, changes nothing.
//
// At the start of a round each side also lists where its base differs from
// the files it lists (`claims`), so that both know both bases. A path whose
// two bases still differ once the steps are taken is planned by both sides
// as though nothing had been agreed for it: a version held wins over a
// deletion, two different versions become a conflict copy, and from then on
// the two agree again.

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/file.h"
#include "sync/folder/folder.h"

namespace kestrin_sync::folder {

// A step a fetch is about to take: the path's agreed version goes from `b`
// to `h` once the folder shows it (`k`: "land" a file holding `h` at the
// path, or as a conflict copy of it; "delete" the file; "agree", nothing
// to do on disk; "online", an online-only entry recorded in the catalog).
struct Planned {
  std::string k;
  std::string p;
  std::string h;
  std::string b;

  static constexpr std::string_view json_name = "struct Planned";
  static constexpr auto json_fields() {
    using kestrin::json::field;
    return kestrin::json::Fields{field("k", &Planned::k), field("p", &Planned::p),
                                 field("h", &Planned::h), field("b", &Planned::b)};
  }
  bool operator==(const Planned&) const = default;
};

inline constexpr std::string_view kLand = "land";
inline constexpr std::string_view kDelete = "delete";
inline constexpr std::string_view kAgree = "agree";
inline constexpr std::string_view kOnline = "online";

struct MoveLog {
  std::uint64_t next = 1;  // the number of this side's next step
  std::uint64_t taken = 0;
  std::vector<Move> out;
  std::vector<Planned> planned;

  static constexpr std::string_view json_name = "struct MoveLog";
  static constexpr auto json_fields() {
    using kestrin::json::field;
    return kestrin::json::Fields{field("next", &MoveLog::next).defaulted(std::uint64_t{1}),
                                 field("taken", &MoveLog::taken).defaulted(),
                                 field("out", &MoveLog::out).defaulted(),
                                 field("planned", &MoveLog::planned).defaulted()};
  }
  bool operator==(const MoveLog&) const = default;

  // Numbers a step taken here and keeps it until the other device has it.
  void add(std::string p, std::string h, std::string b);
  // Drops the steps the other device says it has taken (up to `n`). A number
  // past any given here means this log began again: its steps are numbered
  // anew, past `n`.
  void acked(std::uint64_t n);
};

// "moves-<device>.json" of a share's state folder; missing or damaged reads
// as an empty log. Written whole, synced, through a temporary file.
MoveLog load_moves(const std::filesystem::path& state, std::string_view device);
Result<void> save_moves(const std::filesystem::path& state, std::string_view device,
                        const MoveLog& log);
// The log's file name, for those that remove a base with it.
std::string moves_file(std::string_view device);

// The version `base` holds for `p`, "" when none.
std::string agreed(const BaseMap& base, const std::string& p);

// The files a fetch landed, in "landed-<device>.log" beside the log, one
// line each: a landing the folder no longer shows (the file deleted, moved
// or changed here right after it came) still counts. Each landing file is
// named there just before it is renamed into place, and named again as
// dropped should it be removed instead: after a kill, a landing file gone
// from its folder was placed (whatever became of the file since), one still
// there never was. The lines are written as the files land, without a flush
// of their own: what a killed process wrote stays; a record lost with the
// machine leaves the folder to tell.
class LandedLog {
 public:
  // A new, empty record for the fetch about to start.
  static Result<LandedLog> start(const std::filesystem::path& state, std::string_view device);
  // Notes one landing: `h` of the other device's version of `p`. Errors are
  // not reported (the folder then tells whether it landed).
  void note(std::string_view p, std::string_view h);
  // Notes that the landing file `landing` (a name in the folder of `p`) is
  // about to be renamed onto `p` (or, should `p` be taken meanwhile, a
  // conflict copy of it) with `h`.
  void placing(std::string_view p, std::string_view h, std::string_view landing);
  // Notes that the landing file `landing`, noted as placing, is removed
  // instead.
  void dropped(std::string_view landing);

 private:
  void line(std::string text);
  kestrin::base::UniqueFd fd_;
};

// The landings the record holds, (path, hash).
using Landed = std::set<std::pair<std::string, std::string>>;
// A landing file noted as about to be placed at `p` (a conflict-copy name
// when the fetch landed the version as one) with `h`.
struct Placing {
  std::string p;
  std::string h;
  std::string landing;
  bool operator==(const Placing&) const = default;
};
struct LandingRecord {
  Landed landed;
  std::vector<Placing> placing;
  std::set<std::string> dropped;  // landing files removed instead of placed
};
LandingRecord read_landed(const std::filesystem::path& state, std::string_view device);
// Removes the record, once the steps it backs are settled.
void forget_landed(const std::filesystem::path& state, std::string_view device);
// The names of the landing files that an unsettled record of any device of
// the share notes as placing: left where they are until that record is
// settled, since whether they are still there is what tells.
std::set<std::string> noted_landing_files(const std::filesystem::path& state);

// Settles the planned steps of a round that did not end: each one the
// folder `root` (or the record of landings) shows taken moves `base` (from
// its `b`) and joins `out`, the others are dropped. A landing counts as
// taken when the record names it landed, or names its landing file as
// placing (not dropped) and that file is gone from a folder still there. A landed file whose
// entry the scan left as it was (it changed less than 2 s before) gets its
// entry from the file. With `online`, the online-only entries the catalog
// holds. True when the log had planned steps (the caller saves the base,
// then the log, and forgets the landings).
bool settle_planned(const std::filesystem::path& root, LocalIndex& index, BaseMap& base,
                    MoveLog& log, const LandingRecord& landed = {},
                    const std::map<std::string, Entry>* online = nullptr);

// Gives the deleted entry to each path `base` agrees on a version of that
// the index has no entry for and that is no file here now: the entry was
// lost (a process that ended before it saved the index it scanned), and
// without it the other device would never hear that the file went. True
// when it gave any.
bool note_missing(const std::filesystem::path& root, LocalIndex& index, const BaseMap& base);

// Takes the other device's steps into `base`, in order, each only where the
// base still holds the version it started from. The highest number among
// them (0 for none).
std::uint64_t take_moves(std::span<const Move> moves, BaseMap& base);

// Where `base` differs from the files listed: path -> agreed version ("" for
// none), for every path listed or agreed on.
std::map<std::string, std::string> claims(const std::map<std::string, Entry>& listed,
                                          const BaseMap& base);

// The other device's base as its listing and claims show it.
BaseMap base_of(std::span<const Entry> listed, const std::map<std::string, std::string>& claimed);

// Forgets here every agreed version of a path listed on either side that
// differs from the other device's (`theirs`); the other device does the
// same with this side's. How many paths.
std::size_t forget_disputed(BaseMap& base, const std::map<std::string, Entry>& mine,
                            std::span<const Entry> listed, const BaseMap& theirs);

}  // namespace kestrin_sync::folder
