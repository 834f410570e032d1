// Socket addresses, the private-address rule and the buffered TCP stream.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cstring>

#include "sync/net/net.h"

namespace kestrin_sync::net {

namespace {

// Room for two whole frames, so that a reader seldom has to move a partial
// frame to the front.
constexpr std::size_t kStreamBuffer = 256 * 1024;

// Takes one to five decimal digits and nothing else, so a sign or a space fails. Five digits reach
// at most 99999, which cannot overflow the 32-bit sum and is caught by the range check after the
// loop. Leading zeros pass: "00080" gives 80.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

IoError closed_stream() { return IoError::custom(IoKind::InvalidInput, "stream closed"); }

}  // namespace

// Fills only the first four bytes of ip_, so v4_ has to be consulted before the rest of the array
// means anything.
SocketAddr SocketAddr::v4(std::array<std::uint8_t, 4> ip, std::uint16_t port) {
  SocketAddr a;
  a.v4_ = true;
  std::copy(ip.begin(), ip.end(), a.ip_.begin());
  a.port_ = port;
  return a;
}

SocketAddr SocketAddr::v6(std::array<std::uint8_t, 16> ip, std::uint16_t port) {
  SocketAddr a;
  a.v4_ = false;
  a.ip_ = ip;
  a.port_ = port;
  return a;
}

// Only numeric addresses parse, since inet_pton resolves no names, and a port is required in both
// forms.
std::optional<SocketAddr> SocketAddr::parse(std::string_view text) {
  // Long enough for any address in brackets with a port.
  if (text.size() > 64) return std::nullopt;
  // inet_pton reads a C string: a NUL would cut the host short unseen.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  if (!text.empty() && text.front() == '[') {
    // For "[::1]:8080" the match is at 4, so the host is the three characters from 1 and the port
    // starts at 6.
    const auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    const std::string host(text.substr(1, close - 1));
    auto port = parse_port(text.substr(close + 2));
    std::array<std::uint8_t, 16> ip{};
    if (!port || inet_pton(AF_INET6, host.c_str(), ip.data()) != 1) return std::nullopt;
    return v6(ip, *port);
  }
  // An IPv6 address without brackets fails here: "::1:80" splits into "::1" and 80, and inet_pton
  // refuses that host as IPv4.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string host(text.substr(0, colon));
  auto port = parse_port(text.substr(colon + 1));
  std::array<std::uint8_t, 4> ip{};
  if (!port || inet_pton(AF_INET, host.c_str(), ip.data()) != 1) return std::nullopt;
  return v4(ip, *port);
}

// The length is checked against the family's own structure before anything beyond the family is
// read. The copy into a local avoids relying on the alignment of `sa`. An IPv6 scope id is not
// carried over.
std::optional<SocketAddr> SocketAddr::from_sockaddr(const sockaddr* sa, socklen_t len) {
  if (sa == nullptr) return std::nullopt;
  if (sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    sockaddr_in in;
    std::memcpy(&in, sa, sizeof in);
    std::array<std::uint8_t, 4> ip;
    std::memcpy(ip.data(), &in.sin_addr, 4);
    return v4(ip, ntohs(in.sin_port));
  }
  if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    sockaddr_in6 in;
    std::memcpy(&in, sa, sizeof in);
    std::array<std::uint8_t, 16> ip;
    std::memcpy(ip.data(), &in.sin6_addr, 16);
    return v6(ip, ntohs(in.sin6_port));
  }
  return std::nullopt;
}

// Gives the form that `parse` reads back; the brackets keep the colons of an IPv6 host apart from
// the one before the port.
std::string SocketAddr::to_string() const {
  char host[INET6_ADDRSTRLEN] = {};
  inet_ntop(v4_ ? AF_INET : AF_INET6, ip_.data(), host, sizeof host);
  if (v4_) return std::string(host) + ":" + std::to_string(port_);
  return "[" + std::string(host) + "]:" + std::to_string(port_);
}

// Returns the size of the structure for the family, not of the whole storage, for use as the
// address length in socket calls. Flow label and scope id stay zero for IPv6.
socklen_t SocketAddr::to_sockaddr(sockaddr_storage& out) const {
  std::memset(&out, 0, sizeof out);
  if (v4_) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(port_);
    std::memcpy(&in.sin_addr, ip_.data(), 4);
    std::memcpy(&out, &in, sizeof in);
    return sizeof in;
  }
  sockaddr_in6 in{};
  in.sin6_family = AF_INET6;
  in.sin6_port = htons(port_);
  std::memcpy(&in.sin6_addr, ip_.data(), 16);
  std::memcpy(&out, &in, sizeof in);
  return sizeof in;
}

