#pragma once
// Talking to a server a test started on the loopback network.

#include <cstdint>
#include <string>

namespace kestrin::testing {

// A TCP port of 127.0.0.1 that nothing listens on right now; 0 when none
// could be had.
std::uint16_t free_port();

// One whole exchange over TCP with 127.0.0.1:`port`, made from the loopback
// address `from` (any of 127.0.0.0/8, so that a server sees different
// clients): sends `data`, then reads until the server closes or 10 s pass
// without a byte. Empty when no connection could be made.
std::string tcp_exchange(std::uint16_t port, const std::string& data,
                         const char* from = "127.0.0.1");

// A socket listening on a port of 127.0.0.1 that the system picks, for a
// server a test scripts itself. `fd` is -1 and `port` 0 when none could be
// had; the caller closes `fd`.
struct Listener {
  int fd = -1;
  std::uint16_t port = 0;
};
Listener listen_loopback(int backlog);

// The next connection waiting on `listener`, after at most `wait_ms`
// milliseconds; -1 when none came meanwhile.
int accept_within(int listener, int wait_ms);

}  // namespace kestrin::testing
