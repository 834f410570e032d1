#pragma once
// The vault host: its options, what it uses of the world, and the run.

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "base/io_error.h"
#include "engine/vault/vault_capture.h"
#include "host/channel.h"
#include "host/protection_options.h"
#include "host/requests.h"
#include "host/state.h"
#include "ipc/power.h"
#include "platform/file_events.h"
#include "worker/backup.h"
#include "worker/client_fwd.h"
#include "worker/protocol/key_store_kind.h"

// The host's parts below are used through references and pointers here; the
// files that call them include their own headers.
namespace kestrin_worker::protocol {
struct Request;
}
namespace kestrin_ipc {
class Server;
}
namespace kestrin_host::access_watch {
class AccessWatch;
class Probe;
}  // namespace kestrin_host::access_watch
namespace kestrin_host::observation {
class Observation;
}
namespace kestrin_sync::service {
class SyncService;
}

namespace kestrin_host {

namespace fs = std::filesystem;
namespace protocol = kestrin_worker::protocol;
using kestrin_worker::client::ClientError;

class SyncHooks;

// ---- the vault host ----------------------------------------------------------------
//
// Start-up makes the system's own folders private, opens the vault through
// the worker, watches every protected folder for file events and binds the
// control socket. The main thread then loops on one message channel that
// carries file events and control requests: it gathers changed paths and, at
// most once per settle time, runs a work pass that hands each change to the
// worker (`hint`, `gone`, `reconcile` of new folders), reconciles every
// folder in full when that is due and asks the worker to `tick`. Failed
// passes are followed by a growing pause; the worker is restarted by its
// client and a full reconcile catches whatever the failure dropped.
//
// Everything the host prints goes through `line`: the Unix time in seconds,
// a blank and the message.
//
// The change source, the worker client, the clock, the power probe, the sync
// service's hooks and the host-request handler are passed in (`Seams`), so
// that tests drive the loop turn by turn.

// ---- options -----------------------------------------------------------------------------

// What the `server` command settles for an always-on server.
struct ServerMode {
  std::string folders;  // canonical: the folder the server keeps its folders under
  std::string name;     // the device name
  std::optional<std::string> nas;
  std::uint16_t port = 47'111;  // the web console's
};

struct WatchOptions {
  std::string vault;        // canonical, or as given when the protected store keeps it
  std::string volume_root;  // of the volume that holds the vault
  std::string worker;       // the worker program
  std::optional<std::string> key_backup;
  protocol::KeyStoreKind key_store = protocol::KeyStoreKind::Os;
  std::optional<std::string> control_socket;  // none: no control channel
  Clock::duration reconcile_interval = std::chrono::seconds(600);
  Clock::duration settle = std::chrono::seconds(1);
  std::optional<Clock::duration> run_time;
  // Server mode: no control socket; the sync service always runs, with the
  // server's folders, and the web console is started beside it.
  std::optional<ServerMode> server;
};

// What the server's web console is started with.
struct ConsoleStart {
  std::shared_ptr<kestrin_sync::service::SyncService> sync;
  fs::path data_folder;  // the parent of the folders root
  fs::path folders_root;
  fs::path sync_data_folder;
  HostCall host;
  std::uint16_t port = 0;
  Writer* out = nullptr;
};

// Starts the web console; its handle lives as long as the run, or the
// error text when it cannot start.
using ConsoleStarter =
    std::function<std::expected<std::shared_ptr<void>, std::string>(const ConsoleStart&)>;

// ---- the control thread -------------------------------------------------------------------

// Serves the bound control socket until `stop` is set (and a wake connection
// made): requests are read side by side on the control thread, and up to 16
// of them are answered at once, each on a thread of its own. `version` is
// answered there, every other request goes to the main loop as a control
// request, and a `status` that the loop does not answer within 1.2 s is
// answered from the status cache with `busy` set and the current backup job.
// A request the loop does not answer in time (1.2 s for `status`, 600 s for
// the others) is given up and never carried out. A client has 5 s to send its
// request (the server's time-out) and holds no answering slot meanwhile, so a
// silent one holds nobody up. The socket file goes when the thread ends.
std::thread start_control(MsgChannel::Sender sender, kestrin_ipc::Server server,
                          std::shared_ptr<std::atomic<bool>> stop, SharedStatus status,
                          kestrin_worker::backup::Backups backups);

// The name of the threads that carry out a control request: the one that
// answers it and the loop's call thread that does its work.
inline constexpr const char* kRequestThreadName = "kestrin-request";

// ---- the run ----------------------------------------------------------------------------------

// What the loop uses of the world; tests replace any of it.
struct Seams {
  // The monotonic clock.
  std::function<Clock::time_point()> now;
  // Waits at most the time-out for the next message; none on time-out.
  std::function<std::optional<Msg>(MsgChannel::Receiver&, Clock::duration)> wait;
  // The pause after a failed pass, and the steps of the wait after a failed
  // open; by default a sleep cut short by the halt flag.
  std::function<void(Clock::duration)> sleep;
  std::function<kestrin_ipc::power::OnBattery()> on_battery;
  std::function<std::expected<std::unique_ptr<file_events::ChangeSource>, kestrin::base::IoError>(
      file_events::Callback)>
      change_source;
  // A worker-mode client for the options.
  std::function<std::expected<std::unique_ptr<WorkerClient>, ClientError>(const WatchOptions&)>
      worker;
  // Makes the clients protection switches between (service mode).
  protection::ClientMakers protection;
  std::shared_ptr<SyncHooks> sync;
  std::shared_ptr<HostHandler> host;
  // Server mode only; none: no console.
  ConsoleStarter console;
  // The backup job slot.
  kestrin_worker::backup::Backups backups;
  access_watch::Probe* access_probe = nullptr;
  // The room on the disk of the vault folder, named in the warning that
  // capture waits for free space; by default the volume is asked.
  std::function<std::optional<kestrin::vault::DiskRoom>(const fs::path&)> disk_room;
  // How long a failed open waits before the run ends.
  Clock::duration open_wait = std::chrono::seconds(60);
};

class Watcher {
 public:
  Watcher(WatchOptions options, const std::atomic<bool>& halt, Writer& out, Seams seams = {});
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Everything before the main loop; the error text that ends the run.
  std::expected<void, std::string> start();
  // One turn of the main loop; false when the run is to end.
  bool turn();
  // The shutdown steps after the last turn.
  Summary stop();

