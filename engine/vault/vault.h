#pragma once
// The engine's front object: one open vault.
//
// `Vault::open` takes the vault's exclusive lock (one writer at a time, in
// this process or another) and finishes whatever a crash interrupted before
// it answers; `Vault::open_read_only` takes no lock and changes nothing, so
// listing, history and restore work while a watcher holds the vault. There is
// no close: dropping the `Vault` closes the index, releases the lock and wipes
// the keys.
//
// A `Vault` belongs to one thread at a time. Every operation returns its
// result or a `kestrin::error::Error`; the caller supplies the current time
// where one is needed.

#include <sys/types.h>

#include <cstdint>
#include <experimental/propagate_const>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/file.h"
#include "engine/core/error.h"
#include "engine/index/index.h"
#include "engine/restore/restore_report.h"
#include "engine/vault/vault_capture.h"
#include "engine/vault/vault_manage.h"

// Types the vault only names or holds behind a pointer; their modules'
// headers declare them, and only the code that uses them includes those.
namespace kestrin::manifest {
struct Manifest;
enum class IndexLocation : std::uint8_t;
}  // namespace kestrin::manifest
namespace kestrin::names {
class NameCipher;
}
namespace kestrin::namekey {
class KeyStore;
}
namespace kestrin::pathid {
struct NameRules;
}
namespace kestrin::schedule {
class Scheduler;
}
namespace kestrin::sqlite {
class Connection;
}
namespace kestrin::store {
class ObjectStore;
}

namespace kestrin::vault {

namespace fs = std::filesystem;
using error::Error;
using error::Result;

// Where the caller keeps the vault's keys outside the vault. Both are only
// borrowed for the length of a call.
struct KeySources {
  const namekey::KeyStore& store;
  std::optional<fs::path> backup_dir;
};

// The platform kind of a `roots.platform` value: stored 1 to 4 give kinds 0
// to 3, anything else kind 2. Kind 0 folders spell names as UTF-16 units;
// folders protected by this build are kind 1 (names are byte strings).
std::uint8_t platform_kind(std::int64_t stored);
inline constexpr std::uint8_t kWideNamesKind = 0;

// One protected folder.
struct Root {
  fs::path path;
  std::int64_t id = 0;
  bool case_insensitive = false;
  bool norm_insensitive = false;
  std::uint8_t platform = 1;
  bool active = true;

  // The rules its lookup keys are made under.
  pathid::NameRules name_rules() const;
};

// A path waiting for capture, under its queue key.
struct Queued {
  fs::path path;
  std::int64_t node = 0;
};

// One tracked file with its revisions and events.
struct FileEntry {
  fs::path folder;                         // the protected folder (active or retired)
  fs::path relative;                       // below that folder
  fs::path path;                           // folder / relative
  std::vector<index::Revision> revisions;  // ascending by seq, never empty
  std::vector<index::NodeEvent> events;    // ascending by id
  std::optional<fs::path> moved_to;        // where it went, when its newest event is a move away
  std::optional<fs::path> moved_from;      // the file whose newest event moved it here
};

struct VaultStats {
  std::uint64_t folders = 0;  // active protected folders
  std::uint64_t files = 0;    // nodes with revisions
  std::uint64_t revisions = 0;
  std::uint64_t raw_bytes = 0;
  std::uint64_t stored_bytes = 0;
  std::uint64_t unhealthy = 0;  // revisions not committed
  std::uint64_t events = 0;     // node events
  std::uint64_t gone = 0;       // files whose newest event is a deletion or a move away
  bool operator==(const VaultStats&) const = default;
};

class Vault {
 public:
  // ---- opening and creating ------------------------------------------------

