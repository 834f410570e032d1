#pragma once
// The parsed command line of kestrin-cli and the grammars that read it.
//
// Arguments are raw operating-system strings: bytes, not necessarily UTF-8.
// Command words and options are recognised on a lossy UTF-8 reading (or a
// strict one where a command says so); paths are passed on as the raw bytes.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/storecmd.h"

namespace kestrin_cli {

// ---- options and commands -----------------------------------------------------------

enum class KeyStoreChoice { Os, None };

// The name key options, taken out of the arguments wherever they stand.
struct KeyOptions {
  std::optional<std::string> key_backup;  // raw folder
  KeyStoreChoice key_store = KeyStoreChoice::Os;
  bool key_backup_from_env = false;  // KESTRIN_KEY_BACKUP gave it, no --key-backup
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

// An unsigned decimal: ASCII digits with an optional leading "+", at most
// 2^64-1; otherwise "invalid number: {}".
std::expected<std::uint64_t, std::string> parse_u64(std::string_view raw);

}  // namespace kestrin_cli
