#pragma once
// The watcher's view of where a vault and its sync data live, and the vault
// host itself.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/io_error.h"
#include "cli/protection_options.h"
#include "ipc/power.h"
#include "platform/file_events.h"
#include "worker/backup.h"
#include "worker/client_fwd.h"
#include "worker/protocol/key_store_kind.h"
#include "worker/protocol/status.h"

// The watcher's parts below are used through references and pointers here;
// the files that call them include their own headers.
namespace kestrin_worker::protocol {
struct HostRequest;
struct Reply;
struct Request;
struct Response;
}  // namespace kestrin_worker::protocol
namespace kestrin_ipc {
class Server;
}
namespace kestrin_cli {
class Writer;
}
namespace kestrin_cli::access_watch {
class AccessWatch;
class Probe;
}  // namespace kestrin_cli::access_watch
namespace kestrin_cli::observation {
class Observation;
}
namespace kestrin_cli::progress {
class Run;
}
namespace kestrin_cli::protection {
class Protection;
}

namespace kestrin_cli::watch {

namespace fs = std::filesystem;
namespace protocol = kestrin_worker::protocol;
namespace file_events = kestrin::platform::file_events;
using Clock = std::chrono::steady_clock;
using kestrin_worker::client::CallResult;
using kestrin_worker::client::ClientError;
using kestrin_worker::client::WorkerClient;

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

// ---- channels -----------------------------------------------------------------------

// An unbounded channel with many senders and one receiver. A send fails once
// the receiver is gone or closed. A receiver stops waiting when every sender
// is gone.
template <class T>
class Channel {
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<T> items;
    std::size_t senders = 0;
    bool closed = false;
    bool woken = false;
  };

 public:
  class Sender {
   public:
    Sender(const Sender& o) : state_(o.state_) { join(); }
    Sender(Sender&& o) noexcept : state_(std::move(o.state_)) {}
    Sender& operator=(Sender o) noexcept {
      std::swap(state_, o.state_);
      return *this;
    }
    ~Sender() {
      if (!state_) return;
      bool last = false;
      {
        std::lock_guard lock(state_->mu);
        last = --state_->senders == 0;
      }
      if (last) state_->cv.notify_all();
    }

    // False when the receiver is gone: the item is dropped.
    bool send(T item) const {
      {
        std::lock_guard lock(state_->mu);
        if (state_->closed) return false;
        state_->items.push_back(std::move(item));
      }
      state_->cv.notify_one();
      return true;
    }
    // Makes a waiting receiver return early, without an item.
    void wake() const {
      {
        std::lock_guard lock(state_->mu);
        state_->woken = true;
      }
      state_->cv.notify_one();
    }

   private:
    friend class Channel;
    explicit Sender(std::shared_ptr<State> s) : state_(std::move(s)) { join(); }
    void join() {
      std::lock_guard lock(state_->mu);
      ++state_->senders;
    }
    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = default;
    ~Receiver() {
      if (state_) close();
    }
    // The next item, waiting at most `timeout`; none on time-out, on a wake,
    // or once no sender is left.
    std::optional<T> recv_for(Clock::duration timeout) {
      std::unique_lock lock(state_->mu);
      state_->cv.wait_for(lock, timeout, [&] {
        return !state_->items.empty() || state_->woken || state_->senders == 0;
      });
      state_->woken = false;
      return take();
    }
    // The next item if one waits already.
    std::optional<T> try_recv() {
      std::lock_guard lock(state_->mu);
      return take();
    }
    // Refuses further sends and drops what waits.
    void close() {
      std::deque<T> dropped;
      {
        std::lock_guard lock(state_->mu);
        state_->closed = true;
        dropped.swap(state_->items);
      }
      // The items (and the senders they may hold) go outside the lock.
    }