  // A writable vault: takes the lock and runs recovery. `volume_root` is where
  // a central index lives.
  static Result<Vault> open(const fs::path& dir, const fs::path& volume_root,
                            const KeySources& keys);
  // The same, with the content key unlocked by a password when one is given.
  static Result<Vault> open_locked(const fs::path& dir, const fs::path& volume_root,
                                   const KeySources& keys,
                                   std::optional<std::string_view> password);
  // A read-only vault: no lock, no recovery.
  static Result<Vault> open_read_only(const fs::path& dir, const fs::path& volume_root,
                                      const KeySources& keys);
  // Builds the vault; writable when `lock` holds the vault's lock.
  static Result<Vault> open_with(const fs::path& dir, const fs::path& volume_root,
                                 const KeySources& keys, base::UniqueFd lock,
                                 std::optional<std::string_view> password);

  // Makes a new encrypted vault in `dir` and answers it opened for writing.
  static Result<Vault> create(const fs::path& dir, std::string_view vault_id, std::string_view name,
                              std::string_view created, manifest::IndexLocation location,
                              const fs::path& volume_root, const KeySources& keys);
  static Result<Vault> create_with_encryption(const fs::path& dir, std::string_view vault_id,
                                              std::string_view name, std::string_view created,
                                              manifest::IndexLocation location,
                                              const fs::path& volume_root, const KeySources& keys,
                                              bool encrypt);

  Vault(Vault&&) noexcept;
  Vault& operator=(Vault&&) noexcept;
  ~Vault();

  // ---- protected folders ---------------------------------------------------

  // Protects an absolute folder and answers its id; protecting it again (also
  // after unprotect) answers the same id. Nothing is recorded unless the
  // index and the manifest both took the change.
  Result<std::int64_t> protect(const fs::path& folder);
  // Retires an active protected folder (its history stays); false when the
  // path names no active protected folder.
  Result<bool> unprotect(const fs::path& folder);
  // The active folders, in list order.
  std::vector<fs::path> folders() const;
  // (path, label) of every folder, active or retired, whose label can be read.
  std::vector<std::pair<fs::path, std::string>> folder_labels() const;
  std::optional<std::string> label(std::int64_t folder_id) const;
  // The deepest folder containing `path` (not the folder itself): its position
  // in `roots()` and the path below it.
  std::optional<std::pair<std::size_t, fs::path>> locate_in(const fs::path& path,
                                                            bool only_active) const;
  // Folder names that are never walked or queued.
  bool is_skipped_folder(base::ByteView name) const;
  // True for the vault folder, the key backup folder it was opened with, and
  // anything inside them: never walked or queued.
  bool left_out(const fs::path& path) const;
  // Those of the two folders that lie in `folder` (or are it).
  std::vector<fs::path> left_out_of(const fs::path& folder) const;

  // ---- listing -------------------------------------------------------------

  // Every file with revisions, sorted by path component by component.
  Result<std::vector<FileEntry>> files() const;
  // The revisions of the file at `path`, oldest first, from every folder
  // record (active or retired) the path lies in; empty when unknown.
  Result<std::vector<index::Revision>> history(const fs::path& path) const;
  // The node of `relative` below the folder at `position`, without creating it.
  Result<std::optional<std::int64_t>> resolve_existing(std::size_t position,
                                                       const fs::path& relative) const;
  Result<VaultStats> stats() const;

  // Restores a revision at `target` (which must not exist unless `replace`).
  Result<restore::RestoreReport> restore(std::int64_t revision_id, const fs::path& target,
                                         bool replace) const;

  // ---- settings, labels and folder views (vault_settings.cpp, vault_figures.cpp)

  // The adjustable settings as the manifest holds them.
  VaultSettings settings() const;
  // Replaces the settings; values the manifest does not take (a level
  // outside 1..=22, a cap outside 1..=50, no revisions or days to keep, an
  // empty method or exclusion) are InvalidSettings and change nothing.
  Result<void> set_settings(const VaultSettings& settings);
  // Sets (or with none removes) the label of a protected folder, active or
  // retired; a path that names none is InvalidPath.
  Result<void> set_label(const fs::path& folder, std::optional<std::string> label);

