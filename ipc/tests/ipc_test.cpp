#include "ipc/ipc.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include "ipc/tests/temp_dir.h"
#include "ipc/unix.h"

namespace kestrin_ipc {
namespace {

using namespace std::chrono_literals;
using kestrin::base::IoKind;
using testing::TempDir;

mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// A host that answers `count` connections by echoing each request, noting
// how each read ended.
class EchoHost {
 public:
  EchoHost(Server& server, int count) {
    thread_ = std::thread([&server, count, this] {
      for (int i = 0; i < count; ++i) {
        auto conn = server.accept();
        if (!conn) {
          outcomes_.push_back("accept: " + conn.error().text);
          continue;
        }
        auto req = conn->read_request();
        if (!req) {
          outcomes_.push_back("read: " + req.error().text);
          continue;
        }
        outcomes_.push_back("ok");
        (void)conn->write_answer(*req);
      }
    });
  }
  // The outcomes, once all connections have been served.
  std::vector<std::string> finish() {
    thread_.join();
    return outcomes_;
  }

 private:
  std::thread thread_;
  std::vector<std::string> outcomes_;
};

ServerOptions short_timeout() {
  ServerOptions o;
  o.io_timeout = 200ms;
  return o;
}

// A socket file that nobody listens on any more.
void leave_stale_socket(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
}

TEST(ControlSocket, FramesUpToOneMebibyteGoBothWays) {
  TempDir dir;
  std::string path = dir.str("run/host.sock");
  auto server = Server::bind(path);
  ASSERT_TRUE(server) << server.error().text;
  EchoHost host(*server, 3);
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{kMaxFrame}}) {
    Bytes request(size);
    for (std::size_t i = 0; i < size; ++i) request[i] = static_cast<std::uint8_t>(i * 7);
    auto answer = call(path, request, 5s);
    ASSERT_TRUE(answer) << answer.error().text;
    EXPECT_EQ(*answer, request);
  }
  EXPECT_EQ(host.finish(), (std::vector<std::string>{"ok", "ok", "ok"}));
}

TEST(ControlSocket, FramesAboveOneMebibyteAreRefusedOnBothSides) {
  TempDir dir;
  std::string path = dir.str("host.sock");
  auto server = Server::bind(path);
  ASSERT_TRUE(server);
  EchoHost host(*server, 1);
  auto r = call(path, Bytes(kMaxFrame + 1), 5s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoKind::InvalidInput);
  EXPECT_EQ(r.error().text, "frame too large");
  // The host saw a connection that closed without a request.
  auto outcomes = host.finish();
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0], "read: failed to fill whole buffer");

  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  UniqueFd a(pair[0]), b(pair[1]);
  auto w = write_frame(a.get(), Bytes(kMaxFrame + 1));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind, IoKind::InvalidInput);
  // A header announcing too much is refused before any payload is read.
  Bytes head;
  kestrin::base::append_le32(head, kMaxFrame + 1);
  head.push_back(0x55);
  ASSERT_TRUE(unix::send_all(a.get(), head, std::nullopt));
  auto f = read_frame(b.get());
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().kind, IoKind::InvalidData);
  EXPECT_EQ(f.error().text, "frame too large");
  std::uint8_t next = 0;
  EXPECT_EQ(::recv(b.get(), &next, 1, 0), 1);
  EXPECT_EQ(next, 0x55);
}

TEST(ControlSocket, FolderAndSocketAreOwnerOnly) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "wide");
  ::chmod(dir.str("wide").c_str(), 0755);
  std::string path = dir.str("wide/host.sock");
  {
    auto server = Server::bind(path);
    ASSERT_TRUE(server) << server.error().text;
    EXPECT_EQ(mode_of(dir.str("wide")), 0700u);
    EXPECT_EQ(mode_of(path), 0600u);
  }
  EXPECT_FALSE(std::filesystem::exists(path)) << "dropping the server removes the socket";

  // A shared sticky folder such as /tmp is not narrowed; the socket still is.
  std::filesystem::create_directories(dir.path() / "shared");
  ::chmod(dir.str("shared").c_str(), 01777);
  auto server = Server::bind(dir.str("shared/host.sock"));
  ASSERT_TRUE(server) << server.error().text;
  EXPECT_EQ(mode_of(dir.str("shared")), 01777u);
  EXPECT_EQ(mode_of(dir.str("shared/host.sock")), 0600u);
}

TEST(ControlSocket, StaleSocketIsReplacedAndALiveHostKept) {
  TempDir dir;
  std::string path = dir.str("host.sock");
  leave_stale_socket(path);

  auto stale = call(path, kestrin::base::as_bytes("status"), 1s);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().kind, IoKind::NotFound);
  EXPECT_EQ(stale.error().text, "no vault host");

  auto first = Server::bind(path);
  ASSERT_TRUE(first) << first.error().text;
  auto second = Server::bind(path);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, IoKind::AddrInUse);
  EXPECT_EQ(second.error().text, "a vault host is already running");

  // The refused bind's probe reached the live host as an empty connection.
  EchoHost host(*first, 2);
  auto answer = call(path, kestrin::base::as_bytes("still here"), 5s);
  ASSERT_TRUE(answer) << answer.error().text;
  EXPECT_EQ(kestrin::base::as_text(*answer), "still here");
  EXPECT_EQ(host.finish(), (std::vector<std::string>{"read: failed to fill whole buffer", "ok"}));
}

