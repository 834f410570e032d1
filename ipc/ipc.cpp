#include "ipc/ipc.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <thread>

#include "base/utf8.h"
#include "ipc/unix.h"

namespace kestrin_ipc {

using kestrin::base::IoKind;
namespace fs = std::filesystem;

namespace {

std::unexpected<IoError> fail(IoKind kind, const char* text) {
  return std::unexpected(IoError::custom(kind, text));
}

}  // namespace

std::expected<Bytes, IoError> read_frame(int fd, std::optional<Clock::time_point> deadline) {
  std::uint8_t head[4];
  if (auto r = unix::recv_exact(fd, head, deadline); !r) return std::unexpected(r.error());
  std::uint32_t len = kestrin::base::load_le32(head);
  if (len > kMaxFrame) return fail(IoKind::InvalidData, "frame too large");
  Bytes payload(len);
  if (auto r = unix::recv_exact(fd, payload, deadline); !r) return std::unexpected(r.error());
  return payload;
}

std::expected<void, IoError> write_frame(int fd, ByteView payload,
                                         std::optional<Clock::time_point> deadline) {
  if (payload.size() > kMaxFrame) return fail(IoKind::InvalidInput, "frame too large");
  std::uint8_t head[4];
  kestrin::base::store_le32(head, static_cast<std::uint32_t>(payload.size()));
  if (auto w = unix::send_all(fd, head, deadline); !w) return w;
  return unix::send_all(fd, payload, deadline);
}

std::expected<std::string, IoError> endpoint(std::string_view name) {
  auto dir = unix::socket_dir();
  if (!dir) return std::unexpected(dir.error());
  fs::path p = *dir / (std::string(name) + ".sock");
  return kestrin::base::lossy_utf8(p.native());
}

std::expected<UniqueFd, IoError> connect(std::string_view path, std::chrono::milliseconds budget) {
  const auto start = Clock::now();
  for (;;) {
    auto fd = unix::connect_once(path);
    if (fd) return fd;
    IoKind kind = fd.error().kind;
    if (kind == IoKind::WouldBlock && Clock::now() - start < budget) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
      continue;
    }
    if (kind == IoKind::ConnectionRefused) return fail(IoKind::NotFound, "no vault host");
    return fd;
  }
}

std::expected<Bytes, IoError> call(std::string_view path, ByteView request,
                                   std::chrono::milliseconds budget) {
  auto fd = connect(path, budget);
  if (!fd) return std::unexpected(fd.error());
  if (request.size() > kMaxFrame) return fail(IoKind::InvalidInput, "frame too large");
  if (auto w = write_frame(fd->get(), request); !w) return std::unexpected(w.error());
  return read_frame(fd->get());
}

std::expected<Bytes, IoError> Connection::read_request() {
  return read_frame(fd_.get(), Clock::now() + timeout_);
}

std::expected<void, IoError> Connection::write_answer(ByteView answer) {
  return write_frame(fd_.get(), answer, Clock::now() + timeout_);
}

Server::Server(Server&& other) noexcept
    : path_(std::move(other.path_)),
      listener_(std::move(other.listener_)),
      options_(std::move(other.options_)),
      owner_(other.owner_),
      dev_(other.dev_),
      ino_(other.ino_) {
  other.path_.clear();
}

Server::~Server() {
  if (path_.empty()) return;
  listener_.reset();
  // Only our own socket file goes: another host may have replaced it.
  struct stat st {};
  if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) {
    ::unlink(path_.c_str());
  }
}

std::expected<Server, IoError> Server::bind(std::string_view path_text, ServerOptions options) {
  std::string path(path_text);
  if (path.find('\0') != std::string::npos) {
    return fail(IoKind::InvalidInput, "socket path holds a NUL byte");
  }
  fs::path parent = fs::path(path).parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return std::unexpected(IoError::from_errno(ec.value()));
    struct stat st {};
    if (::stat(parent.c_str(), &st) != 0) return std::unexpected(IoError::last());
    // A shared folder such as /tmp (sticky bit) is left as it is: narrowing
    // it would lock everybody else out of it. The socket file itself is
    // still owner-only and its peers are checked.
    if ((st.st_mode & S_ISVTX) == 0 && ::chmod(parent.c_str(), 0700) != 0) {
      return std::unexpected(IoError::last());
    }
  }

  struct stat existing {};
  if (::stat(path.c_str(), &existing) == 0) {
    auto probe = unix::connect_once(path);
    // A full queue means somebody is listening.
    if (probe || probe.error().kind == IoKind::WouldBlock) {
      return fail(IoKind::AddrInUse, "a vault host is already running");
    }
    // Only a socket is ever cleared away; anything else at the path may be
    // somebody's file.
    if (!S_ISSOCK(existing.st_mode)) {
      return fail(IoKind::AlreadyExists,
                  "the control socket path holds something that is not a socket");
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(IoError::last());
  }

  auto listener = unix::listen_at(path);
  if (!listener) return std::unexpected(listener.error());
  struct stat mine {};
  (void)::lstat(path.c_str(), &mine);
  return Server(std::move(path), std::move(*listener), std::move(options), ::geteuid(), mine.st_dev,
                mine.st_ino);
}

std::expected<Connection, IoError> Server::accept() {
  for (;;) {
    int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return std::unexpected(IoError::last());
    UniqueFd conn(fd);
    auto uid = options_.peer_uid ? options_.peer_uid(fd) : unix::peer_uid(fd);
    // The socket can restore files, export keys and stop the host: another
    // user's program is hung up on without a word.
    if (!uid || (*uid != owner_ && *uid != 0)) continue;
    return Connection(std::move(conn), options_.io_timeout);
  }
}

void Server::wake(std::string_view path) { (void)connect(path, std::chrono::milliseconds(200)); }

}  // namespace kestrin_ipc