  // Figures of every protected folder, active ones first, in list order.
  Result<std::vector<FolderFigures>> folder_figures() const;
  // Figures of the folders directly below `under`, which must be a protected
  // folder or lie inside one, in path order; folders that hold no recorded
  // file and are not on disk are left out.
  Result<std::vector<FolderFigures>> subfolders(const fs::path& under) const;
  // One level of the tree below `under`: its folders (when `with_folders`)
  // and the files directly in it from `offset`, at most `limit` of them.
  Result<FolderLevelView> level(const fs::path& under, bool with_folders, std::uint64_t offset,
                                std::uint64_t limit) const;
  // Vault-wide figures; days are counted in the zone `offset_min` minutes
  // east of UTC.
  Result<VaultInsights> insights(std::int32_t offset_min) const;
  // Compresses a sample of the newest revisions (at most `sample_limit`
  // bytes) at several levels and recommends the slowest level that still
  // runs at `min_kib_per_s`.
  Result<Measurement> measure(std::uint64_t sample_limit = 8ull << 20) const;

  // ---- upkeep (vault_forget.cpp, recompress.cpp) ------------------------------

  // Removes every stored revision and event of a protected folder's files;
  // an active folder is retired first. The folder's row stays, so protecting
  // it again starts a fresh history. Survives a crash at any point: the
  // revisions are marked first and the next writable open finishes removing
  // them.
  Result<ForgetReport> forget_folder(const fs::path& folder);

  // Points of a recompression batch, right after a step became durable.
  enum class RecompressPoint : std::uint8_t {
    Stored,    // the new stored bytes and their commit marker are in place
    Replaced,  // the revision names the new bytes; the old ones are not yet removed
  };
  // Consulted at every point; a failure stops the batch there as if the
  // process had died (tests act out crashes with it).
  class RecompressStops {
   public:
    virtual ~RecompressStops() = default;
    virtual Result<void> reached(RecompressPoint point) = 0;
  };
  // Rewrites, at the vault's current level, the full revisions stored as
  // loose objects below `under` (or in the whole vault) whose id lies above
  // `after`, until `max_bytes` of their content have been read (at least one
  // revision per batch). A revision is replaced only after its new stored
  // bytes were read back and decoded to its content, and only when they are
  // smaller; until then the old bytes stay where they are.
  Result<RecompressReport> recompress(const std::optional<fs::path>& under, std::int64_t after,
                                      std::uint64_t max_bytes, RecompressStops* stops = nullptr);

  // ---- state ---------------------------------------------------------------

  const fs::path& dir() const;
  const std::string& name() const;
  const manifest::Manifest& manifest() const;
  const index::Index& index() const;
  const store::ObjectStore& store() const;
  const names::NameCipher& names() const;
  const std::vector<Root>& roots() const;
  fs::path spool_dir() const;
  bool read_only() const;
  bool encrypted() const;

  // While frozen, retention still plans but nothing is evicted, compacted or
  // collected. Cleared at every open.
  bool frozen() const;
  void set_frozen(bool frozen);
  // While the hold answers true (a backup job reads the stored files of an
  // index snapshot), retention likewise only plans: nothing that snapshot
  // names is evicted, compacted away or collected.
  using UpkeepHold = std::function<bool()>;
  void set_upkeep_hold(UpkeepHold hold);

  // The highest generation handed out so far, and the next one.
  std::uint64_t generation() const;
  std::uint64_t next_generation();

  std::uint64_t disk_total() const;
  std::uint64_t disk_reserve() const;
  unsigned wave_threads() const;
  // How many threads prepare a capture wave (one: no waves at all, and a
  // large file's blocks on the vault's thread alone).
  void set_wave_threads(unsigned n);

  // Paths and folder rescans still waiting for capture; 0 when no capture
  // work is left.
  std::uint64_t pending() const;

  // ---- capture ---------------------------------------------------------------

