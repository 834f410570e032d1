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
#include "cli/storecmd.h"
#include "engine/core/error.h"

namespace kestrin::namekey {
class KeyStore;
}
namespace kestrin::vault {
struct KeySources;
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

// Where a command writes its lines.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual std::expected<void, kestrin::base::IoError> write(std::string_view text) = 0;
};

// Standard output or standard error: every write goes straight to the
// descriptor, so a line is out (or its failure known) when `write` returns.
class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  std::expected<void, kestrin::base::IoError> write(std::string_view text) override;

 private:
  int fd_;
};

// Collects the text in memory (tests drive the front with these).
class StringWriter final : public Writer {
 public:
  std::expected<void, kestrin::base::IoError> write(std::string_view text) override {
    text_.append(text);
    return {};
  }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// Writes one line (the text and a newline); a failure becomes the engine's
// file-system error.
Result<void> write_line(Writer& w, std::string_view text);

// ---- options and commands -----------------------------------------------------------

enum class KeyStoreChoice { Os, None };

// The name key options, taken out of the arguments wherever they stand.
struct KeyOptions {
  std::optional<std::string> key_backup;  // raw folder
  KeyStoreChoice key_store = KeyStoreChoice::Os;
  bool operator==(const KeyOptions&) const = default;
};

// One parsed command line. Raw paths are kept as the bytes given.
struct Command {
  struct Create {
    std::string vault;
    std::optional<std::string> name;
    bool central = false;
    bool operator==(const Create&) const = default;
  };
  struct Status {
    std::string vault;
    bool operator==(const Status&) const = default;
  };
  struct History {
    std::string vault;
    std::string file;
    bool operator==(const History&) const = default;
  };
  struct Restore {
    std::string vault;
    std::int64_t revision = 0;
    std::string target;
    bool replace = false;
    bool operator==(const Restore&) const = default;
  };
  struct Scan {
    std::string vault;
    std::uint64_t timeout_secs = 900;
    bool operator==(const Scan&) const = default;
  };
  struct Protect {
    std::string vault;
    std::string folder;
    bool unprotect = false;
    bool operator==(const Protect&) const = default;
  };
  struct Watch {
    std::string vault;
    std::optional<std::string> worker;
    std::uint64_t reconcile_secs = 600;  // never below 1
    std::optional<std::uint64_t> run_secs;
    bool operator==(const Watch&) const = default;
  };
  struct Serve {
    std::string vault;
    std::uint16_t port = 4810;
    bool operator==(const Serve&) const = default;
  };
  struct Server {
    std::string data;
    std::optional<std::string> name;  // valid UTF-8
    std::optional<std::string> nas;
    bool operator==(const Server&) const = default;
  };
  // export, import, pack-info, profile-export, profile-import.
  struct Pack {
    std::string word;
    std::vector<std::string> positional;  // raw, in order
    std::vector<std::string> flags;       // lossy text, in order
    bool operator==(const Pack&) const = default;
  };
  struct ImportKey {
    std::string file;
    bool operator==(const ImportKey&) const = default;
  };
  struct BackupStart {
    std::string target;  // 16 hexadecimal digits, as typed
    std::string mode;    // "run" or "full"
    bool operator==(const BackupStart&) const = default;
  };
  struct SyncCleanup {
    std::string vault;
    bool operator==(const SyncCleanup&) const = default;
  };
  struct Relocate {
    std::string what;               // lossy text
    std::string vault;              // raw
    std::vector<std::string> rest;  // raw, one or more
    bool operator==(const Relocate&) const = default;
  };
  struct AccessRestore {
    std::string folder;  // lossy text
    std::string file;    // raw
    bool operator==(const AccessRestore&) const = default;
  };
  struct Store {
    storecmd::Command command;
    bool operator==(const Store&) const = default;
  };

