// The vault host's backups: one started on request, and the scheduled check
// that starts the first due one.

#include <chrono>
#include <string>

#include "base/json.h"
#include "base/utf8.h"
#include "host/protection_options.h"
#include "host/requests.h"
#include "host/state.h"
#include "remote/store/secrets.h"
#include "worker/client.h"
#include "worker/protocol/reply.h"
#include "worker/protocol/request.h"
#include "worker/protocol/response.h"

namespace kestrin_host {

namespace {

using protocol::ErrorKind;
using protocol::Reply;
using protocol::Request;
using protocol::Response;
namespace backup = kestrin_worker::backup;

// The shortest time between two passes of scheduled(); a pass starts one backup at most.
constexpr auto kScheduleEvery = std::chrono::seconds(60);

std::int64_t unix_nanos() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return ns < 0 ? 0 : ns;
}

}  // namespace

// ---- backups ------------------------------------------------------------------------------------

Response RequestContext::backup(WorkerClient& client, const std::string& target,
                                const std::string& action) {
  // An action no job carries out is refused before anything is prepared.
  if (!backup::known_action(action)) {
    return Response::error(ErrorKind::BadRequest, std::string(backup::kUnknownAction));
  }
  if (backups.busy()) {
    return Response::error(ErrorKind::BadRequest, "a backup is running: wait for it or stop it");
  }
  CallResult listed_remotes = client.call(Request{Request::Remotes{vault_name}});
  // A failed call and a reply of another kind both end as null here. The pointer leads into
  // listed_remotes, which must stay alive while it is used.
  const auto* remotes = listed_remotes ? listed_remotes->get_if<Reply::Remotes>() : nullptr;
  if (remotes == nullptr) return worker_error(listed_remotes);
  std::vector<backup::Profile> profiles = backup::read_profiles(remotes->list);
  auto found = std::find_if(profiles.begin(), profiles.end(),
                            [&](const backup::Profile& p) { return p.id == target; });
  if (found == profiles.end())
    return Response::error(ErrorKind::BadRequest, "no such backup target");
  backup::Profile& profile = *found;

  if (service_mode) {
    // The service takes the job whole, with the target's credentials read
    // from the secret store here: it reads none itself.
    auto secrets = kestrin_remote::secrets::for_job(profile);
    if (!secrets) {
      return Response::error(ErrorKind::BadRequest, "the target credentials are not available");
    }
    // Builds one JSON object by hand, directly in the Password: two fields a and b give
    // {"a":"…","b":"…"}, and no fields give {}. write_string does the quoting of names and values.
    protocol::Password secret("{");
    bool first = true;
    for (const auto& [field, value] : *secrets) {
      if (!first) secret.push_back(',');
      first = false;
      kestrin::json::write_string(secret, field);
      secret.push_back(':');
      kestrin::json::write_string(secret, value.view());
    }
    secret.push_back('}');
    // Cleared before the call, so that the separate values do not stay in memory while the worker
    // is busy with the request.
    secrets->clear();  // every value wipes itself as it goes
    CallResult ran = client.call(Request{Request::BackupRun{
        vault_name, kestrin::json::to_json(profile), action, std::move(secret)}});
    if (!ran) return worker_error(ran);
    return Response::ok(std::move(*ran));
  }

  // What jobs cut short left is recorded before the next one, with a line
  // for each.
  (void)backups.record_ended_jobs(backup::state_dir(fs::path(options.vault_dir)));
  // Stays empty for "verify", which gets no index snapshot; the worker is then sent an empty path,
  // and the state folder is not created here.
  std::optional<fs::path> snapshot;
  if (action != "verify") {
    const fs::path dir = backup::state_dir(fs::path(options.vault_dir));
    // The id and the time in nanoseconds keep runs apart: target "nas" at 1700000000000000000
    // gives index-nas-1700000000000000000.sqlite.
    snapshot = dir / ("index-" + profile.id + "-" + std::to_string(unix_nanos()) + ".sqlite");
    if (!backup::make_state_dir(dir)) {
      return Response::error(ErrorKind::BadRequest, "the vault folder is not writable");
    }
  }
  CallResult prepared_reply = client.call(Request{Request::BackupPrepare{
      vault_name, profile.id,
      snapshot ? kestrin::base::lossy_utf8(snapshot->native()) : std::string(), profile.exclude}});
  const auto* ready = prepared_reply ? prepared_reply->get_if<Reply::BackupReady>() : nullptr;
  if (ready == nullptr) return worker_error(prepared_reply);
  // The seed arrives as hex text. One that does not decode ends the request before a job is
  // started.
  auto seed = backup::seed_from_hex(ready->seed.view());
  if (!seed) return Response::error(ErrorKind::BadRequest, "the vault key is not available");

  auto started = backups.start(action, profile,
                               backup::Prepared{ready->vault_dir, vault_name, snapshot, *seed});
  if (!started) {
    // No job has taken over the snapshot, so it is removed here with the keep list whose path
    // derives from it. Errors go into ec and are dropped, so the caller still gets the reason the
    // start failed.
    if (snapshot) {
      std::error_code ec;
      fs::remove(backup::keep_list_path(*snapshot), ec);
      fs::remove(*snapshot, ec);
    }
    if (started.error() == backup::kThreadStartFailed) {
      return Response::error(ErrorKind::Io, std::string(backup::kNoJobThread));
    }
    return Response::error(ErrorKind::BadRequest, started.error());
  }
  // Says that the job was started, not how it ended; progress and result are not part of this
  // answer.
  return Response::ok(Reply{Reply::Done{}});
}

