#pragma once
// The administrative commands of the protected store: list a folder of the
// store into a file, move the protected vault back out, and prepare a data
// folder before a vault is protected. The first two ask the store's service
// through a service-mode worker client (on this build they end with
// "service_down"); the third works on local files only.

#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/io_error.h"
#include "engine/core/error.h"

namespace kestrin_cli::storecmd {

// Every grammar fault of the three words gives this one message.
inline constexpr std::string_view kUsage =
    "usage: store-list --under <relative-folder> --out <new-file> | service-move-back --target "
    "<folder> | prepare-protection <vault> <data>";

struct Command {
  // store-list: a relative folder of the store (may be empty) and a new
  // output file (absolute, raw).
  struct List {
    std::string under;
    std::string out;
    bool operator==(const List&) const = default;
  };
  // service-move-back: the absolute folder the vault goes back to.
  struct MoveBack {
    std::string target;
    bool operator==(const MoveBack&) const = default;
  };
  // prepare-protection: the vault folder and the data folder, both absolute (raw).
  struct Prepare {
    std::string vault;
    std::string data;
    bool operator==(const Prepare&) const = default;
  };

  std::variant<List, MoveBack, Prepare> value;
  bool operator==(const Command&) const = default;
};

// The words this grammar answers.
bool is_store_word(std::string_view word);

// The word that names the command.
std::string_view word(const Command& command);

// Reads the arguments after one of the three words.
std::expected<Command, std::string> parse(std::string_view word, std::span<const std::string> args);

// Moves a folder tree to a target that is missing or an empty folder; a
// failure is reported by its text. By default the engine's tree move, which
// renames within a volume and copies (verified) across volumes.
using TreeMove = std::function<std::expected<void, std::string>(const std::filesystem::path& from,
                                                                const std::filesystem::path& to)>;
std::expected<void, std::string> move_tree(const std::filesystem::path& from,
                                           const std::filesystem::path& to);

}  // namespace kestrin_cli::storecmd

namespace kestrin_worker::client {
class WorkerClient;
}

namespace kestrin_cli::storecmd {

// Runs one store command; prints nothing. The exit code is always 0; a
// failure is an I/O error whose text the user sees, or, for
// prepare-protection while a watcher or server holds the vault or its sync
// data folder, Busy.
kestrin::error::Result<int> execute(Command command);

// The same with the service-mode client and the tree move given.
kestrin::error::Result<int> execute(Command command, kestrin_worker::client::WorkerClient& service,
                                    const TreeMove& move = move_tree);

}  // namespace kestrin_cli::storecmd
