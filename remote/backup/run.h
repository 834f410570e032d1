#pragma once
// The backup run and the verify run of one job against one store, and the
// retention and sweeping steps of a run.
//
// A backup run scans the vault folder, uploads what changed (at most four
// files at a time, each in 8 MiB parts wrapped in envelopes), writes the new
// generation's catalog last and reads it back, saves the target state, then
// applies the target's retention; objects that a verify run found damaged it
// stores again. A verify run reads the newest generation back part by part
// and checks every object against its catalog; it writes nothing on the
// target, and locally only the damage file.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "remote/backup/catalog.h"
#include "remote/backup/error.h"
#include "remote/backup/options.h"
#include "remote/backup/progress.h"
#include "remote/backup/state.h"

namespace kestrin_remote::profile {
struct Retention;
}

namespace kestrin_remote::store {
class RemoteStore;
}

namespace kestrin_remote::backup {

struct RunReport {
  std::optional<std::string> warning;  // "prune_denied", "prune_incomplete", ...
  std::uint64_t stored_bytes = 0;
  std::uint64_t full_bytes = 0;
  std::uint64_t growth_per_day = 0;
  std::uint64_t kept = 0;
  std::uint64_t pruned_generations = 0;
  std::uint64_t pruned_objects = 0;
  std::uint64_t pruned_bytes = 0;
  std::uint64_t swept_objects = 0;
  std::uint64_t uploaded = 0;
  std::uint64_t reused = 0;
  std::uint64_t bytes_sent = 0;
  std::uint64_t generation = 0;
  // Files the scan found that are not in the generation: they changed or
  // vanished while they were read and no earlier copy was on the target.
  std::uint64_t left_out = 0;
  // Files that changed while they were read and kept their earlier copy.
  std::uint64_t kept_earlier = 0;
  // Names under the catalog folder that are no catalog names (skipped).
  std::uint64_t foreign_catalog_names = 0;
};

struct VerifyReport {
  std::uint64_t entries = 0;
  std::uint64_t generation = 0;
  std::uint64_t foreign_catalog_names = 0;
};

// The warning a run that left files out carries when retention left none.
inline constexpr std::string_view kLeftOutWarning = "files_left_out";
// The warning for names under the catalog folder that are no catalogs.
inline constexpr std::string_view kForeignCatalogWarning = "foreign_catalog_files";

// The backup run. `store` is the target's store, already wrapped in the
// retrying decorator; `retention` is none when the job does not prune.
asio::awaitable<Result<RunReport>> run_inner(store::RemoteStore& store,
                                             const BackupOptions& options,
                                             const profile::Retention* retention,
                                             Progress& progress);

// The verify run, on the plain store. `state` is the target state file's
// content for the chain check, when there is one. Every object is read, so
// that all damaged ones are found: they are recorded in the damage file
// (which a passing verify empties), their vault files are added to
// `damaged_files` when given, in catalog order, and the run fails with the
// first one's error.
asio::awaitable<Result<VerifyReport>> verify_inner(
    store::RemoteStore& store, const BackupOptions& options, Progress& progress, const State* state,
    std::vector<std::string>* damaged_files = nullptr);
// Reads one catalog entry back and checks it; the number of plain bytes.
asio::awaitable<Result<std::uint64_t>> entry_stream(store::RemoteStore& store,
                                                    const BackupOptions& options,
                                                    const Entry& entry);

// ---- retention -----------------------------------------------------------------------------

// Puts the space figures of `state` (stored, full, growth per day, kept)
// into the report.
void fill_space(const State& state, RunReport& report);

// The oldest generation retention keeps (0: nothing is dropped).
std::uint64_t keep_from(const State& state, const profile::Retention& retention,
                        std::uint64_t pending, std::uint64_t now);
// Deletes the catalogs and then the objects of the generations below
// `keep_from`, when the retention prunes; a failed deletion stops it and
// becomes the report's warning. Always fills the space figures.
asio::awaitable<void> prune(store::RemoteStore& store, std::string root, State& state,
                            const profile::Retention& retention, RunReport& report,
                            std::uint64_t pending);
// Deletes listed objects outside the catalog folder that no catalog names;
// deletes nothing on any doubt about what is referenced.
asio::awaitable<void> sweep_unused(store::RemoteStore& store, std::string root,
                                   const BackupOptions& options,
                                   const std::set<std::string>& listed, RunReport& report);

// Removes the parts that runs without a generation put (`written`, from
// the resume file) and that neither the state (its uploaded and seen
// objects) nor any catalog on the target names, counting them as swept;
// deletes nothing when the catalogs cannot all be read. A failed deletion
// becomes the warning, unless there is one, and stops it.
asio::awaitable<void> remove_unfinished(store::RemoteStore& store, std::string root,
                                        const BackupOptions& options,
                                        const std::map<std::string, Written>& written,
                                        const State& state, RunReport& report);

// ---- bookkeeping of generations ----------------------------------------------------------

// Rebuilds `seen` and `generations` from the target's catalogs for a state
// with a last generation but no generations map; nothing otherwise.
asio::awaitable<Result<void>> ensure_seen(store::RemoteStore& store, const BackupOptions& options,
                                          const std::string& root, State& state);
void record_generation(State& state, std::uint64_t generation, std::uint64_t created);
std::uint64_t cutoff_all(const State& state);
std::uint64_t stored_from(const State& state, std::uint64_t from);

// The catalog listing with names that are no catalog names skipped and
// counted in `foreign`.
asio::awaitable<Result<CatalogListing>> catalog_listing(store::RemoteStore& store, std::string root,
                                                        std::uint64_t& foreign);

}  // namespace kestrin_remote::backup
