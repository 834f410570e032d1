// The sync and group requests of the vault host, answered through the real
// sync service and its group manager, and the watcher's sync steps on it.
//
// Each request makes one call of the service or the manager. Status
// requests answer the service's status after the call, view requests the
// call's own result; their failures are named by two tables.

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <utility>
#include <variant>

#include "base/utf8.h"
#include "host/host.h"
#include "host/place.h"
#include "host/place_internal.h"
#include "host/sync_service.h"
#include "sync/groups/manager.h"
#include "sync/ledger/activity.h"
#include "sync/search/search.h"
#include "sync/service/service.h"
#include "sync/service/sharing.h"
#include "worker/protocol/host_request.h"
#include "worker/protocol/reply.h"
#include "worker/protocol/response.h"

namespace kestrin_host {

namespace {

namespace json = kestrin::json;
namespace svc = kestrin_sync::service;
namespace groups = kestrin_sync::groups;
using kestrin::base::IoError;
using kestrin::base::IoKind;
using protocol::HostRequest;
using protocol::Reply;
using protocol::Response;

using Done = std::expected<void, IoError>;
using Viewed = std::expected<json::Value, IoError>;

// Both word tables turn this kind into "invalid_input", so a request refused here reads to the
// caller like one the service itself refused.
IoError invalid(std::string text) { return IoError::custom(IoKind::InvalidInput, std::move(text)); }

constexpr std::string_view kBadRole = "role must be read, write or none";
constexpr std::string_view kBadTest = "the test must be disk or network";

// Tested by the OS code, ahead of the kind, because the two tables name it differently: "io" in an
// answer with the status, "not_reachable" in a view.
bool not_connected(const IoError& e) { return e.os_code == ENOTCONN; }

// The common end of the successful answers: status and view results leave in the same SyncInfo
// reply, so a client has to know from its own request which shape it gets.
Response info(json::Value v) { return Response::ok(Reply{Reply::SyncInfo{std::move(v)}}); }

// A status request: the failure by the status table, else the status after
// the call (with "changed" last for sync_now).
Response status_answer(svc::SyncService& s, const Done& done, bool share = false,
                       std::optional<std::uint64_t> changed = std::nullopt) {
  // `share` changes a single word, the one for NotFound. A failed request returns here before the
  // status is read, so its answer carries the error alone.
  if (!done) return Response::error(status_word(done.error(), share), done.error().message());
  json::Value status = s.status();
  if (changed) {
    // Appending keeps the status's own keys in front. The optional is tested for presence and not
    // for its value, so a sync that changed nothing still answers "changed": 0.
    if (json::Object* o = status.as_object()) o->push_back({"changed", json::Value(*changed)});
  }
  return info(std::move(status));
}

// The answer to the request that made an invitation: the status, in which
// only this caller sees the new invitation's code.
Response share_answer(svc::SyncService& s, const HostRequest::SyncShare& q) {
  // The failure is named with `share` set, so NotFound reads "no_network" here and "not_found" in
  // the other requests answered with the status.
  auto made = s.share(q.folder, q.expires_in, q.multi);
  if (!made) return Response::error(status_word(made.error(), true), made.error().message());
  return info(s.status(made->id));
}

// A view request: the failure by the view table, else the result.
Response view_answer(Viewed viewed) {
  // Callers wrap either a finished JSON value or an error in `Viewed`, so the naming of view
  // failures stays in this one place.
  if (!viewed) return Response::error(view_word(viewed.error()), viewed.error().message());
  return info(std::move(*viewed));
}

// An open's fetch thread holds the service; a service that no handle holds
// any more is being shut down and starts none.
Viewed stopping_view() {
  // Kind Other has no row in the view table, so the caller gets the word "io" with this text.
  return std::unexpected(IoError::custom(IoKind::Other, "the sync service is stopping"));
}

// A shared folder's speed report.
Viewed speed_view(svc::SyncService& s, const std::string& share) {
  // Serves both the plain speed request and the answer to a started bench, so the two replies have
  // the same shape.
  auto view = s.speed(share);
  if (!view) return std::unexpected(view.error());
  return view->to_json();
}

Viewed group_list(groups::manager::Manager& m) {
  return groups::manager::group_views_to_json(m.list());
}

// The group list after an operation that succeeded.
Viewed then_list(groups::manager::Manager& m, const groups::Result<void>& done) {
  // The operation has already run by the time this is called, since it is evaluated as the
  // argument. The list read below therefore shows its effect, and after an error no list is read.
  if (!done) return std::unexpected(done.error());
  return group_list(m);
}

Viewed group_request(svc::SyncService& s, const HostRequest& r) {
  using H = HostRequest;
  using K = HostRequest::Kind;
  // The manager is opened (and its scheduler started) on its first use; this
  // request holds it while it runs.
  const std::shared_ptr<groups::manager::Manager> m = s.groups();
  // The cases below use the manager without a check, so a null one has to end the request here.
  if (!m)
    return std::unexpected(IoError::custom(IoKind::Other, "the sync groups cannot be opened"));
  switch (r.kind()) {
    case K::GroupList:
      return group_list(*m);
    case K::GroupSave: {
      // A group that does not parse gives a text and not an IoError. It is wrapped as invalid
      // input, and nothing reaches the manager.
      auto group = groups::Group::from_json_value(r.get<H::GroupSave>().group);
      if (!group) return std::unexpected(invalid(std::move(group.error())));
      // Answers the group as the manager saved it, not the whole list as delete, analyse and run
      // do.
      auto saved = m->save(std::move(*group));
      if (!saved) return std::unexpected(saved.error());
      return saved->to_json_value();
    }
    case K::GroupDelete:
      return then_list(*m, m->remove(r.get<H::GroupDelete>().id));
    case K::GroupAnalyse: {
      const auto& q = r.get<H::GroupAnalyse>();
      groups::Options options;
      options.override_from = q.override_from;
      // The request's list becomes a set, so duplicates collapse and its order has no effect.
      options.confirmed = std::set<std::string>(q.confirmed.begin(), q.confirmed.end());
      return then_list(*m, m->analyse(q.id, options));
    }
    case K::GroupResult: {
      // The result stays in this local because the next line passes a pointer into it; it must
      // live until the JSON is built. With no analysis held, a null pointer is passed instead.
      const auto held = m->analysis(r.get<H::GroupResult>().id);
      return groups::plan::to_json_value(held ? &*held : nullptr);
    }
    case K::GroupRun:
      return then_list(*m, m->run(r.get<H::GroupRun>().id));
    case K::GroupStop:
      // No outcome is looked at, so the list is the answer whether or not something was running
      // under this id.
      m->stop(r.get<H::GroupStop>().id);
      return group_list(*m);
    // sync_answer routes just the group kinds here, each of which has a case above. A new group
    // kind needs a case in both switches.
    default:
      return std::unexpected(invalid("not a group request"));
  }
}

}  // namespace

// ---- naming failures ---------------------------------------------------------------------------

std::string status_word(const IoError& e, bool share) {
  // Comes before the switch so that a lost connection gets its word whatever kind the error
  // carries.
  if (not_connected(e)) return "io";
  switch (e.kind) {
    case IoKind::NotFound:
      // `share` is true just for the request that makes an invitation; see share_answer.
      return share ? "no_network" : "not_found";
    case IoKind::PermissionDenied:
      return "permission_denied";
    case IoKind::AlreadyExists:
      return "already_shared";
    case IoKind::WouldBlock:
      return "busy";
    case IoKind::InvalidInput:
      return "invalid_input";
    default:
      return "io";
  }
}

// The same kinds can have other words than in status_word: PermissionDenied is "protected" and
// AlreadyExists is "busy". WouldBlock has no row here and falls to "io". Moving a request from one
// kind of answer to the other therefore changes the words its client sees.
std::string view_word(const IoError& e) {
  if (not_connected(e)) return "not_reachable";
  switch (e.kind) {
    case IoKind::NotFound:
      return "not_found";
    case IoKind::PermissionDenied:
      return "protected";
    case IoKind::AlreadyExists:
      return "busy";
    case IoKind::InvalidInput:
      return "invalid_input";
    case IoKind::Unsupported:
      return "unsupported";
    default:
      return "io";
  }
}

// ---- one request ------------------------------------------------------------------------------

Response sync_answer(svc::SyncService& s, const HostRequest& r) {
  using H = HostRequest;
  using K = HostRequest::Kind;
  // Each case picks its answer builder, and with it the failure table and the shape of the reply.
  // `r.get` must name the payload that belongs to the case's kind.
  switch (r.kind()) {
    // ---- status requests
    case K::SyncStatus:
      // An empty `Done` is an expected that holds success, so this answers the plain status.
      return status_answer(s, {});
    case K::SyncShare:
      return share_answer(s, r.get<H::SyncShare>());
    case K::SyncNow: {
      auto changed = s.sync_now();
      if (!changed) return status_answer(s, std::unexpected(changed.error()));
      return status_answer(s, {}, false, *changed);
    }
    case K::SyncAccess: {
      const std::string& role = r.get<H::SyncAccess>().role;
      // The words are matched exactly and before the conversion below, whose last branch takes
      // whatever is left as None. Without this check "Read" or an empty role would be passed on as
      // None.
      if (role != "read" && role != "write" && role != "none") {
        return status_answer(s, std::unexpected(invalid(std::string(kBadRole))));
      }
      const auto& q = r.get<H::SyncAccess>();
      const svc::Role parsed = role == "read"    ? svc::Role::Read
                               : role == "write" ? svc::Role::Write
                                                 : svc::Role::None;
      return status_answer(s, s.set_access(q.share, q.device, parsed, q.expires));
    }
    // These never fail, and an id that matches nothing changes nothing.
    case K::SyncCancelInvite:
      s.cancel_invite(r.get<H::SyncCancelInvite>().id);
      return status_answer(s, {});
    case K::SyncDecide: {
      const auto& q = r.get<H::SyncDecide>();
      (void)s.decide(q.id, q.allow);
      return status_answer(s, {});
    }
    case K::SyncJoin: {
      const auto& q = r.get<H::SyncJoin>();
      return status_answer(s, s.join(q.code, q.folder, q.on_demand));
    }
    case K::SyncJoinResolve:
      return status_answer(s, s.resolve_join(r.get<H::SyncJoinResolve>().choice));
    case K::SyncJoinOffer: {
      const auto& q = r.get<H::SyncJoinOffer>();
      return status_answer(s, s.join_offer(q.device, q.share, q.folder, q.on_demand));
    }
    case K::SyncKeepOnServer: {
      const auto& q = r.get<H::SyncKeepOnServer>();
      // On success the call yields a value that the answer does not carry; just success or the
      // error is passed on, and the caller reads the new state from the status.
      auto kept = s.keep_on_server(q.device, q.folder);
      return status_answer(s, kept ? Done{} : Done(std::unexpected(kept.error())));
    }
    case K::SyncRevoke: {
      const auto& q = r.get<H::SyncRevoke>();
      return status_answer(s, s.revoke(q.share, q.device));
    }
    case K::SyncRemove:
      return status_answer(s, s.remove(r.get<H::SyncRemove>().share));
    case K::SyncAutoKeep:
      return status_answer(s, s.set_auto_keep(r.get<H::SyncAutoKeep>().device));
    case K::SyncDelete: {
      const auto& q = r.get<H::SyncDelete>();
      // Unlike its neighbours this one answers as a view: failures use the view words, and success
      // is a small object such as {"recycled": 3} in place of the status.
      auto n = s.delete_share(q.share, q.everywhere, q.recycle);
      if (!n) return view_answer(std::unexpected(n.error()));
      return view_answer(json::Value(json::Object{{"recycled", *n}}));
    }
    // Pairing, discovery and trust (the service's own texts and kinds).
    case K::SyncLinkDismiss:
      s.link_dismiss(r.get<H::SyncLinkDismiss>().id);
      return status_answer(s, {});
    case K::SyncPairWindow:
      // Opening can fail and its result is passed on; closing gives no result, so the plain status
      // follows. The value 300 is the same one pairing_window passes.
      if (r.get<H::SyncPairWindow>().open) return status_answer(s, s.pair_window_open(300));
      s.pair_window_close();
      return status_answer(s, {});
    case K::SyncPairWith:
      return status_answer(s, s.pair_with(r.get<H::SyncPairWith>().id));
    case K::SyncPairRequest:
      return status_answer(s, s.pair_request(r.get<H::SyncPairRequest>().id));
    case K::SyncPairConfirm:
      return status_answer(s, s.pair_confirm(r.get<H::SyncPairConfirm>().allow));
    case K::SyncDiscovery:
      return status_answer(s, s.set_discovery(r.get<H::SyncDiscovery>().on));
    case K::SyncTrust: {
      const auto& t = r.get<H::SyncTrust>();
      return status_answer(s, s.trust(t.device, t.trusted));
    }
    case K::SyncForget: {
      const auto& f = r.get<H::SyncForget>();
      return status_answer(s, s.forget(f.device, f.recycle));
    }
    case K::SyncRepair:
      return status_answer(s, s.repair(r.get<H::SyncRepair>().share));

    // ---- view requests
    case K::SyncActivity: {
      auto events = s.activity(r.get<H::SyncActivity>().share);
      if (!events) return view_answer(std::unexpected(events.error()));
      return view_answer(kestrin_sync::activity::events_to_json(*events));
    }
    case K::SyncTraffic:
      return view_answer(s.traffic(r.get<H::SyncTraffic>().since));
    case K::SyncFind:
      // The whole request is handed over, not one payload, because several kinds share this
      // helper.
      return view_answer(file_view(s, r));
    case K::SyncSpeed:
      return view_answer(speed_view(s, r.get<H::SyncSpeed>().share));
    case K::SyncOpen: {
      // The fetch thread of an open keeps the service alive.
      const auto& q = r.get<H::SyncOpen>();
      // `s` is a plain reference, while open takes a shared owner. The lock yields one, or null
      // once no owner is left.
      auto self = s.weak_from_this().lock();
      if (!self) return view_answer(stopping_view());
      auto opened = svc::SyncService::open(self, q.share, q.p);
      if (!opened) return view_answer(std::unexpected(opened.error()));
      return view_answer(opened->to_json());
    }
    case K::SyncBench: {
      const auto& q = r.get<H::SyncBench>();
      std::optional<kestrin_sync::bench::Kind> kind;
      // A missing, empty or "all" word leaves `kind` unset, which is passed on as no particular
      // test. Any other word must be known to kind_from_word, so a misspelt one is refused instead
      // of running as "all".
      if (q.kind && !q.kind->empty() && *q.kind != "all") {
        kind = kestrin_sync::bench::kind_from_word(*q.kind);
        if (!kind) return view_answer(std::unexpected(invalid(std::string(kBadTest))));
      }
      // The bench must have started before its answer is built: the reply is the share's speed
      // report read right after the start, not a wait for the finished test.
      if (auto started = s.bench_start(q.share, kind, q.device, 0); !started) {
        return view_answer(std::unexpected(started.error()));
      }
      return view_answer(speed_view(s, q.share));
    }
    case K::SyncMode: {
      const auto& q = r.get<H::SyncMode>();
      if (auto done = s.set_mode(q.share, q.on_demand); !done) {
        return view_answer(std::unexpected(done.error()));
      }
      // Success has nothing to tell here, but the reply still carries a JSON object, so the client
      // parses it like the other views.
      return view_answer(json::Value(json::Object{}));
    }
    case K::GroupList:
    case K::GroupSave:
    case K::GroupDelete:
    case K::GroupAnalyse:
    case K::GroupResult:
    case K::GroupRun:
    case K::GroupStop:
      return view_answer(group_request(s, r));
    case K::SyncFiles:
    case K::SyncSearch:
    case K::SyncFileInfo:
    case K::SyncArchive:
    case K::SyncArchiveOpen:
      return view_answer(file_view(s, r));
    case K::SyncPin: {
      const auto& q = r.get<H::SyncPin>();
      if (auto done = s.pin(q.share, q.p, q.keep); !done) {
        return view_answer(std::unexpected(done.error()));
      }
      return view_answer(json::Value(json::Object{}));
    }
    case K::SyncFree: {
      const auto& q = r.get<H::SyncFree>();
      // The count goes back under "freed", and a zero count is still a success.
      auto n = s.free(q.share, q.p);
      if (!n) return view_answer(std::unexpected(n.error()));
      return view_answer(json::Value(json::Object{{"freed", *n}}));
    }
    case K::SyncCache: {
      auto info = s.cache_info(r.get<H::SyncCache>().share);
      if (!info) return view_answer(std::unexpected(info.error()));
      return view_answer(info->to_json());
    }

    // Reached by host requests that are neither sync nor group ones. The error is a protocol
    // ErrorKind and not a word from the tables.
    default:
      return Response::error(protocol::ErrorKind::BadRequest, "not a sync request");
  }
}

// ---- the watcher's steps ------------------------------------------------------------------------

std::vector<std::string> first_sync_folders(const json::Value& status) {
  // Gives null both for a missing key and for a value that is not a string. The pointer leads into
  // the status, so it is valid just as long as `status` is.
  auto text = [](const json::Value* v) -> const std::string* {
    return v != nullptr ? v->as_string() : nullptr;
  };
  // A missing or non-boolean value counts as false.
  auto truth = [](const json::Value* v) { return v != nullptr && v->as_bool() && *v->as_bool(); };
  // A peer whose "last_sync" is missing or null has not finished a sync yet.
  auto synced = [](const json::Value& peer) {
    const json::Value* last = peer.find("last_sync");
    return last != nullptr && !last->is_null();
  };

  // One flag for the whole status: while a join is in one of these states, each share owned by
  // another device counts as still in its first sync, not just the one being joined.
  bool joining = false;
  if (const json::Value* join = status.find("join"); join != nullptr) {
    if (const std::string* state = text(join->find("state"))) {
      joining = *state == "choose" || *state == "confirm" || *state == "joining" ||
                *state == "connecting";
    }
  }
  const bool server = truth(status.find("server"));

  std::vector<std::string> out;
  const json::Value* shares = status.find("shares");
  // A status without a list of shares holds nothing back.
  if (shares == nullptr || shares->as_array() == nullptr) return out;
  for (const json::Value& share : *shares->as_array()) {
    const std::string* folder = text(share.find("folder"));
    if (folder == nullptr) continue;
    // An ended share will not finish a first sync, so counting it would keep its folder in the
    // list for good.
    if (const json::Value* ended = share.find("ended"); ended != nullptr && !ended->is_null()) {
      continue;
    }
    const json::Value* peers_value = share.find("peers");
    // Declared outside the expression so that `peers` can refer to it. Both branches are const
    // arrays, so no peer list is copied.
    const json::Array empty;
    const json::Array& peers = peers_value != nullptr && peers_value->as_array() != nullptr
                                   ? *peers_value->as_array()
                                   : empty;
    bool running = false;
    if (truth(share.find("owner"))) {
      // An own share counts on a server alone, and until the first peer has synced. none_of is
      // true for an empty list, so a server's share without peers counts as running too.
      running = server && std::none_of(peers.begin(), peers.end(), synced);
    } else {
      const std::string* owner = text(share.find("owner_id"));
      // For another device's share the owner's sync decides. With owner_id "A", a peer A without
      // "last_sync" and a peer B that has one, the folder is still running; it leaves the list
      // once A has synced and no join is under way. If the owner's id is missing, no peer can
      // match and the folder stays in the list.
      running = joining || peers.empty() ||
                std::none_of(peers.begin(), peers.end(), [&](const json::Value& p) {
                  const std::string* id = text(p.find("id"));
                  return owner != nullptr && id != nullptr && *id == *owner && synced(p);
                });
    }
    if (running) out.push_back(*folder);
  }
  return out;
}

// ---- starting the service -----------------------------------------------------------------------

std::string device_name() {
  char name[256] = {};
  // The buffer starts zeroed and its last byte is kept out of the call, so the name ends in a zero
  // even when it is cut off.
  if (::gethostname(name, sizeof name - 1) != 0) return "Computer";
  const std::string_view got(name);
  // A name cut in the middle of a character fails the UTF-8 check and gives the fallback, as an
  // empty name does.
  if (got.empty() || !kestrin::base::is_valid_utf8(got)) return "Computer";
  return std::string(got);
}

// The start that brings a user in: requests that wait for an answer open the app's devices view.
// It also takes the device name from the machine, where start_server_sync is given one.
std::expected<std::shared_ptr<SyncService>, IoError> start_sync(const fs::path& vault,
                                                                bool service_mode) {
  auto started = SyncService::start(sync_dir_for(vault, service_mode), device_name());
  if (!started) return started;
  (*started)->set_notifier([](svc::Event event) {
    // These three event kinds each ask for a decision; other events open nothing.
    if (std::holds_alternative<svc::JoinRequest>(event) ||
        std::holds_alternative<svc::PairingRequest>(event) ||
        std::holds_alternative<svc::LinkRequest>(event)) {
      (void)open_app_devices();
    }
  });
  return started;
}

// ---- the hooks
// ---------------------------------------------------------------------------------------

std::expected<std::shared_ptr<SyncService>, IoError> start_server_sync(
    const fs::path& vault, bool service_mode, const std::string& device_name,
    const std::string& folders_root, const std::optional<std::string>& nas) {
  // Begins with the defaults and replaces just the two roots, so other options keep their default
  // values. The notifier set below does nothing, so requests do not open the app as they do after
  // start_sync.
  svc::Options options = svc::Options::defaults();
  options.folders_root = folders_root;
  options.nas_root = nas;
  auto started =
      SyncService::start_with(sync_dir_for(vault, service_mode), device_name, std::move(options));
  if (!started) return started;
  (*started)->set_notifier([](svc::Event) {});
  return started;
}

// Nothing is started here: the starter is kept and run by start(), which may be called again after
// a failure.
ServiceSync::ServiceSync(Starter starter, bool server)
    : starter_(std::move(starter)), server_(server) {}

ServiceSync::~ServiceSync() {
  // Threads of the service may still hold it; its own threads end here and
  // what its traffic ledgers hold is written.
  if (auto s = service()) s->shutdown();
}

// Hands out a copied shared_ptr taken under the lock. The other methods work on that copy, so the
// service stays alive during their calls and mu_ is not held while it works.
std::shared_ptr<SyncService> ServiceSync::service() const {
  std::lock_guard lock(mu_);
  return service_;
}

bool ServiceSync::running() const { return service() != nullptr; }

std::expected<void, IoError> ServiceSync::start(const fs::path& vault, bool service_mode) {
  // A repeated start is a success without effect; the starter runs again just after a failure.
  if (running()) return {};
  auto started = starter_(vault, service_mode);
  // The function is copied under the lock and called after it is released, so a callback that
  // comes back into this object does not block on mu_.
  std::function<void(std::string)> say;
  if (!started) {
    // Why sync does not run (another process's service has the sync data
    // folder, no thread for it, …): said once for each reason, the first
    // time it is found; the vault is captured all the same.
    const std::string why = started.error().message();
    {
      std::lock_guard lock(mu_);
      // An unset told_ differs from any text, so the first failure is said. Just the last reason
      // said is kept: failures A, A, B give two lines, and a later A gives a third. While no
      // function is set, told_ stays as it was, so the reason can still be said once there is one.
      if (say_ && told_ != why) {
        say = say_;
        told_ = why;
      }
    }
    if (say) say("sync not started: " + why + "; capturing goes on");
    return std::unexpected(started.error());
  }
  {
    std::lock_guard lock(mu_);
    service_ = std::move(*started);
    // A function given before the start reaches the new service here; one given later reaches it
    // through report_lines. Both happen under mu_, so neither order misses it.
    if (say_) service_->set_line_sink(say_);
    // After a start that was said to have failed, this one is said too.
    if (say_ && told_) say = say_;
    // Cleared after the check above, which needs it to tell a recovery from a first start. A start
    // with no failure said before it prints nothing.
    told_.reset();
  }
  if (say) say("sync started");
  return {};
}

void ServiceSync::report_lines(std::function<void(std::string)> say) {
  std::lock_guard lock(mu_);
  // Kept even without a service, for a later start; the service then gets a copy of the stored
  // function, not the moved-from argument.
  say_ = std::move(say);
  if (service_) service_->set_line_sink(say_);
}

// The pairing window is kept open by a server only, and only while no
// device is trusted: a new server must be reachable for its first pairing
// without anyone at its screen. On a desktop the user opens it.
void ServiceSync::pairing_window() {
  if (!server_) return;
  auto s = service();
  if (!s) return;
  const json::Value status = s->status();
  // One trusted device is enough to leave the window alone. A missing list or flag counts as no
  // trusted device.
  if (const json::Value* devices = status.find("devices")) {
    if (const json::Array* list = devices->as_array()) {
      for (const json::Value& d : *list) {
        const json::Value* trusted = d.find("trusted");
        if (trusted != nullptr && trusted->as_bool() != nullptr && *trusted->as_bool()) return;
      }
    }
  }
  if (const json::Value* discovery = status.find("discovery")) {
    if (const json::Value* left = discovery->find("window_secs_left")) {
      // A window with enough time left is not touched: at 120 this returns, at 89 the window is
      // opened anew before it runs out. If the field is missing, the window is opened as well.
      if (const std::uint64_t* secs = left->as_u64(); secs != nullptr && *secs >= 90) return;
    }
  }
  (void)s->pair_window_open(300);
}

void ServiceSync::auto_keep(const std::vector<std::string>& folders) {
  if (auto s = service()) s->auto_keep_tick(folders);
}

std::vector<std::string> ServiceSync::first_sync_running() {
  auto s = service();
  // With no service there is no first sync to wait for, so no folder is held back.
  if (!s) return {};
  return first_sync_folders(s->status());
}

void ServiceSync::hold_folders(const std::map<std::string, std::string>& reasons) {
  // The result is dropped on purpose: the caller has no way to act on it, and without a service
  // the call does nothing.
  if (auto s = service()) (void)s->hold_folders(reasons);
}

std::vector<std::string> ServiceSync::shared_folders() {
  auto s = service();
  if (!s) return {};
  std::vector<std::string> out;
  // The folder names are copied into `out` inside the callback, so nothing refers to the store
  // after it ends. Ended shares are left out, as in first_sync_folders.
  s->with_store([&](const svc::Store& store) {
    for (const auto& share : store.shares) {
      if (!share.ended) out.push_back(share.folder);
    }
  });
  return out;
}

Response ServiceSync::request(const HostRequest& request) {
  auto s = service();
  // The local `s` keeps the service owned until the answer is built. SyncOpen relies on that when
  // it asks the service for a shared owner of itself.
  if (!s) return Response::error(protocol::ErrorKind::Io, "the sync service is not running");
  // A listener that failed to start is tried again first, so that the
  // answer shows whether it runs now.
  s->retry_listener();
  return sync_answer(*s, request);
}

}  // namespace kestrin_host
