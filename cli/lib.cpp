// The front of the process: global options, help, usage errors, the exit
// code of an engine error, and the dispatch of one command.

#include "cli/lib.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <system_error>

#include "base/bytes.h"
#include "base/file.h"
#include "base/path.h"
#include "base/utf8.h"
#include "cli/host_client.h"
#include "cli/packcmd.h"
#include "cli/server.h"
#include "engine/core/manifest.h"
#include "engine/crypto/namekey.h"
#include "host/place.h"
#include "platform/volumes.h"

namespace kestrin_cli {

using kestrin::base::plain_path;

namespace {

using kestrin::base::IoError;
using kestrin::base::IoKind;

// Output failures of the front itself are ignored: the exit code is already
// chosen and there is nowhere left to report them.
void say(Writer& w, std::string_view text) { (void)w.write(text); }

// Returns the exit code so that a caller can report and leave in one statement. The message comes
// without prefix or newline; both are added here.
int usage_error(Writer& err, std::string_view message) {
  say(err, "kestrin-cli: " + std::string(message) + "\n");
  say(err, kUsage);
  return kExitUsage;
}

}  // namespace

// Text and newline are joined first and handed over in one write call, and a failed write becomes
// an engine error that commands pass up to run.
Result<void> write_line(Writer& w, std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  line.push_back('\n');
  if (auto r = w.write(line); !r) {
    return std::unexpected(Error::io(r.error().context("write the output")));
  }
  return {};
}

// fs::canonical needs the whole path to exist, so a missing folder is an error here.
// execute_create therefore makes its folder before it calls this.
Result<fs::path> canonicalize(const fs::path& path) {
  std::error_code ec;
  fs::path c = fs::canonical(path, ec);
  if (ec) {
    return std::unexpected(Error::io(IoError::from_errno(ec.value()).context(plain_path(path))));
  }
  return c;
}

namespace {

// Earlier builds took the root folder for the volume root of every vault.
// A central index such a build made for a vault on another file system
// stays where it is, and is found there.
bool central_index_at_top(const fs::path& vault, const fs::path& mount) {
  // With the vault on the root file system both candidate paths would be the same, so there is no
  // second place to look.
  if (mount == mount.root_path()) return false;
  auto bytes =
      kestrin::base::read_file(vault / kestrin::manifest::FILE_NAME, kestrin::manifest::MAX_SIZE);
  // A manifest that cannot be read or parsed gives false, not an error, and volume_root_for then
  // keeps the mount point.
  if (!bytes) return false;
  auto m = kestrin::manifest::read(kestrin::base::ByteView(*bytes));
  if (!m || m->index.location != kestrin::manifest::IndexLocation::Central) return false;
  auto here = m->index.path(vault, mount, m->vault_id);
  auto top = m->index.path(vault, mount.root_path(), m->vault_id);
  std::error_code ec;
  // An index under the vault's own mount point wins. For a vault on /mnt/data, the top-level path
  // counts only if nothing exists at the path under /mnt/data and a regular file stands at the one
  // under /.
  return here && top && !fs::exists(*here, ec) && fs::is_regular_file(*top, ec);
}

}  // namespace

Result<fs::path> vault_folder(const fs::path& typed) {
  auto no_vault = [&] {
    return std::unexpected(
        Error::io(IoError::custom(IoKind::NotFound, "no vault at " + plain_path(typed))));
  };
  std::error_code ec;
  fs::path c = fs::canonical(typed, ec);
  if (ec) {
    // Only a missing path, or one that runs through a non-folder, means "no vault"; other
    // failures, such as a denied permission, keep the system's own reason.
    if (ec.value() == ENOENT || ec.value() == ENOTDIR) return no_vault();
    return std::unexpected(Error::io(IoError::from_errno(ec.value()).context(plain_path(typed))));
  }
  struct stat st {};
  // Only absence is tested. If stat fails for another reason the folder is still returned, so
  // success here does not promise a readable manifest. errno is looked at only after stat has
  // failed.
  if (::stat((c / "kestrin.json").c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
    return no_vault();
  }
  return c;
}

// The bare I/O message is used only when the error carries no detail; otherwise the full message
// is taken so that the detail is not lost.
std::string reason_of(const Error& error) {
  if (const IoError* io = error.io_error(); io != nullptr && error.detail().empty()) {
    return io->message();
  }
  return error.message();
}

// Refuses an unset or empty folder but does not look at the disk, so the returned path may not
// exist. The origin flag picks the wording: KESTRIN_KEY_BACKUP="" blames the variable,
// --key-backup "" the option.
Result<fs::path> key_backup_to_write(const KeyOptions& keys) {
  const auto refused = [](std::string_view why) -> Result<fs::path> {
    return std::unexpected(Error(Error::KeyBackupFailed).with_detail(std::string(why)));
  };
  if (!keys.key_backup) return refused(kestrin::namekey::kNoBackupFolder);
  if (keys.key_backup->empty())
    return refused(keys.key_backup_from_env ? kEmptyBackupVariable : kEmptyBackupOption);
  return fs::path(*keys.key_backup);
}

Result<fs::path> volume_root_for(const fs::path& path) {
  auto c = canonicalize(path);
  if (!c) return std::unexpected(c.error());
  auto root = kestrin::platform::mount_point_of(*c);
  if (!root) return std::unexpected(Error::io(std::move(root.error())));
  // The root folder is returned in place of the mount point only for a vault whose central index
  // is found there; otherwise that index would be looked for under the wrong root.
  if (central_index_at_top(*c, *root)) return root->root_path();
  return *root;
}

// `instead` is advice for the user, appended to the error text after a semicolon.
Result<void> prepare_central_root(const fs::path& root, std::string_view instead) {
  const fs::path folder = root / ".kestrin";
  std::error_code ec;
  fs::create_directories(folder / "indexes", ec);
  // Folders that already exist are not an error, so this can be called for each new vault on the
  // same volume.
  if (!ec) return {};
  IoError e = IoError::from_errno(ec.value());
  e.text = "the central index folder " + plain_path(folder) + " cannot be created (" + e.text +
           "); " + std::string(instead);
  return std::unexpected(Error::io(std::move(e)));
}

// In glibc, setting the mmap threshold also turns off its automatic growth, so blocks of 1 MiB (1
// << 20) or more keep being mapped separately and go back to the system when freed. The second
// call caps the number of arenas at 4. With another C library this does nothing.
void bound_freed_memory() {
#ifdef __GLIBC__
  (void)::mallopt(M_MMAP_THRESHOLD, 1 << 20);
  (void)::mallopt(M_ARENA_MAX, 4);
#endif
}

Result<std::int64_t> now_ns() {
  using namespace std::chrono;
  const auto since = system_clock::now().time_since_epoch();
  // Refusing a negative time keeps the result at zero or above, so callers can divide it:
  // 1,500,000,000 ns becomes 1 second in execute_create.
  if (since < system_clock::duration::zero()) {
    return std::unexpected(
        Error::io(IoError::custom(IoKind::Other, "the clock is set before 1970")));
  }
  return duration_cast<nanoseconds>(since).count();
}

fs::path moved(const fs::path& vault) { return kestrin_host::resolve_vault(vault); }

// Zero counters are printed too, and no newline is added. The parameters all share one type, so
// swapped arguments would compile and silently mislabel the counts.
std::string format_tick_summary(std::uint64_t captured, std::uint64_t unchanged,
                                std::uint64_t deferred, std::uint64_t requeued,
                                std::uint64_t failed, std::uint64_t evicted,
                                std::uint64_t pending) {
  return "captured=" + std::to_string(captured) + " unchanged=" + std::to_string(unchanged) +
         " deferred=" + std::to_string(deferred) + " requeued=" + std::to_string(requeued) +
         " failed=" + std::to_string(failed) + " evicted=" + std::to_string(evicted) +
         " pending=" + std::to_string(pending);
}

// Serves only commands that end in an Error; a command that returns a code of its own bypasses
// this table. A kind not listed ends as the general failure code.
int exit_code_for(const Error& error) {
  switch (error.kind()) {
    case Error::Damaged:
    case Error::NotRestorable:
      return kExitDamaged;
    case Error::TargetExists:
      return kExitTargetExists;
    case Error::PublishRefused:
      return kExitBlocked;
    case Error::Busy:
      return kExitBusy;
    default:
      return kExitFailure;
  }
}

// Options are matched byte for byte wherever they stand, and the remaining arguments keep their
// order: "scan --key-store none v" leaves "scan v". A repeated option overrides the earlier one.
// On failure `keys` may already be partly changed.
std::expected<std::vector<std::string>, std::string> take_global_options(Args args,
                                                                         KeyOptions& keys) {
  std::vector<std::string> rest;
  rest.reserve(args.size());
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--key-store") {
      // Each option takes the next argument, whatever it looks like.
      if (i + 1 >= args.size()) return std::unexpected("--key-store must be os or none");
      const std::string& value = args[++i];
      if (value == "os") {
        keys.key_store = KeyStoreChoice::Os;
      } else if (value == "none") {
        keys.key_store = KeyStoreChoice::None;
      } else {
        return std::unexpected("--key-store must be os or none");
      }
    } else if (arg == "--key-backup") {
      if (i + 1 >= args.size()) return std::unexpected("--key-backup needs a folder");
      // The increment skips the value so that it is not read again as an argument. In "scan
      // --key-backup --key-store none" the folder becomes "--key-store", and "none" stays among
      // the remaining arguments.
      keys.key_backup = args[++i];
      // Clears the mark left by the environment, so that an empty folder is blamed on the option
      // and not on the variable.
      keys.key_backup_from_env = false;
    } else {
      rest.push_back(arg);
    }
  }
  return rest;
}

