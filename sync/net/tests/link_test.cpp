// The device link: addresses and the dial filter, the link hello, the
// handshake on both sides with and without an invitation key, the
// confirmation code and the acceptor's time-outs.

#include <gtest/gtest.h>

#include <netinet/tcp.h>

#include <chrono>
#include <regex>
#include <thread>

#include "sync/net/detail.h"
#include "sync/net/net.h"
#include "sync/net/tests/link_pair.h"

namespace kestrin_sync::net {
namespace {

using testing::keypair;
using testing::link_pair;
using testing::Listener;

// Tests the link from address text up to encrypted frames. The dial filter is tested with a lambda
// in place of the real connect, so no public address is contacted; other tests use loopback
// sockets, either through `link_pair`, which runs both handshakes, or through a `Listener` fed
// with handwritten bytes to play an odd dialler. Time limits are shortened by passing a `Timeouts`
// of the test's own. `addr` parses the literals for the dial tests; a bad one fails the test and
// yields a default address.
SocketAddr addr(std::string_view text) {
  auto a = SocketAddr::parse(text);
  EXPECT_TRUE(a.has_value()) << text;
  return a.value_or(SocketAddr{});
}

TEST(SocketAddr, TextFormsReadAndWrite) {
  struct Case {
    std::string_view text;
    bool ok;
    std::string_view written;  // when it differs from the text
  } cases[] = {
      {"192.168.1.20:47110", true, ""},
      {"[::1]:47110", true, ""},
      {"[fe80::1]:1", true, ""},
      {"[0:0:0:0:0:0:0:1]:80", true, "[::1]:80"},
      {"10.0.0.1:0", true, ""},
      {"10.0.0.1:65535", true, ""},
      {"10.0.0.1:65536", false, ""},
      {"10.0.0.1", false, ""},
      {"10.0.0.1:", false, ""},
      {"10.0.0.1:-1", false, ""},
      {"10.0.0:80", false, ""},
      {"::1:80", false, ""},
      {"[::1]", false, ""},
      {"[10.0.0.1]:80", false, ""},
      {"host.local:80", false, ""},
      {std::string_view("10.0.0.7\0x:47110", 16), false, ""},
      {std::string_view("[::1\0]:80", 9), false, ""},
      {"", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto a = SocketAddr::parse(c.text);
    ASSERT_EQ(a.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(a->to_string(), c.written.empty() ? c.text : c.written);
    }
  }
}

TEST(Dial, OnlyPrivateAddressesAreTried) {
  struct Case {
    std::vector<std::string_view> given;
    std::vector<std::string_view> tried;
  } cases[] = {
      {{"203.0.113.5:1", "192.168.1.20:1"}, {"192.168.1.20:1"}},
      {{"[fe80::1]:1", "[::1]:1"}, {"[::1]:1"}},
      {{"100.64.0.1:1", "169.254.3.4:1", "100.128.0.1:1", "172.32.0.1:1"},
       {"100.64.0.1:1", "169.254.3.4:1"}},
      {{"10.255.255.255:1", "127.0.0.2:1", "172.16.0.1:1", "172.31.255.255:1", "172.15.0.1:1",
        "192.168.0.1:1", "192.169.0.1:1", "100.127.255.255:1", "100.63.0.1:1", "169.253.0.1:1",
        "11.0.0.1:1", "[fd00::1]:1", "[::ffff:192.168.1.1]:1", "[::]:1"},
       {"10.255.255.255:1", "127.0.0.2:1", "172.16.0.1:1", "172.31.255.255:1", "192.168.0.1:1",
        "100.127.255.255:1"}},
  };
  for (const Case& c : cases) {
    std::vector<SocketAddr> given;
    for (auto t : c.given) given.push_back(addr(t));
    std::vector<std::string> tried;
    auto r =
        detail::dial_via(given, kDefaultTimeouts,
                         [&](const SocketAddr& a, Millis t) -> std::expected<UniqueFd, IoError> {
                           // Each attempt gets the full connect time-out; it is not shared out
                           // over the list.
                           EXPECT_EQ(t, Millis(3000));
                           tried.push_back(a.to_string());
                           return std::unexpected(IoError::from_errno(ECONNREFUSED));
                         });
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, IoKind::ConnectionRefused);
    EXPECT_EQ(tried, std::vector<std::string>(c.tried.begin(), c.tried.end()));
  }
}

// An empty list and a list of public addresses only must end alike: no connect is attempted, and
// the error is NotFound, so a caller can tell it from a device that refused.
TEST(Dial, NoPrivateAddressFailsAtOnce) {
  for (std::vector<SocketAddr> given :
       {std::vector<SocketAddr>{},
        std::vector<SocketAddr>{addr("8.8.8.8:47110"), addr("[2001:db8::1]:1")}}) {
    bool called = false;
    auto r = detail::dial_via(given, kDefaultTimeouts,
                              [&](const SocketAddr&, Millis) -> std::expected<UniqueFd, IoError> {
                                called = true;
                                return std::unexpected(IoError{});
                              });
    ASSERT_FALSE(r.has_value());
    EXPECT_FALSE(called);
    EXPECT_EQ(r.error().kind, IoKind::NotFound);
    EXPECT_EQ(r.error().text, "no private address to try");
  }
}

TEST(Dial, TheLastFailureIsTheOneReturned) {
  const SocketAddr given[] = {addr("10.0.0.1:1"), addr("10.0.0.2:1")};
  auto r = detail::dial_via(
      given, kDefaultTimeouts,
      [&](const SocketAddr& a, Millis) -> std::expected<UniqueFd, IoError> {
        // The two addresses fail with different codes, which shows whose error is kept: the second
        // one's ECONNREFUSED replaces the first one's EHOSTUNREACH.
        return std::unexpected(IoError::from_errno(a == given[0] ? EHOSTUNREACH : ECONNREFUSED));
      });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().os_code, ECONNREFUSED);
}

TEST(Dial, RealSocketsConnectOrReportTheRefusal) {
  Listener listener;
  // A port that was just free: nothing listens there.
  std::uint16_t closed_port;
  {
    Listener gone;
    closed_port = gone.port();
  }
  // The closed port stands first, so a successful dial shows that a refusal moves on to the next
  // address.
  const SocketAddr list[] = {SocketAddr::v4({127, 0, 0, 1}, closed_port), listener.addr()};
  auto s = dial(list);
  ASSERT_TRUE(s.has_value()) << s.error().text;
  // A dialled stream already carries the 60 s read and write time-outs, with no call needed to set
  // them.
  EXPECT_EQ(s->read_timeout(), Millis(60000));
  EXPECT_EQ(s->write_timeout(), Millis(60000));
  int nodelay = 0;
  socklen_t len = sizeof nodelay;
  ASSERT_EQ(::getsockopt(s->fd(), IPPROTO_TCP, TCP_NODELAY, &nodelay, &len), 0);
  EXPECT_NE(nodelay, 0);
  // The accepting side answers without waiting for acknowledgements too.
  Stream accepted = listener.accept();
  // Cleared first, so that the value read from the dialled socket cannot satisfy the check on the
  // accepted one. The helper's `accept` only wraps the descriptor, so the option has to come from
  // `Stream`.
  nodelay = 0;
  ASSERT_EQ(::getsockopt(accepted.fd(), IPPROTO_TCP, TCP_NODELAY, &nodelay, &len), 0);
  EXPECT_NE(nodelay, 0);

  // The span covers only the first entry, the closed port, so there is no second address to fall
  // back on.
  auto refused = dial({list, 1});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, IoKind::ConnectionRefused);
}

