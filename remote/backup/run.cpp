// The backup run: one new generation of a vault folder on one target.

#include "remote/backup/run.h"

#include <sys/stat.h>

#include <algorithm>
#include <limits>

#include "base/file.h"
#include "remote/backup/envelope.h"
#include "remote/backup/keys.h"
#include "remote/backup/scan.h"
#include "remote/backup/upload.h"
#include "remote/store/profile.h"
#include "remote/store/store.h"

// g++ 12 sees Asio's coroutine frame allocator and deallocator as a
// mismatched pair once it inlines them into a large coroutine; they match.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace kestrin_remote::backup {

namespace base = kestrin::base;
namespace fs = std::filesystem;

namespace {

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

// 4097 becomes 8192, while 0 and 4096 stay as they are. Near the top of the range the result is
// capped instead of wrapping.
std::uint64_t round_up_4k(std::uint64_t n) {
  if (n % 4096 == 0) return n;
  return sat_add(n - n % 4096, 4096);
}

Result<void> save_state(const fs::path& path, const State& state) {
  auto text = serialize(state);
  if (!text) return fail(text.error());
  return atomic_write(path, base::as_bytes(*text));
}

std::optional<std::uint64_t> snapshot_size(const fs::path& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

// The warnings of a run that succeeded, the retention's first.
void note_warnings(RunReport& report) {
  // Only one warning fits in the report: one from pruning or sweeping wins, then files left out,
  // then foreign catalog names.
  if (report.warning) return;
  if (report.left_out > 0) {
    report.warning = std::string(kLeftOutWarning);
  } else if (report.foreign_catalog_names > 0) {
    report.warning = std::string(kForeignCatalogWarning);
  }
}

}  // namespace

asio::awaitable<Result<CatalogListing>> catalog_listing(store::RemoteStore& store, std::string root,
                                                        std::uint64_t& foreign) {
  auto names = co_await store.list(root + "/catalog/");
  if (!names) co_return fail(names.error());
  co_return catalog_listing_of(std::move(*names), root, &foreign);
}

// Marks each object of the new generation as last named by it. Objects it does not name keep their
// older mark, which is how prune later finds them: one last named by 7 becomes removable once the
// cut reaches 8. The size is the larger of the recorded and the new one.
void record_generation(State& state, std::uint64_t generation, std::uint64_t created) {
  for (const auto& [name, record] : state.uploaded) {
    const auto it = state.seen.find(name);
    const std::uint64_t size = std::max(it == state.seen.end() ? 0 : it->second.size, record.size);
    state.seen.insert_or_assign(name,
                                Seen{generation, std::max<std::uint32_t>(record.parts, 1), size});
  }
  state.generations.insert_or_assign(generation, created);
}

// The oldest generation still recorded. Passed to stored_from, it counts the objects a remaining
// generation may still name; with no generations, 0 counts everything.
std::uint64_t cutoff_all(const State& state) {
  return state.generations.empty() ? 0 : state.generations.begin()->first;
}

std::uint64_t stored_from(const State& state, std::uint64_t from) {
  std::uint64_t sum = 0;
  for (const auto& [name, seen] : state.seen) {
    if (seen.last >= from) sum = sat_add(sum, seen.size);
  }
  return sum;
}

// Rebuilds the object history from the catalogs on the target, and only when the state has a last
// generation but no history. A failure midway leaves the state partly filled, so the caller must
// not save or use it then.
asio::awaitable<Result<void>> ensure_seen(store::RemoteStore& store, const BackupOptions& options,
                                          const std::string& root, State& state) {
  if (!state.generations.empty() || state.last_generation == 0) co_return Result<void>{};
  std::uint64_t foreign = 0;
  auto listing = co_await catalog_listing(store, root, foreign);
  if (!listing) co_return fail(listing.error());
  for (const auto& [g, name] : *listing) {
    auto bytes = co_await store.get(name);
    if (!bytes) co_return fail(bytes.error());
    if (!*bytes) co_return fail(err::tampered());
    auto checked = check_catalog(**bytes, name, g, options);
    if (!checked) co_return fail(checked.error());
    for (const Entry& e : checked->body.entries) {
      // Starting from generation 0 makes the maximum below work in whatever order the catalogs
      // come: an object named by 4 and 6 ends with 6. The size is the one in the first catalog
      // read that names it.
      auto [it, fresh] =
          state.seen.try_emplace(e.key, Seen{0, std::max<std::uint32_t>(e.parts, 1), e.size});
      (void)fresh;
      it->second.last = std::max(it->second.last, g);
      it->second.parts = std::max<std::uint32_t>({it->second.parts, e.parts, 1});
    }
    state.generations.insert_or_assign(g, checked->body.created_unix);
  }
  co_return Result<void>{};
}

// Objects are uploaded before the catalog that names them, and the new generation enters the state
// file only after that catalog has been read back and checked. A failure before the catalog is
// written therefore leaves no new generation behind, only objects that a later run can reuse or
// remove.
asio::awaitable<Result<RunReport>> run_inner(store::RemoteStore& store,
                                             const BackupOptions& options,
                                             const profile::Retention* retention,
                                             Progress& progress) {
  // 1-2. The root; the cancel flag.
  auto root_r = root(options);
  if (!root_r) co_return fail(err::config_invalid());
  const std::string root = *root_r;
  if (auto c = cancelled(options); !c) co_return fail(c.error());

  // 3. The previous state.
  auto loaded = State::load(options.state_file);
  if (!loaded) co_return fail(loaded.error());
  State previous;
  if (*loaded) {
    previous = std::move(**loaded);
    // A state file of another target is refused, since its generation numbers and uploaded objects
    // say nothing about this one.
    if (previous.target_id != options.target_id) co_return fail(err::config_invalid());
  } else {
    previous.target_id = options.target_id;
  }

  // 4-6. The new generation number.
  std::uint64_t generation = 1;
  // The last known catalog must load before a new generation builds on it. The highest possible
  // number is refused, because adding one would wrap to 0.
  if (previous.last_generation != 0) {
    auto checked = co_await load_catalog(store, options, &previous);
    if (!checked) co_return fail(checked.error());
    if (previous.last_generation == std::numeric_limits<std::uint64_t>::max()) {
      co_return fail(err::config_invalid());
    }
    generation = previous.last_generation + 1;
  }
  RunReport report;
  std::uint64_t foreign = 0;
  auto listing = co_await catalog_listing(store, root, foreign);
  if (!listing) co_return fail(listing.error());
  // A catalog the state does not know: a run wrote it and failed after, so
  // the objects that run put may be named by it and are not written again.
  const bool unknown_catalog =
      !listing->empty() && listing->back().first > previous.last_generation;
  if (!listing->empty()) {
    const std::uint64_t highest = listing->back().first;
    if (highest == std::numeric_limits<std::uint64_t>::max()) co_return fail(err::config_invalid());
    // The new number passes both the state and the target: with 7 in the state and a catalog 9 on
    // the target, the run takes 10.
    generation = std::max(generation, highest + 1);
    // Catalogs without a local state stop the run, as it has no record of the objects they name.
    if (previous.last_generation == 0) co_return fail(err::other("local_state_required"));
  }

  // 7. The remote listing on a first or a full run.
  std::optional<std::set<std::string>> remote;
  // Taken before the upload, so the sweep at the end considers only names that were on the target
  // before this run wrote its own.
  if (previous.last_generation == 0 || options.full) {
    auto names = co_await store.list(root + "/");
    if (!names) co_return fail(names.error());
    remote.emplace(std::make_move_iterator(names->begin()), std::make_move_iterator(names->end()));
  }

  // 8. The scan, through the keep list.
  auto scanned = scan(options.vault_folder);
  if (!scanned) co_return fail(scanned.error());
  std::vector<ScanEntry> work;
  work.reserve(scanned->size() + 1);
  for (ScanEntry& e : *scanned) {
    if (!options.keep_list || options.keep_list->keeps(e.key)) work.push_back(std::move(e));
  }

  // 9. The totals.
  std::uint64_t scanned_bytes = 0;
  for (const ScanEntry& e : work) {
    // An overflowing total ends the run here instead of being capped.
    if (scanned_bytes > std::numeric_limits<std::uint64_t>::max() - e.size) {
      co_return fail(err::config_invalid());
    }
    scanned_bytes += e.size;
  }
  const auto snap = snapshot_size(options.index_snapshot);
  if (!snap) co_return fail(err::local_io());
  // The extra one is the index snapshot, which joins the work list further down.
  progress.counters().files_total.store(work.size() + 1);
  progress.counters().bytes_total.store(sat_add(scanned_bytes, *snap));

  // 10. The report starts empty (the foreign names are known already).
  report = RunReport{};
  report.foreign_catalog_names = foreign;

  // The generation must fit its catalog and the state file before anything
  // is sent.
  work.push_back(ScanEntry{std::string(kSnapshotKey), options.index_snapshot, *snap});
  if (auto room = check_room(previous, work, options); !room) co_return fail(room.error());

  // 11-12. Size check and early pruning.
  if (retention && retention->max_gb != 0) {
    // Both prune and the size check work from the object history, so it has to be filled first.
    if (auto r = co_await ensure_seen(store, options, root, previous); !r)
      co_return fail(r.error());
    std::set<std::string> known;
    for (const auto& [name, record] : previous.uploaded) known.emplace(logical_path(name));
    std::uint64_t pending = 0;
    for (const ScanEntry& e : work) {
      if (e.key == kSnapshotKey) continue;
      // This is an estimate: a file counts in full when its path is new to the target, and not at
      // all when the path is already known. The snapshot is added separately.
      if (!known.contains(root + "/" + e.key)) pending = sat_add(pending, e.size);
    }
    const auto snap_again = snapshot_size(options.index_snapshot);
    if (!snap_again) co_return fail(err::local_io());
    pending = sat_add(pending, *snap_again);
    co_await prune(store, root, previous, *retention, report, pending);
    // Saved at once, because prune may have deleted catalogs and objects; if a later step fails,
    // the file must not go on listing them.
    if (auto r = save_state(options.state_file, previous); !r) co_return fail(r.error());
    const std::uint64_t limit = std::uint64_t{retention->max_gb} * 1'000'000'000ull;
    // Counts from the oldest generation still present, not from the cut, since prune deletes
    // nothing when it is switched off and may stop early. With a limit of 10 GB, 8 GB stored and 3
    // GB pending, the run ends as "target_full" before it uploads.
    if (sat_add(stored_from(previous, cutoff_all(previous)), pending) > limit) {
      co_return fail(err::other("target_full"));
    }
  }

  // 13-19. Uploading.
  State next;
  next.target_id = options.target_id;
  // The history is carried over so that objects only older generations name stay known to prune.
  next.seen = previous.seen;
  next.generations = previous.generations;
  const Partial loaded_resume = load_partial(options, previous.last_generation);
  const std::set<std::string> damaged = load_damaged(options);
  progress.phase("uploading");
  // A named value: g++ 12 destroys a braced temporary of a co_await
  // expression twice.
  UploadInput input{work,
                    root,
                    generation,
                    previous,
                    loaded_resume,
                    remote ? &*remote : nullptr,
                    partial_path(options),
                    nullptr,
                    damaged.empty() ? nullptr : &damaged,
                    unknown_catalog ? nullptr : &loaded_resume.written};
  // The input holds pointers to locals of this coroutine, which stay alive until the awaited
  // upload has finished.
  auto uploaded = co_await upload_phase(store, options, progress, std::move(input));
  if (!uploaded) co_return fail(uploaded.error());
  next.uploaded = std::move(uploaded->uploaded);
  // What runs without a generation put on the target: once a run ends
  // well, a target that allows deletion keeps none of it that no catalog
  // names.
  const std::map<std::string, Written> written = std::move(uploaded->resume.written);
  const bool tidy = retention != nullptr && retention->prune && !written.empty();
  report.uploaded = uploaded->uploaded_files;
  report.reused = uploaded->reused_files;
  report.bytes_sent = uploaded->bytes_sent;
  report.left_out = uploaded->left_out;
  report.kept_earlier = uploaded->kept_earlier;

  // 20.
  if (auto c = cancelled(options); !c) co_return fail(c.error());

  // 21. Nothing changed: no generation.
  if (previous.last_generation != 0 && next.uploaded == previous.uploaded) {
    report.generation = previous.last_generation;
    std::error_code ec;
    // The error is ignored, as in the removal after a new generation: a leftover file does not
    // fail the run.
    fs::remove(partial_path(options), ec);
    State copy = previous.clone();
    if (retention) {
      if (auto r = co_await ensure_seen(store, options, root, copy); !r) co_return fail(r.error());
      co_await prune(store, root, copy, *retention, report, 0);
      // Saved before the further removals, which read the state but do not change it.
      if (auto r = save_state(options.state_file, copy); !r) co_return fail(r.error());
      if (tidy) co_await remove_unfinished(store, root, options, written, copy, report);
      // The sweep is skipped once a warning is set, so it does not begin after a deletion step
      // that failed.
      if (options.full && retention->prune && !report.warning && remote) {
        co_await sweep_unused(store, root, options, *remote, report);
      }
    } else {
      fill_space(copy, report);
    }
    progress.counters().bytes_sent.store(report.bytes_sent);
    note_warnings(report);
    co_return report;
  }

  // 22. The catalog.
  const std::uint64_t created = now();
  Body body;
  body.version = 1;
  body.vault_id = options.vault_id;
  body.generation = generation;
  body.created_unix = created;
  body.prev = previous.last_catalog_hash;
  body.entries.reserve(next.uploaded.size());
  for (const auto& [name, record] : next.uploaded) {
    Entry e;
    e.key = name;
    // With encryption a file of 5,000 bytes is entered as 8,192, so a history rebuilt from
    // catalogs holds rounded sizes.
    e.size = options.encrypt ? round_up_4k(record.size) : record.size;
    e.keyed_hash = record.keyed_hash;
    e.flags = record.flags;
    e.parts = record.parts;
    e.part_hashes = record.part_hashes;
    body.entries.push_back(std::move(e));
  }
  // Taken before the body is moved away below. It is compared with the catalog read back from the
  // target, then kept in the state, where the next generation's catalog takes it as its prev and
  // so links to this one.
  const std::string mac = options.keys.hash(body_json(body));
  const std::string name = catalog_name(root, generation);
  {
    // The listing is older than the upload, so the name is looked up again just before writing; a
    // catalog found there ends the run instead of being overwritten.
    auto existing = co_await store.get(name);
    if (!existing) co_return fail(existing.error());
    if (*existing) co_return fail(err::other("catalog_exists"));
  }
  auto encoded = catalog_bytes(std::move(body), name, options);
  if (!encoded) co_return fail(encoded.error());
  // The last look at the cancel flag. Once the catalog is sent, the run goes on to its bookkeeping
  // so that the state file can catch up with the target.
  if (auto c = cancelled(options); !c) co_return fail(c.error());
  progress.phase("catalog");
  const std::uint64_t catalog_length = encoded->size();
  if (auto r = co_await store.put(name, *encoded); !r) co_return fail(r.error());
  {
    auto back = co_await store.get(name);
    if (!back) co_return fail(back.error());
    // Length, contents and keyed hash must all match what was sent before the state may name this
    // generation.
    if (!*back || (*back)->size() != catalog_length) co_return fail(err::tampered());
    auto checked = check_catalog(**back, name, generation, options);
    if (!checked) co_return fail(checked.error());
    if (checked->mac != mac) co_return fail(err::tampered());
  }

  // 23. Bookkeeping.
  next.last_generation = generation;
  next.last_catalog_hash = mac;
  // The previous state had no history, so it is rebuilt into a separate state. That one needs the
  // previous generation number, because with 0 ensure_seen would return at once and leave it
  // empty.
  if (previous.last_generation != 0 && previous.generations.empty()) {
    State fresh;
    fresh.target_id = options.target_id;
    fresh.last_generation = previous.last_generation;
    if (auto r = co_await ensure_seen(store, options, root, fresh); !r) co_return fail(r.error());
    next.seen = std::move(fresh.seen);
    next.generations = std::move(fresh.generations);
  }
  // This has to come after the history is replaced and before prune. Otherwise objects the new
  // generation still uses could carry an older mark and be deleted with the generations that are
  // dropped.
  record_generation(next, generation, created);
  // The state is saved before the partial record is removed, so if saving fails the next run still
  // finds that record.
  if (auto r = save_state(options.state_file, next); !r) co_return fail(r.error());
  {
    std::error_code ec;
    fs::remove(partial_path(options), ec);
  }
  if (!damaged.empty()) {
    // What was stored again is mended; a damaged copy the new generation
    // still names (its file changed while read) stays for the next run.
    std::set<std::string> still;
    for (const auto& name : damaged) {
      if (next.uploaded.contains(name)) still.insert(name);
    }
    (void)save_damaged(options, still);
  }
  if (retention) {
    // Nothing is pending any more: the uploaded objects are already counted in the history.
    co_await prune(store, root, next, *retention, report, 0);
    if (auto r = save_state(options.state_file, next); !r) co_return fail(r.error());
    if (tidy) co_await remove_unfinished(store, root, options, written, next, report);
    if (options.full && retention->prune && !report.warning && remote) {
      co_await sweep_unused(store, root, options, *remote, report);
    }
  } else {
    fill_space(next, report);
  }
  // The catalog's length is added only here, so the unchanged path above reports the upload's
  // bytes alone.
  report.bytes_sent = sat_add(report.bytes_sent, catalog_length);
  progress.counters().bytes_sent.store(report.bytes_sent);
  report.generation = generation;
  note_warnings(report);
  co_return report;
}

}  // namespace kestrin_remote::backup