int run(std::span<const std::string> args, Writer& out, Writer& err) {
  KeyOptions keys;
  // Read before the options, so that --key-backup overrides it. A variable set to nothing still
  // counts as given: create then passes the check below and is refused by key_backup_to_write.
  if (const char* backup = std::getenv("KESTRIN_KEY_BACKUP"); backup != nullptr) {
    keys.key_backup = std::string(backup);
    keys.key_backup_from_env = true;
  }

  auto rest = take_global_options(args, keys);
  if (!rest) return usage_error(err, rest.error());
  if (rest->empty()) {
    say(err, kUsage);
    return kExitUsage;
  }
  // Recognised only when it is the sole remaining argument; with anything beside it, the line goes
  // to parse_args.
  if (rest->size() == 1 && (*rest)[0] == "--version") {
    say(out, "kestrin-cli " + std::string(kVersion) + "\n");
    return kExitOk;
  }
  // Only the first word is tested, so help is shown whatever follows it.
  const std::string first = kestrin::base::lossy_utf8((*rest)[0]);
  if (first == "-h" || first == "--help" || first == "help") {
    say(err, kUsage);
    return kExitOk;
  }

  auto command = parse_args(*rest);
  if (!command) return usage_error(err, command.error());
  // Checked after parsing, so a malformed create gets its own usage error first. Without a folder,
  // import-key instead fails inside the command and ends with the general failure code.
  if (std::holds_alternative<Command::Create>(command->value) && !keys.key_backup) {
    say(err, "kestrin-cli: create needs --key-backup <folder> (or KESTRIN_KEY_BACKUP)\n");
    return kExitUsage;
  }

  auto code = execute_command(keys, std::move(*command), out, err);
  if (code) return *code;
  say(err, "kestrin-cli: " + code.error().message() + "\n");
  return exit_code_for(code.error());
}

