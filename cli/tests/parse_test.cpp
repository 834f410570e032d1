// The grammar of every command word: what each argument list becomes.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/lib.h"

namespace kestrin_cli {
namespace {

using Strings = std::vector<std::string>;

struct ParseCase {
  Strings args;
  // Exactly one of the two is set.
  std::optional<Command> command;
  std::string message;
};

ParseCase ok(Strings args, Command::Variant v) {
  return {std::move(args), Command{std::move(v)}, {}};
}
ParseCase bad(Strings args, std::string message) {
  return {std::move(args), std::nullopt, std::move(message)};
}

std::string show(const Strings& args) {
  std::string s;
  for (const auto& a : args) s += "[" + a + "]";
  return s;
}

const std::string kPackUsage = " \u2026 (see help; password on stdin)";

// Unknown words, and the words on one vault: create, status, history, restore
// and scan.
std::vector<ParseCase> command_and_vault_cases() {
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

// Folder export files, import-key, backup-start and sync-cleanup.
std::vector<ParseCase> key_and_backup_cases() {
  return {
      // folder export files
      ok({"export", "v", "f", "out", "--fast", "--fast"},
         Command::Pack{"export", {"v", "f", "out"}, {"--fast", "--fast"}}),
      ok({"import", "--overwrite", "p", "f"}, Command::Pack{"import", {"p", "f"}, {"--overwrite"}}),
      ok({"pack-info", "p"}, Command::Pack{"pack-info", {"p"}, {}}),
      ok({"profile-import", "v", "f", "--replace"},
         Command::Pack{"profile-import", {"v", "f"}, {"--replace"}}),
      bad({"export", "v", "f", "--fast"}, "usage: kestrin-cli export" + kPackUsage),
      bad({"pack-info", "p", "--replace"}, "usage: kestrin-cli pack-info" + kPackUsage),
      bad({"profile-export", "v", "f", "--overwrite"},
          "usage: kestrin-cli profile-export" + kPackUsage),
      // import-key
      ok({"import-key", "k.kskey"}, Command::ImportKey{"k.kskey"}),
      bad({"import-key"},
          "usage: kestrin-cli import-key <file.kskey> --key-backup <folder> (password on stdin)"),
      // backup-start
      ok({"backup-start", "0123456789ABCDEF"}, Command::BackupStart{"0123456789ABCDEF", "run"}),
      ok({"backup-start", "0123456789abcdef", "full"},
         Command::BackupStart{"0123456789abcdef", "full"}),
      bad({"backup-start", "0123456789abcde"},
          "usage: kestrin-cli backup-start <target-id> [run|full]"),
      bad({"backup-start", "0123456789abcdeg"},
          "usage: kestrin-cli backup-start <target-id> [run|full]"),
      bad({"backup-start", "0123456789abcdef", "Full"},
          "usage: kestrin-cli backup-start <target-id> [run|full]"),
      bad({"backup-start", "0123456789abcdef", "run", "x"},
          "usage: kestrin-cli backup-start <target-id> [run|full]"),
      bad({"backup-start"}, "usage: kestrin-cli backup-start <target-id> [run|full]"),
      // sync-cleanup
      ok({"sync-cleanup", "v"}, Command::SyncCleanup{"v"}),
      bad({"sync-cleanup"}, "usage: kestrin-cli sync-cleanup <vault-dir>"),
  };
}

// relocate, access-restore and the store words.
std::vector<ParseCase> relocate_and_store_cases() {
  return {
      // relocate: the form is judged when the command runs
      ok({"relocate", "archive", "v", "x"}, Command::Relocate{"archive", "v", {"x"}}),
      ok({"relocate", "share", "v", "id", "/n"}, Command::Relocate{"share", "v", {"id", "/n"}}),
      bad({"relocate", "vault", "v"},
          "usage: kestrin-cli relocate vault <vault-dir> <new-parent> | index <vault-dir> "
          "beside|central|<folder> | share <vault-dir> <share-id> <new-folder>"),
      // access-restore
      ok({"access-restore", "f", "a.json"}, Command::AccessRestore{"f", "a.json"}),
      bad({"access-restore", "f"}, "usage: kestrin-cli access-restore <folder> <access.json>"),
      // store words
      ok({"store-list", "--out", "/tmp/o", "--under", "a/b"},
         Command::Store{storecmd::Command{storecmd::Command::List{"a/b", "/tmp/o"}}}),
      ok({"store-list", "--under", "", "--out", "/o"},
         Command::Store{storecmd::Command{storecmd::Command::List{"", "/o"}}}),
      ok({"service-move-back", "--target", "/back"},
         Command::Store{storecmd::Command{storecmd::Command::MoveBack{"/back"}}}),
      ok({"prepare-protection", "/v", "/d"},
         Command::Store{storecmd::Command{storecmd::Command::Prepare{"/v", "/d"}}}),
  };
}

TEST(ParseArgs, EveryCommandWord) {
  std::vector<ParseCase> cases;
  for (auto part : {command_and_vault_cases, protect_watch_and_serve_cases, key_and_backup_cases,
                    relocate_and_store_cases}) {
    std::vector<ParseCase> more = part();
    cases.insert(cases.end(), std::make_move_iterator(more.begin()),
                 std::make_move_iterator(more.end()));
  }
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(show(c.args));
    ParseResult got = parse_args(c.args);
    if (c.command) {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_TRUE(*got == *c.command);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), c.message);
    }
  }
}