  // One capture step: re-checks recently changed files, captures those that
  // have settled, records node events and runs retention when something
  // was stored. Per-file problems are counted in the report.
  Result<TickReport> tick(std::int64_t now);
  // Plans, evicts, compacts and collects as the retention settings say.
  Result<RetentionReport> apply_retention(std::int64_t now);
  // Queues one absolute path for capture; false when it is ignored, outside
  // every active protected folder or inside the vault. `discover` leaves an
  // already tracked key as it is.
  Result<bool> queue_path(const fs::path& path, std::int64_t now, bool discover);
  // Walks a protected folder (or a folder inside one), queues every file
  // that differs from its newest revision and records deletions; answers
  // how many files were queued.
  Result<std::uint64_t> reconcile(const fs::path& folder, std::int64_t now);
  // Records that a node's file is gone (or moved); true when an event was
  // written.
  Result<bool> note_deleted(std::int64_t node, std::int64_t now);
  // Records that a gone node's file is back.
  Result<void> note_back(std::int64_t node, std::int64_t now);
  // A source file's state, guarded against a file being replaced right now.
  Result<SourceState> source_meta(const fs::path& path) const;
  Result<SourceState> source_meta_under(const fs::path& folder, const fs::path& path) const;
  // Counts a failure met outside a tick at `path` (a file or a folder); the
  // next tick reports it.
  void source_failure(const fs::path& path, const Error& e);

  const std::map<std::string, Queued>& queue() const;
  const std::map<std::string, fs::path>& queue_groups() const;
  const std::set<std::int64_t>& unreachable() const;
  schedule::Scheduler& scheduler();

  // Tuning of the capture step (tests and callers that know better).
  void set_disk_reserve(std::uint64_t bytes);
  void set_tick_budget(std::int64_t ns);
  // Files last modified at least `age_ns` ago are captured at the first tick
  // at least `look_after_ns` after their hint instead of after the
  // scheduler's settle times (0: never).
  void set_settled_age(std::int64_t age_ns, std::int64_t look_after_ns = 0);

  // How the manifest is replaced, `manifest::write_atomic` unless set; tests
  // act out a write that fails after the new manifest is in place.
  using ManifestWriter =
      std::function<Result<void>(const fs::path& path, const manifest::Manifest& m)>;
  void set_manifest_writer(ManifestWriter writer);

  // Called by a reconcile before it lists each folder, with the number of
  // files it has looked at so far, and once more when the walk is done
  // (`done` set, with the folder it started from): progress for a person
  // watching, and a seam for tests that change the tree during a walk.
  using WalkHook = std::function<void(const fs::path& folder, std::uint64_t files, bool done)>;
  void set_walk_hook(WalkHook hook);

 private:
  Vault(fs::path dir, manifest::Manifest manifest, index::Index index, store::ObjectStore store,
        names::NameCipher names, base::UniqueFd lock);

  Result<void> require_writable() const;
  Result<void> write_manifest(const manifest::Manifest& m) const;
  // Writes `next` as the manifest, runs `then` (when given), and only when
  // both succeed keeps `next` in memory. Otherwise the old manifest is written
  // back: a failed write may already have put the new one in place (the
  // folder sync comes after the rename).
  Result<void> replace_manifest(manifest::Manifest next,
                                const std::function<Result<void>()>& then = {});