Result<int> execute_command(const KeyOptions& keys, Command command, Writer& out, Writer& err) {
  // The lambda is instantiated once per alternative, and if constexpr drops the branches whose
  // calls would not fit the type. The reference is not const because the store branch moves its
  // command out.
  return std::visit(
      [&](auto& c) -> Result<int> {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, Command::Create>) {
          return execute_create(keys, c, out, err);
        } else if constexpr (std::is_same_v<C, Command::Protect>) {
          return execute_protect(keys, c, out);
        } else if constexpr (std::is_same_v<C, Command::Status>) {
          return execute_status(keys, c, out, err);
        } else if constexpr (std::is_same_v<C, Command::History>) {
          return execute_history(keys, c, out, err);
        } else if constexpr (std::is_same_v<C, Command::Restore>) {
          return execute_restore(keys, c, out, err);
        } else if constexpr (std::is_same_v<C, Command::Scan>) {
          return execute_scan(keys, c, out, err);
        } else if constexpr (std::is_same_v<C, Command::ImportKey>) {
          return execute_import_key(keys, c, out);
        } else if constexpr (std::is_same_v<C, Command::Relocate>) {
          return execute_relocate(c, out, err);
        } else if constexpr (std::is_same_v<C, Command::Watch>) {
          return execute_watch(keys, c, out, err);
        } else if constexpr (std::is_same_v<C, Command::Serve>) {
          return execute_serve(keys, c, out, err);
        } else if constexpr (std::is_same_v<C, Command::Server>) {
          return execute_server(c, out, err);
        } else if constexpr (std::is_same_v<C, Command::Pack>) {
          return packcmd::execute(keys, c, out, err, STDIN_FILENO);
        } else if constexpr (std::is_same_v<C, Command::BackupStart>) {
          return execute_backup_start(c, out);
        } else if constexpr (std::is_same_v<C, Command::SyncCleanup>) {
          return execute_sync_cleanup(c, out);
        } else if constexpr (std::is_same_v<C, Command::AccessRestore>) {
          return execute_access_restore(c, out);
        } else {
          // A new alternative in Command::Variant without a branch above stops the build here
          // instead of being taken for a store command.
          static_assert(std::is_same_v<C, Command::Store>);
          return storecmd::execute(std::move(c.command));
        }
      },
      command.value);
}

}  // namespace kestrin_cli