// For IPv6 only the loopback ::1 counts; other addresses, link-local ones included, give false.
bool is_private(const SocketAddr& addr) {
  const ByteView ip = addr.ip();
  if (!addr.is_v4()) {
    static constexpr std::array<std::uint8_t, 16> kLoopback{0, 0, 0, 0, 0, 0, 0, 0,
                                                            0, 0, 0, 0, 0, 0, 0, 1};
    return std::equal(ip.begin(), ip.end(), kLoopback.begin());
  }
  const std::uint8_t a = ip[0];
  const std::uint8_t b = ip[1];
  // The masks keep the prefix bits of the second byte. 172.16 to 172.31 pass, as 31 & 0xF0 is 16
  // while 32 & 0xF0 is 32; 100.64 to 100.127 pass, as 127 & 0xC0 is 64 while 128 & 0xC0 is 128.
  return a == 10 || a == 127 || (a == 172 && (b & 0xF0) == 16) || (a == 192 && b == 168) ||
         (a == 169 && b == 254) || (a == 100 && (b & 0xC0) == 64);
}

Stream::Stream(UniqueFd fd) : fd_(std::move(fd)) {
  // Every write on a stream is a whole message or frame that the other side
  // is waiting for: held back until the previous one is acknowledged, a
  // small answer would sit out the other side's delayed acknowledgement.
  // Accepted connections need this as much as dialled ones. Not a TCP
  // socket (a socket pair in tests): nothing to set.
  if (fd_.valid()) {
    const int one = 1;
    (void)::setsockopt(fd_.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
}

// Only stored here; `fill` hands it to `wait_for`, where zero means no limit of its own.
std::expected<void, IoError> Stream::set_read_timeout(Millis t) {
  if (!fd_.valid()) return std::unexpected(closed_stream());
  read_timeout_ = t;
  return {};
}

std::expected<void, IoError> Stream::set_write_timeout(Millis t) {
  if (!fd_.valid()) return std::unexpected(closed_stream());
  write_timeout_ = t;
  return {};
}

// The shutdown ends the connection even if another descriptor still refers to the socket, which
// closing this one alone would not. Unread buffered bytes are dropped, and a second call finds no
// descriptor to shut down.
void Stream::close() {
  if (fd_.valid()) ::shutdown(fd_.get(), SHUT_RDWR);
  fd_.reset();
  begin_ = end_ = 0;
}

// The earlier of `timeout` from now and deadline_ ends the wait: 200 ms with a deadline 50 ms away
// waits 50. With neither, it waits without end. Callers start a new timeout at each wait, so a
// peer that trickles bytes is bounded only by deadline_.
std::expected<void, IoError> Stream::wait_for(short events, Millis timeout) {
  const auto start = Clock::now();
  std::optional<Clock::time_point> until;
  if (timeout.count() > 0) until = start + timeout;
  if (deadline_ && (!until || *deadline_ < *until)) until = deadline_;
  for (;;) {
    int wait_ms = -1;
    if (until) {
      const auto left = *until - Clock::now();
      if (left <= Clock::duration::zero()) {
        return std::unexpected(IoError::custom(IoKind::TimedOut, std::string(kTimedOut)));
      }
      // Rounded up, so that a wait never ends just short of its time.
      wait_ms = static_cast<int>(
          std::min<std::int64_t>(std::chrono::ceil<Millis>(left).count(), INT32_MAX));
    }
    pollfd p{fd_.get(), events, 0};
    const int r = ::poll(&p, 1, wait_ms);
    // Also taken for an error or hang-up on the socket, which the caller's next recv or sendmsg
    // then reports. A poll that ran out or was interrupted goes round again, and the time left is
    // worked out afresh.
    if (r > 0) return {};
    if (r < 0 && errno != EINTR) return std::unexpected(IoError::last());
  }
}

// Makes at least `need` unread bytes available between begin_ and end_. `need` must not exceed
// kStreamBuffer: with no room left, recv would return 0 and pass for the end of the stream. Bytes
// that arrived before a failure stay buffered, so a later call carries on from them.
std::expected<void, IoError> Stream::fill(std::size_t need) {
  if (!fd_.valid()) return std::unexpected(closed_stream());
  if (!buf_) buf_ = std::make_unique_for_overwrite<std::uint8_t[]>(kStreamBuffer);
  if (end_ - begin_ >= need) return {};
  // With begin_ at 262000 only 144 bytes remain to the end, so a need of 500 moves the unread
  // bytes to the front. This overwrites what earlier views pointed at.
  if (kStreamBuffer - begin_ < need) {
    std::memmove(buf_.get(), buf_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  while (end_ - begin_ < need) {
    // Asks for all the free room, not just what is needed, so one call may bring in several
    // frames. Polling happens only once the socket has nothing to give.
    const ssize_t n = ::recv(fd_.get(), buf_.get() + end_, kStreamBuffer - end_, MSG_DONTWAIT);
    if (n > 0) {
      end_ += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) {
      return std::unexpected(IoError::custom(IoKind::UnexpectedEof, std::string(kEndOfStream)));
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(IoError::last());
    if (auto w = wait_for(POLLIN, read_timeout_); !w) return w;
  }
  return {};
}

// Goes in slices no larger than the buffer: 600000 bytes take 262144, 262144 and 75712. After a
// failure the slices already copied are consumed and cannot be read again.
std::expected<void, IoError> Stream::read_exact(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    const std::size_t n = std::min(out.size(), kStreamBuffer);
    if (auto r = fill(n); !r) return r;
    std::memcpy(out.data(), buf_.get() + begin_, n);
    begin_ += n;
    out = out.subspan(n);
  }
  return {};
}

// The view points into buf_ and its bytes already count as read, so the next read may overwrite
// them. Copy whatever must last longer.
std::expected<ByteView, IoError> Stream::read_view(std::size_t n) {
  if (n > kStreamBuffer) {
    return std::unexpected(IoError::custom(IoKind::InvalidInput, "read larger than the buffer"));
  }
  if (auto r = fill(n); !r) return std::unexpected(r.error());
  ByteView v(buf_.get() + begin_, n);
  begin_ += n;
  return v;
}

// Empty parts do not count towards the eight, and too many parts are refused before any byte goes
// out. A later failure can leave a message partly sent, with no word of how much.
std::expected<void, IoError> Stream::write_all(std::span<const ByteView> parts) {
  if (!fd_.valid()) return std::unexpected(closed_stream());
  constexpr std::size_t kMaxParts = 8;
  iovec iov[kMaxParts];
  std::size_t count = 0;
  for (const ByteView& p : parts) {
    if (p.empty()) continue;
    if (count == kMaxParts) {
      return std::unexpected(IoError::custom(IoKind::InvalidInput, "too many parts"));
    }
    iov[count++] = iovec{const_cast<std::uint8_t*>(p.data()), p.size()};
  }
  std::size_t first = 0;
  while (first < count) {
    msghdr msg{};
    msg.msg_iov = iov + first;
    msg.msg_iovlen = count - first;
    // MSG_NOSIGNAL turns a write to a broken connection into an error instead of a SIGPIPE that
    // could end the process.
    const ssize_t n = ::sendmsg(fd_.get(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(IoError::last());
      if (auto w = wait_for(POLLOUT, write_timeout_); !w) return w;
      continue;
    }
    auto left = static_cast<std::size_t>(n);
    // Steps past what a short write finished. With parts of 2 and 100 bytes and 50 sent, the first
    // is done and the second resumes 48 bytes in, with 52 to go.
    while (first < count && left >= iov[first].iov_len) {
      left -= iov[first].iov_len;
      ++first;
    }
    if (first < count) {
      iov[first].iov_base = static_cast<std::uint8_t*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  return {};
}

// Tells whether a read would find something, without consuming it. Buffered bytes must be checked
// first, as poll sees only what is still in the socket.
std::expected<bool, IoError> Stream::peek(Millis wait) {
  if (!fd_.valid()) return std::unexpected(closed_stream());
  if (end_ > begin_) return true;
  const auto saved = deadline_;
  // Set aside so that `wait` alone bounds this call, and put back before any return.
  deadline_.reset();
  // At least one millisecond, because `wait_for` takes zero as no limit.
  auto w = wait_for(POLLIN, std::max(wait, Millis(1)));
  deadline_ = saved;
  if (!w) {
    if (w.error().kind == IoKind::TimedOut) return false;
    return std::unexpected(w.error());
  }
  std::uint8_t byte;
  for (;;) {
    const ssize_t n = ::recv(fd_.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n >= 0) return true;  // data, or the end of the stream
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
    return std::unexpected(IoError::last());
  }
}

}  // namespace kestrin_sync::net
