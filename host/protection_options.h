#pragma once
// What the watcher hands protection (host/protection.h): the options it reads
// and changes, and the makers of the worker clients it switches between.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "worker/client_fwd.h"
#include "worker/protocol/key_store_kind.h"

namespace kestrin_host::protection {

namespace protocol = kestrin_worker::protocol;
using Clock = kestrin_worker::client::Clock;
using kestrin_worker::client::CallResult;
using kestrin_worker::client::ClientError;
using kestrin_worker::client::WorkerClient;

// The watcher's options that protection reads and changes: where the vault
// is opened (changed when the vault moves), and what a new worker process
// client is started with.
struct Options {
  std::string vault_dir;
  std::string volume_root;
  std::string worker;  // the worker program
  std::optional<std::string> key_backup;
  protocol::KeyStoreKind key_store = protocol::KeyStoreKind::Os;
};

// Makes the worker clients protection switches between.
struct ClientMakers {
  // A client in service mode; by default over `connect`.
  std::function<std::unique_ptr<WorkerClient>()> service;
  // A client that runs the worker program with the watcher's caps.
  std::function<std::expected<std::unique_ptr<WorkerClient>, ClientError>(
      const std::string& program)>
      worker;
  // The monotonic clock.
  std::function<Clock::time_point()> now;
};

}  // namespace kestrin_host::protection
