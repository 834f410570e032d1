// The handshake and transport frames against an independent Noise
// implementation (Debian's python3-dissononce) over loopback TCP, with each
// side as dialler and as acceptor, with and without an invitation key.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "base/bytes.h"
#include "sync/net/net.h"
#include "sync/net/tests/link_pair.h"

// Runs a Python peer as a child process and plays one complete link session with it for each
// pairing of role and key. The session itself goes over loopback TCP, while the peer's standard
// output is read in a fixed order: a port line if the peer listens, then its handshake hash, then
// "done". Both key pairs are made here and passed as hex arguments, so each end's view can be
// checked against the other's.
extern char** environ;

namespace kestrin_sync::net {
namespace {

using kestrin::base::as_bytes;
using kestrin::base::from_hex;
using kestrin::base::to_hex;

constexpr const char* kPython = "/usr/bin/python3";

bool peer_available() {
  // The static keeps the answer for the whole process, so Python is started at most once for this
  // check, and not at all if the interpreter is absent.
  static const bool available =
      ::access(kPython, X_OK) == 0 &&
      std::system("/usr/bin/python3 -c 'import dissononce' >/dev/null 2>&1") == 0;
  return available;
}

// The peer program, its output read line by line within a time limit; it
// is killed by its process id if still running when dropped.
class Peer {
 public:
  explicit Peer(const std::vector<std::string>& args) {
    int fds[2];
    // Close-on-exec keeps both pipe ends out of the child; the copy that the dup2 action puts at
    // descriptor 1 does not inherit the flag and survives.
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(kPython));
    argv.push_back(const_cast<char*>(KESTRIN_NET_NOISE_PEER));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    EXPECT_EQ(::posix_spawn(&pid_, kPython, &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    // With the parent's write end closed, the peer's exit shows up as end of file; were it still
    // open, a read would wait on.
    out_ = fds[0];
  }
  ~Peer() {
    // A successful `wait` sets `pid_` to -1, so a process id that has been reaped, and may since
    // belong to another process, is not killed.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }

  // The next line of output, without its newline; empty at the end or after
  // 20 s.
  std::string line() {
    // One limit for the whole line: output that arrives in pieces does not extend it.
    const auto until = Clock::now() + std::chrono::seconds(20);
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return l;
      }
      // Rounded up, so a remainder under 1 ms still polls for 1 ms instead of ending the wait
      // early.
      const auto left = std::chrono::ceil<Millis>(until - Clock::now()).count();
      if (left <= 0) return {};
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char chunk[512];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      // Text left without a newline at end of file is dropped, not returned.
      if (n <= 0) return {};
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // The exit status, waiting at most 20 s.
  int wait() {
    for (int i = 0; i < 2000; ++i) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        // A peer ended by a signal has no exit status and gives 128, which cannot pass for
        // success.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
      }
      std::this_thread::sleep_for(Millis(10));
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buf_;
};

// Plaintexts of 22, 1001 and 1 bytes. The first literal is in two parts because a hex escape takes
// every hex digit after it, and would swallow the "f" of "first".
const std::vector<Bytes> kMessages = {
    kestrin::base::to_bytes("\x01"
                            "first transport frame"),
    [] {
      Bytes b(1001, 'x');
      b[0] = 0;
      return b;
    }(),
    Bytes{3},
};

struct Case {
  bool we_dial;
  bool with_psk;
};

class Interop : public ::testing::TestWithParam<Case> {};

TEST_P(Interop, HandshakeAndTransportFrames) {
  if (!peer_available()) GTEST_SKIP() << "python3-dissononce is not installed (scripts/setup.sh)";
  const Case c = GetParam();
  const KeyPair ours = testing::keypair();
  const KeyPair theirs = testing::keypair();
  Psk psk;
  for (std::size_t i = 0; i < psk.size(); ++i) psk[i] = static_cast<std::uint8_t>(0xA0 + i);
  const Psk* key = c.with_psk ? &psk : nullptr;
  const std::string their_priv = to_hex(theirs.private_key.span());
  const std::string our_pub = to_hex(ours.public_key);
  const std::string psk_arg = c.with_psk ? to_hex(psk.span()) : "-";

  std::optional<std::expected<Channel, IoError>> ch;
  std::optional<Peer> peer;
  if (c.we_dial) {
    peer.emplace(std::vector<std::string>{"responder", "0", their_priv, our_pub, psk_arg});
    // The peer listens on a port of its own choosing, so this line has to be read before there is
    // anything to dial.
    const std::string port_line = peer->line();
    ASSERT_EQ(port_line.rfind("port ", 0), 0u) << port_line;
    const auto port = static_cast<std::uint16_t>(std::stoi(port_line.substr(5)));
    const SocketAddr a = SocketAddr::v4({127, 0, 0, 1}, port);
    auto s = dial({&a, 1});
    ASSERT_TRUE(s.has_value()) << s.error().text;
    const Bytes body =
        c.with_psk ? Bytes{0x0a, 0x0b, 0x0c, 0x0d} : kestrin::base::to_bytes("session");
    ch = connect(std::move(*s), ours.private_key, c.with_psk ? kSessionInvite : kSessionTrusted,
                 body, key);
  } else {
    // Listening starts before the peer does, so its connection is queued even if it arrives before
    // `accept` is called.
    testing::Listener listener;
    peer.emplace(std::vector<std::string>{"initiator", std::to_string(listener.port()), their_priv,
                                          our_pub, psk_arg});
    Stream s = listener.accept();
    auto hello = accept_hello(s);
    ASSERT_TRUE(hello.has_value()) << hello.error().text;
    EXPECT_EQ(hello->kind, c.with_psk ? kSessionInvite : kSessionTrusted);
    ch = accept(std::move(s), ours.private_key, hello->kind, hello->body, key);
  }
  ASSERT_TRUE(ch->has_value()) << (*ch).error().text;
  Channel& channel = **ch;
  EXPECT_EQ(channel.remote_key(), theirs.public_key);

  const std::string hash_line = peer->line();
  ASSERT_EQ(hash_line.rfind("hash ", 0), 0u) << hash_line;
  auto hash = from_hex(hash_line.substr(5));
  ASSERT_TRUE(hash.has_value());
  // The peer's hash, worked out independently, must give the same confirmation code as our
  // channel.
  EXPECT_EQ(channel.code(), confirmation_code(*hash));

  for (const Bytes& m : kMessages) {
    if (c.we_dial) {
      ASSERT_TRUE(channel.send(m).has_value());
      auto answer = channel.recv();
      ASSERT_TRUE(answer.has_value()) << answer.error().text;
      // The answer is the message reversed, which the peer can only produce by opening the frame
      // and sealing a new one.
      EXPECT_EQ(*answer, Bytes(m.rbegin(), m.rend()));
    } else {
      auto got = channel.recv();
      ASSERT_TRUE(got.has_value()) << got.error().text;
      EXPECT_EQ(*got, m);
      ASSERT_TRUE(channel.send(Bytes(got->rbegin(), got->rend())).has_value());
    }
  }
  EXPECT_EQ(peer->line(), "done");
  EXPECT_EQ(peer->wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(Noise, Interop,
                         ::testing::Values(Case{true, false}, Case{true, true}, Case{false, false},
                                           Case{false, true}),
                         [](const ::testing::TestParamInfo<Case>& i) {
                           return std::string(i.param.we_dial ? "WeDial" : "WeAccept") +
                                  (i.param.with_psk ? "XXpsk3" : "XX");
                         });

}  // namespace
}  // namespace kestrin_sync::net