// The four bytes are read as a big-endian number, of which the last six decimal digits are kept,
// padded with zeros and split in two groups. FF FF FF FF is 4,294,967,295 and gives "967 295"; 00
// 00 00 07 gives "000 007".
TEST(ConfirmationCode, FromTheFirstFourBytesOfTheHash) {
  struct Case {
    std::array<std::uint8_t, 4> head;
    std::string_view code;
  } cases[] = {
      {{0x00, 0x0F, 0x42, 0x40}, "000 000"},  // 1,000,000
      {{0x00, 0x12, 0xD6, 0x87}, "234 567"},  // 1,234,567
      {{0xFF, 0xFF, 0xFF, 0xFF}, "967 295"}, {{0x00, 0x00, 0x00, 0x00}, "000 000"},
      {{0x00, 0x00, 0x00, 0x07}, "000 007"},
  };
  for (const Case& c : cases) {
    std::array<std::uint8_t, 32> hash{};
    std::copy(c.head.begin(), c.head.end(), hash.begin());
    hash[4] = 0xAB;  // later bytes play no part
    EXPECT_EQ(confirmation_code(hash), c.code);
  }
}

TEST(Handshake, BothSidesAgreeWithAndWithoutKey) {
  const KeyPair a = keypair();
  const KeyPair b = keypair();
  Psk psk;
  psk[0] = 7;
  psk[31] = 9;
  const Bytes id = {1, 2, 3, 4};
  // Runs the same session twice: without a key and with a four-byte hello body plus a key that
  // both ends share.
  for (const Psk* key : std::initializer_list<const Psk*>{nullptr, &psk}) {
    SCOPED_TRACE(key ? "invite session" : "trusted session");
    const std::uint8_t kind = key ? kSessionInvite : kSessionTrusted;
    const ByteView body = key ? ByteView(id) : kestrin::base::as_bytes("session");
    auto ends = link_pair(a, b, kind, body, key, key);
    ASSERT_TRUE(ends.dialler.has_value()) << ends.dialler.error().text;
    ASSERT_TRUE(ends.acceptor.has_value()) << ends.acceptor.error().text;
    EXPECT_EQ(ends.hello.kind, kind);
    EXPECT_EQ(ends.hello.body, Bytes(body.begin(), body.end()));
    Channel& d = *ends.dialler;
    Channel& c = *ends.acceptor;
    EXPECT_EQ(d.remote_key(), b.public_key);
    EXPECT_EQ(c.remote_key(), a.public_key);
    EXPECT_EQ(d.code(), c.code());
    EXPECT_TRUE(std::regex_match(d.code(), std::regex("[0-9]{3} [0-9]{3}")));
    // The acceptor's time-outs after the handshake are those of any link.
    EXPECT_EQ(c.stream().read_timeout(), Millis(60000));
    // The deadline that bounds the acceptor's handshake must be gone by now, or it would cut off a
    // working link later on.
    EXPECT_FALSE(c.stream().deadline().has_value());
    // Both directions carry frames.
    ASSERT_TRUE(d.send(kestrin::base::as_bytes("\x01hello")));
    auto got = c.recv();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(kestrin::base::as_text(*got), "\x01hello");
    // An empty plaintext still travels with its 16-byte tag, so it is not the bare empty frame
    // that means a refused key.
    ASSERT_TRUE(c.send(kestrin::base::as_bytes("")));
    auto back = d.recv();
    ASSERT_TRUE(back.has_value());
    EXPECT_TRUE(back->empty());
  }
}

