// The built programs when the system will not start a thread they need
// (EAGAIN, as under a systemd unit's TasksMax or a user's process limit):
// a preloaded pthread_create (worker/tests/thread_fault.c) fails every start
// of the threads a test picks by the function that starts them, for as long
// as the test wants. What cannot start is said, with the word
// thread_start_failed; a request without a thread is answered, never reset;
// and what runs on keeps running.

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/file.h"
#include "cli/tests/cli_process.h"
#include "ipc/ipc.h"
#include "testing/loopback.h"

namespace kestrin_cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Cli;
using testing::TempDir;
using testing::wait_until;

// One request on a host's control socket and its answer, or why none came.
std::string ask(const fs::path& socket, std::string_view request) {
  auto answer = kestrin_ipc::call(socket.string(), kestrin::base::as_bytes(request), 30s);
  if (!answer) return "no answer: " + answer.error().text;
  return std::string(kestrin::base::as_text(*answer));
}

// What an HTTP exchange with 127.0.0.1:`port` gave: the answer, and whether
// the server reset the connection rather than ending it.
struct Exchange {
  std::string answer;
  bool reset = false;
};

// Sends a whole request, then reads until the server ends the connection
// (10 s at most without a byte).
Exchange http_exchange(std::uint16_t port, const std::string& request) {
  Exchange out;
  kestrin::base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!fd || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    out.reset = true;
    return out;
  }
  if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) < 0) out.reset = true;
  char buf[4096];
  for (;;) {
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, 10'000) <= 0) break;
    const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) out.reset = true;
    if (n <= 0) break;
    out.answer.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// A request with a body, as a form or a script posts one: the server that
// reads none of it has it unread when it closes.
std::string post(std::uint16_t port) {
  const std::string body(16 * 1024, 'x');
  return "POST /api/x HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string get(std::uint16_t port, const std::string& path = "/") {
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
}

// Twenty requests, posts and gets, while no thread can be started for them:
// each is answered 503 and the connection ends cleanly.
void expect_503s(std::uint16_t port) {
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    const Exchange e = http_exchange(port, i % 2 == 0 ? post(port) : get(port));
    EXPECT_TRUE(e.answer.starts_with("HTTP/1.1 503 ")) << e.answer;
    EXPECT_TRUE(e.answer.ends_with("no thread can be started for the request; try again"))
        << e.answer;
    EXPECT_FALSE(e.reset);
  }
}

// The process id of the worker child of `parent`; none when it has none.
std::optional<pid_t> worker_of(pid_t parent) {
  std::optional<pid_t> found;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return found;
  while (const dirent* e = ::readdir(d)) {
    const pid_t pid = static_cast<pid_t>(std::atol(e->d_name));
    if (pid <= 0) continue;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    const auto close = stat.rfind(')');
    if (close == std::string::npos || stat.find("(kestrin-worker)") == std::string::npos) {
      continue;
    }
    // "<pid> (<comm>) <state> <ppid> …"
    if (std::atol(stat.c_str() + close + 4) == parent) found = pid;
  }
  ::closedir(d);
  return found;
}

class ThreadStart : public ::testing::Test {
 protected:
  ThreadStart() : cli(tmp.path() / "scratch") {
    fs::create_directories(keys);
    fs::create_directories(docs);
    EXPECT_TRUE(testing::put_file(control, "nobody none 0\n"));
    const char* preload = std::getenv("LD_PRELOAD");
    cli.set_env("LD_PRELOAD",
                std::string(preload != nullptr ? preload : "") + " " + KESTRIN_THREAD_FAULT_SHIM);
    cli.set_env("KESTRIN_THREAD_FAULT", control.string());
    cli.set_env("KESTRIN_SYNC_PORT", "0");
    cli.set_env("HOME", (tmp.path() / "home").string());
  }

  // Every start of a thread whose function `where` names fails from now on.
  void fail(const std::string& where) {
    ASSERT_TRUE(testing::put_file(control,
                                  "kestrin-cli f" + std::to_string(++arms) + " * " + where + "\n"));
  }
  // Threads start again.
  void allow() {
    ASSERT_TRUE(testing::put_file(control, "kestrin-cli a" + std::to_string(++arms) + " 0\n"));
  }

  testing::Ran run(std::vector<std::string> args) {
    args.insert(args.begin(), {"--key-store", "none", "--key-backup", keys.string()});
    return cli(args);
  }
  Cli::Running watch(const std::string& name) {
    return cli.start(
        {"--key-store", "none", "--key-backup", keys.string(), "watch", vault.string()}, name);
  }
  fs::path socket() const { return tmp.path() / "scratch" / "run" / "kestrin" / "host.sock"; }

  TempDir tmp;
  Cli cli;
  fs::path control = tmp.path() / "thread-fault";
  fs::path keys = tmp.path() / "keys";
  fs::path vault = tmp.path() / "vault";
  fs::path docs = tmp.path() / "docs";
  int arms = 0;
};