TEST(ParseArgs, StoreWordsShareOneUsageMessage) {
  ASSERT_EQ(storecmd::kUsage.size(), 134u);
  const std::vector<Strings> refused = {
      {"store-list"},
      {"store-list", "--under", "a"},
      {"store-list", "--under", "a", "--under", "b", "--out", "/o"},
      {"store-list", "--under", "a", "--out", "rel"},
      {"store-list", "--under", "/abs", "--out", "/o"},
      {"store-list", "--under", "a/../b", "--out", "/o"},
      {"store-list", "--under", "a./b", "--out", "/o"},
      {"store-list", "--under", "a //b", "--out", "/o"},
      {"store-list", "--under", "a//b", "--out", "/o"},
      {"store-list", "--under", "a/", "--out", "/o"},
      {"store-list", "--under", "c:x", "--out", "/o"},
      {"store-list", "--under", "a", "--out"},
      {"service-move-back", "--target", "rel"},
      {"service-move-back", "--target", "/a", "x"},
      {"service-move-back", "--to", "/a"},
      {"prepare-protection", "/v", "d"},
  };
  for (const Strings& args : refused) {
    SCOPED_TRACE(show(args));
    ParseResult got = parse_args(args);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), storecmd::kUsage);
  }
}

TEST(ParseU64, DigitsWithOptionalPlusWithinRange) {
  EXPECT_EQ(parse_u64("0"), 0u);
  EXPECT_EQ(parse_u64("+007"), 7u);
  EXPECT_EQ(parse_u64("18446744073709551615"), UINT64_MAX);
  for (std::string_view bad :
       {"", "+", "-", "-0", " 1", "1 ", "0x10", "1e3", "18446744073709551616"}) {
    EXPECT_EQ(parse_u64(bad), std::unexpected("invalid number: " + std::string(bad))) << bad;
  }
  // The message shows the argument as lossy text.
  EXPECT_EQ(parse_u64("1\xff"), std::unexpected(std::string("invalid number: 1\uFFFD")));
}

TEST(PlainPath, VerbatimPrefixesAreDropped) {
  EXPECT_EQ(plain_path(std::string_view("/home/a/vault")), "/home/a/vault");
  EXPECT_EQ(plain_path(std::string_view("\\\\?\\C:\\data")), "C:\\data");
  EXPECT_EQ(plain_path(std::string_view("\\\\?\\UNC\\server\\share")), "\\\\server\\share");
  EXPECT_EQ(plain_path(std::string_view("/a/\xff")), "/a/\uFFFD");
}

}  // namespace
}  // namespace kestrin_cli