// The key enters only with the third message, which the dialler writes and the acceptor reads. The
// first two therefore pass, the dialler's `connect` succeeds, and the acceptor is the one to find
// the mismatch. The dialler learns of it from the empty frame the acceptor sends back.
TEST(Handshake, DifferentInvitationKeysFailAtTheThirdMessage) {
  Psk p1, p2;
  p1[0] = 1;
  p2[0] = 2;
  const Bytes id = {9, 9, 9, 9};
  auto ends = link_pair(keypair(), keypair(), kSessionInvite, id, &p1, &p2);
  ASSERT_FALSE(ends.acceptor.has_value());
  EXPECT_EQ(ends.acceptor.error().kind, IoKind::InvalidData);
  // The dialler has finished its part; its first read finds the key
  // refused, not merely the link closed.
  ASSERT_TRUE(ends.dialler.has_value()) << ends.dialler.error().text;
  auto r = ends.dialler->recv();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, IoKind::PermissionDenied);
  EXPECT_EQ(r.error().text, kKeyRefused);
}

// An empty frame is the refusal only as the first thing a link receives:
// later, from a device that took the key, it is a frame that fails to open.
TEST(Handshake, AnEmptyFrameLaterIsNoRefusal) {
  Psk psk;
  psk[3] = 5;
  auto ends = link_pair(keypair(), keypair(), kSessionInvite, Bytes{1, 2, 3, 4}, &psk, &psk);
  ASSERT_TRUE(ends.dialler.has_value()) << ends.dialler.error().text;
  ASSERT_TRUE(ends.acceptor.has_value()) << ends.acceptor.error().text;
  ASSERT_TRUE(ends.acceptor->send(kestrin::base::as_bytes("x")));
  // Written past the channel, so the wire carries a length of zero and no tag. A `send` of nothing
  // would be a valid sealed frame instead.
  ASSERT_TRUE(write_raw(ends.acceptor->stream(), {}));
  // Reads the "x" first; after it, the empty frame is no longer the first thing received.
  ASSERT_TRUE(ends.dialler->recv().has_value());
  auto r = ends.dialler->recv();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, IoKind::InvalidData);
}

