// Dialling, the link hello and the handshake on both sides.

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>

#include "sync/net/detail.h"
#include "sync/net/net.h"

namespace kestrin_sync::net {

// The library's error kind is dropped: a failed decryption and an over-long message both become
// InvalidData and differ only in their text.
IoError noise_err(const noise::Error& e) {
  return IoError::custom(IoKind::InvalidData, std::string(e.message()));
}

// Bytes 00 12 D6 87 give 1,234,567, which leaves 234,567 and the text "234 567"; 00 00 10 00 gives
// "004 096", zeros kept. A hash shorter than 4 bytes uses what it has, and an empty one gives "000
// 000".
std::string confirmation_code(ByteView handshake_hash) {
  std::uint32_t n = 0;
  for (std::size_t i = 0; i < 4 && i < handshake_hash.size(); ++i) {
    n = (n << 8) | handshake_hash[i];
  }
  const std::uint32_t c = n % 1000000;
  char text[8];
  std::snprintf(text, sizeof text, "%03u %03u", c / 1000, c % 1000);
  return text;
}

std::expected<KeyPair, IoError> generate_keypair() {
  auto kp = noise::generate_keypair();
  if (!kp) return std::unexpected(noise_err(kp.error()));
  return std::move(*kp);
}

namespace detail {

// The socket starts non-blocking so that `timeout`, not the system's own connect limit, bounds the
// attempt. Every early return closes it through UniqueFd.
std::expected<UniqueFd, IoError> tcp_connect(const SocketAddr& addr, Millis timeout) {
  sockaddr_storage ss;
  const socklen_t len = addr.to_sockaddr(ss);
  UniqueFd fd(::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return std::unexpected(IoError::last());
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&ss), len) != 0) {
    if (errno != EINPROGRESS) return std::unexpected(IoError::last());
    const auto until = Clock::now() + timeout;
    for (;;) {
      // Rounded up so that a remainder of 0.4 ms still polls for 1 ms instead of counting as
      // expired. The rest is worked out anew on each pass, so an interrupted poll does not extend
      // the limit, and a poll that runs out comes back here to end as ETIMEDOUT.
      const auto left = std::chrono::ceil<Millis>(until - Clock::now()).count();
      if (left <= 0) return std::unexpected(IoError::from_errno(ETIMEDOUT));
      pollfd p{fd.get(), POLLOUT, 0};
      const int r = ::poll(&p, 1, static_cast<int>(left));
      if (r > 0) break;
      if (r < 0 && errno != EINTR) return std::unexpected(IoError::last());
    }
    // A socket also becomes writable when its connection attempt fails; SO_ERROR tells the two
    // apart.
    int err = 0;
    socklen_t err_len = sizeof err;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &err_len) != 0) {
      return std::unexpected(IoError::last());
    }
    if (err != 0) return std::unexpected(IoError::from_errno(err));
  }
  // Back to blocking: the stream waits with poll and non-blocking calls of
  // its own, and whoever borrows the descriptor sees an ordinary socket.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return std::unexpected(IoError::last());
  }
  return fd;
}

std::expected<Stream, IoError> dial_via(std::span<const SocketAddr> addrs, const Timeouts& timeouts,
                                        const Connector& connector) {
  // This stays the result only if no address passes `is_private`. After that each failed attempt
  // replaces it, so a refused address followed by one that times out reports the time-out.
  IoError result = IoError::custom(IoKind::NotFound, std::string(kNoPrivateAddress));
  std::optional<UniqueFd> fd;
  for (const SocketAddr& addr : addrs) {
    if (!is_private(addr)) continue;
    auto c = connector(addr, timeouts.connect);
    if (c) {
      fd = std::move(*c);
      break;
    }
    result = c.error();
  }
  if (!fd) return std::unexpected(result);
  const int one = 1;
  if (::setsockopt(fd->get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
    return std::unexpected(IoError::last());
  }
  Stream stream(std::move(*fd));
  if (auto r = stream.set_read_timeout(timeouts.io); !r) return std::unexpected(r.error());
  if (auto r = stream.set_write_timeout(timeouts.io); !r) return std::unexpected(r.error());
  return stream;
}

}  // namespace detail

