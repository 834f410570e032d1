#pragma once
// The control socket: one request frame from a local program to the running
// vault host, one answer frame back, over a Unix-domain stream socket. A
// frame is a 32-bit little-endian length (at most 1 MiB) and that many bytes;
// this layer does not look inside them.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/file.h"
#include "base/io_error.h"

namespace kestrin_ipc {

using kestrin::base::Bytes;
using kestrin::base::ByteView;
using kestrin::base::IoError;
using kestrin::base::UniqueFd;
using Clock = std::chrono::steady_clock;

inline constexpr std::uint32_t kMaxFrame = 1'048'576;

// Reads one frame. A length above kMaxFrame fails with InvalidData ("frame
// too large") before anything more is read.
std::expected<Bytes, IoError> read_frame(int fd,
                                         std::optional<Clock::time_point> deadline = std::nullopt);
// Writes one frame. A payload above kMaxFrame fails with InvalidInput ("frame
// too large") and nothing is written.
std::expected<void, IoError> write_frame(int fd, ByteView payload,
                                         std::optional<Clock::time_point> deadline = std::nullopt);

// The socket path for a name: the socket folder joined with "<name>.sock",
// as text (bytes that are not UTF-8 become U+FFFD). The vault host's is
// endpoint("host").
std::expected<std::string, IoError> endpoint(std::string_view name);

// Opens a client connection. While the host's queue is full the attempt is
// repeated every 25 ms until `budget` has passed; a socket file nobody
// listens on fails with NotFound ("no vault host").
std::expected<UniqueFd, IoError> connect(std::string_view path, std::chrono::milliseconds budget);

// One whole exchange: connect, send `request` and read the answer, all
// within `budget` from the call. Past it the call fails with TimedOut
// ("control connection timed out"); the host may still act on a request it
// has taken.
std::expected<Bytes, IoError> call(std::string_view path, ByteView request,
                                   std::chrono::milliseconds budget);

// One accepted connection: one request in, one answer out.
class Connection {
 public:
  Connection(UniqueFd fd, std::chrono::milliseconds timeout)
      : fd_(std::move(fd)), timeout_(timeout) {}
  // The request frame; it must arrive whole within the connection's time-out.
  std::expected<Bytes, IoError> read_request();
  // The answer frame; the peer must take it within the time-out.
  std::expected<void, IoError> write_answer(ByteView answer);

 private:
  UniqueFd fd_;
  std::chrono::milliseconds timeout_;
};

// A request that has arrived whole, and the connection its answer goes back
// on.
struct Request {
  Connection connection;
  Bytes bytes;
};

struct ServerOptions {
  // How long a client may take to send its request (counted from the moment
  // its connection is taken up), or to take its answer.
  std::chrono::milliseconds io_timeout{5000};
  // How many connections `next_request` holds while their requests arrive:
  // 0 is 4,096, or half the process's open-file limit when that is lower.
  // One connection more hangs up on the one that has waited longest.
  std::size_t max_waiting = 0;
  // How many bytes of requests not yet whole it holds; past that, too, the
  // connection that has waited longest is hung up on.
  std::size_t max_waiting_bytes = 64u << 20;
  // Who is at the other end of an accepted connection. Tests replace it;
  // by default the socket's own credentials are asked.
  std::function<std::expected<uid_t, IoError>(int fd)> peer_uid;
};

// The host's listener. Only the socket owner's user (and root) may talk to
// it: connections of other users are closed unanswered.
class Server {
 public:
  Server(Server&& other) noexcept;
  Server& operator=(Server&&) = delete;
  Server(const Server&) = delete;
  // Closes the listener and removes the socket file (if it is still ours).
  ~Server();

  // Makes the folders missing above `path` (owner-only), clears a stale
  // socket and listens on a socket file that is owner-only from the moment
  // it is made. An existing folder keeps its mode, except the socket folder
  // the system names for itself (`unix::socket_dir`), which is made
  // owner-only. A host already answering on `path` fails with AddrInUse ("a
  // vault host is already running") and is left alone.
  static std::expected<Server, IoError> bind(std::string_view path, ServerOptions options = {});

  // Waits for the next connection of an allowed user.
  std::expected<Connection, IoError> accept();

  // Reads the requests of every connected client side by side on the calling
  // thread and returns the next one that has arrived whole, so that a client
  // that is slow to send, or sends nothing, holds up nobody. Each has the
  // time-out to send its request; one that runs out of it, closes early,
  // announces a frame above kMaxFrame, or belongs to another user is hung up
  // on unanswered. None once `stop` is set (`wake` makes it look); an error
  // when no connection can be taken up (the caller pauses and calls again;
  // connections waiting so far are kept).
  std::expected<std::optional<Request>, IoError> next_request(const std::atomic<bool>& stop);

  // Connects to `path` once (within 200 ms) and hangs up, so that a thread
  // blocked in accept returns. Errors are ignored.
  static void wake(std::string_view path);

  const std::string& path() const { return path_; }
  // Whether other accounts have any access to the folder that holds the
  // socket (they still cannot use the socket itself).
  bool folder_open() const { return folder_open_; }

 private:
  struct Intake;

  Server(std::string path, UniqueFd listener, ServerOptions options, uid_t owner, dev_t dev,
         ino_t ino);
  // Whether the peer of an accepted connection may be served.
  bool allowed(int fd) const;

  std::string path_;
  UniqueFd listener_;
  ServerOptions options_;
  uid_t owner_;
  dev_t dev_;
  ino_t ino_;
  bool folder_open_ = false;
  // The connections whose requests are still arriving.
  std::unique_ptr<Intake> intake_;
};

}  // namespace kestrin_ipc
