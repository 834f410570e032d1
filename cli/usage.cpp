// The help text of kestrin-cli, written whole for help and usage errors.

#include "cli/lib.h"

namespace kestrin_cli {

namespace {
// Keeps the whole help text as one raw string literal and offers it to the rest of the program as
// the view kUsage. What stands between the delimiters is printed as it is: line breaks and column
// spacing are part of the output, the text starts on the line of the opening delimiter so that no
// blank line comes first, and it ends with a line break. A closing parenthesis directly followed
// by a double quote would end the literal early. Commands, defaults and exit codes are plain words
// here, not built from the code's constants, so a change to one of them has to be repeated by
// hand.
constexpr char kUsageText[] = R"(kestrin-cli: command-line interface to Kestrin

Usage:
  kestrin-cli <command> [arguments]

Commands:
  store-list --under <relative-folder> --out <new-temp-file>  Read-only protected store view (admin)
  service-move-back --target <folder>                        Move protected vault back (admin)
  --version                         Print version and exit
  create <vault-dir> [--name <text>] [--index beside|central]
                                    Create a new vault
  sync-cleanup <vault-dir>          For uninstalling: counts the shared folders joined on demand; this
                                    build keeps no placeholder files, so nothing on disk changes
  backup-start <target-id> [run|full]  Ask the running vault host to start a backup (the scheduled task's action)
  export <vault-dir> <folder> <file.kspack> [--versions] [--replace] [--fast]
                                    Export a folder (and its saved versions) into one file
  import <file.kspack> <folder> [--overwrite] [--versions-folder]
                                    Import a folder export (every file checked first)
  pack-info <file.kspack>           What an export holds (counts only)
  profile-export <vault-dir> <file> [--replace]
                                    This computer's sharing identity and pairings
  profile-import <vault-dir> <file> [--replace]
                                    Take a profile's identity (Kestrin stopped; the current one is backed up)
                                    (export/import: password on the first stdin line, empty for none; JSON output)
  protect <vault-dir> <folder>      Protect an existing folder (through the running watcher, if any)
  unprotect <vault-dir> <folder>    Stop protecting a folder; its versions stay restorable
  scan <vault-dir> [--timeout-secs N]
                                    Reconcile and process pending work
  status <vault-dir>                Show vault statistics
  history <vault-dir> <file>        List revision history of a file
  restore <vault-dir> <revision-id> <target> [--replace]
                                    Restore a revision into a target path
  watch <vault-dir> [--worker <exe>] [--reconcile-secs N] [--run-secs N]
                                    Capture changes as they happen (runs the capped worker;
                                    full re-check at start and every N s, default 600)
  serve <vault-dir> [--port N]      Read-only web view on this computer only
                                    (http://127.0.0.1:N/, default port 4810)
  server --data <folder> [--name <text>] [--nas <folder>]
                                    Kestrin Server (NAS / always-on): keeps folders for your paired devices;
                                    --nas (or KESTRIN_NAS): mounted NAS folders it may share as its own;
                                    web console on port 47111 of every IPv4 address (KESTRIN_SETUP_PORT
                                    changes it); it answers loopback, private, link-local and 100.64/10
                                    addresses only
  import-key <file.kskey>           Restore the key backup from an exported key file into --key-backup
                                    (the password is read from the first line of standard input)
  help | --help | -h                Show this help

Name key options (any command):
  --key-backup <folder>             Key-backup folder (required by create; default KESTRIN_KEY_BACKUP)
  --key-store os|none               Keep a copy in this computer's secret store (default os)

Exit codes:
  0  success
  1  runtime error
  2  usage error
  3  restore target already exists
  4  restore was blocked by the system
  5  revision unavailable or object damaged
  6  vault in use by another writer (watch or scan)
)";
}  // namespace

// The length comes from the array's size, less one for the terminating zero: a text of "ab"
// occupies 3 bytes and gives a view of 2. This works only while kUsageText is an array; as a
// pointer, sizeof would give the pointer's size and cut the help to a few characters. The view
// owns nothing, but the array lives as long as the program. A const at namespace scope is private
// to its source file unless an extern declaration precedes it.
const std::string_view kUsage{kUsageText, sizeof kUsageText - 1};

}  // namespace kestrin_cli