std::expected<Stream, IoError> dial(std::span<const SocketAddr> addrs, const Timeouts& timeouts) {
  return detail::dial_via(addrs, timeouts, detail::tcp_connect);
}

std::expected<Bytes, IoError> read_raw(Stream& stream) {
  std::uint8_t len[2];
  if (auto r = stream.read_exact(len); !r) return std::unexpected(r.error());
  // Bytes 01 02 mean 258. The two-byte field caps the allocation at 65,535 bytes, and a length of
  // zero gives an empty frame, not an error.
  Bytes out(static_cast<std::size_t>(len[0]) << 8 | len[1]);
  if (auto r = stream.read_exact(out); !r) return std::unexpected(r.error());
  return out;
}

std::expected<void, IoError> write_raw(Stream& stream, ByteView data) {
  // Without this check the length would be cut to 16 bits: 65,536 bytes would be announced as 0
  // and the reader would lose its place in the stream.
  if (data.size() > kMaxRawFrame) {
    return std::unexpected(IoError::custom(IoKind::Other, std::string(kFrameTooLarge)));
  }
  const std::uint8_t len[2] = {static_cast<std::uint8_t>(data.size() >> 8),
                               static_cast<std::uint8_t>(data.size())};
  const ByteView parts[2] = {ByteView(len, 2), data};
  return stream.write_all(parts);
}

namespace {

// Both sides must build exactly these bytes, since the handshake authenticates them: if kind or
// body differ between the two, it fails. The hello's length field is left out.
Bytes prologue_of(std::uint8_t kind, ByteView body) {
  Bytes p;
  p.reserve(1 + body.size());
  p.push_back(kind);
  p.insert(p.end(), body.begin(), body.end());
  return p;
}

std::expected<noise::HandshakeState, IoError> start(bool initiator, const PrivateKey& key,
                                                    ByteView prologue, const Psk* psk) {
  noise::HandshakeConfig config;
  config.initiator = initiator;
  config.prologue = prologue;
  config.static_private = key.span();
  if (psk != nullptr) config.psk = psk->span();
  auto hs = noise::HandshakeState::start(config);
  if (!hs) return std::unexpected(noise_err(hs.error()));
  return std::move(*hs);
}

std::expected<void, IoError> send_handshake(Stream& stream, noise::HandshakeState& hs) {
  Bytes msg;
  if (auto r = hs.write_message({}, msg); !r) return std::unexpected(noise_err(r.error()));
  return write_raw(stream, msg);
}

// Any payload carried by the handshake message is decrypted and then dropped.
std::expected<void, IoError> take_handshake(Stream& stream, noise::HandshakeState& hs) {
  auto msg = read_raw(stream);
  if (!msg) return std::unexpected(msg.error());
  Bytes payload;
  if (auto r = hs.read_message(*msg, payload); !r) return std::unexpected(noise_err(r.error()));
  return {};
}

}  // namespace

// XX takes three messages, and the send, take, send below must mirror the take, send, take in
// `accept`; any other order leaves both sides waiting or fails. The stream is held by value, so an
// early return closes it.
std::expected<Channel, IoError> connect(Stream stream, const PrivateKey& key, std::uint8_t kind,
                                        ByteView body, const Psk* psk) {
  // This is the limit of the length field, not of the peer: a body of 257 to 65,535 bytes is sent,
  // but `accept_hello` refuses it.
  if (body.size() > kMaxRawFrame) {
    return std::unexpected(IoError::custom(IoKind::Other, std::string(kFrameTooLarge)));
  }
  const Bytes prologue = prologue_of(kind, body);
  const std::uint8_t head[3] = {kind, static_cast<std::uint8_t>(body.size() >> 8),
                                static_cast<std::uint8_t>(body.size())};
  const ByteView hello[2] = {ByteView(head, 3), body};
  if (auto r = stream.write_all(hello); !r) return std::unexpected(r.error());

  auto hs = start(true, key, prologue, psk);
  if (!hs) return std::unexpected(hs.error());
  if (auto r = send_handshake(stream, *hs); !r) return std::unexpected(r.error());
  if (auto r = take_handshake(stream, *hs); !r) return std::unexpected(r.error());
  // Success here means only that the last message was written. If the acceptor cannot open it, the
  // dialler learns so at its first read on the finished channel.
  if (auto r = send_handshake(stream, *hs); !r) return std::unexpected(r.error());
  return finish(std::move(stream), std::move(*hs));
}

