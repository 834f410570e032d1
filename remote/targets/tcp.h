#pragma once
// Plain TCP for the database stores' own clients (the MS SQL client and the
// MySQL TLS probe): connecting with bounded waits, and whole reads and
// writes on the socket.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace kestrin_remote::targets {

// Connects to `host`:`port`, trying each address the name resolves to in
// turn. Every receive and send on the socket waits `timeout` at most, and so
// does connect() itself (Linux bounds it by the send time-out). The
// descriptor (close-on-exec, the caller's to close), or -1 when no address
// took the connection.
int tcp_connect(const std::string& host, std::uint16_t port, std::chrono::seconds timeout);

// Whether `host` is an IPv4 or IPv6 address rather than a name.
bool is_ip_literal(const std::string& host);

// Reads exactly `n` bytes; false when the stream ends or fails first.
bool read_exact(int fd, std::uint8_t* out, std::size_t n);

// Writes all `n` bytes (no SIGPIPE when the peer is gone); false on a failure.
bool write_all(int fd, const std::uint8_t* in, std::size_t n);

}  // namespace kestrin_remote::targets
