// One remote backup job, from the prepared vault to its outcome.

#include "worker/backup_job.h"

#include <sys/stat.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>

#include "remote/backup/keep_list.h"
#include "remote/backup/keys.h"
#include "remote/backup/run.h"
#include "remote/store/open.h"
#include "remote/store/retrying.h"
#include "remote/store/runtime.h"
#include "remote/targets/object/connect.h"
#include "remote/targets/settings.h"

// g++ 12 sees Asio's coroutine frame allocator and deallocator as a
// mismatched pair once it inlines them into a large coroutine; they match.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace kestrin_worker::backup {

namespace remote = kestrin_remote::backup;
namespace store = kestrin_remote::store;

namespace {

constexpr auto kRetryBase = std::chrono::seconds(2);

Outcome failed(std::string_view word) {
  Outcome o;
  o.error = std::string(word);
  return o;
}

std::string trimmed_folder(const Profile& profile) {
  std::string folder = profile.value("folder").value_or("");
  const std::size_t first = folder.find_first_not_of('/');
  if (first == std::string::npos) return {};
  const std::size_t last = folder.find_last_not_of('/');
  return folder.substr(first, last - first + 1);
}

asio::awaitable<Outcome> work(store::RemoteStore& plain, const Profile& profile,
                              remote::BackupOptions& options, const std::string& action,
                              remote::Progress progress) {
  if (action == "verify") {
    auto loaded = remote::State::load(options.state_file);
    std::optional<remote::State> state;
    if (loaded && *loaded) state = std::move(**loaded);
    progress.begin("verifying");
    std::vector<std::string> damaged;
    auto r = co_await remote::verify_inner(plain, options, progress, state ? &*state : nullptr,
                                           &damaged);
    progress.finish(r);
    if (!r) {
      Outcome o = failed(r.error().word());
      if (!damaged.empty()) o.damaged = std::move(damaged.front());
      co_return o;
    }
    Outcome o;
    o.files = r->entries;
    o.generation = r->generation;
    if (r->foreign_catalog_names > 0) o.warning = std::string(remote::kForeignCatalogWarning);
    co_return o;
  }
  progress.begin("scanning");
  remote::Retrying retrying(plain, kRetryBase);
  const kestrin_remote::profile::Retention* retention =
      profile.write_only ? nullptr : &profile.retention;
  auto r = co_await remote::run_inner(retrying, options, retention, progress);
  progress.finish(r);
  if (!r) co_return failed(r.error().word());
  Outcome o;
  o.warning = r->warning;
  o.stored_bytes = r->stored_bytes;
  o.full_bytes = r->full_bytes;
  o.growth_per_day = r->growth_per_day;
  o.kept = r->kept;
  o.pruned_generations = r->pruned_generations;
  o.pruned_objects = r->pruned_objects;
  o.pruned_bytes = r->pruned_bytes;
  o.swept_objects = r->swept_objects;
  o.files = r->uploaded + r->reused;
  o.uploaded = r->uploaded;
  o.bytes_sent = r->bytes_sent;
  o.generation = r->generation;
  o.left_out = r->left_out;
  co_return o;
}

}  // namespace

asio::awaitable<std::expected<void, std::string>> layout_prefix(store::RemoteStore& store,
                                                                const Profile& profile,
                                                                const remote::State* state,
                                                                remote::BackupOptions& options) {
  const std::string folder = trimmed_folder(profile);
  options.folder.clear();
  if (folder.empty()) co_return std::expected<void, std::string>{};
  const std::string under = folder + "/" + options.vault_id;
  if (state && state->last_generation != 0) {
    for (const auto& [name, record] : state->uploaded) {
      if (name.starts_with(under + "/")) {
        options.folder = folder;
        break;
      }
    }
    co_return std::expected<void, std::string>{};
  }
  std::uint64_t foreign = 0;
  auto listing = co_await remote::catalog_listing(store, under, foreign);
  if (!listing) co_return std::unexpected(std::string(listing.error().word()));
  if (!listing->empty()) options.folder = folder;
  co_return std::expected<void, std::string>{};
}

namespace {

asio::awaitable<Outcome> job_body(const Profile& profile,
                                  const kestrin_remote::secrets::JobSecrets& secrets,
                                  remote::BackupOptions& options, std::string action,
                                  remote::Progress progress, store::StorePtr& held) {
  if (options.cancel->load()) co_return failed("cancelled");
  if (!held) {
    auto opened = store::open(profile, secrets);
    if (!opened) co_return failed(opened.error().word());
    held = std::move(*opened);
  }
  // Every operation of the job ends as soon as it is cancelled, whatever
  // the target does meanwhile.
  remote::Cancellable target(*held, options.cancel);
  auto loaded = remote::State::load(options.state_file);
  std::optional<remote::State> state;
  if (loaded && *loaded) state = std::move(**loaded);
  auto layout = co_await layout_prefix(target, profile, state ? &*state : nullptr, options);
  if (!layout) co_return failed(layout.error());
  state.reset();
  co_return co_await work(target, profile, options, action, progress);
}

}  // namespace