// The kind and body arrive in clear and prove nothing yet. They are bound to the peer only when
// `accept` runs the handshake with the same bytes as prologue.
std::expected<Hello, IoError> accept_hello(Stream& stream, const Timeouts& timeouts) {
  if (auto r = stream.set_read_timeout(timeouts.handshake); !r) return std::unexpected(r.error());
  if (auto r = stream.set_write_timeout(timeouts.io); !r) return std::unexpected(r.error());
  // The whole of the hello and the handshake must arrive within this, however
  // the peer spaces its bytes.
  stream.set_deadline(Clock::now() + timeouts.handshake);
  std::uint8_t head[3];
  if (auto r = stream.read_exact(head); !r) return std::unexpected(r.error());
  const std::size_t len = static_cast<std::size_t>(head[1]) << 8 | head[2];
  // Checked before the body is allocated or read, so an unauthenticated peer can make this side
  // hold no more than 256 bytes of it.
  if (len > kMaxHelloBody) {
    return std::unexpected(IoError::custom(IoKind::InvalidData, std::string(kHelloTooLong)));
  }
  Hello hello;
  hello.kind = head[0];
  hello.body.resize(len);
  if (auto r = stream.read_exact(hello.body); !r) return std::unexpected(r.error());
  return hello;
}

std::expected<Channel, IoError> accept(Stream stream, const PrivateKey& key, std::uint8_t kind,
                                       ByteView body, const Psk* psk, const Timeouts& timeouts) {
  // A deadline left by `accept_hello` is kept, so hello and handshake share one allowance: if the
  // hello took 15 of 20 seconds, 5 remain for the handshake.
  if (!stream.deadline()) stream.set_deadline(Clock::now() + timeouts.handshake);
  const Bytes prologue = prologue_of(kind, body);
  auto hs = start(false, key, prologue, psk);
  if (!hs) return std::unexpected(hs.error());
  if (auto r = take_handshake(stream, *hs); !r) return std::unexpected(r.error());
  if (auto r = send_handshake(stream, *hs); !r) return std::unexpected(r.error());
  // Read and opened in separate steps, unlike the first message, because only a message that
  // arrived and failed to open is answered with the refusal frame; a failed read just returns.
  auto third = read_raw(stream);
  if (!third) return std::unexpected(third.error());
  Bytes payload;
  if (auto r = hs->read_message(*third, payload); !r) {
    // The key is mixed in with the third message only, so the dialler has
    // finished the handshake when it fails here. It is told with a frame no
    // sealed frame can be, and tells a key it holds wrongly from a link
    // that dropped.
    if (psk != nullptr) (void)write_raw(stream, {});
    // The caller gets the handshake's own error, whether or not the refusal frame could be
    // written.
    return std::unexpected(noise_err(r.error()));
  }
  // The deadline is a fixed point in time and must go before the channel is used, or reads on a
  // healthy link would start to fail once it passes.
  stream.set_deadline(std::nullopt);
  if (auto r = stream.set_read_timeout(timeouts.io); !r) return std::unexpected(r.error());
  return finish(std::move(stream), std::move(*hs));
}

// Key and hash are read before `split` moves on to the transport ciphers. Both sides reach the
// same code because the handshake hash covers the same prologue and messages on each.
std::expected<Channel, IoError> finish(Stream stream, noise::HandshakeState hs) {
  if (!hs.remote_static()) {
    return std::unexpected(IoError::custom(IoKind::Other, std::string(kNoPeerKey)));
  }
  const PublicKey remote = *hs.remote_static();
  std::string code = confirmation_code(hs.handshake_hash());
  auto transport = hs.split();
  if (!transport) return std::unexpected(noise_err(transport.error()));
  return Channel(std::move(stream), std::move(*transport), remote, std::move(code));
}

}  // namespace kestrin_sync::net