  // Pieces of the capture step (vault_tick.cpp).
  struct TickState;
  struct Filed;
  void capture_ready(TickState& t, const std::string& key, std::int64_t now);
  // Starts the gathered wave, and takes the oldest of those started before
  // it while too many are in flight. `alone` marks a wave of one file above
  // the wave's file limit.
  void run_wave(TickState& t, std::int64_t now, bool alone = false);
  // Takes the results of every wave being prepared, oldest first.
  void take_wave(TickState& t, std::int64_t now);
  // Takes the oldest waves being prepared while `cost` more bytes of
  // flight_cost, with `largest` the largest file among them, would not fit
  // beside them in kFlightBytes.
  void make_room(TickState& t, std::int64_t now, std::uint64_t cost, std::uint64_t largest);
  void take_oldest_wave(TickState& t, std::int64_t now);
  void take_prepared(TickState& t, Filed& filed, std::int64_t now);
  void commit_packs(TickState& t, std::int64_t now);
  void commit_loose(TickState& t, std::int64_t now);
  void requeue_pending(TickState& t, std::size_t i, std::int64_t now);
  // Keeps a pending item that failed for lack of space for a later tick.
  void keep_pending(TickState& t, std::size_t i);
  void requeue(const std::string& key, const Queued& entry, std::int64_t now);
  // Forgets a queued key: out of the queue and the scheduler.
  void drop_key(const std::string& key, std::int64_t now);
  Result<void> write_node_events(const std::vector<std::int64_t>& revisions, std::int64_t now);
  std::vector<std::string> ignore_patterns() const;
  // queue_path, remembering the nodes of folders already resolved in
  // `folder_nodes` (one walk's worth, by path text); with `listed`, the walk's own look at
  // the file (reached from its folder, its link not followed) stands for
  // queueing's.
  Result<bool> queue_path_cached(const fs::path& path, std::int64_t now, bool discover,
                                 std::unordered_map<std::string, std::int64_t>* folder_nodes,
                                 const struct stat* listed = nullptr);
  // A pass over the protected folders (a walk, a capture step): while one
  // lives, each protected folder is opened once, at its first use, and
  // held; the outermost pass closes them again, so that nothing keeps a
  // folder (or its disk) busy between passes.
  class Pass;
  // Opens a queued file for reading, reached from its protected folder.
  Result<base::UniqueFd> open_queued(const fs::path& path) const;

  // Everything the vault holds (vault_state.h), kept out of this header so
  // that code using a vault does not compile the modules behind it. Never
  // null in a vault that was opened; const in a const member.
  struct State;
  std::experimental::propagate_const<std::unique_ptr<State>> s_;
};

// ---- functions of the vault module -------------------------------------------

// The name of the lock file and of the work folder in a vault folder.
inline constexpr std::string_view kLockFile = "vault.lock";
inline constexpr std::string_view kSpoolFolder = "spool";

// Removes restore staging files (".kestrin-restore-*.part") that are at least
// an hour old; never fails.
void sweep_spool(const fs::path& folder);
// The same, judged against `now_ns`.
void sweep_spool_at(const fs::path& folder, std::int64_t now_ns);

// Threads one capture wave may use: half the available processors, 1 to 8.
unsigned wave_threads();
unsigned wave_threads_for(unsigned processors);

// Every byte string is a path here.
Result<fs::path> path_from_os(base::ByteView bytes);
// The wall clock in nanoseconds since the epoch; 0 before it, saturating after.
std::int64_t clock_ns();

// The volume size behind `dir`, and the free space captures leave on it.
struct DiskSpace {
  std::uint64_t total = UINT64_MAX;
  std::uint64_t reserve = 1ull << 30;
};
DiskSpace measure_disk(const fs::path& dir);
// One twentieth of the volume, at least 1 GiB.
std::uint64_t disk_reserve_for(std::uint64_t total);

// The ids of retired folders kept in the manifest; stored in memory only.
std::vector<std::int64_t> retired_roots(const manifest::Manifest& m);
void set_retired_roots(manifest::Manifest& m, const std::vector<std::int64_t>& ids);

// Standard Base64 with padding, no line breaks.
std::string base64(base::ByteView bytes);

// ---- statistics queries on the index connection --------------------------------

struct RevisionTotals {
  std::int64_t files = 0;
  std::int64_t revisions = 0;
  std::int64_t raw_bytes = 0;
  std::int64_t stored_bytes = 0;
  std::int64_t uncommitted = 0;
};
struct EventTotals {
  std::int64_t events = 0;
  std::int64_t gone = 0;  // files whose newest event is a deletion or a move away
};
Result<RevisionTotals> revision_totals(sqlite::Connection& conn);
Result<EventTotals> event_totals(sqlite::Connection& conn);
// True when any revision is encrypted.
Result<bool> has_encrypted_content(sqlite::Connection& conn);
// The first line of "PRAGMA quick_check" ("ok" for a sound index).
Result<std::string> quick_check(sqlite::Connection& conn);

}  // namespace kestrin::vault
