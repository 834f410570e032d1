#pragma once
// kestrin-cli: the front of the process (global options, usage text, exit
// codes), the parsed command line, and the one-shot vault commands.
//
// Arguments are raw operating-system strings: bytes, not necessarily UTF-8.
// Command words and options are recognised on a lossy UTF-8 reading (or a
// strict one where a command says so); paths are passed on as the raw bytes.
// Everything the program prints goes through the two writers handed to `run`.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <atomic>
#include <chrono>
#include <memory>

#include "base/io_error.h"
#include "base/secret.h"
#include "base/version.h"
#include "base/writer.h"
#include "cli/command.h"
#include "engine/core/error.h"

namespace kestrin::namekey {
class KeyStore;
}
namespace kestrin::vault {
struct KeySources;
}
namespace kestrin_host {
struct ServerMode;
}

namespace kestrin_cli {

namespace fs = std::filesystem;
using kestrin::error::Error;
template <class T>
using Result = kestrin::error::Result<T>;

inline constexpr std::string_view kVersion = kestrin::base::kVersion;

// The help text, written whole to standard error for help and usage errors.
extern const std::string_view kUsage;

// Exit codes shared by the commands.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitTargetExists = 3;
inline constexpr int kExitBlocked = 4;
inline constexpr int kExitDamaged = 5;
inline constexpr int kExitBusy = 6;

// ---- output ---------------------------------------------------------------------

using kestrin::base::FdWriter;
using kestrin::base::StringWriter;
using kestrin::base::Writer;

// Writes one line (the text and a newline); a failure becomes the engine's
// file-system error.
Result<void> write_line(Writer& w, std::string_view text);

// The key sources a vault is opened or created with, built from the key
// options: the key store they choose and the key backup folder.
class KeySet {
 public:
  explicit KeySet(const KeyOptions& keys);
  ~KeySet();
  KeySet(KeySet&&) noexcept;
  KeySet& operator=(KeySet&&) noexcept;
  kestrin::vault::KeySources sources() const;
  // Says once on `err` when the chosen key store refused to keep a key.
  void warn_unkept(Writer& err) const;

