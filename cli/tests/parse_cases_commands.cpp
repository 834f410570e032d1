// The argument lists of the words on one vault and of the host's words.

#include <string>
#include <vector>

#include "cli/lib.h"
#include "cli/tests/parse_cases.h"

namespace kestrin_cli::parse_cases {

// Unknown words, and the words on one vault: create, status, history, restore
// and scan.
std::vector<ParseCase> command_and_vault_cases() {
  // Each entry pairs an argument list with the exact command or error text expected. For create,
  // the last field is true for central, and a repeated --index keeps the last value: central then
  // beside gives false. --name takes the next word whatever it is, so "--index" becomes a name,
  // and an empty name stays distinct from no name (nullopt). Restore ids are signed 64-bit:
  // -9223372036854775808 is accepted as INT64_MIN, while 9223372036854775808 is one past the
  // maximum and refused. Scan's timeout is unsigned, so -1 is refused, +7 gives 7, and leaving it
  // out gives 900.
  return {
      bad({"frobnicate"}, "unknown command: frobnicate"),
      bad({"Status", "v"}, "unknown command: Status"),
      bad({"--version", "x"}, "--version takes no arguments"),
      // create
      ok({"create", "v"}, Command::Create{"v", std::nullopt, false}),
      ok({"create", "--name", "", "v", "--index", "central"}, Command::Create{"v", "", true}),
      ok({"create", "v", "--index", "central", "--index", "beside"},
         Command::Create{"v", {}, false}),
      ok({"create", "v", "--name", "--index"}, Command::Create{"v", "--index", false}),
      bad({"create", "v", "--index", "CENTRAL"}, "invalid index location: CENTRAL"),
      bad({"create", "v", "--index"}, "--index requires beside or central"),
      bad({"create", "v", "--name"}, "--name requires a value"),
      bad({"create", "--name", "x"},
          "usage: kestrin-cli create <vault-dir> [--name <text>] [--index beside|central]"),
      bad({"create"},
          "usage: kestrin-cli create <vault-dir> [--name <text>] [--index beside|central]"),
      bad({"create", "a", "b"}, "create takes exactly one vault directory"),
      bad({"create", "v", "--force"}, "unknown option: --force"),
      ok({"create", "-", "--name", "x"}, Command::Create{"-", "x", false}),
      // status takes its one argument whatever it looks like
      ok({"status", "--verbose"}, Command::Status{"--verbose"}),
      bad({"status"}, "usage: kestrin-cli status <vault-dir>"),
      bad({"status", "v", "--version"}, "usage: kestrin-cli status <vault-dir>"),
      // history
      ok({"history", "v", "f"}, Command::History{"v", "f"}),
      bad({"history", "v"}, "usage: kestrin-cli history <vault-dir> <file>"),
      // restore
      ok({"restore", "v", "-3", "t"}, Command::Restore{"v", -3, "t", false}),
      ok({"restore", "v", "+12", "t", "--replace", "--replace"},
         Command::Restore{"v", 12, "t", true}),
      ok({"restore", "v", "-9223372036854775808", "t"},
         Command::Restore{"v", INT64_MIN, "t", false}),
      bad({"restore", "v", "9223372036854775808", "t"}, "invalid revision id: 9223372036854775808"),
      bad({"restore", "v", "12x", "t"}, "invalid revision id: 12x"),
      bad({"restore", "v", "-", "t"}, "invalid revision id: -"),
      bad({"restore", "v", "", "t"}, "invalid revision id: "),
      bad({"restore", "v", "1", "t", "extra"}, "unexpected argument: extra"),
      bad({"restore", "v", "1", "t", "--force"}, "unknown option: --force"),
      bad({"restore", "v", "1"},
          "usage: kestrin-cli restore <vault-dir> <revision-id> <target> [--replace]"),
      // scan
      ok({"scan", "v"}, Command::Scan{"v", 900}),
      ok({"scan", "--timeout-secs", "0", "v"}, Command::Scan{"v", 0}),
      ok({"scan", "v", "--timeout-secs", "+7"}, Command::Scan{"v", 7}),
      ok({"scan", "v", "--timeout-secs", "18446744073709551615"}, Command::Scan{"v", UINT64_MAX}),
      bad({"scan", "v", "--timeout-secs", "18446744073709551616"},
          "invalid number: 18446744073709551616"),
      bad({"scan", "v", "--timeout-secs", "-1"}, "invalid number: -1"),
      bad({"scan", "v", "--timeout-secs", "+"}, "invalid number: +"),
      bad({"scan", "v", "--timeout-secs"}, "--timeout-secs requires a number"),
      bad({"scan", "v", "w"}, "scan takes exactly one vault directory"),
      bad({"scan", "v", "--fast"}, "unknown option: --fast"),
      bad({"scan"}, "usage: kestrin-cli scan <vault-dir> [--timeout-secs N]"),
  };
}

// protect and unprotect, watch, serve and server.
std::vector<ParseCase> protect_watch_and_serve_cases() {
  // protect and unprotect yield the same Command::Protect, told apart by its last field, which is
  // true for unprotect. In watch, --reconcile-secs 0 is raised to 1, whereas omitting it gives
  // 600; an omitted --run-secs stays empty, and a second --worker replaces the first. "\xff--x"
  // counts as the vault directory because its first byte is not a dash. Serve accepts ports 0 to
  // 65535, so 65536 is the first one refused. Server has no positional arguments, so a stray
  // "extra" is reported as an unknown option, and a name that is not valid UTF-8 is refused.
  return {
      // protect and unprotect
      ok({"protect", "v", "f"}, Command::Protect{"v", "f", false}),
      ok({"unprotect", "v", "f"}, Command::Protect{"v", "f", true}),
      bad({"unprotect", "v"}, "usage: kestrin-cli unprotect <vault-dir> <folder>"),
      bad({"protect", "v", "f", "g"}, "usage: kestrin-cli protect <vault-dir> <folder>"),
      // watch
      ok({"watch", "v"}, Command::Watch{"v", std::nullopt, 600, std::nullopt}),
      ok({"watch", "v", "--reconcile-secs", "0", "--run-secs", "5"}, Command::Watch{"v", {}, 1, 5}),
      ok({"watch", "v", "--worker", "a", "--worker", "b"}, Command::Watch{"v", "b", 600, {}}),
      ok({"watch", "\xff--x"}, Command::Watch{"\xff--x", {}, 600, {}}),
      bad({"watch", "v", "--run-secs"}, "--run-secs needs a value"),
      bad({"watch", "v", "--reconcile-secs", "x"}, "invalid number: x"),
      bad({"watch", "v", "--verbose"}, "unknown option: --verbose"),
      bad({"watch", "v", "w"}, "watch takes exactly one vault directory"),
      bad({"watch"}, "usage: kestrin-cli watch <vault-dir> [options]"),
      // serve
      ok({"serve", "v"}, Command::Serve{"v", 4810}),
      ok({"serve", "v", "--port", "65535"}, Command::Serve{"v", 65535}),
      ok({"serve", "--port", "0", "v"}, Command::Serve{"v", 0}),
      bad({"serve", "v", "--port", "65536"}, "--port must be 0-65535"),
      bad({"serve", "v", "--port"}, "--port needs a value"),
      bad({"serve", "v", "w"}, "serve takes exactly one vault directory"),
      bad({"serve"}, "usage: kestrin-cli serve <vault-dir> [--port N]"),
      // server
      ok({"server", "--data", "d", "--name", "box", "--nas", "n"},
         Command::Server{"d", "box", "n"}),
      bad({"server", "--name", "box"},
          "usage: kestrin-cli server --data <folder> [--name <text>] [--nas <folder>]"),
      bad({"server"}, "usage: kestrin-cli server --data <folder> [--name <text>] [--nas <folder>]"),
      bad({"server", "--data"}, "--data needs a folder"),
      bad({"server", "--data", "d", "--nas"}, "--nas needs a folder"),
      bad({"server", "--data", "d", "--name", "\xff"}, "--name needs a value"),
      bad({"server", "--data", "d", "extra"}, "unknown option: extra"),
  };
}

}  // namespace kestrin_cli::parse_cases
