#pragma once
// The two halves of a share round's data exchange: `fetch` turns the other
// device's index into work (plan, local copies, recycling, transfers) and
// `serve_gets` answers the other device's requests during its turn.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/io_error.h"
#include "sync/folder/folder.h"
#include "sync/folder/moves.h"
#include "sync/folder/plan.h"
#include "sync/msg/msg.h"
#include "sync/net/net.h"
#include "sync/service/meter.h"
#include "sync/transfer/fetch.h"
#include "sync/transfer/whole.h"

namespace kestrin_sync::service::rounds {

namespace fs = std::filesystem;
using kestrin::base::IoError;

// Files above this size may come by blocks.
inline constexpr std::uint64_t kBlocksFrom = 262'144;
// From this size on files come by blocks even without a local copy, and
// only such files look for similar local files.
inline constexpr std::uint64_t kAlwaysBlocks = 4'194'304;

// Whether a want goes by blocks: larger than 256 KiB, and a regular file
// stands at its path here (not through a link) or it is 4 MiB or more.
bool is_big(const fs::path& root, const transfer::Want& want);

// Up to two local files (path, hash) whose blocks may serve `e`.
std::vector<std::pair<std::string, std::string>> similar_here(const fs::path& root,
                                                              const folder::LocalIndex& index,
                                                              const folder::Entry& e);

// Lands `e` from a local file of the same content; the landed path, or
// none when there is no such file or anything fails on the way. Should a
// file appear at its path meanwhile, it lands as a conflict copy named after
// `peer_name`, the device whose version it is. `notes`, when given, is told
// of the landing as it is put in place.
std::optional<std::string> copy_local(const fs::path& root, const folder::LocalIndex& index,
                                      const folder::Entry& e, std::string_view peer_name,
                                      transfer::PlaceNotes* notes = nullptr);

// Each action of `actions` that would land the other device's version as a
// conflict copy (a conflict, or a fetch of a file changed here since the
// scan) while a conflict copy of the same file here holds that version
// already, as the scan found it, becomes an agreement on that version:
// nothing lands, and this side's own version goes to the other device as
// after any conflict.
void agree_held_copies(const fs::path& root, const folder::LocalIndex& index,
                       std::vector<folder::Action>& actions);

// One file by the plain request and answer: `get` (no compression), then
// one body, landed at `want.path` (or a conflict copy of it, as
// `Incoming::finish` decides). Landed with the landed name and the sender's
// entry; skipped when the other device answered `missing`; unlanded, the
// link still in step, when the body came but could not be landed here.
// `notes`, when given, is told of the landing as it is put in place.
std::expected<transfer::FetchResult, IoError> receive(net::Channel& channel, const fs::path& root,
                                                      const transfer::Want& want,
                                                      std::string_view peer_name, Meter& meter,
                                                      transfer::PlaceNotes* notes = nullptr);

// Whether a folder on the way to `rel` is a link (or no folder at all):
// nothing is ever landed through one, so such a file is left out.
bool crosses_link(const fs::path& root, std::string_view rel);

// The conflict-copy name of `rel` with the peer's name and the time, the
// first of its numbered forms that is free under `root` and that `listed`
// (paths the two devices list as held, when given) does not name: a copy
// another device already made under the same name is left alone.
std::string free_conflict_name(const fs::path& root, std::string_view rel,
                               std::string_view peer_name, std::uint64_t now_secs,
                               const std::function<bool(const std::string&)>& listed = {});

// Where a fetch writes down the steps of the agreed versions it takes
// (folder/moves.h): `planned` before it takes any (its error ends the fetch
// before anything is done), `landed` as each file lands.
struct StepLog {
  std::function<std::expected<void, IoError>(std::vector<folder::Planned>)> planned;
  std::function<void(const std::string& p, const std::string& h)> landed;
  // Told of each landing file just before it is put in place.
  transfer::PlaceNotes* placing = nullptr;
};

// What `fetch` needs of the round around it.
struct FetchContext {
  net::Channel& channel;
  fs::path root;
  fs::path state;
  std::uint32_t v = 0;
  std::string peer_name;
  Meter& meter;
  std::uint64_t now_secs = 0;
  // Adds a batched fetch's counters to the round note.
  std::function<void(const transfer::Stats&)> add_transfer;
  // Where the fetch writes down its steps (folder/moves.h).
  StepLog steps;
};

// A file of the other device that this round could not land, and why.
struct Unfetched {
  std::string path;
  std::string cause;
};

// What a fetch did: the files it took (the got list), every step it took
// of the versions agreed with the other device (files taken, deletions
// carried out, versions found the same; each with the version it started
// from), and the files it had to leave out. A file left out keeps its local
// entry and its base, so the next round plans it again.
struct Fetched {
  GotList got;
  std::vector<folder::Move> moves;
  std::vector<Unfetched> unfetched;
};

// The got list the other device takes the steps of `moves` from.
GotList got_list(const std::vector<folder::Move>& moves);

// The steps a plan is about to take, from the base they start from.
std::vector<folder::Planned> planned_steps(const std::vector<folder::Action>& actions,
                                           const folder::BaseMap& base);

// The files the disk can take in one fetch: the longest name a folder of it
// holds and its free bytes (none when its figures cannot be read). A file
// that does not fit is left out before it is asked for.
struct Room {
  std::uint64_t name_max = 255;
  std::optional<std::uint64_t> free;
  std::uint64_t unit = 4096;  // the volume's allocation unit

  static Room of(const fs::path& root);
  // Why the file of `size` bytes landing at `rel` does not fit, or none (its
  // room is then taken from what is free).
  std::optional<std::string> take(std::string_view rel, std::uint64_t size);
};

std::expected<Fetched, IoError> fetch(FetchContext& cx, folder::LocalIndex& index,
                                      folder::BaseMap& base,
                                      const std::vector<folder::Entry>& peer_files);

// The round's error for the files a fetch left out: the first few named,
// each with its cause. Empty when there are none.
std::string unfetched_text(const std::vector<Unfetched>& unfetched);

using StopTest = std::function<std::variant<GotList, Msg>(Msg)>;

// Serves until the stop test yields the other side's got list, which then
// moves the base for every path whose local hash it names and, when the other
// side's files as it listed them before its turn are planned after it
// (`listed`), brings the entries it superseded up to date (folder::take_got;
// `deletions` false for a got list of an earlier version). Files served.
std::expected<std::uint64_t, IoError> serve_gets(
    net::Channel& channel, const fs::path& root, const fs::path& state,
    const folder::LocalIndex& index, folder::BaseMap& base, const StopTest& stop, Meter& meter,
    std::vector<folder::Entry>* listed = nullptr, bool deletions = true);

}  // namespace kestrin_sync::service::rounds
