#pragma once
// The folder export commands: `export`, `import`, `pack-info`,
// `profile-export` and `profile-import`.
//
// They talk the same way, for programs as much as for people: the password,
// when there is one, is the first line of standard input; everything they
// report is a line of compact JSON on standard output: progress lines while
// they work, then one {"done": result} or {"error": {"kind", "message"}};
// the exit code is 0 or 2. A failure is named by a short word beside a
// message for people.
//
// An export file is written under a temporary name beside its target, read
// back whole, and only then moved into place.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/file.h"
#include "base/io_error.h"
#include "base/json.h"
#include "base/secret.h"
#include "base/version.h"
#include "base/writer.h"
#include "cli/command.h"
#include "engine/core/error.h"

// The export file library's error and entry are passed by reference here.
namespace kestrin_pack {
class Error;
struct Entry;
}  // namespace kestrin_pack

namespace kestrin_cli::packcmd {

using kestrin::base::Writer;

namespace fs = std::filesystem;

inline constexpr std::string_view kApp = kestrin::base::kAppName;

// The failure of a command body.
struct Fail {
  std::string message;    // for people
  std::string_view code;  // for programs: one of the fixed words

  // An operating-system error met directly: "not_found", "permission",
  // "exists", "disk_full" or "io".
  static Fail io(const kestrin::base::IoError& e);
  // An error of the export file library.
  static Fail pack(const kestrin_pack::Error& e);
  // An error of the vault engine: "vault".
  static Fail vault(const kestrin::error::Error& e);
};

template <class T>
using Outcome = std::expected<T, Fail>;
using Body = std::function<Outcome<kestrin::json::Object>(Writer& out)>;

// Runs a body once and prints its done or error line; 0 or 2.
int run(Writer& out, const Body& body);
// Writes a value as one line of compact JSON; a write failure is ignored.
void say(Writer& out, const kestrin::json::Value& value);
// {"progress": {"step", "done", "total"}}.
void progress(Writer& out, std::string_view step, std::uint64_t done, std::uint64_t total);

// The first line of the input as the password, without the carriage
// returns and line feeds that end it; none when nothing is left.
Outcome<std::optional<kestrin::base::SecretString>> read_password(int fd);

// A new temporary file beside the target (its folder made when missing);
// "exists" when the target is there and `replace` is not set. The file is
// removed when released unless it was published.
Outcome<kestrin::base::TempFile> atomic_target(const fs::path& target, bool replace);
// Moves the temporary file onto the target: replacing it when asked to,
// else never overwriting what is there.
Outcome<void> publish(kestrin::base::TempFile& temp, const fs::path& target, bool replace);
// What a writer read back of a file while it wrote it: the offsets of the
// data group records and the entries it wrote, of which the first
// `checked` were produced from the file and found sound.
struct AlreadyRead {
  std::span<const std::uint64_t> records;
  std::span<const kestrin_pack::Entry> entries;
  std::uint64_t checked = 0;
};
// Opens a written file and reads every entry through all its checks;
// "damaged" when it holds another number of entries than expected. When
// the file's index lists the records and entries of `already` as they were
// written, the entries already read back are not produced again.
Outcome<void> read_back(const fs::path& path, std::optional<std::string_view> password,
                        std::uint64_t expected, const AlreadyRead& already = {});
// Threads for the work of one command that runs side by side: the cores
// this process may use, at most 8.
unsigned work_threads();

// One item found in the exported folder.
struct WalkEntry {
  std::string rel;  // components joined by "/"
  // The full path as a plain string: a path object keeps each of its
  // components apart, some 600 bytes a file in a deep tree.
  std::string path;
  bool dir = false;
  bool operator==(const WalkEntry&) const = default;
};

// A path that an export leaves out, and why.
struct Skipped {
  std::string path;  // relative, as UTF-8 (invalid sequences replaced)
  std::string reason;
  bool operator==(const Skipped&) const = default;
};

struct Walked {
  std::vector<WalkEntry> entries;
  std::vector<Skipped> skipped;
};

// Lists a folder without following links: folders and regular files whose
// names are UTF-8 and safe, leaving out this system's temporary files and
// links. An export file cannot hold two paths that differ only in letter
// case: in path order the first is kept and the others are left out, with
// everything beneath them. Every path left out (but links and temporary
// files) is listed in `skipped` in path order. The entries are sorted
// folders first, then by relative path byte by byte.
Outcome<Walked> walk(const fs::path& folder);
// {"skipped": {"path", "reason"}}.
void say_skipped(Writer& out, const Skipped& s);

// The order in which `export` packs the walk entries (positions in
// `entries`): the folders as they are, then the files by the extension of
// their name (ASCII letters lowered; none for a name without a dot after
// its first character), and by relative path within one extension, so that
// files of one kind lie next to each other and compress together.
std::vector<std::size_t> pack_order(const std::vector<WalkEntry>& entries);

// Whether two folder paths name the same folder (compared as texts).
bool same_folder(const fs::path& a, const fs::path& b);

struct ExportRequest {
  fs::path vault;  // as given; followed to a moved vault when versions are asked for
  fs::path folder;
  fs::path target;
  bool versions = false;
  bool replace = false;
  bool fast = false;
  std::optional<std::string_view> password;
  const KeyOptions* keys = nullptr;
  // Called between the files phase and the versions phase (tests change
  // files there).
  std::function<void()> after_files;
};
Outcome<kestrin::json::Object> export_command(Writer& out, const ExportRequest& request);

struct ImportRequest {
  fs::path file;
  fs::path folder;
  bool overwrite = false;
  bool versions_folder = false;
  std::optional<std::string_view> password;
};
// Every entry that fails is named on a line {"failed": {"path", "rev",
// "reason"}} and counted; the others are still written. The command exits
// with 2 when any entry failed.
Outcome<kestrin::json::Object> import(Writer& out, const ImportRequest& request);

Outcome<kestrin::json::Object> pack_info(const fs::path& file,
                                         std::optional<std::string_view> password);

// The profile commands: the sync data folder of the vault, the export file
// and "--replace".
struct ProfileRequest {
  fs::path sync_dir;
  fs::path file;
  bool replace = false;
  std::optional<std::string_view> password;
};
// Writes this computer's device key and pairing list into a profile file:
// {"devices", "shares", "protected"}. The file is private to the user.
Outcome<kestrin::json::Object> profile_export(const ProfileRequest& request);
// Installs a profile file's identity and pairing list, after backing up the
// current ones: {"device_id", "devices", "shares", "backup"}; "paired" when
// this computer has pairings and "--replace" is not given; "in_use" while a
// watcher or server of any vault runs a sync service on the same sync data
// folder, however the path leads to it.
Outcome<kestrin::json::Object> profile_import(const ProfileRequest& request);

// Why profile-export has nothing to write: the device key file is missing.
std::string no_identity(std::string_view key_file);
// Why profile-import refuses while a sync service uses the sync data folder.
std::string sync_running(const fs::path& sync_dir);

// The vault's lock, held while a profile is imported into the vault's sync
// data folder: "in_use" while a watcher or server of the vault runs, since
// it would write its own pairing list over the imported one. Nothing is
// held for a folder no vault host ever opened.
Outcome<kestrin::base::UniqueFd> hold_vault(const fs::path& vault);

// Where `import` puts saved versions: "{name} (versions)" beside the target
// folder, or "Kestrin (versions)" inside a target with no name (".", "..").
fs::path versions_folder(const fs::path& target);
// A saved version's file name: "{stem} ({stamp}){extension}", the stamp
// being the version time in UTC as "YYYY-MM-DD HHMMSS", with the
// nanoseconds after a "." when `precise`.
std::string version_name(std::string_view name, std::int64_t rev_ns, bool precise);

// Why profile-import refuses while a watcher or server holds the vault.
inline constexpr std::string_view kVaultRunning =
    "Kestrin is running with this vault: stop it, then import the profile";

// The warning after a profile was written without a password.
inline constexpr std::string_view kUnprotectedProfile =
    "warning: no password was given, so the file holds this computer's device key "
    "unprotected: keep it like a key, or export again with a password";

// The entry of the command line: reads the password from `input`, then runs
// the command word's body. Answers the exit code. A profile written without
// a password is named on `err` as one warning line.
int execute(const KeyOptions& keys, const Command::Pack& command, Writer& out, Writer& err,
            int input);

}  // namespace kestrin_cli::packcmd
