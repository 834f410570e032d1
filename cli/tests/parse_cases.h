#pragma once
// The argument lists of the grammar test (parse_test.cpp) with what each
// becomes, kept in units of their own so that no one unit compiles them all.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/lib.h"

namespace kestrin_cli::parse_cases {

using Strings = std::vector<std::string>;

struct ParseCase {
  Strings args;
  // Exactly one of the two is set.
  std::optional<Command> command;
  std::string message;
};

inline ParseCase ok(Strings args, Command::Variant v) {
  return {std::move(args), Command{std::move(v)}, {}};
}
inline ParseCase bad(Strings args, std::string message) {
  return {std::move(args), std::nullopt, std::move(message)};
}

// Unknown words, and the words on one vault: create, status, history, restore
// and scan.
std::vector<ParseCase> command_and_vault_cases();
// protect and unprotect, watch, serve and server.
std::vector<ParseCase> protect_watch_and_serve_cases();
// Folder export files, import-key, backup-start and sync-cleanup.
std::vector<ParseCase> key_and_backup_cases();
// relocate, access-restore and the store words.
std::vector<ParseCase> relocate_and_store_cases();

}  // namespace kestrin_cli::parse_cases