TEST(Handshake, KeyOnOneSideOnlyFails) {
  Psk p;
  auto ends = link_pair(keypair(), keypair(), kSessionInvite, Bytes{1, 2, 3, 4}, &p, nullptr);
  // Which end notices first is left open; the rule is only that they do not both end up with a
  // channel.
  EXPECT_FALSE(ends.dialler.has_value() && ends.acceptor.has_value());
}

// The acceptor gets a body of the same length with one letter changed, as if the hello had been
// altered on the way. The first message has nothing encrypted in it, so the difference shows when
// the dialler opens the second one; the acceptor then never gets a third.
TEST(Handshake, AHelloReadDifferentlyFailsTheHandshake) {
  auto ends = link_pair(keypair(), keypair(), kSessionTrusted, kestrin::base::as_bytes("session"),
                        nullptr, nullptr, kestrin::base::to_bytes("sessioN"));
  ASSERT_FALSE(ends.dialler.has_value());
  EXPECT_EQ(ends.dialler.error().kind, IoKind::InvalidData);
  EXPECT_FALSE(ends.acceptor.has_value());
}

// Writes raw bytes at an acceptor and returns what `accept_hello` made of them.
std::expected<Hello, IoError> hello_from(const Bytes& wire, const Timeouts& t = kDefaultTimeouts) {
  // Everything runs on one thread: the kernel completes the connection from the listen queue, and
  // the few bytes wait in the socket buffer until `accept_hello` reads them. The dialling stream
  // stays open until the return, so a missing body looks like silence, not like end of file.
  Listener listener;
  const SocketAddr a = listener.addr();
  auto d = dial({&a, 1});
  EXPECT_TRUE(d.has_value());
  EXPECT_TRUE(d->write_all(wire).has_value());
  Stream s = listener.accept();
  return accept_hello(s, t);
}

TEST(Hello, BodiesUpTo256BytesAreAccepted) {
  for (std::size_t n : {std::size_t{0}, std::size_t{7}, std::size_t{256}}) {
    // The wire form is the kind, a two-byte big-endian length and the body: 256 is sent as 1, 0
    // and the refused 257 below as 1, 1.
    Bytes wire = {3, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
    wire.resize(3 + n, 'x');
    auto h = hello_from(wire);
    ASSERT_TRUE(h.has_value()) << n;
    EXPECT_EQ(h->kind, 3);
    EXPECT_EQ(h->body.size(), n);
  }
  for (std::size_t n : {std::size_t{257}, std::size_t{65535}}) {
    Bytes wire = {2, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
    // Only the length: the refusal must not wait for a body it will not read.
    auto h = hello_from(wire);
    ASSERT_FALSE(h.has_value()) << n;
    EXPECT_EQ(h.error().kind, IoKind::InvalidData);
    EXPECT_EQ(h.error().text, "hello too long");
  }
}

TEST(Hello, ABodyTooLongForTheLengthFieldIsNotSent) {
  Listener listener;
  const SocketAddr a = listener.addr();
  auto d = dial({&a, 1});
  ASSERT_TRUE(d.has_value());
  Stream s = listener.accept();
  // One byte more than a 16-bit length can express.
  const Bytes body(65536, 'b');
  auto r = connect(std::move(*d), keypair().private_key, kSessionPairing, body, nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, IoKind::Other);
  EXPECT_EQ(r.error().text, "frame too large");
  // Nothing was written and the stream was closed.
  std::uint8_t byte;
  // End of file on the very first byte shows both that no part of the hello went out and that
  // `connect`, which took the stream over, closed it on failure.
  auto got = s.read_exact({&byte, 1});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, IoKind::UnexpectedEof);
}

TEST(RawFrame, LengthsAndLimits) {
  Listener listener;
  const SocketAddr a = listener.addr();
  auto d = dial({&a, 1});
  ASSERT_TRUE(d.has_value());
  Stream s = listener.accept();
  // The refusal must come before any byte is written, since the frames below use the same
  // connection and would be misread after a partial one.
  auto too_big = write_raw(*d, Bytes(65536));
  ASSERT_FALSE(too_big.has_value());
  EXPECT_EQ(too_big.error().text, "frame too large");
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{65535}}) {
    Bytes data(n);
    for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<std::uint8_t>(i * 7);
    // Written from a second thread because the largest frame may not fit the socket buffers, and
    // the write would then block until someone reads.
    std::thread w([&] { EXPECT_TRUE(write_raw(*d, data).has_value()); });
    auto got = read_raw(s);
    w.join();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, data);
  }
  d->close();
  // A close between two frames is reported as an error too, not as an empty frame.
  auto eof = read_raw(s);
  ASSERT_FALSE(eof.has_value());
  EXPECT_EQ(eof.error().kind, IoKind::UnexpectedEof);
}

