// The front of the process: global options, --version, help, usage errors,
// and the exit code of an engine error.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "base/blake3.h"
#include "base/bytes.h"
#include "cli/lib.h"
#include "cli/server.h"
#include "testing/scoped_env.h"

namespace kestrin_cli {
namespace {

using Strings = std::vector<std::string>;

std::string show(const Strings& args) {
  std::string s;
  for (const auto& a : args) s += "[" + a + "]";
  return s;
}

struct Outcome {
  int code;
  std::string out;
  std::string err;
};

Outcome run_front(const Strings& args) {
  StringWriter out;
  StringWriter err;
  int code = run(args, out, err);
  return {code, out.text(), err.text()};
}

TEST(Usage, IsTheDocumentedText) {
  EXPECT_EQ(kUsage.size(), 3790u);
  EXPECT_EQ(std::ranges::count(kUsage, '\n'), 59);
  EXPECT_TRUE(kUsage.ends_with("6  vault in use by another writer (watch or scan)\n"));
  EXPECT_EQ(kUsage.find('\t'), std::string_view::npos);
  // The digest of the whole text catches a change of any byte.
  EXPECT_EQ(kestrin::base::blake3(kUsage).hex(),
            "351217e1b21d5ba4c5122977af1b50e3608cb0d5939121b86c175d8a6baae954");
}

// The help says where each web page listens as the programs do: the
// server's console on its default port of every address, the read-only
// view on this computer's loopback address; and what sync-cleanup does on
// this system, in its own words.
TEST(Usage, SaysWhereTheWebPagesListenAndWhatSyncCleanupDoes) {
  const std::string usage(kUsage);
  const auto server = usage.find("\n  server --data");
  const auto after_server = usage.find("\n  import-key");
  const auto serve = usage.find("\n  serve <vault-dir>");
  ASSERT_LT(serve, server);
  ASSERT_LT(server, after_server);
  const std::string server_text = usage.substr(server, after_server - server);
  EXPECT_NE(server_text.find("port " + std::to_string(console_port(nullptr)) +
                             " of every IPv4 address (KESTRIN_SETUP_PORT"),
            std::string::npos)
      << server_text;
  EXPECT_EQ(server_text.find("127.0.0.1"), std::string::npos) << server_text;
  const std::string serve_text = usage.substr(serve, server - serve);
  EXPECT_NE(serve_text.find("(http://127.0.0.1:N/, default port " +
                            std::to_string(Command::Serve{}.port) + ")"),
            std::string::npos)
      << serve_text;
  EXPECT_EQ(usage.find("Explorer"), std::string::npos);
}

TEST(Front, ArgumentTable) {
  kestrin::testing::ScopedEnv env("KESTRIN_KEY_BACKUP", std::nullopt);
  const std::string usage(kUsage);
  struct Case {
    Strings args;
    int code;
    std::string out;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{}, 2, "", usage},
      {{"--key-store", "none"}, 2, "", usage},
      {{"--key-backup", "k", "--key-store", "os"}, 2, "", usage},
      {{"--version"}, 0, "kestrin-cli 0.11.4\n", ""},
      {{"--key-store", "os", "--version"}, 0, "kestrin-cli 0.11.4\n", ""},
      {{"--version", "--key-backup", "k"}, 0, "kestrin-cli 0.11.4\n", ""},
      {{"--version", "x"}, 2, "", "kestrin-cli: --version takes no arguments\n" + usage},
      {{"status", "v", "--version"},
       2,
       "",
       "kestrin-cli: usage: kestrin-cli status <vault-dir>\n" + usage},
      {{"help"}, 0, "", usage},
      {{"help", "create", "x"}, 0, "", usage},
      {{"--help"}, 0, "", usage},
      {{"-h", "--key-store", "none"}, 0, "", usage},
      {{"--key-backup"}, 2, "", "kestrin-cli: --key-backup needs a folder\n" + usage},
      {{"status", "v", "--key-backup"},
       2,
       "",
       "kestrin-cli: --key-backup needs a folder\n" + usage},
      {{"--key-store"}, 2, "", "kestrin-cli: --key-store must be os or none\n" + usage},
      {{"--key-store", "maybe", "status", "v"},
       2,
       "",
       "kestrin-cli: --key-store must be os or none\n" + usage},
      {{"--key-store", "OS", "--version"},
       2,
       "",
       "kestrin-cli: --key-store must be os or none\n" + usage},
      // The global options are judged before the command word is looked at.
      {{"frobnicate", "--key-store", "x"},
       2,
       "",
       "kestrin-cli: --key-store must be os or none\n" + usage},
      {{"frobnicate"}, 2, "", "kestrin-cli: unknown command: frobnicate\n" + usage},
      {{"\xff"}, 2, "", "kestrin-cli: unknown command: \uFFFD\n" + usage},
      {{"create", "v"},
       2,
       "",
       "kestrin-cli: create needs --key-backup <folder> (or KESTRIN_KEY_BACKUP)\n"},
      {{"create", "v", "w"},
       2,
       "",
       "kestrin-cli: create takes exactly one vault directory\n" + usage},
      // An engine error: its text after the prefix, no usage text, its own exit code.
      {{"import-key", "k.kskey"},
       1,
       "",
       "kestrin-cli: key backup could not be written and verified: no key backup folder was "
       "given (--key-backup or KESTRIN_KEY_BACKUP)\n"},
      // A vault folder that is not there.
      {{"watch", "v"},
       1,
       "",
       "kestrin-cli: filesystem operation failed: v: No such file or directory (os error 2)\n"},
      {{"service-move-back", "--target", "/x"},
       1,
       "",
       "kestrin-cli: filesystem operation failed: service_down\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(show(c.args));
    Outcome got = run_front(c.args);
    EXPECT_EQ(got.code, c.code);
    EXPECT_EQ(got.out, c.out);
    EXPECT_EQ(got.err, c.err);
  }
}

TEST(Front, KeyBackupFromTheEnvironmentSatisfiesCreate) {
  // With the variable set, even to an empty text, create gets past the
  // front and fails (if at all) in the command itself, not as a usage error.
  kestrin::testing::ScopedEnv env("KESTRIN_KEY_BACKUP", std::string());
  Outcome got = run_front({"create", "/proc/kestrin-cannot-create-here"});
  EXPECT_NE(got.code, 2) << got.err;
  EXPECT_EQ(got.err.find("create needs --key-backup"), std::string::npos);
}

TEST(GlobalOptions, TakenOutWhereverTheyStand) {
  struct Case {
    Strings args;
    Strings rest;
    KeyOptions keys;
  };
  const std::vector<Case> cases = {
      {{"--key-backup", "--key-store", "create", "v"},
       {"create", "v"},
       {"--key-store", KeyStoreChoice::Os}},
      {{"status", "--key-store", "none", "v"},
       {"status", "v"},
       {std::nullopt, KeyStoreChoice::None}},
      {{"--key-backup", "a", "x", "--key-backup", "b", "--key-store", "none", "--key-store", "os"},
       {"x"},
       {"b", KeyStoreChoice::Os}},
      {{"--key-backup", "\xff\xfe", "status", "v"},
       {"status", "v"},
       {"\xff\xfe", KeyStoreChoice::Os}},
      {{"--key-backup", ""}, {}, {"", KeyStoreChoice::Os}},
      // Only the exact words count.
      {{"--key-store=none", "--KEY-BACKUP", "k"}, {"--key-store=none", "--KEY-BACKUP", "k"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(show(c.args));
    KeyOptions keys;
    auto rest = take_global_options(c.args, keys);
    ASSERT_TRUE(rest.has_value()) << rest.error();
    EXPECT_EQ(*rest, c.rest);
    EXPECT_EQ(keys, c.keys);
  }
}

TEST(ExitCodes, EngineErrorKinds) {
  using kestrin::base::IoError;
  using kestrin::base::IoKind;
  struct Case {
    Error error;
    int code;
  };
  const std::vector<Case> cases = {
      {Error::damaged("bad hash"), 5},
      {Error::not_restorable("chain too long"), 5},
      {Error(Error::TargetExists), 3},
      {Error(Error::PublishRefused), 4},
      {Error(Error::Busy), 6},
      {Error(Error::KeyMismatch), 1},
      {Error(Error::KeyNotFound), 1},
      {Error(Error::KeyBackupFailed), 1},
      {Error(Error::Frozen), 1},
      {Error(Error::SourceChanged), 1},
      {Error::object_missing("00ff"), 1},
      {Error::io(IoError::custom(IoKind::NotFound, "gone")), 1},
      {Error::manifest_field("vault already exists"), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error.message());
    EXPECT_EQ(exit_code_for(c.error), c.code);
  }
}

}  // namespace
}  // namespace kestrin_cli
