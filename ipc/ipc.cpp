#include "ipc/ipc.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <deque>
#include <filesystem>
#include <system_error>
#include <thread>

#include "base/file.h"
#include "base/utf8.h"
#include "ipc/unix.h"

namespace kestrin_ipc {

using kestrin::base::IoKind;
namespace fs = std::filesystem;

namespace {

std::unexpected<IoError> fail(IoKind kind, const char* text) {
  return std::unexpected(IoError::custom(kind, text));
}

// The most connections whose requests are still arriving, whatever the
// open-file limit allows.
constexpr std::size_t kMaxWaiting = 4096;
// Connections taken up in one pass, so that a stream of new ones does not
// keep the waiting ones from being read.
constexpr int kAcceptBatch = 64;
// The largest piece of a request read at once.
constexpr std::size_t kReadPiece = 64 * 1024;

int poll_timeout(std::optional<Clock::time_point> deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
  return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 60'000));
}

// Takes up one connection from a non-blocking listener: none when there is
// none waiting.
std::expected<std::optional<UniqueFd>, IoError> accept_one(int listener) {
  for (;;) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) return UniqueFd(fd);
    // A client that gave up while queued is no reason to stop.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
    return std::unexpected(IoError::last());
  }
}

// Whether `folder` is the socket folder the system names for itself.
bool own_socket_folder(const fs::path& folder) {
  auto own = unix::socket_dir();
  if (!own) return false;
  std::error_code ec;
  return fs::equivalent(folder, *own, ec) && !ec;
}

}  // namespace

// One connection whose request is still arriving, and those as a whole.
struct Server::Intake {
  struct Waiting {
    UniqueFd fd;
    Clock::time_point deadline;
    std::array<std::uint8_t, 4> head{};
    std::size_t head_read = 0;
    std::uint32_t length = 0;  // once the head is whole
    Bytes body;                // grows as it arrives, never to more than `length`
    bool gone = false;         // hung up on or handed on; removed after the pass
  };

  // Oldest first: in the order they were taken up, which is also the order
  // of their deadlines.
  std::deque<Waiting> waiting;
  std::size_t live = 0;   // entries of `waiting` not gone
  std::size_t bytes = 0;  // body bytes they hold
  std::deque<Request> ready;

  void drop(Waiting& w) {
    if (w.gone) return;
    bytes -= w.body.size();
    w.body = Bytes();
    w.fd.reset();
    w.gone = true;
    --live;
  }
  // Hangs up on the connection that has waited longest; false when none waits.
  bool drop_oldest() {
    for (Waiting& w : waiting) {
      if (!w.gone) {
        drop(w);
        return true;
      }
    }
    return false;
  }
  void hand_on(Waiting& w, std::chrono::milliseconds timeout) {
    bytes -= w.body.size();
    ready.push_back(Request{Connection(std::move(w.fd), timeout), std::move(w.body)});
    w.gone = true;
    --live;
  }
  // Reads what the connection has sent; hands its request on once whole.
  void read(Waiting& w, std::chrono::milliseconds timeout, std::size_t max_bytes) {
    while (!w.gone) {
      const bool in_head = w.head_read < w.head.size();
      std::uint8_t* into = nullptr;
      std::size_t want = 0;
      std::size_t before = w.body.size();
      if (in_head) {
        into = w.head.data() + w.head_read;
        want = w.head.size() - w.head_read;
      } else {
        want = std::min<std::size_t>(w.length - before, kReadPiece);
        w.body.resize(before + want);
        into = w.body.data() + before;
      }
      ssize_t n = ::recv(w.fd.get(), into, want, MSG_DONTWAIT);
      if (!in_head) w.body.resize(before + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n <= 0) return drop(w);  // closed before the request was whole, or failed
      if (in_head) {
        w.head_read += static_cast<std::size_t>(n);
        if (w.head_read < w.head.size()) continue;
        w.length = kestrin::base::load_le32(w.head.data());
        // Refused before any of it is read.
        if (w.length > kMaxFrame) return drop(w);
      } else {
        bytes += static_cast<std::size_t>(n);
        // Too much held in all: the longest waiting go, which may be this one.
        while (bytes > max_bytes && drop_oldest()) {
        }
        if (w.gone) return;
      }
      if (w.head_read == w.head.size() && w.body.size() == w.length) return hand_on(w, timeout);
    }
  }
};

