// The vault host's main loop: its turns, the control requests it takes,
// and its shutdown. Start-up is in start.cpp, the work pass and the
// periodic steps in pass.cpp.

#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include "base/bytes.h"
#include "base/secret.h"
#include "host/access_watch.h"
#include "host/host.h"
#include "host/observation.h"
#include "host/place_internal.h"
#include "host/progress.h"
#include "host/protection.h"
#include "host/steps.h"
#include "host/sync_hooks.h"
#include "ipc/ipc.h"
#include "worker/protocol/host_request.h"

namespace kestrin_host {

namespace {

using steps::bump;
using steps::text_of;

constexpr auto kRetryEvery = std::chrono::seconds(60);
constexpr auto kPairingEvery = std::chrono::seconds(60);
constexpr auto kAutoKeepEvery = std::chrono::seconds(60);
// How often a sync service or a server's console that failed to start is
// tried again.
constexpr auto kStartAgainEvery = std::chrono::seconds(60);

}  // namespace

struct Watcher::Parts {
  observation::Observation observation;
  progress::Run progress;
  std::optional<protection::Protection> protection;
  std::optional<access_watch::AccessWatch> access;
};

Watcher::Watcher(WatchOptions options, const std::atomic<bool>& halt, Writer& out, Seams seams)
    : Watcher(std::move(options), halt, out, std::move(seams), MsgChannel::make()) {}

Watcher::Watcher(WatchOptions options, const std::atomic<bool>& halt, Writer& out, Seams seams,
                 std::pair<MsgChannel::Sender, MsgChannel::Receiver> channel)
    : options_(std::move(options)),
      halt_(halt),
      out_(out),
      seams_(std::move(seams)),
      parts_(std::make_unique<Parts>()),
      observation_(parts_->observation),
      progress_(parts_->progress),
      protection_(parts_->protection),
      tx_(std::move(channel.first)),
      rx_(std::move(channel.second)),
      access_(parts_->access) {
  if (!seams_.now) seams_.now = Clock::now;
  if (!seams_.wait) {
    seams_.wait = [](MsgChannel::Receiver& rx, Clock::duration timeout) {
      return rx.recv_for(timeout);
    };
  }
  if (!seams_.sleep) {
    seams_.sleep = [this](Clock::duration d) {
      // A stop asked for meanwhile cuts the pause short.
      const auto until = Clock::now() + d;
      while (!halt_.load() && Clock::now() < until) {
        std::this_thread::sleep_for(
            std::min<Clock::duration>(std::chrono::milliseconds(100), until - Clock::now()));
      }
    };
  }
  if (!seams_.on_battery) seams_.on_battery = [] { return kestrin_ipc::power::on_battery(); };
  if (!seams_.change_source) seams_.change_source = file_events::open_inotify;
  if (!seams_.worker) {
    seams_.worker = [](const WatchOptions& o) { return protection::worker_client(o.worker); };
  }
  if (!seams_.sync) seams_.sync = std::make_shared<NoSync>();
  if (!seams_.host) seams_.host = std::make_shared<VaultHost>();
  if (!seams_.disk_room) seams_.disk_room = kestrin::vault::disk_room;
  protection_options_ = protection::Options{options_.vault, options_.volume_root, options_.worker,
                                            options_.key_backup, options_.key_store};
}

Watcher::~Watcher() {
  // The sync service may outlive this run; its lines stop here.
  seams_.sync->report_lines({});
  if (control_.joinable()) {
    control_stop_->store(true);
    rx_.close();
    if (options_.control_socket) kestrin_ipc::Server::wake(*options_.control_socket);
    control_.join();
  }
  source_.reset();
}

bool Watcher::show() const { return client_->service_mode() || !s_.folders.empty(); }

CallResult Watcher::observed(protocol::Request request) {
  return observation_.during(
      show(), summary_.hints, [&]() -> CallResult { return client_->call(request); },
      [&](const std::string& l) { say(l); });
}

void Watcher::take(Msg msg, std::vector<ControlRequest>& batch) {
  if (auto* control = std::get_if<ControlRequest>(&msg.value)) {
    batch.push_back(std::move(*control));
    return;
  }
  if (auto* sync_line = std::get_if<SyncLine>(&msg.value)) {
    say(sync_line->text);
    return;
  }
  auto& result = std::get<file_events::Result>(msg.value);
  if (auto* error = std::get_if<file_events::WatchError>(&result)) {
    s_.rescan = true;
    // A protected folder that went away is tried again with the others.
    if (error->lost) {
      const std::string lost = text_of(*error->lost);
      if (std::find(s_.folders.begin(), s_.folders.end(), lost) != s_.folders.end()) {
        s_.unreachable.insert(lost);
      }
    }
    return;
  }
  auto& event = std::get<file_events::Event>(result);
  if (event.rescan) {
    s_.rescan = true;
    return;
  }
  switch (event.kind) {
    case file_events::Kind::Access:
      return;
    case file_events::Kind::Create:
    case file_events::Kind::Modify:
      if (event.kind == file_events::Kind::Create ||
          event.modify == file_events::ModifyKind::Name) {
        for (fs::path& p : event.paths) {
          struct stat st {};
          if (::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            s_.new_folders.insert(std::move(p));
          } else {
            s_.changed.insert(std::move(p));
          }
        }
        return;
      }
      [[fallthrough]];
    default:
      for (fs::path& p : event.paths) s_.changed.insert(std::move(p));
  }
}

RequestContext Watcher::request_context(Clock::time_point now) {
  return RequestContext{.vault_name = s_.vault_name,
                        .options = protection_options_,
                        .folders = s_.folders,
                        .unreachable = s_.unreachable,
                        .source = *source_,
                        .paused = s_.paused,
                        .shutdown = s_.shutdown,
                        .low_disk = s_.low_disk,
                        .rescan = s_.rescan,
                        .new_folders = s_.new_folders,
                        .recompress = s_.recompress,
                        .status = status_,
                        .sync = *seams_.sync,
                        .access = *access_,
                        .progress = progress_,
                        .held = s_.held,
                        .backups = seams_.backups,
                        .service_mode = client_->service_mode(),
                        .now = now};
}

bool Watcher::handle_controls(std::vector<ControlRequest>& batch) {
  bool failed = false;
  for (ControlRequest& c : batch) {
    // The request bytes may hold a password; they go as soon as the
    // request is done with.
    struct Wipe {
      kestrin::base::Bytes& bytes;
      ~Wipe() { kestrin::base::wipe(bytes.data(), bytes.size()); }
    } wipe{c.bytes};
    // Whoever asked has given up waiting: it is not carried out late.
    if (c.ticket && !c.ticket->take()) continue;
    bump(summary_.control_requests);
    const std::string_view bytes = kestrin::base::as_text(c.bytes);
    std::optional<protocol::HostRequest> request;
    if (auto decoded = protocol::HostRequest::from_json(bytes)) request = std::move(*decoded);
    const bool busy_check = request && (request->holds<protocol::HostRequest::ProtectVault>() ||
                                        request->holds<protocol::HostRequest::UnprotectVault>());
    RequestContext host = request_context(seams_.now());
    // Its call thread goes by the request's name, as the thread that
    // answers it does.
    auto answered = observation_.during(
        show(), summary_.hints,
        [&]() -> std::expected<protocol::Response, ClientError> {
          return seams_.host->handle(host, *protection_, client_, bytes, request, busy_check);
        },
        [&](const std::string& l) { say(l); }, kRequestThreadName);
    protocol::Response response =
        answered ? std::move(*answered)
                 : protocol::Response::error(protocol::ErrorKind::Worker,
                                             std::string(observation::kUnavailable));
    if (const auto* e = std::get_if<protocol::Response::Error>(&response.value);
        e != nullptr && e->kind == "worker") {
      bump(summary_.worker_failures);
      failed = true;
    }
    // An answer may carry a key file: it is written in a wiped buffer.
    kestrin::base::SecretString out;
    out.reserve(128);
    response.to_json(out);
    const auto bytes_out = kestrin::base::as_bytes(out.view());
    (void)c.answer.send(kestrin::base::Bytes(bytes_out.begin(), bytes_out.end()));
  }
  batch.clear();
  return failed;
}

bool Watcher::turn() {
  // 1. The end of the run.
  Clock::time_point now = seams_.now();
  if (halt_.load()) return false;
  if (options_.run_time && now - s_.run_clock >= *options_.run_time) return false;

  // 2. The heartbeat.
  if (auto l = observation_.report(now, show(), summary_.hints)) say(*l);

  // 3, 4. The protected store's step: it may open the vault elsewhere.
  if (protection_->uses_service()) {
    auto polled = observation_.during(
        show(), summary_.hints, [&]() { return protection_->poll(client_, protection_options_); },
        [&](const std::string& l) { say(l); });
    if (polled && *polled) {
      if (const auto* opened = (*polled)->get_if<protocol::Reply::Opened>()) {
        for (const std::string& f : s_.folders) (void)source_->unwatch(fs::path(f));
        s_.folders = opened->folders;
        s_.unreachable.clear();
        watch_folders(s_.folders);
        s_.vault_name = opened->vault;
        s_.rescan = true;
      }
    }
  }

  // 5. Folders that could not be watched are tried again.
  now = seams_.now();
  if (!s_.unreachable.empty() && now - s_.last_retry >= kRetryEvery) {
    s_.last_retry = now;
    std::erase_if(s_.unreachable, [&](const std::string& f) {
      return std::find(s_.folders.begin(), s_.folders.end(), f) == s_.folders.end();
    });
    std::uint64_t back = 0;
    for (auto it = s_.unreachable.begin(); it != s_.unreachable.end();) {
      if (source_->watch(fs::path(*it))) {
        it = s_.unreachable.erase(it);
        ++back;
      } else {
        ++it;
      }
    }
    if (back > 0) {
      s_.rescan = true;
      say(std::to_string(back) + " folder(s) reachable again, " +
          std::to_string(s_.unreachable.size()) + " not reachable now");
    }
  }

  // 6, 7. The sync service's periodic steps (none run without it). A
  // service that is to run and failed to start is tried again, and then a
  // server's console that is not running.
  if (s_.sync_wanted && now - s_.last_sync_start >= kStartAgainEvery) {
    s_.last_sync_start = now;
    const bool service = client_->service_mode();
    if (!seams_.sync->running()) (void)seams_.sync->start(fs::path(options_.vault), service);
    if (options_.server && seams_.console && !console_ && seams_.sync->running()) {
      start_console(sync_dir_for(fs::path(options_.vault), service));
    }
  }
  if (seams_.sync->running()) {
    if (now - s_.last_pairing >= kPairingEvery) {
      s_.last_pairing = now;
      seams_.sync->pairing_window();
    }
    if (now - s_.last_auto_keep >= kAutoKeepEvery) {
      s_.last_auto_keep = now;
      seams_.sync->auto_keep(s_.folders);
    }
  }

  // 8. Wait for a message, at most until the next pass or heartbeat is due.
  now = seams_.now();
  const Clock::duration since = now - s_.last_pass;
  Clock::duration timeout =
      since >= options_.settle ? Clock::duration::zero() : options_.settle - since;
  if (show()) timeout = std::min(timeout, observation_.until_report(now));
  std::vector<ControlRequest> batch;
  if (auto first = seams_.wait(rx_, timeout)) {
    // 9. It and everything already waiting.
    take(std::move(*first), batch);
    while (auto more = rx_.try_recv()) take(std::move(*more), batch);
  }

  // 10. Control requests, in arrival order.
  const bool turn_failed = handle_controls(batch);

  // 11. Scheduled backups, unless the worker failed this turn.
  if (protection_->available() && !turn_failed) {
    RequestContext host = request_context(seams_.now());
    host.scheduled(*client_, s_.last_schedule, out_);
  }

  // The running backup job's mark says how far it got; jobs that started or
  // ended since the last turn, one line each.
  seams_.backups.keep_mark();
  for (const auto& note : seams_.backups.take_notes()) {
    say(kestrin_worker::backup::note_line(note));
  }

  // 12. Capture work while the vault is open here.
  now = seams_.now();
  if (protection_->available()) {
    if (s_.paused) {
      s_.changed.clear();
      s_.new_folders.clear();
    }
    access_step(now);
    if (now - s_.last_pass >= options_.settle && !s_.paused) work_pass(turn_failed);
  } else {
    s_.changed.clear();
    s_.new_folders.clear();
    s_.last_pass = now;
  }

  // 13.
  return !s_.shutdown;
}

Summary Watcher::stop() {
  if (control_.joinable()) {
    control_stop_->store(true);
    // Requests still on their way get no answer; the control thread stops
    // waiting for one.
    rx_.close();
    if (options_.control_socket) kestrin_ipc::Server::wake(*options_.control_socket);
    control_.join();
  }
  (void)client_->call(protocol::Request{protocol::Request::Close{s_.vault_name}});
  say("stopped captured=" + std::to_string(summary_.captured) +
      " reconciles=" + std::to_string(summary_.reconciles) +
      " worker_failures=" + std::to_string(summary_.worker_failures) +
      " vault_errors=" + std::to_string(summary_.vault_errors) +
      " control_requests=" + std::to_string(summary_.control_requests));
  console_.reset();
  source_.reset();
  access_.reset();
  return summary_;
}

std::expected<Summary, std::string> watch(const WatchOptions& options,
                                          const std::atomic<bool>& halt, Writer& out, Seams seams) {
  Watcher watcher(options, halt, out, std::move(seams));
  if (auto started = watcher.start(); !started) return std::unexpected(started.error());
  while (watcher.turn()) {
  }
  return watcher.stop();
}

}  // namespace kestrin_host
