// The watch command: the vault host run from the command line.

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <system_error>

#include "base/utf8.h"
#include "cli/host_client.h"
#include "cli/lib.h"
#include "cli/server.h"
#include "host/host.h"
#include "host/place.h"
#include "host/protection.h"
#include "host/sync_service.h"

// ---- the command --------------------------------------------------------------------------------

namespace kestrin_cli {

namespace protection = kestrin_host::protection;

namespace {

// SIGINT and SIGTERM ask the running host to stop; a second one ends the
// process the default way.
std::atomic<bool> g_halt{false};
// The signal handler stores to this flag, and the language allows that only for a lock-free
// atomic; a platform without one fails to build here.
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void on_stop_signal(int) { g_halt.store(true); }

class StopSignals {
 public:
  StopSignals() {
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    ::sigemptyset(&sa.sa_mask);
    // The reset is per signal: SIGINT twice ends the process, while SIGINT followed by SIGTERM
    // just stores true a second time.
    sa.sa_flags = SA_RESETHAND;
    ::sigaction(SIGINT, &sa, &old_int_);
    ::sigaction(SIGTERM, &sa, &old_term_);
  }
  // Puts back the handling saved by the constructor, whether or not a signal has reset it
  // meanwhile.
  ~StopSignals() {
    ::sigaction(SIGINT, &old_int_, nullptr);
    ::sigaction(SIGTERM, &old_term_, nullptr);
  }

 private:
  struct sigaction old_int_ {};
  struct sigaction old_term_ {};
};

}  // namespace

// Settles the vault, the volume root and the worker program first, then starts the host and stays
// in it until it ends. Trouble before the start comes back as an Error; a failed run is written to
// err and becomes an exit code.
Result<int> execute_watch_with(const KeyOptions& keys, const fs::path& vault,
                               const std::optional<std::string>& worker,
                               std::uint64_t reconcile_secs, std::optional<std::uint64_t> run_secs,
                               Writer& out, Writer& err, const std::atomic<bool>& halt,
                               const kestrin_host::ServerMode* server) {
  using kestrin::base::IoError;
  using kestrin::base::IoKind;
  auto place = kestrin_host::find_vault(vault);
  if (!place) return std::unexpected(Error::io(std::move(place.error())));
  const fs::path dir = std::move(place->vault);
  fs::path volume_root;
  if (protection::uses_service(dir)) {
    auto root = protection::store_volume_root(dir);
    if (!root) return std::unexpected(Error::io(std::move(root.error())));
    volume_root = std::move(*root);
  } else {
    auto root = volume_root_for(dir);
    if (!root) return std::unexpected(root.error());
    volume_root = std::move(*root);
  }
  std::string program;
  if (worker) {
    program = *worker;
  } else {
    std::error_code ec;
    // Without a given worker, the one beside this executable is taken, so neither the working
    // directory nor PATH matters.
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected(Error::io_errno(ec.value()));
    program = (self.parent_path() / "kestrin-worker").native();
  }
  using kestrin::base::is_valid_utf8;
  // The options carry these paths as plain strings, so a name that is not UTF-8 is refused before
  // anything starts.
  if (!is_valid_utf8(dir.native()) || !is_valid_utf8(volume_root.native()) ||
      (keys.key_backup && !is_valid_utf8(*keys.key_backup))) {
    return std::unexpected(Error::io(IoError::custom(
        IoKind::InvalidInput, "watch needs UTF-8 paths for the vault and the key backup")));
  }

  kestrin_host::WatchOptions options;
  options.vault = dir.native();
  options.volume_root = volume_root.native();
  options.worker = std::move(program);
  options.key_backup = keys.key_backup;
  options.key_store = keys.key_store == KeyStoreChoice::Os
                          ? kestrin_host::protocol::KeyStoreKind::Os
                          : kestrin_host::protocol::KeyStoreKind::None;
  if (server != nullptr) {
    options.server = *server;  // and no control socket
  } else {
    options.control_socket = host_endpoint();
  }
  // An interval of 0 is raised to 1 second.
  options.reconcile_interval = std::chrono::seconds(std::max<std::uint64_t>(reconcile_secs, 1));
  if (run_secs) {
    options.run_time =
        std::chrono::seconds(std::min<std::uint64_t>(*run_secs, std::uint64_t{1} << 40));
  }

  // Sharing set up before starts the sync service with the host; otherwise
  // the first sync or group request starts it.
  kestrin_host::Seams seams;
  if (server != nullptr) {
    const kestrin_host::ServerMode mode = *server;
    // The starter keeps its own copy of the mode and does not depend on the caller's pointer when
    // it is run later.
    seams.sync = std::make_shared<kestrin_host::ServiceSync>(
        [mode](const fs::path& v, bool service_mode) {
          return kestrin_host::start_server_sync(v, service_mode, mode.name, mode.folders,
                                                 mode.nas);
        },
        true);
    seams.console = console_starter();
  } else {
    seams.sync = std::make_shared<kestrin_host::ServiceSync>();
  }
  auto ran = kestrin_host::watch(options, halt, out, std::move(seams));
  if (!ran) {
    (void)err.write("kestrin-cli: watch: " + ran.error() + "\n");
    // The exit code hangs on the words of the message: a text containing "in use" gives kExitBusy,
    // so rewording that error changes what the caller of the command sees.
    return ran.error().find("in use") != std::string::npos ? kExitBusy : kExitFailure;
  }
  return kExitOk;
}

Result<int> execute_server(const Command::Server& server, Writer& out, Writer& err) {
  bound_freed_memory();
  // Cleared before the handlers are installed; the other way round, a signal arriving in between
  // would be wiped out.
  g_halt.store(false);
  // Needs a name: an unnamed temporary would restore the old handlers at the end of this line,
  // before the host runs.
  const StopSignals signals;
  return execute_server(server, out, err, g_halt);
}

Result<int> execute_watch(const KeyOptions& keys, const Command::Watch& command, Writer& out,
                          Writer& err) {
  bound_freed_memory();
  g_halt.store(false);
  const StopSignals signals;
  return execute_watch_with(keys, fs::path(command.vault), command.worker, command.reconcile_secs,
                            command.run_secs, out, err, g_halt);
}

}  // namespace kestrin_cli