// The acceptor's handshake time-out bounds the whole handshake, not each
// read: a dialler that sends one byte at a time, each well within the read
// time-out, is still cut off once the handshake time has passed. (The time
// is shortened from 20 s; the rule is the same.)
TEST(AcceptorDeadline, ATricklingDiallerIsCutOff) {
  const Timeouts t{.connect = Millis(3000), .io = Millis(60000), .handshake = Millis(800)};
  Listener listener;
  const SocketAddr a = listener.addr();
  auto d = dial({&a, 1});
  ASSERT_TRUE(d.has_value());
  // The hello at once, then a handshake message one byte every 100 ms.
  ASSERT_TRUE(d->write_all(Bytes{2, 0, 7, 's', 'e', 's', 's', 'i', 'o', 'n'}));
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    // A length of 32 and then 32 bytes: 34 bytes at 100 ms each take about 3.4 s, far beyond the
    // 800 ms allowed.
    Bytes wire = {0, 32};
    wire.resize(wire.size() + 32, 0x42);
    for (std::size_t i = 0; i < wire.size() && !stop; ++i) {
      if (!d->write_all(ByteView(&wire[i], 1))) return;
      std::this_thread::sleep_for(Millis(100));
    }
  });
  const auto start = Clock::now();
  Stream s = listener.accept();
  auto hello = accept_hello(s, t);
  std::expected<Channel, IoError> ch = std::unexpected(IoError{});
  if (hello) ch = accept(std::move(s), keypair().private_key, hello->kind, hello->body, nullptr, t);
  const auto took = Clock::now() - start;
  // The thread is stopped and joined before the first ASSERT, which returns from the test when it
  // fails; destroying a thread that is still joinable would end the whole program.
  stop = true;
  trickle.join();
  ASSERT_TRUE(hello.has_value()) << hello.error().text;
  ASSERT_FALSE(ch.has_value());
  EXPECT_EQ(ch.error().kind, IoKind::TimedOut);
  // Read by read, the dialler would have been waited for until its 34 bytes
  // were all in, well over 3 s.
  EXPECT_GE(took, Millis(750));
  // The lower bound leaves a little slack under 800 ms, and the upper one stays below the 3.4 s of
  // the full trickle.
  EXPECT_LT(took, Millis(3000));
}

TEST(AcceptorDeadline, SilenceAfterTheHelloTimesOut) {
  const Timeouts t{.connect = Millis(3000), .io = Millis(60000), .handshake = Millis(300)};
  Listener listener;
  const SocketAddr a = listener.addr();
  auto d = dial({&a, 1});
  ASSERT_TRUE(d.has_value());
  ASSERT_TRUE(d->write_all(Bytes{2, 0, 0}));
  Stream s = listener.accept();
  auto hello = accept_hello(s, t);
  ASSERT_TRUE(hello.has_value());
  // After the hello the read time-out is the handshake's 300 ms, while writes keep the ordinary 60
  // s. A completed handshake puts reads back to the ordinary value.
  EXPECT_EQ(s.read_timeout(), Millis(300));
  EXPECT_EQ(s.write_timeout(), Millis(60000));
  auto ch = accept(std::move(s), keypair().private_key, hello->kind, hello->body, nullptr, t);
  ASSERT_FALSE(ch.has_value());
  EXPECT_EQ(ch.error().kind, IoKind::TimedOut);
}

TEST(KeyPair, FreshAndConsistent) {
  auto a = generate_keypair();
  auto b = generate_keypair();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->public_key, b->public_key);
  // Deriving the public key again from the private one shows that the two halves belong together.
  auto again = noise::keypair_from_private(a->private_key.span());
  EXPECT_EQ(again->public_key, a->public_key);
}

}  // namespace
}  // namespace kestrin_sync::net