  // A sending end of the main loop's channel.
  MsgChannel::Sender sender() const { return tx_; }
  LoopState& state() { return s_; }
  const Summary& summary() const { return summary_; }
  progress::Run& progress() { return progress_; }
  const SharedStatus& status() const { return status_; }
  bool control_running() const { return control_.joinable(); }
  // How programs in this process ask this host.
  HostCall host_call() const { return make_host_call(tx_); }

 private:
  Watcher(WatchOptions options, const std::atomic<bool>& halt, Writer& out, Seams seams,
          std::pair<MsgChannel::Sender, MsgChannel::Receiver> channel);
  void own_folders();
  std::expected<void, std::string> open_vault();
  bool show() const;
  void take(Msg msg, std::vector<ControlRequest>& batch);
  bool handle_controls(std::vector<ControlRequest>& batch);
  void access_step(Clock::time_point now);
  void work_pass(bool failed);
  bool full_reconcile(bool& failed);
  void battery_step(Clock::time_point now);
  bool tick_step();
  // Puts the capture progress as it stands into the status the control
  // thread answers with while the loop is busy.
  void share_progress(Clock::time_point now);
  void recompress_step(bool& failed);
  void watch_folders(const std::vector<std::string>& folders);
  void start_console(const fs::path& sync_dir);
  RequestContext request_context(Clock::time_point now);
  void say(std::string_view message) { line(out_, message); }
  // One observed worker request.
  CallResult observed(protocol::Request request);

  WatchOptions options_;
  protection::Options protection_options_;
  const std::atomic<bool>& halt_;
  Writer& out_;
  Seams seams_;
  LoopState s_;
  Summary summary_;
  // The loop's heavier parts, kept in loop.cpp; the references below
  // name them.
  struct Parts;
  std::unique_ptr<Parts> parts_;
  observation::Observation& observation_;
  progress::Run& progress_;
  SharedStatus status_ = std::make_shared<StatusCache>();
  std::optional<protection::Protection>& protection_;
  std::unique_ptr<WorkerClient> client_;
  MsgChannel::Sender tx_;
  MsgChannel::Receiver rx_;
  std::unique_ptr<file_events::ChangeSource> source_;
  std::optional<access_watch::AccessWatch>& access_;
  std::shared_ptr<std::atomic<bool>> control_stop_ = std::make_shared<std::atomic<bool>>(false);
  std::thread control_;
  std::shared_ptr<void> console_;
};

// Runs the vault host until the halt flag is set, the run time has passed
// or a host request asks it to stop: the run's summary, or the error text
// that ended it during start-up.
std::expected<Summary, std::string> watch(const WatchOptions& options,
                                          const std::atomic<bool>& halt, Writer& out,
                                          Seams seams = {});

// Starts the desktop application on its devices page, when it is installed
// beside `folder` (by default the folder of the running program). It is not
// waited for, but a thread reaps it when it ends, so a long-running host
// leaves no zombies behind. Answers whether it was started.
bool open_app_devices(std::optional<fs::path> folder = std::nullopt);

}  // namespace kestrin_host
