#pragma once
// Unix-domain stream sockets for the control socket: the socket folder,
// addresses, a single connection attempt, and the peer's credentials.

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/file.h"
#include "base/io_error.h"

namespace kestrin_ipc::unix {

using kestrin::base::Bytes;
using kestrin::base::ByteView;
using kestrin::base::IoError;
using kestrin::base::UniqueFd;
using Clock = std::chrono::steady_clock;

// The folder that holds the control socket: $XDG_RUNTIME_DIR/kestrin, else
// the per-user application-support folder; "no home folder" (kind other)
// when neither is known. It is not created here.
std::expected<std::filesystem::path, IoError> socket_dir();

// One attempt to connect a stream socket to `path`, without waiting for a
// full listen queue (that fails with WouldBlock). The stream is blocking.
std::expected<UniqueFd, IoError> connect_once(std::string_view path);

// A listening socket bound to `path`; the socket file is created 0600.
std::expected<UniqueFd, IoError> listen_at(std::string_view path);

// The user id of the process at the other end of a connected socket.
std::expected<uid_t, IoError> peer_uid(int fd);

// Reads exactly `out.size()` bytes; UnexpectedEof when the peer closes first,
// TimedOut when the deadline passes first.
std::expected<void, IoError> recv_exact(int fd, std::span<std::uint8_t> out,
                                        std::optional<Clock::time_point> deadline);
// Sends every byte; a peer that has gone gives BrokenPipe, never a signal.
std::expected<void, IoError> send_all(int fd, ByteView data,
                                      std::optional<Clock::time_point> deadline);

}  // namespace kestrin_ipc::unix