   private:
    friend class Channel;
    explicit Receiver(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::optional<T> take() {
      if (state_->items.empty()) return std::nullopt;
      T item = std::move(state_->items.front());
      state_->items.pop_front();
      return item;
    }
    std::shared_ptr<State> state_;
  };

  static std::pair<Sender, Receiver> make() {
    auto s = std::make_shared<State>();
    return {Sender(s), Receiver(s)};
  }
};

using AnswerChannel = Channel<kestrin::base::Bytes>;

// Whether a host request is still wanted. The side that waits for the answer
// gives up on it once it has waited too long; the main loop takes it up when
// its turn comes. Whichever comes first wins: a request given up on is never
// carried out, and one taken up is carried out whole.
class RequestTicket {
 public:
  // The main loop's side: false when the request was given up on.
  bool take() { return settle(kTaken); }
  // The waiting side's: false when the main loop has taken it up already.
  bool give_up() { return settle(kGivenUp); }

 private:
  static constexpr std::uint8_t kWaiting = 0;
  static constexpr std::uint8_t kTaken = 1;
  static constexpr std::uint8_t kGivenUp = 2;
  bool settle(std::uint8_t to) {
    std::uint8_t expected = kWaiting;
    return state_.compare_exchange_strong(expected, to) || expected == to;
  }
  std::atomic<std::uint8_t> state_{kWaiting};
};

// One host request on its way to the main loop: the bytes exactly as
// received, where the one answer (the compact JSON of a `Response`) goes,
// and the ticket that says whether it is still wanted (none: always).
struct ControlRequest {
  kestrin::base::Bytes bytes;
  AnswerChannel::Sender answer;
  std::shared_ptr<RequestTicket> ticket;
};

// One message on the main loop's channel: what the change source reported,
// or a control request.
struct Msg {
  std::variant<file_events::Result, ControlRequest> value;
};

using MsgChannel = Channel<Msg>;

// ---- output --------------------------------------------------------------------------

// Writes "{unix seconds} {message}\n" (0 seconds before the epoch); output
// errors are ignored.
void line(Writer& out, std::string_view message);

// ---- options, summary, shared state ----------------------------------------------------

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
};

// What a run did, counted as it went.
struct Summary {
  std::uint64_t captured = 0;           // files captured, summed over ticks
  std::uint64_t hints = 0;              // hint and gone requests sent
  std::uint64_t reconciles = 0;         // full reconciles done
  std::uint64_t folder_reconciles = 0;  // answered reconciles of new folders
  std::uint64_t worker_failures = 0;
  std::uint64_t vault_errors = 0;
  std::uint64_t skipped = 0;           // changed paths and new folders that are not UTF-8
  std::uint64_t control_requests = 0;  // host requests handled
  std::uint64_t gone = 0;              // gone requests sent
  bool operator==(const Summary&) const = default;
};

// The host's last full status, shared with the control thread.
struct StatusCache {
  std::mutex mu;
  std::optional<protocol::StatusInfo> status;
};
using SharedStatus = std::shared_ptr<StatusCache>;

// A recompression job the main loop runs one batch per pass.
struct RecompressJob {
  protocol::JobInfo info;
  std::int64_t after = 0;      // where the next batch starts
  std::uint32_t attempts = 0;  // failed attempts at `after` in a row
};

// ---- small judgements of the loop ------------------------------------------------------

// Prints and counts a failed worker call: true when the pass may go on (a
// reply, or an error answer of the vault), false after a worker failure or
// a protocol error.
bool outcome(const CallResult& result, Summary& summary, Writer& out);

// " why=reason:count,..." in reason order; empty for no failures.
std::string why(const protocol::FailureCounts& failed_by);

// Whether `path` lies in (or is) a folder held for lack of read access.
bool unreadable(const std::map<std::string, std::string>& held, const fs::path& path);

// ---- the sync service's part in the loop --------------------------------------------------

