#pragma once
// The worker client: the one road from the watcher (and the protection layer
// and store commands) to a vault held by another process. It sends one worker
// request and returns one reply, either to the worker executable run as a
// capped child (worker mode) or over a link to the protected-store service
// (service mode).
//
// It remembers every vault it opened. After the worker child failed, or the
// service link broke, the next call first opens every remembered vault again,
// in ascending name order, and only then sends the caller's request.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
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
#include "capped_worker/error.h"
#include "worker/client_fwd.h"
#include "worker/protocol/reply.h"
#include "worker/protocol/request.h"

namespace kestrin_worker::client {

// The version the service is greeted with.
inline constexpr std::string_view kClientVersion = kestrin::base::kVersion;
// What the callers give a worker-mode client: 1 GiB above the measured
// baseline and 600 s per request.
inline constexpr std::uint64_t kMemoryCap = 1'073'741'824;
inline constexpr std::chrono::seconds kWallLimit{600};
// How long a service-mode client waits after a failed link.
inline constexpr std::chrono::seconds kServicePause{30};

// Why a call gave no reply.
struct ClientError {
  enum class Kind {
    Worker,    // the child failed: memory cap, wall-clock limit, exit, pipe I/O
    Vault,     // an `error` answer (or the client's own: "service_down", and "io" for
               // a thread it could not start, see `no_thread`)
    Protocol,  // the request could not be written or the answer not read
  };
  Kind kind = Kind::Worker;
  std::string error_kind;  // Vault: the answer's kind word
  std::string message;     // Vault: its message; Worker: the runner's text; Protocol: what failed
  std::optional<capped_worker::WorkerError::Kind> worker;  // Worker: the runner's kind

  static ClientError from_worker(const capped_worker::WorkerError& e) {
    return ClientError{Kind::Worker, {}, e.message(), e.kind()};
  }
  static ClientError vault(std::string kind, std::string message) {
    return ClientError{Kind::Vault, std::move(kind), std::move(message), std::nullopt};
  }
  static ClientError protocol(std::string text) {
    return ClientError{Kind::Protocol, {}, std::move(text), std::nullopt};
  }
  // The request could not be sent for want of a thread the system would not
  // start (WorkerError::NoThread): an `io` error whose message begins with
  // "thread_start_failed", and the worker goes on.
  static ClientError no_thread();
  bool is_vault(std::string_view kind) const {
    return this->kind == Kind::Vault && error_kind == kind;
  }

  // "vault worker failed: {}", "vault error ({}): {}" or
  // "vault worker protocol error: {}".
  std::string text() const;
  bool operator==(const ClientError&) const = default;
};

// The error every call gets while the service cannot be reached.
ClientError paused_error();

// One remembered open: exactly the fields of the `open` that recreates it.
struct OpenSpec {
  std::string root;
  std::string volume_root;
  protocol::Keys keys;
  bool frozen = false;
  bool operator==(const OpenSpec&) const = default;
};

// An open link to the protected-store service: one request's bytes in, the
// answer's bytes out. Dropping it closes the link.
class ServiceChannel {
 public:
  virtual ~ServiceChannel() = default;
  virtual std::expected<kestrin::base::Bytes, kestrin::base::IoError> exchange(
      kestrin::base::ByteView request) = 0;
};

using Connector =
    std::function<std::expected<std::unique_ptr<ServiceChannel>, kestrin::base::IoError>()>;

// What the protection layer and the store commands need of a client; the
// `VaultWorker` is the one real implementation, tests stage others.
class WorkerClient {
 public:
  virtual ~WorkerClient() = default;
  virtual CallResult call(const protocol::Request& request) = 0;
  // In service mode while a pause runs, the time it has left (zero once it
  // has passed); none otherwise.
  virtual std::optional<Clock::duration> service_retry_after() const = 0;
  // The names of the remembered opens, in byte order.
  virtual std::vector<std::string> open_vaults() const = 0;
  // Whether a remembered open of this root (compared byte for byte) is
  // marked frozen.
  virtual bool remembered_freeze(std::string_view root) const = 0;
  // Completed open replays; every restart of the worker is followed by one.
  virtual std::uint64_t replays() const { return 0; }
  // Talks to the protected-store service rather than a worker child.
  virtual bool service_mode() const { return false; }
};

// The caps with the memory cap raised by the address-space baseline: the
// larger virtual size of a fresh idle process and of this process.
std::expected<capped_worker::Limits, ClientError> with_baseline(capped_worker::Limits limits);

namespace detail {
// The virtual size in bytes that a /proc/<pid>/status text reports on its
// "VmSize:" line (in kB), or none.
std::optional<std::uint64_t> vm_size_bytes(std::string_view status_text);
}  // namespace detail

class VaultWorker final : public WorkerClient {
 public:
  // A worker-mode client for `program`, its memory cap raised by the
  // baseline. Starts nothing: the first request starts the child. A program
  // that cannot be started (missing, or not executable) fails here, named.
  static std::expected<VaultWorker, ClientError> create(std::string program,
                                                        capped_worker::Limits limits);
  // The same without measuring: the caps are used as given.
  static std::expected<VaultWorker, ClientError> with_limits(std::string program,
                                                             capped_worker::Limits limits);
  // A service-mode client over channels from `connect`.
  static VaultWorker service(Connector connect,
                             std::function<Clock::time_point()> now = Clock::now);

  VaultWorker(VaultWorker&&) noexcept;
  VaultWorker& operator=(VaultWorker&&) noexcept;
  ~VaultWorker() override;

  CallResult call(const protocol::Request& request) override;
  std::optional<Clock::duration> service_retry_after() const override;
  std::vector<std::string> open_vaults() const override;
  bool remembered_freeze(std::string_view root) const override;

  bool service_mode() const override;
  // Completed open replays.
  std::uint64_t replays() const override { return replays_; }
  bool needs_replay() const { return needs_replay_; }
  const std::map<std::string, OpenSpec>& opens() const { return opens_; }
  // The live worker child, none between children (worker mode only).
  std::optional<pid_t> child_pid() const;

 private:
  // The worker child's runner or the service link, kept in client.cpp.
  struct Service;
  struct Backend;

  explicit VaultWorker(std::unique_ptr<Backend> backend);

  CallResult exchange(const protocol::Request& request);
  std::expected<void, ClientError> link(Service& s);
  void remember(const protocol::Request& request, const protocol::Reply& reply);

  std::unique_ptr<Backend> backend_;
  std::map<std::string, OpenSpec> opens_;
  std::uint64_t replays_ = 0;
  bool needs_replay_ = false;
};

}  // namespace kestrin_worker::client