TEST(ControlSocket, NothingButASocketIsClearedAway) {
  TempDir dir;
  std::string path = dir.str("notes.txt");
  std::ofstream(path) << "keep me";
  auto server = Server::bind(path);
  ASSERT_FALSE(server);
  EXPECT_EQ(server.error().kind, IoKind::AlreadyExists);
  std::ifstream in(path);
  std::string text;
  std::getline(in, text);
  EXPECT_EQ(text, "keep me");
}

TEST(ControlSocket, MissingSocketIsNotFoundWithTheSystemsText) {
  TempDir dir;
  auto r = call(dir.str("none.sock"), {}, 1s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoKind::NotFound);
  EXPECT_EQ(r.error().os_code, ENOENT);
  // Nobody serves it: wake returns without waiting.
  auto start = Clock::now();
  Server::wake(dir.str("none.sock"));
  EXPECT_LT(Clock::now() - start, 5s);
}

TEST(ControlSocket, SilentClientDoesNotHoldUpTheNextRequest) {
  TempDir dir;
  std::string path = dir.str("host.sock");
  auto server = Server::bind(path, short_timeout());
  ASSERT_TRUE(server);
  EchoHost host(*server, 2);
  auto silent = connect(path, 1s);
  ASSERT_TRUE(silent);
  auto answer = call(path, kestrin::base::as_bytes("next"), 5s);
  ASSERT_TRUE(answer) << answer.error().text;
  EXPECT_EQ(kestrin::base::as_text(*answer), "next");
  EXPECT_EQ(host.finish(), (std::vector<std::string>{"read: control connection timed out", "ok"}));
}

TEST(ControlSocket, WakeEndsTheAcceptLoopEvenBehindASilentClient) {
  TempDir dir;
  std::string path = dir.str("host.sock");
  auto server = Server::bind(path, short_timeout());
  ASSERT_TRUE(server);
  std::atomic<bool> stop{false};
  std::atomic<bool> reading{false};
  std::atomic<int> served{0};
  std::thread control([&] {
    for (;;) {
      auto conn = server->accept();
      if (stop) return;
      if (!conn) continue;
      reading = true;
      if (auto req = conn->read_request()) {
        (void)conn->write_answer(*req);
        ++served;
      }
    }
  });
  auto silent = connect(path, 1s);
  ASSERT_TRUE(silent);
  // The control thread is now waiting on the silent client's request.
  while (!reading) std::this_thread::sleep_for(1ms);
  stop = true;
  Server::wake(path);
  control.join();
  EXPECT_EQ(served, 0);
}

TEST(ControlSocket, OtherUsersAreHungUpOn) {
  TempDir dir;
  std::string path = dir.str("host.sock");
  const uid_t me = ::geteuid();
  const uid_t stranger = me + 1000;
  std::vector<uid_t> peers = {stranger, me, 0};
  std::atomic<std::size_t> next{0};
  ServerOptions options;
  options.peer_uid = [&](int) -> std::expected<uid_t, IoError> { return peers[next++]; };
  auto server = Server::bind(path, options);
  ASSERT_TRUE(server);
  EchoHost host(*server, 2);

  auto refused = call(path, kestrin::base::as_bytes("shutdown"), 5s);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().kind == IoKind::UnexpectedEof ||
              refused.error().kind == IoKind::BrokenPipe || refused.error().os_code == ECONNRESET)
      << refused.error().text;
  EXPECT_TRUE(call(path, kestrin::base::as_bytes("owner"), 5s));
  EXPECT_TRUE(call(path, kestrin::base::as_bytes("root"), 5s));
  EXPECT_EQ(host.finish(), (std::vector<std::string>{"ok", "ok"}));
}

TEST(ControlSocket, EndpointLivesInTheSocketFolder) {
  struct Case {
    const char* runtime;
    const char* name;
    std::string want;
  };
  const Case cases[] = {
      {"/run/user/7", "host", "/run/user/7/kestrin/host.sock"},
      {"", "host", "/h/.local/share/Kestrin/host.sock"},
      {"/r\xff", "x", "/r\xef\xbf\xbd/kestrin/x.sock"},
  };
  const char* saved[] = {std::getenv("XDG_RUNTIME_DIR"), std::getenv("HOME"),
                         std::getenv("XDG_DATA_HOME")};
  std::string keep[3];
  for (int i = 0; i < 3; ++i) keep[i] = saved[i] ? saved[i] : "";
  ::setenv("HOME", "/h", 1);
  ::unsetenv("XDG_DATA_HOME");
  for (const auto& c : cases) {
    ::setenv("XDG_RUNTIME_DIR", c.runtime, 1);
    auto e = endpoint(c.name);
    ASSERT_TRUE(e);
    EXPECT_EQ(*e, c.want);
  }
  const char* names[] = {"XDG_RUNTIME_DIR", "HOME", "XDG_DATA_HOME"};
  for (int i = 0; i < 3; ++i) {
    if (saved[i]) {
      ::setenv(names[i], keep[i].c_str(), 1);
    } else {
      ::unsetenv(names[i]);
    }
  }
}

}  // namespace
}  // namespace kestrin_ipc