void RequestContext::scheduled(WorkerClient& client, Clock::time_point& last_check, Writer& out) {
  if (now - last_check < kScheduleEvery) return;
  // Set before the steps that can fail, so a pass that ends early also waits the full interval.
  // With last_check at 0 s, a call at 59 s returns above and one at 60 s goes on.
  last_check = now;
  if (backups.busy()) return;
  CallResult listed_remotes = client.call(Request{Request::Remotes{vault_name}});
  const auto* remotes = listed_remotes ? listed_remotes->get_if<Reply::Remotes>() : nullptr;
  if (remotes == nullptr) return;
  const std::vector<backup::Profile> profiles = backup::read_profiles(remotes->list);
  const auto scheduled_target = [](const backup::Profile& p) {
    return p.enabled && p.schedule.every != "off";
  };
  // With nothing scheduled, the pass ends before it reads the state folder or asks the worker for
  // its status.
  if (std::none_of(profiles.begin(), profiles.end(), scheduled_target)) return;

  std::vector<protocol::BackupSummary> history;
  if (!service_mode) {
    history = backup::summaries(backup::state_dir(fs::path(options.vault_dir)));
  } else {
    CallResult s = client.call(Request{Request::Status{vault_name}});
    const auto* info = s ? s->get_if<protocol::StatusInfo>() : nullptr;
    if (info == nullptr) return;
    // In service mode the job was handed to the worker, so its status is asked as well: a backup
    // without done_secs_ago has not finished, and no other is started beside it.
    if (info->backup && !info->backup->done_secs_ago) return;
    history = info->backups;
  }
  for (const backup::Profile& p : profiles) {
    if (!p.enabled) continue;
    std::optional<protocol::BackupSummary> summary;
    for (const auto& h : history) {
      // The last matching entry wins. A target without history leaves the summary empty, and
      // due_now() decides on the schedule with that.
      if (h.target == p.id) summary = h;
    }
    if (!backup::due_now(p.schedule, summary)) continue;
    const std::string action = p.schedule.kind == "full" ? "full" : "run";
    // Takes the same path as a backup on request, so the busy test and the lookup of the target
    // are made again, on a newly fetched list.
    const Response started = backup(client, p.id, action);
    if (const auto* e = std::get_if<Response::Error>(&started.value)) {
      line(out, "scheduled backup not started: " + e->kind);
    } else {
      line(out, "scheduled backup started (" + action + ")");
    }
    // Leaves after one attempt, started or not. Other due targets wait for a later pass, and the
    // order of the profiles decides which goes first.
    return;
  }
}

}  // namespace kestrin_host
