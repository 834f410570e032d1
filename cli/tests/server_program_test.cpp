// The always-on server: its settings rules, and the built kestrin-cli
// laying out a data folder, creating and protecting its vault, keeping its
// keys to itself and running the vault host with the web console.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "cli/server.h"
#include "cli/tests/cli_process.h"
#include "engine/crypto/namekey.h"
#include "engine/vault/vault.h"
#include "testing/loopback.h"
#include "testing/text_match.h"

namespace kestrin_cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Cli;
using testing::TempDir;
using Clock = std::chrono::steady_clock;

// ---- the settings rules ---------------------------------------------------------------

TEST(ServerSettings, ConsolePortFromTheEnvironment) {
  const struct {
    const char* value;
    std::uint16_t port;
  } cases[] = {
      {nullptr, 47111}, {"8080", 8080},   {"+8080", 8080}, {"0", 0},
      {"65535", 65535}, {"65536", 47111}, {"-1", 47111},   {"abc", 47111},
      {"", 47111},      {"+", 47111},     {"80 ", 47111},  {"99999999999999999999", 47111},
      {"\xff", 47111},  {"00080", 80},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(console_port(c.value), c.port) << (c.value ? c.value : "(unset)");
  }
}

TEST(ServerSettings, DeviceName) {
  const std::optional<std::string> none;
  const struct {
    std::optional<std::string> given;
    std::optional<std::string> host;
    std::string name;
  } cases[] = {
      {"  Attic NAS \t", "host", "Attic NAS"},
      // Blanks only: the default, not the host name.
      {"   ", "host", "Kestrin Server"},
      {"", "host", "Kestrin Server"},
      // Unicode white space counts as white space.
      {"\u3000Speicher\u00a0\u2003", none, "Speicher"},
      {"Bücher", none, "Bücher"},
      {none, " nas-01\n", "nas-01"},
      {none, "\u2003", "Kestrin Server"},
      {none, std::string("bad\xff"), "Kestrin Server"},
      {none, none, "Kestrin Server"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(server_name(c.given, c.host), c.name) << c.given.value_or("(none)");
  }
}

TEST(ServerSettings, NasFolderChecks) {
  TempDir tmp;
  const fs::path data = tmp.path() / "data";
  const fs::path folders = data / "folders";
  fs::create_directories(folders);
  fs::create_directories(data / "inside");
  fs::create_directories(tmp.path() / "nas");
  fs::create_directories(tmp.path() / "data-more");
  std::ofstream(tmp.path() / "file") << "x";
  const std::string overlap = "it must not be the data folder, inside it or hold it";
  const struct {
    fs::path nas;
    std::string why;  // empty: accepted
  } cases[] = {
      {tmp.path() / "nas", ""},
      {tmp.path() / "missing", "it is not there"},
      {tmp.path() / "file", "it is not a folder"},
      {data, overlap},
      {data / "inside", overlap},
      {folders, overlap},
      {tmp.path(), overlap},
      // A name that only starts like the data folder's is another folder.
      {tmp.path() / "data-more", ""},
  };
  for (const auto& c : cases) {
    auto got = nas_check(c.nas, fs::canonical(folders));
    if (c.why.empty()) {
      ASSERT_TRUE(got.has_value()) << c.nas << ": " << got.error();
      EXPECT_EQ(*got, fs::canonical(c.nas));
    } else {
      ASSERT_FALSE(got.has_value()) << c.nas;
      EXPECT_EQ(got.error(), c.why) << c.nas;
    }
  }
}

// ---- the program ------------------------------------------------------------------------

using kestrin::testing::free_port;
using testing::wait_until;

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

using kestrin::testing::split_lines;

// One POST to the console at 127.0.0.1:`port`, sent from `from` (an address
// of the loopback network), and the status of its answer; 0 when none came.
int console_post(std::uint16_t port, const char* from, const std::string& path,
                 const std::string& body) {
  const std::string answer = kestrin::testing::tcp_exchange(
      port,
      "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
          "\r\nX-Kestrin: 1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
      from);
  if (!answer.starts_with("HTTP/1.1 ") || answer.size() < 12) return 0;
  return std::stoi(answer.substr(9, 3));
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class ServerProgram : public ::testing::Test {
 protected:
  ServerProgram() : cli(tmp.path() / "scratch") {
    cli.set_env("KESTRIN_SYNC_PORT", "0");
    cli.set_env("KESTRIN_SETUP_PORT", std::to_string(port));
    cli.set_env("KESTRIN_NAS", std::nullopt);
    cli.set_env("HOME", (tmp.path() / "home").string());
  }

  // Starts the server and waits until its console has started (or it ended).
  Cli::Running start(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"server", "--data", data.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    auto running = cli.start(args, "server" + std::to_string(++runs));
    EXPECT_TRUE(running.started());
    const bool up = wait_until(
        [&] {
          const std::string out = running.out();
          return out.find("setup page: ") != std::string::npos ||
                 out.find(" stopped ") != std::string::npos || !running.err().empty();
        },
        30s);
    EXPECT_TRUE(up) << running.out() << running.err();
    return running;
  }

  // Stops a started server with SIGTERM and gives its exit code and output.
  static testing::Ran stop(Cli::Running& running) {
    running.signal(SIGTERM);
    testing::Ran ran;
    ran.code = running.wait();
    ran.out = running.out();
    ran.err = running.err();
    return ran;
  }

  testing::Ran run(std::vector<std::string> extra = {}) {
    auto running = start(std::move(extra));
    return stop(running);
  }

  std::vector<std::string> protected_folders() {
    kestrin::namekey::NoOsStore store;
    auto v = kestrin::vault::Vault::open_read_only(fs::canonical(data / "vault"), "/",
                                                   {store, data / "keys"});
    if (!v) return {"cannot open: " + v.error().message()};
    std::vector<std::string> out;
    for (const auto& f : v->folders()) out.push_back(f.string());
    return out;
  }

  TempDir tmp;
  Cli cli;
  fs::path data = tmp.path() / "srv" / "data";
  std::uint16_t port = free_port();
  int runs = 0;
};

TEST_F(ServerProgram, FirstStartLaysOutCreatesAndProtectsThenLaterStartsReuse) {
  const auto first = run({"--name", "   "});
  ASSERT_EQ(first.code, 0) << first.out << first.err;
  const auto lines = split_lines(first.out);
  const std::string folders = fs::canonical(data / "folders").string();
  ASSERT_GE(lines.size(), 4u) << first.out;
  EXPECT_EQ(lines[0].rfind("created ", 0), 0u) << first.out;
  EXPECT_EQ(lines[1], "protected " + folders);
  EXPECT_EQ(lines[2], "kestrin-server " + std::string(kVersion) + " started");
  // The setup line names the addresses the console answers on, with its port.
  EXPECT_NE(first.out.find("\nsetup page: http://"), std::string::npos) << first.out;
  EXPECT_NE(first.out.find("http://127.0.0.1:" + std::to_string(port) + "/ \u2014 first-time"),
            std::string::npos)
      << first.out;
  EXPECT_EQ(first.out.find("NAS folders"), std::string::npos) << first.out;
  EXPECT_TRUE(fs::is_regular_file(data / "vault" / "kestrin.json"));
  EXPECT_EQ(protected_folders(), std::vector<std::string>{folders});

  const auto second = run();
  ASSERT_EQ(second.code, 0) << second.out << second.err;
  EXPECT_EQ(split_lines(second.out)[0], "kestrin-server " + std::string(kVersion) + " started");
  EXPECT_EQ(second.out.find("created "), std::string::npos) << second.out;
  EXPECT_EQ(second.out.find("protected "), std::string::npos) << second.out;
  EXPECT_EQ(protected_folders(), std::vector<std::string>{folders});
}

TEST_F(ServerProgram, StartAfterAFailedFirstStartProtectsTheFolders) {
  // The first start made the vault and then ended before protecting.
  fs::create_directories(data / "folders");
  fs::create_directories(data / "keys");
  const auto made = cli({"--key-store", "none", "--key-backup", (data / "keys").string(), "create",
                         (data / "vault").string()});
  ASSERT_EQ(made.code, 0) << made.err;
  ASSERT_TRUE(protected_folders().empty());

  const auto again = run();
  ASSERT_EQ(again.code, 0) << again.out << again.err;
  const std::string folders = fs::canonical(data / "folders").string();
  const auto lines = split_lines(again.out);
  EXPECT_EQ(lines[0], "protected " + folders) << again.out;
  EXPECT_EQ(lines[1], "kestrin-server " + std::string(kVersion) + " started");
  EXPECT_EQ(protected_folders(), std::vector<std::string>{folders});
}

TEST_F(ServerProgram, KeysAreKeptToTheOwnerWhateverTheUmask) {
  // A permissive umask and a key folder someone opened up by hand.
  const mode_t old = ::umask(0);
  fs::create_directories(data / "keys");
  std::ofstream(data / "keys" / "old.key") << "k";
  ::chmod((data / "keys").c_str(), 0777);
  ::chmod((data / "keys" / "old.key").c_str(), 0666);
  const auto ran = run();
  ::umask(old);
  ASSERT_EQ(ran.code, 0) << ran.out << ran.err;
  EXPECT_EQ(mode_of(data / "keys"), 0700u);
  int keys = 0;
  for (const auto& e : fs::directory_iterator(data / "keys")) {
    ++keys;
    EXPECT_EQ(mode_of(e.path()), 0600u) << e.path();
  }
  EXPECT_EQ(keys, 2);  // the vault's key backup and the one put there by hand
}

TEST_F(ServerProgram, NasFolderLines) {
  const fs::path nas = tmp.path() / "nas";
  for (const char* d : {"a", "b", "c"}) fs::create_directories(nas / d);
  std::ofstream(nas / "one") << "1";
  std::ofstream(nas / "two") << "2";
  const auto mounted = run({"--nas", nas.string()});
  ASSERT_EQ(mounted.code, 0) << mounted.err;
  EXPECT_NE(mounted.out.find("\nNAS folders: 3 mounted\n"), std::string::npos) << mounted.out;

  // From the environment, and refused there like on the command line.
  cli.set_env("KESTRIN_NAS", (data / "folders").string());
  const auto inside = run();
  EXPECT_NE(inside.out.find("\nNAS folders: off, the NAS folder (--nas / KESTRIN_NAS) is not "
                            "usable: it must not be the data folder, inside it or hold it\n"),
            std::string::npos)
      << inside.out;

  cli.set_env("KESTRIN_NAS", "");
  const auto empty = run();
  EXPECT_EQ(empty.code, 0) << empty.err;
  EXPECT_EQ(empty.out.find("NAS folders"), std::string::npos) << empty.out;
}

TEST_F(ServerProgram, AStrangersWrongTriesLockOutOnlyHisOwnAddress) {
  auto running = start();
  const std::string shown = running.out();
  const std::string marker = "first-time setup code ";
  const auto at = shown.find(marker);
  ASSERT_NE(at, std::string::npos) << shown << running.err();
  const std::string code = shown.substr(at + marker.size(), 8);
  const std::string password = "a long enough password";
  const auto setup = [&](const std::string& c) {
    return R"({"code":")" + c + R"(","password":")" + password + R"("})";
  };
  const auto login = [](const std::string& p) { return R"({"password":")" + p + R"("})"; };

  // Someone else on the network tries five codes, then has the right one.
  for (int i = 1; i <= 5; ++i) {
    EXPECT_EQ(console_post(port, "127.0.0.2", "/api/setup", setup("badcode" + std::to_string(i))),
              403)
        << i;
  }
  EXPECT_EQ(console_post(port, "127.0.0.2", "/api/setup", setup(code)), 429);
  // The owner, at another address, is not held up.
  EXPECT_EQ(console_post(port, "127.0.0.1", "/api/setup", setup(code)), 200);

  // Five wrong passwords lock that address only.
  for (int i = 1; i <= 5; ++i) {
    EXPECT_EQ(console_post(port, "127.0.0.3", "/api/login", login("guessed-" + std::to_string(i))),
              403)
        << i;
  }
  EXPECT_EQ(console_post(port, "127.0.0.3", "/api/login", login(password)), 429);
  EXPECT_EQ(console_post(port, "127.0.0.1", "/api/login", login(password)), 200);

  const auto ran = stop(running);
  EXPECT_EQ(ran.code, 0) << ran.err;
  // Each failure is on the output with the address it came from, and what
  // was typed is not.
  EXPECT_EQ(count_of(ran.out, " console: wrong setup code from 127.0.0.2"), 5u) << ran.out;
  EXPECT_EQ(count_of(ran.out, " console: wrong password from 127.0.0.3"), 5u) << ran.out;
  EXPECT_EQ(count_of(ran.out, "locked out for a minute"), 2u) << ran.out;
  EXPECT_EQ(count_of(ran.out, "from 127.0.0.1"), 0u) << ran.out;
  EXPECT_EQ(ran.out.find("badcode"), std::string::npos) << ran.out;
  EXPECT_EQ(ran.out.find("guessed-"), std::string::npos) << ran.out;
}

// Every start names the console's addresses; the setup code only until a
// password is set.
TEST_F(ServerProgram, EveryStartNamesTheConsoleAndOnlyTheFirstItsCode) {
  const std::string page = "http://127.0.0.1:" + std::to_string(port) + "/";
  auto first = start();
  const std::string shown = first.out();
  const std::string marker = page + " \u2014 first-time setup code ";
  const auto at = shown.find(marker);
  ASSERT_NE(at, std::string::npos) << shown << first.err();
  const std::string code = shown.substr(at + marker.size(), 8);
  EXPECT_EQ(console_post(port, "127.0.0.1", "/api/setup",
                         R"({"code":")" + code + R"(","password":"a long enough password"})"),
            200);
  ASSERT_EQ(stop(first).code, 0);

  for (int again = 0; again < 2; ++again) {
    const auto ran = run();
    ASSERT_EQ(ran.code, 0) << ran.out << ran.err;
    // Like the first start's line: no time before it, every address with
    // the port, then what to do there.
    std::string line;
    for (const std::string& l : split_lines(ran.out)) {
      if (l.starts_with("setup page: ")) line = l;
    }
    EXPECT_TRUE(line.starts_with("setup page: http://")) << ran.out;
    EXPECT_NE(line.find(page), std::string::npos) << line;
    EXPECT_TRUE(line.ends_with("/ \u2014 sign in with the console's password")) << line;
    EXPECT_EQ(ran.out.find("setup code"), std::string::npos) << ran.out;
    EXPECT_EQ(count_of(ran.out, "setup page: "), 1u) << ran.out;
  }
}

TEST_F(ServerProgram, ItsFoldersArePrivateFromCreationWhateverTheUmask) {
  const mode_t old = ::umask(0);
  const auto ran = run();
  ::umask(old);
  ASSERT_EQ(ran.code, 0) << ran.out << ran.err;
  for (const char* folder : {"", "folders", "keys", "vault", "sync"}) {
    EXPECT_EQ(mode_of(data / folder), 0700u) << folder;
  }
}

}  // namespace
}  // namespace kestrin_cli
