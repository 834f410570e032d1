#pragma once
// How the watcher's side of the protected store talks to whoever holds the
// vault: the worker client as protection and the store commands use it, and
// the service-mode client that sends worker requests to the protected-store
// service over a service channel instead of to a worker process.
//
// On this build the service cannot be reached: every connection attempt
// fails, and a service-mode client answers "service_down" / "Protection
// paused" for 30 s after each failed attempt.

#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/io_error.h"
#include "base/version.h"
#include "ipc/service_client.h"
#include "worker/protocol.h"

namespace kestrin_cli::protection {

namespace protocol = kestrin_worker::protocol;
using Clock = std::chrono::steady_clock;

// The client version the service is greeted with.
inline constexpr std::string_view kClientVersion = kestrin::base::kVersion;

// Why a call through a worker client gave no reply.
struct ClientError {
  enum class Kind {
    Worker,    // the worker process or the link to it failed
    Answer,    // the other side answered with an error kind and message
    Protocol,  // the answer could not be read
  };
  Kind kind = Kind::Worker;
  std::string error_kind;  // Answer: the answer's kind word
  std::string message;     // Answer: its message; otherwise what went wrong

  static ClientError answer(std::string kind, std::string message) {
    return ClientError{Kind::Answer, std::move(kind), std::move(message)};
  }
  // "vault worker failed: {}", "vault error ({}): {}" or
  // "vault worker protocol error: {}".
  std::string text() const;
  bool operator==(const ClientError&) const = default;
};

using CallResult = std::expected<protocol::Reply, ClientError>;

// What protection and the store commands need of a worker client.
class WorkerClient {
 public:
  virtual ~WorkerClient() = default;
  // One request, its reply; an `error` answer is ClientError::Kind::Answer.
  virtual CallResult call(const protocol::Request& request) = 0;
  // For a service-mode client inside its pause after a failed link, the
  // time the pause has left (zero once it has ended); none otherwise.
  virtual std::optional<Clock::duration> service_retry_after() const = 0;
  // The names of the vaults the client remembers as open, in byte order.
  virtual std::vector<std::string> open_vaults() const = 0;
  // Whether a remembered open of this root was marked frozen.
  virtual bool remembered_freeze(std::string_view root) const = 0;
};

// An open link to the service: one request's bytes in, the answer's out.
class ServiceChannel {
 public:
  virtual ~ServiceChannel() = default;
  virtual std::expected<kestrin::base::Bytes, kestrin::base::IoError> exchange(
      kestrin::base::ByteView request) = 0;
};

// The channel over the service connection. The time-out of an exchange
// follows the request: 5 s for ping and service_hello, 600 s for anything
// else (bytes that are no request included).
class Channel final : public ServiceChannel {
 public:
  explicit Channel(kestrin_ipc::service_client::ServiceConnection connection)
      : connection_(std::move(connection)) {}
  std::expected<kestrin::base::Bytes, kestrin::base::IoError> exchange(
      kestrin::base::ByteView request) override;

  // The time-out `exchange` allows the given request bytes.
  static std::chrono::milliseconds timeout_for(kestrin::base::ByteView request);

 private:
  kestrin_ipc::service_client::ServiceConnection connection_;
};

inline constexpr std::chrono::milliseconds kServiceConnectTimeout{2000};

// Connects to the service (2 s).
std::expected<std::unique_ptr<ServiceChannel>, kestrin::base::IoError> connect();

using Connector =
    std::function<std::expected<std::unique_ptr<ServiceChannel>, kestrin::base::IoError>()>;

// The worker client in service mode. It connects when it has no channel,
// greets the service with service_hello and keeps the channel only when the
// service answers with its `service` record. A failed connection, a refused
// greeting or a failed exchange drops the channel and pauses the client for
// 30 s; meanwhile every call fails at once with "service_down" /
// "Protection paused".
class ServiceClient final : public WorkerClient {
 public:
  static constexpr Clock::duration kPause = std::chrono::seconds(30);

  explicit ServiceClient(Connector connect = protection::connect,
                         std::function<Clock::time_point()> now = Clock::now)
      : connect_(std::move(connect)), now_(std::move(now)) {}

  CallResult call(const protocol::Request& request) override;
  std::optional<Clock::duration> service_retry_after() const override;
  std::vector<std::string> open_vaults() const override;
  bool remembered_freeze(std::string_view root) const override;

 private:
  struct Opened {
    std::string root;
    bool frozen = false;
  };

  std::expected<void, ClientError> ensure_channel();
  ClientError pause();
  void remember(const protocol::Request& request, const protocol::Reply& reply);

  Connector connect_;
  std::function<Clock::time_point()> now_;
  std::unique_ptr<ServiceChannel> channel_;
  std::optional<Clock::time_point> paused_until_;
  std::map<std::string, Opened> opens_;  // by the vault name the service gave
};

// The error every paused or failed service call gives.
ClientError paused_error();

}  // namespace kestrin_cli::protection
