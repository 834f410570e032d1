/*
 * Opens TCP connections to a host given by name or address and moves exact numbers of bytes over
 * sockets. The timeouts tcp_connect sets stay on the socket it returns, and they are what bounds
 * each wait when read_exact and write_all loop over partial transfers on it.
 */
#include "remote/targets/tcp.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <memory>

namespace kestrin_remote::targets {

int tcp_connect(const std::string& host, std::uint16_t port, std::chrono::seconds timeout) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return -1;
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count());
  // Addresses are tried in turn, and on Linux the send timeout bounds connect too. The limit is
  // therefore per address: with 10 seconds, two that never answer take 20.
  for (addrinfo* a = found; a; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    // A socket that cannot be bounded is not used: a wait on it could last
    // for ever.
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0 &&
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0 &&
        ::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
      return fd;
    }
    ::close(fd);
  }
  return -1;
}

bool is_ip_literal(const std::string& host) {
  std::array<std::uint8_t, 16> buf{};
  return ::inet_pton(AF_INET, host.c_str(), buf.data()) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), buf.data()) == 1;
}

bool read_exact(int fd, std::uint8_t* out, std::size_t n) {
  while (n > 0) {
    const ssize_t got = ::recv(fd, out, n, 0);
    // 0 means the peer closed, less an error or the timeout. Bytes already read stay in the
    // buffer, but their number is not reported.
    if (got <= 0) return false;
    out += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

bool write_all(int fd, const std::uint8_t* in, std::size_t n) {
  while (n > 0) {
    const ssize_t put = ::send(fd, in, n, MSG_NOSIGNAL);
    if (put <= 0) return false;
    in += put;
    n -= static_cast<std::size_t>(put);
  }
  return true;
}

}  // namespace kestrin_remote::targets
