#pragma once
// A small FTP client for the FTP store: one control connection, in plain
// text or switched to TLS with "AUTH TLS", passive data connections dialled
// at the control connection's own address, each protected by TLS resuming
// the control connection's session when the control connection is.
//
// Every step that waits on the server (a connect, a handshake, a reply, a
// piece of a transfer, the close of a data connection) ends within the
// client's step time: a server that stops answering fails the step with a
// timeout, and the connection is no longer used.

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "remote/targets/ftps/listing.h"

namespace kestrin_remote::ftps {

// What went wrong in the client.
struct Failure {
  enum class Kind : std::uint8_t {
    reply,       // an unexpected reply; `code` holds it
    unreadable,  // a reply that is not FTP
    tls,         // the secure channel failed
    io,          // the connection failed; `io` holds why
    address,     // the server named an unusable data address
    config,      // a folder or argument the client refuses to send
    too_large,   // data beyond the caller's limit
    listing,     // a listing that does not read
    thread,      // no thread could be started for a step of the client
  };
  Kind kind = Kind::io;
  int code = 0;
  std::error_code io{};

  bool is_reply(int c) const { return kind == Kind::reply && code == c; }
};

// The reason word of a failure, without regard to refused certificates.
std::string_view ftp_code(const Failure& f);

// The fingerprint of the certificate a connection refused, shared between
// the connection's certificate check and its error mapping.
struct Rejected {
  mutable std::mutex mutex;
  std::optional<std::string> text;

  void set(std::string t) {
    std::lock_guard lock(mutex);
    if (!text) text = std::move(t);
  }
  std::optional<std::string> get() const {
    std::lock_guard lock(mutex);
    return text;
  }
};

struct ClientOptions {
  std::string host;
  std::uint16_t port = 21;
  bool tls = true;
  std::optional<Pin> pin;  // without one, the system's roots and the host name decide
  std::shared_ptr<Rejected> rejected;
  // The longest wait on the server of any one step.
  std::chrono::milliseconds step{10000};
};

template <class T>
using Out = std::expected<T, Failure>;

// The reply codes a command accepts (one or two).
struct Codes {
  int a = 0, b = 0;
  bool has(int code) const { return code == a || (b != 0 && code == b); }
};

struct Reply {
  int code = 0;
  std::string text;  // every line, joined by "\n"
};

class Client {
 public:
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Connects, reads the greeting and, with TLS, secures the control
  // connection (AUTH TLS, handshake, PBSZ 0, PROT P).
  static asio::awaitable<Out<std::unique_ptr<Client>>> connect(ClientOptions options);

  // Sends one command and reads its reply; a reply whose code is not among
  // `ok` is a failure.
  asio::awaitable<Out<Reply>> command(std::string_view verb, std::string_view arg, Codes ok);

  // A data command that reads: everything the server sends, at most `limit`
  // bytes (more is too_large), then the final reply.
  asio::awaitable<Out<std::string>> read_data(std::string_view verb, std::string_view arg,
                                              std::size_t limit);
  // A data command that writes all the bytes, closes the data connection
  // and reads the final reply.
  asio::awaitable<Out<void>> write_data(std::string_view verb, std::string_view arg,
                                        const std::vector<std::uint8_t>& bytes);

  // False once the connection failed (broken, timed out, unreadable): its
  // state is unknown, and every further command fails at once.
  bool usable() const;

  struct Impl;

 private:
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrin_remote::ftps
