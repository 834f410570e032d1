/*
 * Carries requests to the store's service and makes the clients the watcher calls. `connect` opens
 * a connection and hands it to a `Channel`, which owns it from then on and picks the time-out of
 * each exchange from the request's own bytes. `service_client` passes on a connector and a clock
 * instead of a ready channel, while `worker_client` can fail and then returns the error of
 * `VaultWorker::create`.
 */
#include "host/protection_link.h"

namespace kestrin_host::protection {

using kestrin::base::Bytes;
using kestrin::base::ByteView;
using kestrin::base::IoError;

std::chrono::milliseconds Channel::timeout_for(ByteView request) {
  auto parsed = protocol::Request::from_json(kestrin::base::as_text(request));
  // `parsed` is tested first because bytes that fail to parse hold no request to look into.
  if (parsed && (parsed->holds<protocol::Request::Ping>() ||
                 parsed->holds<protocol::Request::ServiceHello>())) {
    return std::chrono::seconds(5);
  }
  return std::chrono::seconds(600);
}

std::expected<Bytes, IoError> Channel::exchange(ByteView request) {
  return connection_.exchange_timeout(request, timeout_for(request));
}

std::expected<std::unique_ptr<ServiceChannel>, IoError> connect() {
  auto connection = kestrin_ipc::service_client::ServiceConnection::connect(kServiceConnectTimeout);
  if (!connection) return std::unexpected(std::move(connection.error()));
  return std::make_unique<Channel>(std::move(*connection));
}

std::unique_ptr<WorkerClient> service_client(Connector connect,
                                             std::function<Clock::time_point()> now) {
  return std::make_unique<VaultWorker>(VaultWorker::service(std::move(connect), std::move(now)));
}

std::expected<std::unique_ptr<WorkerClient>, ClientError> worker_client(
    const std::string& program) {
  auto client =
      VaultWorker::create(program, capped_worker::Limits{kestrin_worker::client::kMemoryCap,
                                                         kestrin_worker::client::kWallLimit});
  if (!client) return std::unexpected(client.error());
  return std::make_unique<VaultWorker>(std::move(*client));
}

}  // namespace kestrin_host::protection
