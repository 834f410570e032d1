#pragma once
// A loopback TCP port that refuses every connection for as long as this
// lives, as that of a device that stopped: a socket bound to it that never
// listens, so no other program takes the port meanwhile.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace kestrin::testing {

class RefusingPort {
 public:
  RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof in;
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&in), sizeof in) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&in), &len) == 0) {
      port_ = ntohs(in.sin_port);
    }
  }
  ~RefusingPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;

  // The port on 127.0.0.1; 0 when none could be bound.
  std::uint16_t port() const { return port_; }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

}  // namespace kestrin::testing
