#pragma once
// The body of one remote backup job: the target's store, the layout of the
// vault's objects on it, and the backup run or the verify run, ending in one
// outcome. Used by the job slot's runner (remote_job) and by tests.

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "remote/backup/options.h"
#include "remote/backup/progress.h"
#include "remote/backup/state.h"
#include "remote/store/secrets.h"
#include "remote/store/store.h"
#include "worker/backup.h"

namespace kestrin_worker::backup {

// The layout prefix of a job: the profile's folder (every leading and
// trailing "/" removed) when the target already holds this vault's objects
// under it, else empty. Fills `options.folder`; an error word when the
// catalog listing it needs fails.
asio::awaitable<std::expected<void, std::string>> layout_prefix(
    kestrin_remote::store::RemoteStore& store, const Profile& profile,
    const kestrin_remote::backup::State* state, kestrin_remote::backup::BackupOptions& options);

// Runs one job to its end. `store` is the store to use when it holds one,
// and receives the one opened otherwise; the caller keeps it until every
// task of the job has ended and drops it while the run time the job ran on
// still exists (its connections are that run time's sockets). Once the
// options' cancel flag is set, the store operation under way is let go
// within 20 ms and the job ends with "cancelled", whatever the target does.
asio::awaitable<Outcome> run_job(const Profile& profile,
                                 const kestrin_remote::secrets::JobSecrets& secrets,
                                 kestrin_remote::backup::BackupOptions& options, std::string action,
                                 kestrin_remote::backup::Progress progress,
                                 kestrin_remote::store::StorePtr& store);

}  // namespace kestrin_worker::backup
