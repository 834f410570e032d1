#pragma once
// The administrative commands of the protected store: list a folder of the
// store into a file, move the protected vault back out, and prepare a data
// folder before a vault is protected. This file holds their command values and
// their grammar; the commands themselves run where the store is reachable.

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>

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
std::expected<Command, std::string> parse(std::string_view word,
                                          std::span<const std::string> args);

}  // namespace kestrin_cli::storecmd