Server::Server(std::string path, UniqueFd listener, ServerOptions options, uid_t owner, dev_t dev,
               ino_t ino)
    : path_(std::move(path)),
      listener_(std::move(listener)),
      options_(std::move(options)),
      owner_(owner),
      dev_(dev),
      ino_(ino),
      intake_(std::make_unique<Intake>()) {}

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
  // One deadline for the whole exchange: a host that takes the connection
  // and then reads nothing, or never answers, holds the caller no longer
  // than one that is busy.
  const Clock::time_point deadline = Clock::now() + budget;
  auto fd = connect(path, budget);
  if (!fd) return std::unexpected(fd.error());
  if (request.size() > kMaxFrame) return fail(IoKind::InvalidInput, "frame too large");
  if (auto w = write_frame(fd->get(), request, deadline); !w) return std::unexpected(w.error());
  return read_frame(fd->get(), deadline);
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
      ino_(other.ino_),
      folder_open_(other.folder_open_),
      intake_(std::move(other.intake_)) {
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
  bool folder_open = false;
  if (!parent.empty()) {
    // Folders made here are the system's own: owner-only from the start.
    if (auto made = kestrin::base::make_private_dirs(parent); !made) {
      return std::unexpected(made.error());
    }
    struct stat st {};
    if (::stat(parent.c_str(), &st) != 0) return std::unexpected(IoError::last());
    // The socket folder the system names for itself is kept owner-only. A
    // folder somebody else chose (a home folder, a folder other programs
    // use) is left as it is: narrowing it would lock the accounts that use
    // it out. The socket itself is owner-only either way, and its peers are
    // checked.
    if ((st.st_mode & 0077) != 0 && own_socket_folder(parent)) {
      if (::chmod(parent.c_str(), 0700) != 0) return std::unexpected(IoError::last());
      st.st_mode &= ~static_cast<mode_t>(0077);
    }
    folder_open = (st.st_mode & 0077) != 0;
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
  // Connections are taken up only when poll says one is there; a client that
  // gives up meanwhile must not leave the control thread blocked.
  int flags = ::fcntl(listener->get(), F_GETFL);
  if (flags < 0 || ::fcntl(listener->get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    IoError e = IoError::last();
    ::unlink(path.c_str());
    return std::unexpected(e);
  }
  struct stat mine {};
  (void)::lstat(path.c_str(), &mine);
  Server server(std::move(path), std::move(*listener), std::move(options), ::geteuid(), mine.st_dev,
                mine.st_ino);
  server.folder_open_ = folder_open;
  return server;
}

bool Server::allowed(int fd) const {
  auto uid = options_.peer_uid ? options_.peer_uid(fd) : unix::peer_uid(fd);
  // The socket can restore files, export keys and stop the host: another
  // user's program is hung up on without a word.
  return uid && (*uid == owner_ || *uid == 0);
}

std::expected<Connection, IoError> Server::accept() {
  for (;;) {
    pollfd p{listener_.get(), POLLIN, 0};
    if (::poll(&p, 1, -1) < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last());
    }
    auto conn = accept_one(listener_.get());
    if (!conn) return std::unexpected(conn.error());
    if (!*conn || !allowed((*conn)->get())) continue;
    return Connection(std::move(**conn), options_.io_timeout);
  }
}

std::expected<std::optional<Request>, IoError> Server::next_request(const std::atomic<bool>& stop) {
  Intake& in = *intake_;
  std::size_t max_waiting = options_.max_waiting;
  if (max_waiting == 0) {
    // The rest of the process needs descriptors too: half the limit at most.
    rlimit limit{};
    max_waiting = kMaxWaiting;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
      max_waiting = std::clamp<std::size_t>(limit.rlim_cur / 2, 1, kMaxWaiting);
    }
  }
  std::vector<pollfd> polled;
  for (;;) {
    if (!in.ready.empty()) {
      Request next = std::move(in.ready.front());
      in.ready.pop_front();
      return next;
    }
    if (stop.load()) return std::optional<Request>();

    // Those out of time go; the nearest deadline left bounds the wait.
    const auto now = Clock::now();
    std::optional<Clock::time_point> nearest;
    polled.assign(1, pollfd{listener_.get(), POLLIN, 0});
    for (Intake::Waiting& w : in.waiting) {
      if (!w.gone && w.deadline <= now) in.drop(w);
      if (w.gone) continue;
      if (!nearest || w.deadline < *nearest) nearest = w.deadline;
      polled.push_back(pollfd{w.fd.get(), POLLIN, 0});
    }
    std::erase_if(in.waiting, [](const Intake::Waiting& w) { return w.gone; });

    if (::poll(polled.data(), polled.size(), poll_timeout(nearest)) < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last());
    }
    if (stop.load()) return std::optional<Request>();

    // `polled` follows `waiting` from its second entry on; new connections
    // are only appended below.
    for (std::size_t i = 1; i < polled.size(); ++i) {
      if (polled[i].revents != 0) {
        in.read(in.waiting[i - 1], options_.io_timeout, options_.max_waiting_bytes);
      }
    }
    if (polled[0].revents == 0) continue;
    for (int taken = 0; taken < kAcceptBatch; ++taken) {
      auto conn = accept_one(listener_.get());
      if (!conn) {
        // Out of descriptors: the longest waiting makes room, or the caller
        // pauses.
        const int code = conn.error().os_code;
        if ((code == EMFILE || code == ENFILE) && in.drop_oldest()) continue;
        return std::unexpected(conn.error());
      }
      if (!*conn) break;
      if (!allowed((*conn)->get())) continue;
      while (in.live >= max_waiting && in.drop_oldest()) {
      }
      Intake::Waiting& w = in.waiting.emplace_back();
      w.fd = std::move(**conn);
      w.deadline = Clock::now() + options_.io_timeout;
      ++in.live;
    }
  }
}

void Server::wake(std::string_view path) { (void)connect(path, std::chrono::milliseconds(200)); }

}  // namespace kestrin_ipc
