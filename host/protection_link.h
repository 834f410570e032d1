#pragma once
// The link from the watcher's side of the protected store to the service
// that holds a protected vault: the service channel over the service
// connection, and the worker clients protection and the store commands use
// (`kestrin_worker::client::VaultWorker` in worker or service mode).
//
// On this build the service cannot be reached: every connection attempt
// fails, and a service-mode client answers "service_down" / "Protection
// paused" for 30 s after each failed attempt.

#include <chrono>
#include <expected>
#include <memory>
#include <string>

#include "base/bytes.h"
#include "base/io_error.h"
#include "base/version.h"
#include "host/protection_options.h"
#include "ipc/service_client.h"
#include "worker/client.h"
#include "worker/protocol/reply.h"
#include "worker/protocol/response.h"
#include "worker/protocol/status.h"

namespace kestrin_worker::protocol {
struct HostRequest;
}

namespace kestrin_host::protection {

using kestrin_worker::client::Connector;
using kestrin_worker::client::kClientVersion;
using kestrin_worker::client::paused_error;
using kestrin_worker::client::ServiceChannel;
using kestrin_worker::client::VaultWorker;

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

// A service-mode client over `connect`.
std::unique_ptr<WorkerClient> service_client(Connector connect = protection::connect,
                                             std::function<Clock::time_point()> now = Clock::now);

// A worker-mode client that runs `program` with the watcher's caps: 1 GiB
// above the measured baseline and 600 s per request.
std::expected<std::unique_ptr<WorkerClient>, ClientError> worker_client(const std::string& program);

}  // namespace kestrin_host::protection
