#pragma once
// Two ends of a link over loopback TCP, for the link's tests.

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <optional>
#include <thread>

#include "sync/net/net.h"

namespace kestrin_sync::net::testing {

// A listening socket on 127.0.0.1 at a port the system picks.
class Listener {
 public:
  Listener() {
    fd_ = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&in), sizeof in);
    ::listen(fd_.get(), 8);
    socklen_t len = sizeof in;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&in), &len);
    port_ = ntohs(in.sin_port);
  }
  std::uint16_t port() const { return port_; }
  SocketAddr addr() const { return SocketAddr::v4({127, 0, 0, 1}, port_); }
  Stream accept() { return Stream(UniqueFd(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC))); }

 private:
  UniqueFd fd_;
  std::uint16_t port_ = 0;
};

struct Ends {
  std::expected<Channel, IoError> dialler = std::unexpected(IoError{});
  std::expected<Channel, IoError> acceptor = std::unexpected(IoError{});
  Hello hello;
};

// Dials, sends the hello and runs the handshake on both sides; the acceptor
// on a thread of its own, handing the hello it read to `accept` unless
// `acceptor_body` says otherwise.
inline Ends link_pair(const KeyPair& dialler, const KeyPair& acceptor, std::uint8_t kind,
                      ByteView body, const Psk* dialler_psk, const Psk* acceptor_psk,
                      std::optional<Bytes> acceptor_body = std::nullopt) {
  Listener listener;
  Ends ends;
  std::thread t([&] {
    Stream s = listener.accept();
    auto hello = accept_hello(s);
    if (!hello) {
      ends.acceptor = std::unexpected(hello.error());
      return;
    }
    ends.hello = *hello;
    const Bytes b = acceptor_body.value_or(hello->body);
    ends.acceptor = accept(std::move(s), acceptor.private_key, hello->kind, b, acceptor_psk);
  });
  const SocketAddr addr = listener.addr();
  auto stream = dial({&addr, 1});
  if (stream) {
    ends.dialler = connect(std::move(*stream), dialler.private_key, kind, body, dialler_psk);
  } else {
    ends.dialler = std::unexpected(stream.error());
  }
  t.join();
  return ends;
}

inline KeyPair keypair() { return std::move(*generate_keypair()); }

// Two channels joined by a Unix socket pair, their handshake run in memory:
// no TCP and no thread, for tests and fuzz targets of the layers above.
struct ChannelPair {
  Channel dialler;
  Channel acceptor;
};

inline ChannelPair channel_pair() {
  static const KeyPair kd = keypair();
  static const KeyPair ka = keypair();
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  noise::HandshakeConfig ci;
  ci.initiator = true;
  ci.static_private = kd.private_key.span();
  noise::HandshakeConfig cr;
  cr.static_private = ka.private_key.span();
  auto hi = noise::HandshakeState::start(ci);
  auto hr = noise::HandshakeState::start(cr);
  if (!hi || !hr) std::abort();
  Bytes m, p;
  for (int i = 0; i < 3; ++i) {
    auto& w = i % 2 == 0 ? *hi : *hr;
    auto& r = i % 2 == 0 ? *hr : *hi;
    if (!w.write_message({}, m) || !r.read_message(m, p)) std::abort();
  }
  auto d = finish(Stream(UniqueFd(fds[0])), std::move(*hi));
  auto a = finish(Stream(UniqueFd(fds[1])), std::move(*hr));
  if (!d || !a) std::abort();
  return ChannelPair{std::move(*d), std::move(*a)};
}

}  // namespace kestrin_sync::net::testing