 private:
  std::unique_ptr<kestrin::namekey::KeyStore> store_;
  std::optional<fs::path> backup_;
};

// What a command that writes the vault's keys says of an empty key backup
// folder, by where the empty name came from.
inline constexpr std::string_view kEmptyBackupVariable = "KESTRIN_KEY_BACKUP is set but empty";
inline constexpr std::string_view kEmptyBackupOption = "--key-backup was given an empty path";

// The key backup folder a command writes the vault's keys into (create,
// import-key). None given, or an empty name, fails with "key backup could
// not be written and verified" and the reason: no folder was given, or which
// of the variable and the option is empty.
Result<fs::path> key_backup_to_write(const KeyOptions& keys);

// ---- small shared operations ----------------------------------------------------------

// The mount point of the file system that holds the canonical path: the
// central index root of a vault folder.
Result<fs::path> volume_root_for(const fs::path& path);

// Makes the folder of central indexes under a volume root, before anything
// is written that would need it; a folder that cannot be made fails with a
// line that names it and ends with `instead`, the way out to suggest.
Result<void> prepare_central_root(const fs::path& root, std::string_view instead);

// Sets the allocator of a heavy or long-running command (export, watch,
// server) so that what it frees goes back to the system: blocks from 1 MiB
// on are mapped apart and unmapped when freed, and all threads share at most
// 4 arenas. With the allocator's own settings a thread may get an arena of
// its own, and what is freed there stays with the process: an export's peak
// crept up group after group (some 100 MiB over the first 11,000 files of a
// large tree), and a watch, which starts threads for each round and each
// connection, kept growing by a little per new arena for as long as new
// threads came. Called before the command starts its threads.
void bound_freed_memory();

// The wall clock in nanoseconds since the epoch; a clock set before 1970 is
// the engine's file-system error.
Result<std::int64_t> now_ns();

// The folder a moved vault now lives in (the given folder when nothing
// points elsewhere).
fs::path moved(const fs::path& vault);

// The canonical form of a path; a failure is the engine's file-system error
// naming the path.
Result<fs::path> canonicalize(const fs::path& path);

// The canonical form of a vault folder as typed; a folder that does not
// exist or holds no vault manifest is the file-system error "no vault at {}".
Result<fs::path> vault_folder(const fs::path& typed);

// Why something failed, for a line that names the path already: the
// system's words for a file-system error, else the error's own line.
std::string reason_of(const Error& error);

// "captured={} unchanged={} deferred={} requeued={} failed={} evicted={} pending={}".
std::string format_tick_summary(std::uint64_t captured, std::uint64_t unchanged,
                                std::uint64_t deferred, std::uint64_t requeued,
                                std::uint64_t failed, std::uint64_t evicted, std::uint64_t pending);

// A fresh vault id (lower-case UUID text, version 4, variant 10) mixed from
// the folder, the time and the process id.
std::string generate_vault_id(std::string_view canonical_path, std::int64_t seconds,
                              std::uint32_t process_id);

// SipHash with c compression and d finalisation rounds over `data`; the id
// above uses SipHash-1-3.
std::uint64_t siphash(int c_rounds, int d_rounds, std::uint64_t k0, std::uint64_t k1,
                      std::span<const std::uint8_t> data);

// The first line of a stream, without the carriage returns and line feeds
// that end it, in a buffer wiped on release. An empty stream gives the empty
// text; a line longer than kMaxSecretLine bytes is refused.
inline constexpr std::size_t kMaxSecretLine = 65'536;
std::expected<kestrin::base::SecretString, kestrin::base::IoError> read_secret_line(int fd);

// access-restore: prints the outcome's word and returns its exit code.
Result<int> execute_access_restore(const Command::AccessRestore& restore, Writer& out);

// ---- the front ---------------------------------------------------------------------

// The exit code of an engine error.
int exit_code_for(const Error& error);

// Takes the name key options (--key-backup, --key-store) out of the
// arguments, wherever they stand, into `keys`; gives the other arguments in
// order, or the message of a usage error.
std::expected<std::vector<std::string>, std::string> take_global_options(Args args,
                                                                         KeyOptions& keys);

// One invocation: takes the global options out of `args`, answers --version
// and help, parses and runs the command, prints an engine error, and returns
// the exit code.
int run(std::span<const std::string> args, Writer& out, Writer& err);

// Runs one parsed command: the exit code the command chose, or the engine
// error that ended it.
Result<int> execute_command(const KeyOptions& keys, Command command, Writer& out, Writer& err);

// The commands, one function each.
Result<int> execute_create(const KeyOptions& keys, const Command::Create& create, Writer& out,
                           Writer& err);
Result<int> execute_protect(const KeyOptions& keys, const Command::Protect& protect, Writer& out);
// The three readers write a note to `err` when the vault lies where its
// index can only be read as it lies.
Result<int> execute_status(const KeyOptions& keys, const Command::Status& status, Writer& out,
                           Writer& err);
Result<int> execute_history(const KeyOptions& keys, const Command::History& history, Writer& out,
                            Writer& err);
Result<int> execute_restore(const KeyOptions& keys, const Command::Restore& restore, Writer& out,
                            Writer& err);
Result<int> execute_scan(const KeyOptions& keys, const Command::Scan& scan, Writer& out,
                         Writer& err);
Result<int> execute_import_key(const KeyOptions& keys, const Command::ImportKey& import,
                               Writer& out);
Result<int> execute_relocate(const Command::Relocate& relocate, Writer& out, Writer& err);
// sync-cleanup: clears the placeholders of every folder of the vault's sync
// data folder that this device joined on demand, and prints how many it
// cleared; refused while a watcher or server holds the vault or that folder.
Result<int> execute_sync_cleanup(const Command::SyncCleanup& cleanup, Writer& out);
// serve: the read-only web view; runs until the process is ended. A view
// that cannot start prints "kestrin-cli: serve: {}" and gives 1.
Result<int> execute_serve(const KeyOptions& keys, const Command::Serve& serve, Writer& out,
                          Writer& err);

// watch: the vault host (host/host.h) over the vault at `command.vault`,
// found as every command finds a vault (`kestrin_host::find_vault`). Runs
// until SIGINT or SIGTERM (or the run time); 0 after a clean stop, 6 when
// the vault is in use, else 1.
Result<int> execute_watch(const KeyOptions& keys, const Command::Watch& command, Writer& out,
                          Writer& err);
// The same with the stop flag given; with a server mode, the host runs as
// an always-on server (see `server`).
Result<int> execute_watch_with(const KeyOptions& keys, const fs::path& vault,
                               const std::optional<std::string>& worker,
                               std::uint64_t reconcile_secs, std::optional<std::uint64_t> run_secs,
                               Writer& out, Writer& err, const std::atomic<bool>& halt,
                               const kestrin_host::ServerMode* server = nullptr);

}  // namespace kestrin_cli