// A thread `watch` needs from its very start (its worker's watch over
// standard error, the worker's pipes, the file events, the control channel)
// that cannot start ends it with exit code 1, and its error names
// thread_start_failed.
TEST_F(ThreadStart, AtTheStartOfWatchItEndsNamingTheWord) {
  ASSERT_EQ(run({"create", vault.string()}).code, 0);
  ASSERT_EQ(run({"protect", vault.string(), docs.string()}).code, 0);
  const struct {
    const char* where;
    const char* what;
  } cases[] = {
      {"11Diagnostics5start", "the worker's watch over its standard error"},
      {"start_pipe_thread", "the worker's pipes"},
      {"7Inotify5start", "the file events"},
      {"13start_control", "the control channel"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fail(c.where);
    auto watcher = watch(c.where);
    // A vault that does not open is waited on before the run ends; a stop
    // ends the wait.
    ASSERT_TRUE(wait_until(
        [&] {
          return !watcher.err().empty() ||
                 watcher.out().find("cannot open the vault") != std::string::npos;
        },
        30s))
        << watcher.out();
    if (watcher.err().empty()) watcher.signal(SIGTERM);
    EXPECT_EQ(watcher.wait(), 1) << watcher.out() << watcher.err();
    EXPECT_TRUE(watcher.err().starts_with("kestrin-cli: watch: ")) << watcher.err();
    EXPECT_NE(watcher.err().find("thread_start_failed"), std::string::npos) << watcher.err();
  }
}

// A request whose worker pipes cannot have a thread (the first of the two,
// or the second once the first has started) is answered thread_start_failed
// (kind io), and the same worker, its pipes untouched, answers the next
// request: no worker failure, no restart.
TEST_F(ThreadStart, AWorkerPipeWithoutAThreadIsAnsweredAndTheWorkerGoesOn) {
  ASSERT_EQ(run({"create", vault.string()}).code, 0);
  ASSERT_EQ(run({"protect", vault.string(), docs.string()}).code, 0);
  auto watcher = watch("watch");
  ASSERT_TRUE(
      wait_until([&] { return watcher.out().find("online_only=") != std::string::npos; }, 30s))
      << watcher.out() << watcher.err();
  const std::string remotes = R"({"op":"remotes"})";
  ASSERT_NE(ask(socket(), remotes).find(R"("status":"ok")"), std::string::npos);
  const std::optional<pid_t> worker = worker_of(watcher.pid());
  ASSERT_TRUE(worker.has_value());

  const struct {
    const char* where;
    const char* which;
  } cases[] = {
      {"start_pipe_thread", "the first pipe's thread"},
      {"6output6Output", "the second pipe's thread"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.which);
    fail(c.where);
    EXPECT_EQ(ask(socket(), remotes),
              R"({"status":"error","kind":"io","message":"thread_start_failed: the system would )"
              R"(not start a thread for the worker's pipes"})");
    allow();
    EXPECT_NE(ask(socket(), remotes).find(R"("status":"ok")"), std::string::npos);
    EXPECT_EQ(worker_of(watcher.pid()), worker);
  }

  watcher.signal(SIGTERM);
  EXPECT_EQ(watcher.wait(), 0) << watcher.err();
  const std::string out = watcher.out();
  EXPECT_NE(out.find(" worker_failures=0"), std::string::npos) << out;
  EXPECT_EQ(out.find("restarting"), std::string::npos) << out;
}

// `serve` answers a request it cannot start a thread for with 503, and the
// connection ends cleanly (a reset could take the answer with it); once
// threads start again it serves.
TEST_F(ThreadStart, ServeAnswers503WithoutAThread) {
  ASSERT_EQ(run({"create", vault.string()}).code, 0);
  const std::uint16_t port = kestrin::testing::free_port();
  auto server = cli.start({"--key-store", "none", "--key-backup", keys.string(), "serve",
                           vault.string(), "--port", std::to_string(port)},
                          "serve");
  ASSERT_TRUE(
      wait_until([&] { return server.out().find("serving http://") != std::string::npos; }, 30s))
      << server.out() << server.err();

  fail("5local5serve");
  expect_503s(port);
  allow();
  // Served again: without the token, refused by the page itself.
  const Exchange served = http_exchange(port, get(port));
  EXPECT_TRUE(served.answer.starts_with("HTTP/1.1 403 ")) << served.answer;
}

class ServerThreadStart : public ThreadStart {
 protected:
  ServerThreadStart() { cli.set_env("KESTRIN_SETUP_PORT", std::to_string(port)); }
  Cli::Running server(const std::string& name) {
    return cli.start({"server", "--data", (tmp.path() / "srv").string()}, name);
  }
  std::uint16_t port = kestrin::testing::free_port();
};

// The server's sync service, its sync listener and its console, when no
// thread can be started for them: each is said on the server's output (it
// runs on, and tries again), with thread_start_failed.
TEST_F(ServerThreadStart, WhatCannotStartIsSaid) {
  const struct {
    const char* where;
    const char* line;
  } cases[] = {
      {"11SyncService10start_with",
       " sync not started: thread_start_failed: the system would not start a thread for the sync "
       "service; capturing goes on\n"},
      {"14start_listener",
       " sync not listening: thread_start_failed: the system would not start a thread for the "
       "sync listener; tried again every 30 s and at each sync request\n"},
      {"5Setup5start",
       "\nsetup page: cannot start (thread_start_failed: the system would not start a thread for "
       "the console)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    fail(c.where);
    auto running = server(c.where);
    ASSERT_TRUE(wait_until(
        [&] { return running.out().find(c.line) != std::string::npos || !running.err().empty(); },
        60s))
        << running.out() << running.err();
    running.signal(SIGTERM);
    EXPECT_EQ(running.wait(), 0) << running.err();
  }
}

// The console answers a request it cannot start a thread for with 503, and
// the connection ends cleanly; once threads start again it serves.
TEST_F(ServerThreadStart, TheConsoleAnswers503WithoutAThread) {
  auto running = server("server");
  ASSERT_TRUE(wait_until(
      [&] { return running.out().find("setup page: http://") != std::string::npos; }, 60s))
      << running.out() << running.err();

  fail("16accept_loop_from");
  expect_503s(port);
  allow();
  const Exchange served = http_exchange(port, get(port));
  EXPECT_TRUE(served.answer.starts_with("HTTP/1.1 200 ")) << served.answer;
  running.signal(SIGTERM);
  EXPECT_EQ(running.wait(), 0) << running.err();
}

}  // namespace
}  // namespace kestrin_cli
