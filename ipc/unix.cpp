/*
 * Makes Unix stream sockets for both ends of a connection and moves exact amounts of data over
 * them under a deadline. Connecting and listening both build a checked address first, then a
 * close-on-exec socket held by a UniqueFd, so an early return closes it. The transfer functions
 * alternate between waiting for readiness and one non-blocking call until the whole buffer is
 * done. The deadline is a point in time, so it covers the whole transfer and not each step.
 */
#include "ipc/unix.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/app_dirs.h"

namespace kestrin_ipc::unix {

using kestrin::base::IoKind;

namespace {

std::expected<sockaddr_un, IoError> address_of(std::string_view path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The kernel would take a leading NUL as an abstract address and a later one as the end of the
  // path, so the socket would land under another name.
  if (path.find('\0') != std::string_view::npos) {
    return std::unexpected(IoError::custom(IoKind::InvalidInput, "socket path holds a NUL byte"));
  }
  // Equal length is refused too, as one byte must stay for the terminator: with Linux's 108-byte
  // field the longest path is 107. The zeroed struct supplies that terminator.
  if (path.size() >= sizeof addr.sun_path) {
    return std::unexpected(
        IoError::custom(IoKind::InvalidInput, "socket path is too long for a Unix socket"));
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

std::expected<UniqueFd, IoError> stream_socket(int extra_flags) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | extra_flags, 0);
  if (fd < 0) return std::unexpected(IoError::last());
  return UniqueFd(fd);
}

// Waits until `fd` is ready for `events`, or the deadline passes.
std::expected<void, IoError> wait_ready(int fd, short events,
                                        std::optional<Clock::time_point> deadline) {
  for (;;) {
    int timeout = -1;
    if (deadline) {
      // Rounded up, so that 0.3 ms left waits 1 ms instead of counting as expired. A deadline
      // already past fails here without a poll, even if data is ready.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
      if (left.count() <= 0) {
        return std::unexpected(IoError::custom(IoKind::TimedOut, "control connection timed out"));
      }
      // The cap keeps the cast within int. A longer wait takes several rounds: with 90 s left,
      // poll gets 60000 first, returns 0, and the loop computes the remaining 30 s.
      timeout = left.count() > 60'000 ? 60'000 : static_cast<int>(left.count());
    }
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, timeout);
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last());
    }
    // A hangup or socket error also counts as ready; the recv or send that follows reports it.
    if (r > 0) return {};
  }
}

}  // namespace

std::expected<std::filesystem::path, IoError> socket_dir() {
  return kestrin::platform::socket_dir();
}

std::expected<UniqueFd, IoError> connect_once(std::string_view path) {
  auto addr = address_of(path);
  if (!addr) return std::unexpected(addr.error());
  auto fd = stream_socket(SOCK_NONBLOCK);
  if (!fd) return fd;
  int r;
  do {
    r = ::connect(fd->get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr);
  } while (r != 0 && errno == EINTR);
  if (r != 0) return std::unexpected(IoError::last());
  // Non-blocking mode was needed only for the connect. Just that flag is cleared and the others
  // stay as they were.
  int flags = ::fcntl(fd->get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd->get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return std::unexpected(IoError::last());
  }
  return fd;
}

std::expected<UniqueFd, IoError> listen_at(std::string_view path) {
  auto addr = address_of(path);
  if (!addr) return std::unexpected(addr.error());
  auto fd = stream_socket(0);
  if (!fd) return fd;
  // The socket file takes the socket's mode when it is bound, so it is never
  // open to others, not even for a moment. It is not changed by its path
  // afterwards: in a folder others may write to, the path could by then
  // lead somewhere else.
  if (::fchmod(fd->get(), 0600) != 0) return std::unexpected(IoError::last());
  // Bind fails if the path already exists; nothing here removes a leftover socket file.
  if (::bind(fd->get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    return std::unexpected(IoError::last());
  }
  if (::listen(fd->get(), SOMAXCONN) != 0) {
    // The error is saved before unlink can change errno. The file goes because bind has already
    // created it, and it would make the next bind to this path fail.
    IoError e = IoError::last();
    ::unlink(std::string(path).c_str());
    return std::unexpected(e);
  }
  return fd;
}

std::expected<uid_t, IoError> peer_uid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return std::unexpected(IoError::last());
  }
  return cred.uid;
}

std::expected<void, IoError> recv_exact(int fd, std::span<std::uint8_t> out,
                                        std::optional<Clock::time_point> deadline) {
  std::size_t done = 0;
  while (done < out.size()) {
    if (auto w = wait_ready(fd, POLLIN, deadline); !w) return w;
    // MSG_DONTWAIT applies to this call alone, so it holds on a blocking socket too. If readiness
    // was a false alarm, EAGAIN leads back to the wait, where a plain recv could block past the
    // deadline.
    ssize_t n = ::recv(fd, out.data() + done, out.size() - done, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::unexpected(IoError::last());
    }
    // At least one byte was asked for, so zero can only mean that the peer closed.
    if (n == 0) {
      return std::unexpected(IoError::custom(IoKind::UnexpectedEof, "failed to fill whole buffer"));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<void, IoError> send_all(int fd, ByteView data,
                                      std::optional<Clock::time_point> deadline) {
  std::size_t done = 0;
  while (done < data.size()) {
    if (auto w = wait_ready(fd, POLLOUT, deadline); !w) return w;
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::unexpected(IoError::last());
    }
    // A send may take only part: of 100 bytes, 60 may go now and 40 in the next round. After an
    // error, the peer may already have the first `done` bytes.
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace kestrin_ipc::unix
