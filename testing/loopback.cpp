/*
 * Wraps blocking IPv4 sockets for tests, on both the client and the server side. The functions
 * share no state: each opens its own descriptor, and those that keep it to themselves close it
 * again before returning. A scripted server takes its descriptor from `listen_loopback` and passes
 * it to `accept_within` for each client. Failures come back as plain values (0, an empty string or
 * -1), not as exceptions.
 */
#include "testing/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kestrin::testing {

std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  std::uint16_t port = 0;
  // `a.sin_port` is still 0 here, which asks the system for a free port; `getsockname` then
  // overwrites `a` with the port it chose.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

std::string tcp_exchange(std::uint16_t port, const std::string& data, const char* from) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  sockaddr_in source{};
  source.sin_family = AF_INET;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The timeout applies to each `recv` separately, so a server that keeps sending can hold the
  // exchange open for longer than 10 s in total.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string answer;
  // `inet_pton` returns 1 only for a well-formed address, so a malformed `from` leaves the answer
  // empty. The source port stays 0 for the system to pick. MSG_NOSIGNAL turns a send to a closed
  // peer into an error instead of a SIGPIPE that would end the test program.
  if (::inet_pton(AF_INET, from, &source.sin_addr) == 1 &&
      ::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) == 0 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
    ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      // 0 means the server closed and -1 a timeout or an error; whatever arrived before either is
      // still returned.
      if (n <= 0) break;
      answer.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return answer;
}

Listener listen_loopback(int backlog) {
  Listener out;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return out;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return out;
  }
  // Filled in only once every call has succeeded, so the early returns hand back the defaults, -1
  // and 0.
  out.fd = fd;
  out.port = ntohs(a.sin_port);
  return out;
}

int accept_within(int listener, int wait_ms) {
  pollfd p{listener, POLLIN, 0};
  // 0 is a timeout and -1 a failed poll, and both count as no connection. A negative `wait_ms`
  // waits without limit.
  if (::poll(&p, 1, wait_ms) <= 0) return -1;
  // The caller owns the accepted descriptor and closes it.
  return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

}  // namespace kestrin::testing