  using Variant =
      std::variant<Create, Status, History, Restore, Scan, Protect, Watch, Serve, Server, Pack,
                   ImportKey, BackupStart, SyncCleanup, Relocate, AccessRestore, Store>;
  Variant value;
  bool operator==(const Command&) const = default;
};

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

using Args = std::span<const std::string>;
using ParseResult = std::expected<Command, std::string>;

// The arguments after the global options, the command word first. A failure
// is the message of a usage error, without prefix.
ParseResult parse_args(Args args);

// The grammars of single commands, given the arguments after the word.
ParseResult parse_scan(Args args);
ParseResult parse_serve(Args args);
ParseResult parse_watch(Args args);
ParseResult parse_server(Args args);
ParseResult parse_history(Args args);
ParseResult parse_protect(std::string_view word, Args args);
ParseResult parse_restore(Args args);

// ---- small shared operations ----------------------------------------------------------

// An unsigned decimal: ASCII digits with an optional leading "+", at most
// 2^64-1; otherwise "invalid number: {}".
std::expected<std::uint64_t, std::string> parse_u64(std::string_view raw);

// The text under which a path is shown (lossy UTF-8, verbatim prefixes of
// Windows paths removed).
std::string plain_path(std::string_view raw);
inline std::string plain_path(const fs::path& p) {
  return plain_path(std::string_view(p.native()));
}

// The mount point of the file system that holds the canonical path: the
// central index root of a vault folder.
Result<fs::path> volume_root_for(const fs::path& path);

// Makes the folder of central indexes under a volume root, before anything
// is written that would need it; a folder that cannot be made fails with a
// line that names it and ends with `instead`, the way out to suggest.
Result<void> prepare_central_root(const fs::path& root, std::string_view instead);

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

// ---- the running vault host -------------------------------------------------------

// The path of the vault host's control socket: KESTRIN_HOST when it is set,
// valid UTF-8 and not empty, else the default socket; none when no socket
// folder can be found.
std::optional<std::string> host_endpoint();

// How backup-start waits for a host to come up: it probes for up to
// `probe_wait`, pausing `pause` between attempts. Tests replace the clock
// and the sleep.
struct BackupStartPacing {
  std::chrono::steady_clock::duration probe_wait = std::chrono::seconds(120);
  std::chrono::steady_clock::duration pause = std::chrono::seconds(2);
  std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
  std::function<void(std::chrono::steady_clock::duration)> sleep;  // none: a real sleep
};

inline constexpr std::chrono::milliseconds kBackupCallBudget{10000};

// backup-start: asks the running vault host to start a backup of a target.
// Exit 0 when the host took the request, 3 when it answered with an error, 4
// when no host could be reached. Every outcome is one line on standard output.
int execute_backup_start(const Command::BackupStart& start, Writer& out,
                         const BackupStartPacing& pacing = {});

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
// serve: the read-only web view; runs until the process is ended. A view
// that cannot start prints "kestrin-cli: serve: {}" and gives 1.
Result<int> execute_serve(const KeyOptions& keys, const Command::Serve& serve, Writer& out,
                          Writer& err);

// watch: the vault host (cli/watch.h) over the vault at `command.vault`,
// after following a location marker. Runs until SIGINT or SIGTERM (or the
// run time); 0 after a clean stop, 6 when the vault is in use, else 1.
Result<int> execute_watch(const KeyOptions& keys, const Command::Watch& command, Writer& out,
                          Writer& err);
// The same with the vault already resolved and the stop flag given.
Result<int> execute_watch_with(const KeyOptions& keys, const fs::path& vault,
                               const std::optional<std::string>& worker,
                               std::uint64_t reconcile_secs, std::optional<std::uint64_t> run_secs,
                               Writer& out, Writer& err, const std::atomic<bool>& halt);

// A command whose subsystem this build does not carry yet: one line on
// standard error, exit code 1.
int not_available(std::string_view what, Writer& err);

}  // namespace kestrin_cli
