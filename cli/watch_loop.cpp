// The vault host's start-up, main loop and shutdown.

#include <dirent.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "base/bytes.h"
#include "base/path.h"
#include "base/time.h"
#include "base/utf8.h"
#include "cli/protection.h"
#include "cli/watch.h"
#include "ipc/private_dir.h"
#include "platform/app_dirs.h"
#include "worker/protocol/host_request.h"

extern char** environ;

namespace kestrin_cli::watch {

// ---- output and small judgements ----------------------------------------------------------

void line(Writer& out, std::string_view message) {
  const std::int64_t secs = kestrin::base::now_secs();
  std::string text = std::to_string(secs < 0 ? 0 : secs);
  text += ' ';
  text += message;
  text += '\n';
  (void)out.write(text);
}

// Tells the caller whether to go on, and counts and prints the error on the way. A vault error
// counts as true: the worker is up and has refused one request. A worker or protocol failure is
// false and makes the pass fail.
bool outcome(const CallResult& result, Summary& summary, Writer& out) {
  using kestrin::base::saturating_add;
  if (result) return true;
  const ClientError& e = result.error();
  switch (e.kind) {
    case ClientError::Kind::Worker:
      summary.worker_failures = saturating_add(summary.worker_failures, std::uint64_t{1});
      line(out, "worker failed: " + e.message + "; restarting");
      return false;
    case ClientError::Kind::Vault:
      summary.vault_errors = saturating_add(summary.vault_errors, std::uint64_t{1});
      line(out, "vault error: " + e.error_kind);
      return true;
    case ClientError::Kind::Protocol:
      summary.worker_failures = saturating_add(summary.worker_failures, std::uint64_t{1});
      line(out, "worker protocol error: " + e.message);
      return false;
  }
  return false;
}

// Builds a suffix for the capture line, such as " why=a:2,b:1" for two reasons with counts 2 and
// 1. The leading space belongs to it, so an empty map adds nothing at all.
std::string why(const protocol::FailureCounts& failed_by) {
  if (failed_by.empty()) return {};
  std::string out = " why=";
  bool first = true;
  for (const auto& [reason, count] : failed_by) {
    if (!first) out += ',';
    first = false;
    out += reason + ":" + std::to_string(count);
  }
  return out;
}

bool unreadable(const std::map<std::string, std::string>& held, const fs::path& path) {
  for (const auto& [folder, reason] : held) {
    if (reason == "no_read" &&
        kestrin::base::within(path, fs::path(folder), kestrin::base::Dots::Skipped))
      return true;
  }
  return false;
}

// ---- the run ----------------------------------------------------------------------------------

namespace {

using kestrin::base::saturating_add;
using kestrin_ipc::power::OnBattery;

constexpr auto kRetryEvery = std::chrono::seconds(60);
constexpr auto kPairingEvery = std::chrono::seconds(60);
constexpr auto kAutoKeepEvery = std::chrono::seconds(60);
constexpr auto kAccessEvery = std::chrono::seconds(600);
constexpr auto kBatteryEvery = std::chrono::seconds(60);
constexpr auto kOpenStep = std::chrono::milliseconds(500);
constexpr std::uint64_t kBatteryPending = 500;
constexpr std::uint64_t kRecompressBudget = 33'554'432;

void bump(std::uint64_t& counter) { counter = saturating_add(counter, std::uint64_t{1}); }

std::string text_of(const fs::path& p) { return p.native(); }
bool is_utf8(const fs::path& p) { return kestrin::base::is_valid_utf8(p.native()); }

// Tells a deleted file from a parent folder that went away or cannot be read: work_pass reports a
// path as gone only when this is true.
bool listable(const fs::path& folder) {
  DIR* d = ::opendir(folder.c_str());
  if (d == nullptr) return false;
  ::closedir(d);
  return true;
}

// The back-off after the n-th failed pass in a row: 2, 4, 8, 16, 32, then 60 s.
Clock::duration back_off(std::uint32_t n) {
  // The exponent stops at 6, which keeps the shift in range for any n: 5 gives 32 s, 6 gives 64
  // cut to 60, and 1000 gives 60 as well.
  const std::uint32_t e = std::min<std::uint32_t>(n, 6);
  return std::chrono::seconds(std::min<std::int64_t>(std::int64_t{1} << e, 60));
}

fs::path canonical_or_same(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  return ec ? p : c;
}

}  // namespace

Watcher::Watcher(WatchOptions options, const std::atomic<bool>& halt, Writer& out, Seams seams)
    : Watcher(std::move(options), halt, out, std::move(seams), MsgChannel::make()) {}

Watcher::Watcher(WatchOptions options, const std::atomic<bool>& halt, Writer& out, Seams seams,
                 std::pair<MsgChannel::Sender, MsgChannel::Receiver> channel)
    : options_(std::move(options)),
      halt_(halt),
      out_(out),
      seams_(std::move(seams)),
      tx_(std::move(channel.first)),
      rx_(std::move(channel.second)) {
  // Seams left empty get the real thing; those a caller has set are kept, which lets a run be
  // driven with its own clock, waiting and worker.
  if (!seams_.now) seams_.now = Clock::now;
  if (!seams_.wait) {
    seams_.wait = [](MsgChannel::Receiver& rx, Clock::duration timeout) {
      return rx.recv_for(timeout);
    };
  }
  if (!seams_.sleep) {
    // The lambda holds this, so the Watcher has to stay where it was built.
    seams_.sleep = [this](Clock::duration d) {
      // A stop asked for meanwhile cuts the pause short.
      const auto until = Clock::now() + d;
      // Sleeps in slices of at most 100 ms and looks at halt_ between them.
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
  protection_options_ = protection::Options{options_.vault, options_.volume_root, options_.worker,
                                            options_.key_backup, options_.key_store};
}

Watcher::~Watcher() {
  // Does the work when start() fails after the control thread was launched; after stop() the
  // thread is joined already and this block is skipped. A std::thread destroyed while still
  // joinable would terminate the process.
  if (control_.joinable()) {
    // The flag has to be set first: wake() merely makes accept return, and the thread then looks
    // at the flag to tell this connection from a real one.
    control_stop_->store(true);
    rx_.close();
    if (options_.control_socket) kestrin_ipc::Server::wake(*options_.control_socket);
    control_.join();
  }
  source_.reset();
}

// Decides whether the heartbeat counts: with no service and no folders it does not shorten the
// wait in turn().
bool Watcher::show() const { return client_->service_mode() || !s_.folders.empty(); }

CallResult Watcher::observed(protocol::Request request) {
  return observation_.during(
      show(), summary_.hints, [&]() -> CallResult { return client_->call(request); },
      [&](const std::string& l) { say(l); });
}

// Collects the folders that belong to the system itself, brings them to canonical form and has
// private_dir lock them. A folder that fails is counted and does not stop the start.
void Watcher::own_folders() {
  const fs::path vault(options_.vault);
  const bool service = protection::uses_service(vault);
  const auto app = kestrin::platform::app_support_dir();

  std::vector<fs::path> collected;
  collected.push_back(sync_dir_for(vault, service));
  if (!service) collected.push_back(vault);
  if (app) {
    // The app folder may serve another vault. It counts as this one's in service mode, when the
    // vault lies directly in it, or when its marker names this vault.
    bool mine = service;
    const fs::path canonical_vault = canonical_or_same(vault);
    if (!mine) mine = protection::parent_folder(canonical_vault) == canonical_or_same(*app);
    if (!mine) {
      const auto marker = protection::read_marker(*app / protection::kMarkerName);
      if (const std::string* named = protection::marker_string(marker, "vault")) {
        std::error_code ec;
        const fs::path c = fs::canonical(fs::path(*named), ec);
        mine = !ec && c == canonical_vault;
      }
    }
    if (mine) collected.push_back(*app);
  }
  if (options_.key_backup) {
    // Only a folder that holds nothing but key backups is the system's own.
    bool only_keys = true;
    // An unreadable folder does not qualify; an empty one does, as nothing in it speaks against
    // it.
    DIR* d = ::opendir(options_.key_backup->c_str());
    if (d == nullptr) {
      only_keys = false;
    } else {
      int seen = 0;
      while (const dirent* e = ::readdir(d)) {
        const std::string_view name(e->d_name);
        if (name == "." || name == "..") continue;
        if (++seen > 1000) break;
        struct stat st {};
        const fs::path entry = fs::path(*options_.key_backup) / name;
        // lstat does not follow links, so a link to a .key file counts as a foreign entry, and so
        // does a subfolder.
        if (::lstat(entry.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
            entry.extension() != ".key") {
          only_keys = false;
          break;
        }
      }
      ::closedir(d);
    }
    if (only_keys) collected.push_back(fs::path(*options_.key_backup));
  }

  std::optional<fs::path> home;
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') {
    home = canonical_or_same(fs::path(h));
  }
  std::uint64_t counts[5] = {0, 0, 0, 0, 0};
  std::set<fs::path> done;
  for (const fs::path& folder : collected) {
    const fs::path c = canonical_or_same(folder);
    std::error_code ec;
    // Skips what is not a folder, and the root: the parent of "/" is "/" itself.
    if (!fs::is_directory(c, ec) || !c.has_parent_path() || c.parent_path() == c) continue;
    // A key backup or vault set to the home folder must not lock down the whole home.
    if (home && c == *home) continue;
    // Compared in canonical form, so a folder collected under two names is locked and counted
    // once.
    if (!done.insert(c).second) continue;
    auto locked = kestrin_ipc::private_dir::lock(c);
    if (!locked) {
      ++counts[4];
      continue;
    }
    switch (*locked) {
      case kestrin_ipc::private_dir::Outcome::AlreadyPrivate:
        ++counts[0];
        break;
      case kestrin_ipc::private_dir::Outcome::MadePrivate:
        ++counts[1];
        break;
      case kestrin_ipc::private_dir::Outcome::Relocked:
        ++counts[2];
        break;
      case kestrin_ipc::private_dir::Outcome::NoAccessLists:
        ++counts[3];
        break;
    }
  }
  say("own folders: " + std::to_string(counts[0]) + " already private, " +
      std::to_string(counts[1]) + " made private, " + std::to_string(counts[2]) +
      " re-locked after a change, " + std::to_string(counts[3]) +
      " on a drive without access lists, " + std::to_string(counts[4]) + " failed");
  if (counts[2] > 0) {
    say("warning: someone changed the access of Kestrin's own folders; it was put back");
  }
}

// Sets the vault name and folders in one of two ways. With the protected store, one poll is made
// and a vault that is still closed is no error: the run goes on without folders and turn() takes
// them over later. Without it, the vault is opened directly, and failing ends the start.
std::expected<void, std::string> Watcher::open_vault() {
  if (protection_->uses_service()) {
    auto polled = observation_.during(
        true, summary_.hints, [&]() { return protection_->poll(client_, protection_options_); },
        [&](const std::string& l) { say(l); });
    const protocol::Reply::Opened* opened = nullptr;
    if (polled && *polled) {
      opened = (*polled)->get_if<protocol::Reply::Opened>();
      if (opened == nullptr) return std::unexpected("unexpected answer to open");
    }
    if (opened == nullptr) {
      // The store's service has not opened the vault: nothing is watched
      // until a later step of the protected store opens it.
      const std::string reason =
          polled ? std::string("the protected store has not opened it yet") : polled.error().text();
      say("vault not open (" + reason + "); watching no folders until it opens");
      return {};
    }
    s_.vault_name = opened->vault;
    s_.folders = opened->folders;
    return {};
  }

  protocol::Request::Open open;
  open.root = options_.vault;
  open.volume_root = options_.volume_root;
  open.keys = protocol::Keys{options_.key_store, options_.key_backup};
  open.frozen = false;
  auto reply = client_->call(protocol::Request{std::move(open)});
  if (!reply) {
    say("cannot open the vault: " + reply.error().text() + "; giving up in " +
        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(seams_.open_wait).count()) +
        " s");
    // Holds the return back for open_wait without trying again, in steps of kOpenStep so that a
    // halt is seen early.
    const Clock::time_point until = seams_.now() + seams_.open_wait;
    while (!halt_.load() && seams_.now() < until) seams_.sleep(kOpenStep);
    return std::unexpected(reply.error().text());
  }
  const auto* opened = reply->get_if<protocol::Reply::Opened>();
  if (opened == nullptr) return std::unexpected("unexpected answer to open");
  s_.vault_name = opened->vault;
  s_.folders = opened->folders;
  return {};
}

// A folder that cannot be watched is noted, not dropped; turn() tries it again, at most once in 60
// s.
void Watcher::watch_folders(const std::vector<std::string>& folders) {
  for (const std::string& f : folders) {
    if (!source_->watch(fs::path(f))) s_.unreachable.insert(f);
  }
}

// The order matters: the client is needed to open the vault, the open vault names the folders, and
// the source must exist before they are watched. The first status is stored before the control
// thread can be asked for it.
std::expected<void, std::string> Watcher::start() {
  own_folders();

  protection_.emplace(fs::path(options_.vault), seams_.protection);
  if (protection_->uses_service()) {
    client_ =
        seams_.protection.service ? seams_.protection.service() : protection::service_client();
  } else {
    auto made = seams_.worker(options_);
    if (!made) return std::unexpected(made.error().text());
    client_ = std::move(*made);
  }

  if (auto opened = open_vault(); !opened) return opened;

  MsgChannel::Sender events = tx_;
  // The callback just queues the event with its own copy of the sender; take() does the sorting
  // later in the loop.
  auto source = seams_.change_source(
      [events](file_events::Result r) { (void)events.send(Msg{std::move(r)}); });
  if (!source) return std::unexpected("change source: " + source.error().text);
  source_ = std::move(*source);

  watch_folders(s_.folders);
  say("watching " + std::to_string(s_.folders.size() - s_.unreachable.size()) + " folder(s), " +
      std::to_string(s_.unreachable.size()) + " not reachable now");
  const Clock::time_point now = seams_.now();
  s_.last_retry = now;

  auto first = observed(protocol::Request{protocol::Request::Status{s_.vault_name}});
  if (first) {
    if (auto* info = first->get_if<protocol::StatusInfo>()) {
      // Which vault this host serves is the host's to say: a caller told
      // the cached status while the loop is busy must still know it.
      info->vault_dir = options_.vault;
      std::lock_guard lock(status_->mu);
      status_->status = *info;
    }
  }

  if (options_.control_socket) {
    auto server = kestrin_ipc::Server::bind(*options_.control_socket);
    // Without the socket the host still watches the folders, so this is reported and the start
    // goes on; failing to create the thread ends it.
    if (!server) {
      say("control channel not available: " +
          std::string(kestrin::base::kind_words(server.error().kind)));
    } else {
      try {
        control_ = start_control(tx_, std::move(*server), control_stop_, status_, seams_.backups);
      } catch (const std::system_error&) {
        return std::unexpected("failed to spawn thread");
      }
      say("control channel ready");
    }
  }

  s_.run_clock = seams_.now();
  s_.last_reconcile = s_.run_clock;
  s_.last_schedule = s_.run_clock;
  // Changes made while the host was not running left no events, so the first pass reconciles in
  // full.
  s_.rescan = true;

  const bool service = client_->service_mode();
  const fs::path sync_dir = sync_dir_for(fs::path(options_.vault), service);
  std::error_code ec;
  if (fs::exists(sync_dir / "sync.json", ec)) {
    (void)seams_.sync->start(fs::path(options_.vault), service);  // failing: no sync
  }

  s_.last_pairing = s_.run_clock - std::chrono::seconds(3600);
  // 45 s of the 60 s interval count as passed: the first auto-keep is due 15 s into the run, apart
  // from the pairing step.
  s_.last_auto_keep = s_.run_clock - std::chrono::seconds(45);

  fs::path access_file;
  if (service) {
    auto app = kestrin::platform::app_support_dir();
    if (!app) return std::unexpected("user data folder unavailable");
    access_file = *app / "access.json";
  } else {
    access_file = protection::parent_folder(sync_dir) / "access.json";
  }
  access_.emplace(seams_.access_probe != nullptr
                      ? access_watch::AccessWatch::open(access_file, *seams_.access_probe)
                      : access_watch::AccessWatch::open(access_file));

  s_.replay_mark = client_->replays();
  s_.last_pass = seams_.now();
  return {};
}

// Sorts one message into the batch of requests or into the sets of changed paths and new folders.
// It makes no worker calls; the sets merge repeated events for a path until the next pass.
void Watcher::take(Msg msg, std::vector<ControlRequest>& batch) {
  if (auto* control = std::get_if<ControlRequest>(&msg.value)) {
    batch.push_back(std::move(*control));
    return;
  }
  auto& result = std::get<file_events::Result>(msg.value);
  if (auto* error = std::get_if<file_events::WatchError>(&result)) {
    // After an error events may be missing, so the folders are looked through again.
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
      // A folder created or moved into place can hold files that raise no events of their own, so
      // it is reconciled as a whole. A name that is gone, the old side of a rename, fails the
      // lstat and goes to the changed paths, where work_pass finds it missing.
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

Host Watcher::host(Clock::time_point now) {
  return Host{s_.vault_name,
              protection_options_,
              s_.folders,
              s_.unreachable,
              *source_,
              s_.paused,
              s_.shutdown,
              s_.low_disk,
              s_.rescan,
              s_.new_folders,
              s_.recompress,
              status_,
              *seams_.sync,
              *access_,
              progress_,
              s_.held,
              seams_.backups,
              client_->service_mode(),
              now};
}

// Carries out the waiting requests one by one. An answer of kind "worker" makes the result true,
// and the turn then skips the scheduled backups and fails its pass; the requests left in the batch
// are still handled.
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
    Host host = this->host(seams_.now());
    auto answered = observation_.during(
        show(), summary_.hints,
        [&]() -> std::expected<protocol::Response, ClientError> {
          return seams_.host->handle(host, *protection_, client_, bytes, request, busy_check);
        },
        [&](const std::string& l) { say(l); });
    protocol::Response response =
        answered ? std::move(*answered)
                 : protocol::Response::error("worker", std::string(observation::kUnavailable));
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

void Watcher::access_step(Clock::time_point now) {
  if (!access_->last_checked || now - *access_->last_checked >= kAccessEvery) {
    const auto changed = access_->check(watched_folders(s_.folders, *seams_.sync));
    if (changed > 0) {
      say("warning: the owner or access of " + std::to_string(changed) + " folder(s) changed");
    }
  }
  // Compares counters and not times, so a check made for an AccessCheck request in this turn is
  // acted on here as well.
  if (access_->checks != s_.checks_seen) {
    s_.checks_seen = access_->checks;
    auto blocked = access_->blocked();
    if (seams_.sync->running()) seams_.sync->hold_folders(blocked);
    if (blocked != s_.held) {
      for (const auto& [folder, reason] : s_.held) {
        // Events below an unreadable folder were dropped, so once it is free its changes have to
        // be looked for. A folder that is newly held needs no rescan.
        if (!blocked.contains(folder)) s_.rescan = true;
      }
      say("access: " + std::to_string(blocked.size()) + " folder(s) paused for lack of access");
      s_.held = std::move(blocked);
    }
  }
  // Done before work_pass sees the sets, so no path below an unreadable folder is sent to the
  // worker.
  if (!s_.held.empty()) {
    std::erase_if(s_.changed, [&](const fs::path& p) { return unreadable(s_.held, p); });
    std::erase_if(s_.new_folders, [&](const fs::path& p) { return unreadable(s_.held, p); });
  }
}

// One round of the main loop; false ends the run. Messages are collected first, then requests are
// answered, then captures made, so a worker failure during a request can hold back the work after
// it.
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
        // The old folders are unwatched while their list is still there. The new list then
        // replaces it, with nothing carried over from the old unreachable ones.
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
    // Set before trying, so a folder that stays away is tried once in 60 s and not in every turn.
    s_.last_retry = now;
    // Folders that left the list meanwhile must not be watched again.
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

  // 6, 7. The sync service's periodic steps (none run without it).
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
  // With a settle of 5 s and a pass 2 s ago, the wait is 3 s at most; from 5 s on it is zero, and
  // messages already queued are just picked up.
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
    Host host = this->host(seams_.now());
    host.scheduled(*client_, s_.last_schedule, out_);
  }

  // 12. Capture work while the vault is open here.
  now = seams_.now();
  if (protection_->available()) {
    // Hints gathered during a pause are thrown away; Resume asks for a rescan in their place.
    if (s_.paused) {
      s_.changed.clear();
      s_.new_folders.clear();
    }
    access_step(now);
    // A worker failure in this turn's requests is passed on: the pass then sends nothing, marks
    // what it drops for a rescan and backs off.
    if (now - s_.last_pass >= options_.settle && !s_.paused) work_pass(turn_failed);
  } else {
    // With no vault open here the hints have no receiver; a vault opening later sets rescan.
    s_.changed.clear();
    s_.new_folders.clear();
    // Moved on without a pass, because an old time would make the wait above zero and the loop
    // spin.
    s_.last_pass = now;
  }

  // 13.
  return !s_.shutdown;
}

// Sends one batch, starting after the place the last one reached, so a long job is spread over
// many passes and other work runs in between. The caller has checked that a job exists and is
// unfinished.
void Watcher::recompress_step(bool& failed) {
  RecompressJob& job = *s_.recompress;
  auto r = observed(protocol::Request{
      protocol::Request::Recompress{s_.vault_name, job.info.folder, job.after, kRecompressBudget}});
  if (r) {
    const auto* batch = r->get_if<protocol::RecompressInfo>();
    if (batch == nullptr) {
      job.info.end_with("protocol");
      return;
    }
    job.info.apply(protocol::JobInfo::Batch{batch->total, batch->done, batch->rewritten,
                                            batch->failed, batch->bytes_before, batch->bytes_after,
                                            !batch->next.has_value()});
    // Failures count in a row: a batch that gets through clears them.
    job.attempts = 0;
    if (batch->next) {
      job.after = *batch->next;
    } else {
      say("recompress done: rewritten=" + std::to_string(job.info.rewritten) + " failed=" +
          std::to_string(job.info.failed) + " saved_bytes=" + std::to_string(job.info.saved_bytes));
    }
    return;
  }
  if (r.error().kind == ClientError::Kind::Vault) {
    job.info.end_with(r.error().error_kind);
    say("recompress stopped: " + r.error().error_kind);
    return;
  }
  (void)outcome(r, summary_, out_);
  // job.after is unchanged here, so the next pass tries the same batch. One failure may be chance;
  // a second at the same place ends the job, which could otherwise fail pass after pass.
  failed = true;
  job.attempts += 1;
  if (job.attempts >= 2) {
    job.info.end_with("worker");
    say("recompress stopped: the worker failed twice at the same place");
  }
}

// Walks the protected folders one by one. A worker failure returns false and leaves rescan and
// last_reconcile as they were, so the walk is still due; an error of the vault for one folder is
// counted and the walk goes on.
bool Watcher::full_reconcile(bool& failed) {
  const Clock::time_point now = seams_.now();
  std::uint64_t queued = 0;
  std::uint64_t online_only = 0;
  std::uint64_t total = 0;
  bool any = false;
  progress_.walk_started();
  {
    std::lock_guard lock(status_->mu);
    // Shown before the long calls begin, since a status request during them gets this cached copy.
    if (status_->status) status_->status->progress = progress_.info(now);
  }
  const std::vector<std::string> folders = s_.folders;
  for (const std::string& folder : folders) {
    if (auto h = s_.held.find(folder); h != s_.held.end() && h->second == "no_read") continue;
    auto r = observed(
        protocol::Request{protocol::Request::Reconcile{s_.vault_name, folder, std::nullopt}});
    if (r) {
      if (const auto* done = r->get_if<protocol::Reply::Reconciled>()) {
        queued = saturating_add(queued, done->queued);
        // queued adds up over the folders, but these two are overwritten: pending 10 after the
        // first folder and 14 after the second leaves 14.
        online_only = done->online_only;
        total = done->pending;
        any = true;
        continue;
      }
    }
    if (!outcome(r, summary_, out_)) {
      failed = true;
      progress_.walking = false;
      return false;
    }
  }
  if (any) {
    progress_.walk_done(seams_.now(), total);
    s_.pending = total;
  } else {
    progress_.walking = false;
  }
  bump(summary_.reconciles);
  s_.rescan = false;
  s_.last_reconcile = seams_.now();
  if (queued > 0) say("reconcile queued=" + std::to_string(queued));
  if (!s_.online_only_shown || *s_.online_only_shown != online_only) {
    say("online_only=" + std::to_string(online_only) + " (cloud files not on this disk; not read)");
    s_.online_only_shown = online_only;
  }
  return true;
}

// The power state is read at most once in 60 s, while the number of waiting files is looked at in
// every pass.
void Watcher::battery_step(Clock::time_point now) {
  if (!s_.battery_at || now - *s_.battery_at >= kBatteryEvery) {
    s_.battery = seams_.on_battery();
    s_.battery_at = now;
  }
  // With 500 waiting files on battery capture pauses; with 499, or when the power state is
  // anything but Yes, it goes on.
  const bool pause = s_.pending >= kBatteryPending && s_.battery == OnBattery::Yes;
  if (pause == s_.battery_paused) return;
  s_.battery_paused = pause;
  if (pause) {
    say("capture paused on battery: " + std::to_string(s_.pending) + " files wait for mains power");
    progress_.paused = "battery";
  } else {
    say("capture resumed (mains power, or few files wait)");
    progress_.paused.reset();
  }
}

bool Watcher::tick_step() {
  const std::vector<std::string> hold =
      seams_.sync->running() ? seams_.sync->first_sync_running() : std::vector<std::string>{};
  auto r = observed(protocol::Request{protocol::Request::Tick{s_.vault_name, std::nullopt, hold}});
  const auto* tick = r ? r->get_if<protocol::TickInfo>() : nullptr;
  if (tick == nullptr) return outcome(r, summary_, out_);

  observation_.tick(*tick);
  {
    std::lock_guard lock(status_->mu);
    if (status_->status) status_->status->last_tick = *tick;
  }
  const std::uint64_t captured = tick->captured.size();
  summary_.captured = saturating_add(summary_.captured, captured);
  progress_.observe(seams_.now(), captured, tick->failed_by, tick->pending);
  s_.pending = tick->pending;
  if (captured != 0 || tick->failed != 0 || tick->evicted != 0) {
    say("captured=" + std::to_string(captured) + " unchanged=" + std::to_string(tick->unchanged) +
        " failed=" + std::to_string(tick->failed) + why(tick->failed_by) +
        " evicted=" + std::to_string(tick->evicted) + " pending=" + std::to_string(tick->pending));
  }
  // Keeps the warning from flickering: once low, it stays low while files wait and none gets
  // captured. It clears when one is captured or none is left waiting, unless the worker still
  // reports low space.
  const bool low = tick->paused_low_disk || (s_.low_disk && captured == 0 && tick->pending > 0);
  if (low != s_.low_disk) {
    s_.low_disk = low;
    say(low ? "warning: capture paused, the vault's disk is low on free space"
            : "capture resumed, the vault's disk has enough free space again");
  }
  return true;
}

// The steps go from single paths to new folders to the full walk and the tick. After the first
// failure the later worker calls are passed over, and failed may come in as true from this turn's
// requests.
void Watcher::work_pass(bool failed) {
  s_.last_pass = seams_.now();
  bool dropped = false;

  // Changed paths, in path order.
  std::set<fs::path> changed;
  changed.swap(s_.changed);
  for (const fs::path& path : changed) {
    if (failed) {
      dropped = true;
      continue;
    }
    struct stat st {};
    const bool stat_ok = ::lstat(path.c_str(), &st) == 0;
    // Saved at once, because later calls may overwrite errno.
    const int stat_errno = stat_ok ? 0 : errno;
    if (stat_ok && !S_ISREG(st.st_mode)) continue;
    if (!is_utf8(path)) {
      bump(summary_.skipped);
      // The path cannot be put in a request, so a full reconcile is asked for in its place.
      s_.rescan = true;
      continue;
    }
    protocol::Request request;
    // A missing file counts as gone only if its folder can still be listed. If the folder has
    // vanished or cannot be read, the path is sent as a mere hint and not as a deletion.
    if (!stat_ok && stat_errno == ENOENT && listable(path.parent_path())) {
      request = protocol::Request::Gone{s_.vault_name, text_of(path), std::nullopt};
      bump(summary_.gone);
    } else {
      request = protocol::Request::Hint{s_.vault_name, text_of(path), std::nullopt};
    }
    bump(summary_.hints);
    if (!outcome(client_->call(request), summary_, out_)) failed = true;
  }

  // New folders, in path order.
  std::set<fs::path> folders;
  folders.swap(s_.new_folders);
  for (const fs::path& folder : folders) {
    if (failed) {
      dropped = true;
      continue;
    }
    if (!is_utf8(folder)) {
      bump(summary_.skipped);
      s_.rescan = true;
      continue;
    }
    auto r = observed(protocol::Request{
        protocol::Request::Reconcile{s_.vault_name, text_of(folder), std::nullopt}});
    if (r) {
      bump(summary_.folder_reconciles);
    } else if (!outcome(r, summary_, out_)) {
      failed = true;
    }
  }
  // What a failed pass dropped is found again by a full reconcile, as soon
  // as a pass goes through.
  if (dropped) s_.rescan = true;

  // One batch of a recompression job.
  if (s_.recompress && !s_.recompress->info.finished && !failed) recompress_step(failed);
  if (s_.recompress) {
    std::lock_guard lock(status_->mu);
    if (status_->status) status_->status->job = s_.recompress->info;
  }

  // A restarted worker replayed its opens: what it was doing may be lost.
  if (const std::uint64_t replays = client_->replays(); replays != s_.replay_mark) {
    s_.rescan = true;
    s_.replay_mark = replays;
  }

  if (!failed && (s_.rescan || seams_.now() - s_.last_reconcile >= options_.reconcile_interval)) {
    (void)full_reconcile(failed);
  }

  // After the reconcile, which sets the number of waiting files this looks at: a large first walk
  // on battery pauses capture before the first tick.
  battery_step(seams_.now());

  if (!failed && !s_.battery_paused && !tick_step()) failed = true;

  if (failed) {
    // Stops at the largest value instead of wrapping to 0, which would start the back-off over.
    s_.failed_passes = s_.failed_passes == UINT32_MAX ? UINT32_MAX : s_.failed_passes + 1;
    // The loop stands still here, so requests wait too; the default sleep ends early on a halt.
    seams_.sleep(back_off(s_.failed_passes));
  } else {
    s_.failed_passes = 0;
  }
}

// The control thread goes first, so no request can arrive any more when the vault is closed; the
// client then sends Close and the change source is dropped. Needs a start() that succeeded, since
// it uses client_.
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
  source_.reset();
  access_.reset();
  return summary_;
}

// The options are copied into the Watcher, while halt cannot be copied and has to outlive the run.
// If start() fails, stop() is not called and the destructor cleans up.
std::expected<Summary, std::string> watch(const WatchOptions& options,
                                          const std::atomic<bool>& halt, Writer& out, Seams seams) {
  Watcher watcher(options, halt, out, std::move(seams));
  if (auto started = watcher.start(); !started) return std::unexpected(started.error());
  while (watcher.turn()) {
  }
  return watcher.stop();
}

// ---- the desktop application ------------------------------------------------------------------

bool open_app_devices(std::optional<fs::path> folder) {
  if (!folder) {
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return false;
    folder = self.parent_path();
  }
  std::optional<fs::path> app;
  for (const char* name : {"kestrin-app.exe", "kestrin-app"}) {
    std::error_code ec;
    if (fs::is_regular_file(*folder / name, ec)) {
      app = *folder / name;
      break;
    }
  }
  if (!app) return false;
  // argv takes writable char pointers, so the strings are locals that live until posix_spawn has
  // returned.
  std::string program = app->native();
  std::string flag = "--devices";
  char* argv[] = {program.data(), flag.data(), nullptr};
  pid_t pid = -1;
  if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) return false;
  // Nobody waits for the application; this thread reaps it when it ends.
  try {
    std::thread([pid] {
      int status = 0;
      // A signal can interrupt the wait; without the retry the ended child would stay a zombie.
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // Without a thread the child is reaped by nobody until this process ends.
  }
  return true;
}

}  // namespace kestrin_cli::watch