// What the loop asks of the sync service.
class SyncHooks {
 public:
  virtual ~SyncHooks() = default;
  // A sync service runs in this process.
  virtual bool running() const = 0;
  // Starts the sync service for the vault; the error text when it cannot.
  virtual std::expected<void, std::string> start(const fs::path& vault, bool service_mode) = 0;
  // Keeps the pairing window open while no device is trusted (server mode).
  virtual void pairing_window() = 0;
  // The periodic keep step over the protected folders.
  virtual void auto_keep(const std::vector<std::string>& folders) = 0;
  // The shared folders whose first sync still runs: their baselines are held.
  virtual std::vector<std::string> first_sync_running() = 0;
  // The folders that cannot be read or written now.
  virtual void hold_folders(const std::map<std::string, std::string>& blocked) = 0;
  // The shared folders whose owner and access are watched besides the
  // protected ones.
  virtual std::vector<std::string> shared_folders() = 0;
  // Carries out one sync or group host request on the running service.
  virtual protocol::Response request(const protocol::HostRequest& request) = 0;
};

// What a sync or group request is answered while the sync service cannot
// start in this build.
inline constexpr std::string_view kNoSync = "device sync is not available in this build";

// This build has no sync service: it never runs and never starts.
class NoSync final : public SyncHooks {
 public:
  bool running() const override { return false; }
  std::expected<void, std::string> start(const fs::path&, bool) override;
  void pairing_window() override {}
  void auto_keep(const std::vector<std::string>&) override {}
  std::vector<std::string> first_sync_running() override { return {}; }
  void hold_folders(const std::map<std::string, std::string>&) override {}
  std::vector<std::string> shared_folders() override { return {}; }
  protocol::Response request(const protocol::HostRequest&) override;
};

// The folders whose owner and access the host watches: the protected ones
// and the shared ones, in byte order, each once.
std::vector<std::string> watched_folders(const std::vector<std::string>& folders, SyncHooks& sync);

// ---- host requests ---------------------------------------------------------------------------

// The main loop's state that a host request may read and change. The loop
// waits while the request runs, so nothing here needs a lock.
struct Host {
  const std::string& vault_name;
  const protection::Options& options;  // the vault folder and the key sources
  std::vector<std::string>& folders;   // the folders watched for file events
  std::set<std::string>& unreachable;  // folders whose watch is tried again later
  file_events::ChangeSource& source;
  bool& paused;
  bool& shutdown;
  bool& low_disk;
  bool& rescan;
  std::set<fs::path>& new_folders;
  std::optional<RecompressJob>& recompress;
  const SharedStatus& status;
  SyncHooks& sync;
  access_watch::AccessWatch& access;
  progress::Run& progress;
  std::map<std::string, std::string>& held;
  kestrin_worker::backup::Backups& backups;
  bool service_mode;
  Clock::time_point now;

  // The one answer to a host request; `request` is none when `bytes` do not
  // read as one.
  protocol::Response handle(WorkerClient& client, std::string_view bytes,
                            const std::optional<protocol::HostRequest>& request);
  // Starts a backup of the target with the action ("run", "full" or
  // "verify"): `done` once the job runs.
  protocol::Response backup(WorkerClient& client, const std::string& target,
                            const std::string& action);
  // The scheduled backup check, at most once a minute (`last_check` is when
  // it last looked): starts the first due backup of an enabled target and
  // prints one line saying whether it started.
  void scheduled(WorkerClient& client, Clock::time_point& last_check, Writer& out);
  // The access watch's alerts, with what the loop holds for each folder.
  std::vector<protocol::AccessAlert> alerts() const;
  // A sync or group request: the sync service is started first when it does
  // not run, and asked again with every request while it cannot start.
  protocol::Response sync_request(const protocol::HostRequest& request);
};

// The error answer for a worker call that did not give the reply expected:
// the vault's own error as it is, "worker" for a failed worker or an answer
// of another kind.
protocol::Response worker_error(const CallResult& result);

