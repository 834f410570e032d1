// The vault host's start-up: its own folders made private, the vault
// opened through the worker, the protected folders watched and the control
// socket bound; and the desktop application started on request.

#include <dirent.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "base/path.h"
#include "base/utf8.h"
#include "base/writer.h"
#include "host/access_watch.h"
#include "host/host.h"
#include "host/observation.h"
#include "host/place.h"
#include "host/place_internal.h"
#include "host/protection.h"
#include "host/sync_hooks.h"
#include "ipc/ipc.h"
#include "ipc/private_dir.h"
#include "platform/app_dirs.h"

extern char** environ;

namespace kestrin_host {

namespace {

constexpr auto kOpenStep = std::chrono::milliseconds(500);

fs::path canonical_or_same(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  return ec ? p : c;
}

}  // namespace

void Watcher::own_folders() {
  const fs::path vault(options_.vault);
  const bool service = protection::uses_service(vault);
  const auto app = kestrin::platform::app_support_dir();

  std::vector<fs::path> collected;
  collected.push_back(sync_dir_for(vault, service));
  if (!service) collected.push_back(vault);
  if (app) {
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
    if (!fs::is_directory(c, ec) || !c.has_parent_path() || c.parent_path() == c) continue;
    if (home && c == *home) continue;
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

void Watcher::watch_folders(const std::vector<std::string>& folders) {
  for (const std::string& f : folders) {
    if (!source_->watch(fs::path(f))) s_.unreachable.insert(f);
  }
}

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

  // Backup jobs of this vault's last watch that it did not see end are
  // recorded before the vault is opened, and their ends printed with the
  // first notes.
  if (!protection_->uses_service()) {
    (void)seams_.backups.record_ended_jobs(kestrin_worker::backup::state_dir(options_.vault));
  }
  if (auto opened = open_vault(); !opened) return opened;

  MsgChannel::Sender events = tx_;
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
    if (!server) {
      say("control channel not available: " +
          std::string(kestrin::base::kind_words(server.error().kind)));
    } else {
      // The folder is left as its owner made it; say so when other accounts
      // reach into it, so that nobody takes it for a private one.
      if (server->folder_open()) {
        say("the control socket's folder " +
            fs::path(*options_.control_socket).parent_path().string() +
            " is open to other accounts; the socket itself is private");
      }
      try {
        control_ = start_control(tx_, std::move(*server), control_stop_, status_, seams_.backups);
      } catch (const std::system_error&) {
        return std::unexpected(
            "thread_start_failed: the system would not start a thread for the control channel");
      }
      say("control channel ready");
    }
  }

  s_.run_clock = seams_.now();
  s_.last_reconcile = s_.run_clock;
  s_.last_schedule = s_.run_clock;
  s_.rescan = true;

  const bool service = client_->service_mode();
  const fs::path sync_dir = sync_dir_for(fs::path(options_.vault), service);
  std::error_code ec;
  // Sync events get a line of their own, printed by the main loop; this
  // holds for a service started later by a request as well.
  seams_.sync->report_lines(
      [lines = tx_](std::string text) { (void)lines.send(Msg{SyncLine{std::move(text)}}); });
  // A server always shares; a desktop only once sharing was set up. A
  // start that fails is said (by the hooks) and tried again by the loop.
  s_.sync_wanted = options_.server || fs::exists(sync_dir / "sync.json", ec);
  if (s_.sync_wanted) (void)seams_.sync->start(fs::path(options_.vault), service);
  s_.last_sync_start = s_.run_clock;

  s_.last_pairing = s_.run_clock - std::chrono::seconds(3600);
  s_.last_auto_keep = s_.run_clock - std::chrono::seconds(45);

  if (options_.server && seams_.console && seams_.sync->running()) start_console(sync_dir);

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

void Watcher::start_console(const fs::path& sync_dir) {
  ConsoleStart start;
  start.sync = seams_.sync->service();
  start.folders_root = fs::path(options_.server->folders);
  start.data_folder = protection::parent_folder(start.folders_root);
  start.sync_data_folder = sync_dir;
  start.host = host_call();
  start.port = options_.server->port;
  start.out = &out_;
  auto console = seams_.console(start);
  if (!console) {
    // Like the console's own setup line, this one carries no time; it is
    // said again only when the reason changes, as the loop tries again.
    if (s_.console_error != console.error()) {
      (void)out_.write("setup page: cannot start (" + console.error() + ")\n");
    }
    s_.console_error = console.error();
    return;
  }
  s_.console_error.reset();
  console_ = std::move(*console);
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
  std::string program = app->native();
  std::string flag = "--devices";
  char* argv[] = {program.data(), flag.data(), nullptr};
  pid_t pid = -1;
  if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) return false;
  // Nobody waits for the application; this thread reaps it when it ends.
  try {
    std::thread([pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // Without a thread the child is reaped by nobody until this process ends.
  }
  return true;
}

}  // namespace kestrin_host