asio::awaitable<Outcome> run_job(const Profile& profile,
                                 const kestrin_remote::secrets::JobSecrets& secrets,
                                 remote::BackupOptions& options, std::string action,
                                 remote::Progress progress, store::StorePtr& held) {
  Outcome o = co_await job_body(profile, secrets, options, std::move(action), progress, held);
  if (o.error && options.cancel->load()) {
    // Whatever a cancelled job ran into on its way out, it ended because it
    // was cancelled.
    o = failed("cancelled");
    progress.finish_error(kestrin_remote::backup::err::cancelled());
  }
  if (o.error) {
    // A refused host key or certificate is named, so that the user can
    // check it and pin it: the refusal alone leaves no way to find it.
    if (held) o.seen_fingerprint = held->seen_fingerprint();
    // The word denied stands for a refused sign-in as well as a refused
    // action: the message says which, and where.
    if (held && *o.error == "denied") o.message = held->refusal();
    // A share whose folder is not there is named, with the way out: its
    // disk is not mounted, or the folder was never made.
    if (*o.error == "not_found") {
      o.message = kestrin_remote::connect::share_folder_missing(profile);
    }
    // A word that leaves it open (the settings refused, a kind or an
    // operation not offered, the secret store, the connection) is said in
    // words, as far as the target's settings tell.
    if (!o.message) o.message = kestrin_remote::settings::failure_text(profile, *o.error);
    // The target still holds what the last good run left there.
    auto loaded = remote::State::load(options.state_file);
    if (loaded && *loaded) o.generation = (*loaded)->last_generation;
  }
  // Credentials went out in the clear whether or not the job went well.
  if (!o.warning && kestrin_remote::connect::sends_credentials_in_clear(profile)) {
    o.warning = std::string(kCredentialsInClear);
  }
  co_return o;
}

Outcome remote_job(const JobRun& job) { return remote_job(job, nullptr); }

Outcome remote_job(const JobRun& job, store::StorePtr store) {
  const Prepared& prepared = job.prepared;
  const Profile& profile = job.profile;
  // The secrets that came with the job: in worker mode none, and the stores
  // read them from the secret store themselves (the map is not marked
  // complete).
  const kestrin_remote::secrets::JobSecrets& secrets = job.secrets;
  const remote::BackupKeys keys = remote::BackupKeys::derive(prepared.seed.span(), profile.id);

  const fs::path dir = state_dir(fs::path(prepared.vault_folder));
  if (!make_state_dir(dir)) return failed("local_io");
  std::optional<remote::KeepList> keep;
  if (prepared.snapshot) {
    auto k = remote::KeepList::load(*prepared.snapshot);
    if (!k) return failed("local_io");
    keep = std::move(*k);
  }
  auto state_file = remote::state_file_path(dir, profile.id);
  if (!state_file) return failed(state_file.error().word());

  remote::BackupOptions options{
      .keep_list = std::move(keep),
      .vault_folder = fs::path(prepared.vault_folder),
      .index_snapshot = prepared.snapshot.value_or(fs::path()),
      .state_file = *state_file,
      .folder = {},
      .vault_id = prepared.vault_id,
      .target_id = profile.id,
      .keys = keys,
      .cancel = job.cancel_handle ? job.cancel_handle : std::make_shared<std::atomic<bool>>(false),
      .concurrency = 4,
      .encrypt = profile.encrypt,
      .full = job.action == "full",
      .compression = remote::compression_from_profile(profile)};

  // The run time runs until every task of the job has ended (a store's
  // operations on threads of their own included). The store is dropped
  // after that but before the run time: the connections it keeps are the
  // run time's sockets, and closing one deregisters it from the run time.
  std::optional<Outcome> outcome;
  {
    asio::io_context io(1);
    store::StorePtr held = std::move(store);
    asio::co_spawn(
        io, run_job(profile, secrets, options, job.action, job.live, held),
        [&](std::exception_ptr e, Outcome o) { outcome = e ? failed("local_io") : std::move(o); });
    // Even past a handler that threw: work handed to another thread (a
    // store's blocking calls) comes back to this run time, which must not
    // end before it has.
    while (true) {
      try {
        io.run();
        break;
      } catch (...) {
        if (!outcome) outcome = failed("local_io");
      }
    }
  }
  return outcome ? std::move(*outcome) : failed("local_io");
}

}  // namespace kestrin_worker::backup
