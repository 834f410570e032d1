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
#include <optional>
#include <thread>
#include <vector>

#include "ipc/tests/temp_dir.h"
#include "ipc/unix.h"
#include "testing/scoped_env.h"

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

// The socket is owner-only from the moment it is made; of its folders only
// those the system makes, and the socket folder it names for itself, are
// made owner-only. A folder somebody else chose keeps its mode, and the
// server says whether other accounts reach into it.
TEST(ControlSocket, SocketIsOwnerOnlyAndOnlyTheSystemsOwnFoldersAreNarrowed) {
  TempDir dir;
  // The system's socket folder lies in the runtime folder.
  kestrin::testing::ScopedEnv runtime("XDG_RUNTIME_DIR", dir.str("run"));
  struct Case {
    const char* folder;            // below the temporary folder
    std::optional<mode_t> before;  // none: missing
    mode_t after;
    bool open;
  };
  const Case cases[] = {
      {"made/deeper", std::nullopt, 0700, false},
      {"users", 0755, 0755, true},
      {"home", 0711, 0711, true},
      {"shared", 01777, 01777, true},
      {"private", 0700, 0700, false},
      {"run/kestrin", 0755, 0700, false},
  };
  // Whatever the file-creation mask, nothing is made open.
  const mode_t mask = ::umask(0);
  for (const Case& c : cases) {
    const std::string folder = dir.str(c.folder);
    if (c.before) {
      std::filesystem::create_directories(folder);
      ::chmod(folder.c_str(), *c.before);
    }
    const std::string path = folder + "/host.sock";
    {
      auto server = Server::bind(path);
      ASSERT_TRUE(server) << c.folder << ": " << server.error().text;
      EXPECT_EQ(mode_of(folder), c.after) << c.folder;
      EXPECT_EQ(mode_of(path), 0600u) << c.folder;
      EXPECT_EQ(server->folder_open(), c.open) << c.folder;
    }
    EXPECT_FALSE(std::filesystem::exists(path)) << "dropping the server removes the socket";
  }
  ::umask(mask);
  EXPECT_EQ(mode_of(dir.str("made")), 0700u);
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

// A host that takes the connection and never reads it, or reads the request
// and never answers, ends the call at its budget: the budget holds for the
// whole exchange, not just for connecting.
TEST(ControlSocket, ACallEndsAtItsBudgetWhenTheHostNeverAnswers) {
  for (const bool reads : {false, true}) {
    SCOPED_TRACE(reads ? "reads, never answers" : "never reads");
    TempDir dir;
    const std::string path = dir.str("host.sock");
    auto bound = Server::bind(path);
    ASSERT_TRUE(bound) << bound.error().text;
    std::optional<Server> server(std::move(*bound));
    // Without reading, the connection waits in the listener's queue.
    std::optional<Connection> held;
    std::atomic<bool> took{false};
    std::thread host([&] {
      if (!reads) return;
      auto conn = server->accept();
      if (!conn) return;
      (void)conn->read_request();
      held.emplace(std::move(*conn));
      took = true;
    });

    constexpr auto kBudget = 300ms;
    std::atomic<bool> ended{false};
    std::optional<std::expected<Bytes, IoError>> answer;
    Clock::duration took_call{};
    std::thread caller([&] {
      const auto start = Clock::now();
      answer = call(path, kestrin::base::as_bytes("status"), kBudget);
      took_call = Clock::now() - start;
      ended = true;
    });
    for (int i = 0; i < 2000 && !ended; ++i) std::this_thread::sleep_for(5ms);
    const bool ended_in_time = ended.load();
    host.join();
    // A call still waiting ends once the host's side is gone.
    held.reset();
    server.reset();
    caller.join();

    ASSERT_TRUE(ended_in_time) << "the call waited on past 10 s";
    EXPECT_EQ(took.load(), reads);
    ASSERT_TRUE(answer.has_value());
    ASSERT_FALSE(answer->has_value());
    EXPECT_EQ(answer->error().kind, IoKind::TimedOut);
    EXPECT_EQ(answer->error().text, "control connection timed out");
    EXPECT_GE(took_call, kBudget);
  }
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

// ---- requests read side by side -----------------------------------------------

// A client connection, blocking.
UniqueFd client(const std::string& path) {
  auto fd = connect(path, 1s);
  EXPECT_TRUE(fd) << fd.error().text;
  return fd ? std::move(*fd) : UniqueFd();
}

void send_raw(const UniqueFd& fd, ByteView bytes) {
  ASSERT_EQ(::send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(bytes.size()));
}

// The head of a frame of `length` bytes, and the first `part` of its payload.
Bytes partial_frame(std::uint32_t length, std::size_t part) {
  Bytes out;
  kestrin::base::append_le32(out, length);
  out.resize(out.size() + part, 'x');
  return out;
}

Bytes frame(std::string_view payload) {
  Bytes out = partial_frame(static_cast<std::uint32_t>(payload.size()), 0);
  const auto b = kestrin::base::as_bytes(payload);
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// Whether the host has closed the connection, without waiting.
bool hung_up(const UniqueFd& fd) {
  std::uint8_t byte = 0;
  const ssize_t n = ::recv(fd.get(), &byte, 1, MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

std::string next_text(Server& server) {
  std::atomic<bool> stop{false};
  auto r = server.next_request(stop);
  if (!r) return "error: " + r.error().text;
  if (!*r) return "stopped";
  return std::string(kestrin::base::as_text((*r)->bytes));
}

ServerOptions long_timeout() {
  ServerOptions o;
  o.io_timeout = 120s;
  return o;
}

TEST(ControlSocket, RequestsAreReadSideBySideAndHandedOnWhole) {
  TempDir dir;
  std::string path = dir.str("host.sock");
  auto server = Server::bind(path, long_timeout());
  ASSERT_TRUE(server);
  // Every connection is queued before the host reads any of them.
  UniqueFd silent = client(path);
  UniqueFd half_head = client(path);
  send_raw(half_head, Bytes{0x05, 0x00});
  UniqueFd half_body = client(path);
  send_raw(half_body, partial_frame(6, 3));
  UniqueFd oversized = client(path);
  send_raw(oversized, partial_frame(kMaxFrame + 1, 0));
  UniqueFd empty = client(path);
  send_raw(empty, frame(""));
  UniqueFd whole = client(path);
  const Bytes w = frame("whole");
  send_raw(whole, ByteView(w).first(3));
  send_raw(whole, ByteView(w).subspan(3));

  // Complete requests come out in turn, past those still arriving.
  EXPECT_EQ(next_text(*server), "");
  EXPECT_EQ(next_text(*server), "whole");
  send_raw(half_body, Bytes{'y', 'z', '!'});
  EXPECT_EQ(next_text(*server), "xxxyz!");
  // An announced frame above the limit is hung up on, unread.
  EXPECT_TRUE(hung_up(oversized));
  // The others are still waiting, unanswered.
  EXPECT_FALSE(hung_up(silent));
  EXPECT_FALSE(hung_up(half_head));
}

TEST(ControlSocket, TheLongestWaitingClientMakesRoom) {
  struct Case {
    const char* name;
    std::size_t max_waiting;
    std::size_t max_bytes;
    std::vector<Bytes> idle_sends;  // what each waiting client has sent, oldest first
    std::vector<bool> hung_up;
  };
  const Bytes most = partial_frame(900, 600);
  const Case cases[] = {
      {"too many connections", 3, 64u << 20, {{}, {}, {}}, {true, false, false}},
      {"too many bytes", 0, 1000, {most, most, {}}, {true, false, false}},
      {"room enough", 4, 2000, {most, most, {}}, {false, false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = dir.str("host.sock");
    ServerOptions options = long_timeout();
    options.max_waiting = c.max_waiting;
    options.max_waiting_bytes = c.max_bytes;
    auto server = Server::bind(path, options);
    ASSERT_TRUE(server);
    std::vector<UniqueFd> idle;
    for (const Bytes& sent : c.idle_sends) {
      idle.push_back(client(path));
      if (!sent.empty()) send_raw(idle.back(), sent);
    }
    UniqueFd real = client(path);
    send_raw(real, frame("real"));
    EXPECT_EQ(next_text(*server), "real");
    for (std::size_t i = 0; i < idle.size(); ++i) EXPECT_EQ(hung_up(idle[i]), c.hung_up[i]) << i;
  }
}

TEST(ControlSocket, AClientOutOfTimeIsHungUpOnWhileOthersAreRead) {
  TempDir dir;
  std::string path = dir.str("host.sock");
  auto server = Server::bind(path, short_timeout());
  ASSERT_TRUE(server);
  UniqueFd silent = client(path);
  // The second request is sent only once the silent client has been hung
  // up on, so the host must have done so while waiting for requests.
  std::thread second([&] {
    const timeval limit{.tv_sec = 30, .tv_usec = 0};
    std::uint8_t byte = 0;
    (void)::setsockopt(silent.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    EXPECT_EQ(::recv(silent.get(), &byte, 1, 0), 0);
    UniqueFd next = client(path);
    (void)::setsockopt(next.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    send_raw(next, frame("after"));
    // Kept open until the host has let it go.
    (void)::recv(next.get(), &byte, 1, 0);
  });
  std::string text = next_text(*server);  // lets the connection go
  second.join();
  EXPECT_EQ(text, "after");
}

TEST(ControlSocket, OnlyAllowedUsersRequestsAreHandedOn) {
  TempDir dir;
  std::string path = dir.str("host.sock");
  const uid_t me = ::geteuid();
  std::vector<uid_t> peers = {me + 1000, me};
  std::atomic<std::size_t> next{0};
  ServerOptions options = long_timeout();
  options.peer_uid = [&](int) -> std::expected<uid_t, IoError> { return peers[next++]; };
  auto server = Server::bind(path, options);
  ASSERT_TRUE(server);
  UniqueFd stranger = client(path);
  send_raw(stranger, frame("shutdown"));
  UniqueFd owner = client(path);
  send_raw(owner, frame("owner"));
  EXPECT_EQ(next_text(*server), "owner");
  EXPECT_TRUE(hung_up(stranger));
}

TEST(ControlSocket, WakeEndsTheRequestLoopWithClientsWaiting) {
  TempDir dir;
  std::string path = dir.str("host.sock");
  auto server = Server::bind(path, long_timeout());
  ASSERT_TRUE(server);
  UniqueFd silent = client(path);
  UniqueFd half = client(path);
  send_raw(half, partial_frame(10, 2));
  UniqueFd real = client(path);
  send_raw(real, frame("real"));
  std::atomic<bool> stop{false};
  std::atomic<bool> first_served{false};
  std::expected<std::optional<Request>, IoError> r;
  std::thread control([&] {
    // The first is served; the loop then waits with the other two held.
    auto first = server->next_request(stop);
    first_served = first && *first;
    r = server->next_request(stop);
  });
  while (!first_served) std::this_thread::sleep_for(1ms);
  stop = true;
  Server::wake(path);
  control.join();
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_FALSE(r->has_value());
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