// Carries out one host request on the host-request thread and gives its one
// answer.
class HostHandler {
 public:
  virtual ~HostHandler() = default;
  // `request` is none when the bytes do not decode; `busy_check` is set for
  // protect_vault and unprotect_vault.
  virtual protocol::Response handle(Host& host, protection::Protection& protection,
                                    std::unique_ptr<WorkerClient>& client, std::string_view bytes,
                                    const std::optional<protocol::HostRequest>& request,
                                    bool busy_check) = 0;
};

// The vault host's own handling: moving the vault into or out of the
// protected store waits for a running job, the protected-store requests go
// to the protection state, the vault's requests are refused while the
// protected store holds the vault closed, and everything else is the host's.
class VaultHost final : public HostHandler {
 public:
  protocol::Response handle(Host& host, protection::Protection& protection,
                            std::unique_ptr<WorkerClient>& client, std::string_view bytes,
                            const std::optional<protocol::HostRequest>& request,
                            bool busy_check) override;
};

// How programs in this process (the server console) ask the running host:
// one request in, its reply or an error text out ("the vault host stopped",
// "the vault is busy, try again", "busy", or the kind of an error answer).
using HostCall =
    std::function<std::expected<protocol::Reply, std::string>(const protocol::HostRequest&)>;

// A host call over the main loop's channel that waits `wait` for an answer;
// a request not answered in time is given up and never carried out.
HostCall make_host_call(MsgChannel::Sender sender, Clock::duration wait = std::chrono::seconds(60));

// ---- the control thread -------------------------------------------------------------------

// Serves the bound control socket, one connection at a time, until `stop` is
// set (and a wake connection made): `version` is answered here, every other
// request goes to the main loop as a control request, and a `status` that
// the loop does not answer within 1.2 s is answered from the status cache
// with `busy` set and the current backup job. A request the loop does not
// answer in time (1.2 s for `status`, 600 s for the others) is given up and
// never carried out. A client has 5 s to send its request (the server's
// time-out), so a silent one holds nobody up for long. The socket file goes
// when the thread ends.
std::thread start_control(MsgChannel::Sender sender, kestrin_ipc::Server server,
                          std::shared_ptr<std::atomic<bool>> stop, SharedStatus status,
                          kestrin_worker::backup::Backups backups);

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
  // The backup job slot.
  kestrin_worker::backup::Backups backups;
  access_watch::Probe* access_probe = nullptr;
  // How long a failed open waits before the run ends.
  Clock::duration open_wait = std::chrono::seconds(60);
};

// The loop's state besides what start-up sets up.
struct LoopState {
  std::string vault_name;
  std::vector<std::string> folders;
  std::set<std::string> unreachable;
  std::set<fs::path> changed;
  std::set<fs::path> new_folders;
  bool rescan = false;
  bool paused = false;
  bool shutdown = false;
  bool low_disk = false;
  kestrin_ipc::power::OnBattery battery = kestrin_ipc::power::OnBattery::Undetermined;
  std::optional<Clock::time_point> battery_at;
  bool battery_paused = false;
  std::uint64_t pending = 0;
  std::map<std::string, std::string> held;
  std::uint64_t checks_seen = 0;
  std::optional<RecompressJob> recompress;
  std::optional<std::uint64_t> online_only_shown;
  std::uint64_t replay_mark = 0;
  std::uint32_t failed_passes = 0;
  Clock::time_point run_clock{};
  Clock::time_point last_pass{};
  Clock::time_point last_reconcile{};
  Clock::time_point last_retry{};
  Clock::time_point last_pairing{};
  Clock::time_point last_auto_keep{};
  Clock::time_point last_schedule{};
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
  void recompress_step(bool& failed);
  void watch_folders(const std::vector<std::string>& folders);
  Host host(Clock::time_point now);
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
  // The loop's heavier parts, kept in watch_loop.cpp; the references below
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

}  // namespace kestrin_cli::watch
