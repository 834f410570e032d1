#pragma once
// The names of the worker client (worker/client.h) that callers pass around
// without calling it: what a call gives and the client itself.

#include <chrono>
#include <expected>

namespace kestrin_worker::protocol {
struct Reply;
}

namespace kestrin_worker::client {

using Clock = std::chrono::steady_clock;

struct ClientError;
class WorkerClient;

// One call's reply, or why it gave none.
using CallResult = std::expected<protocol::Reply, ClientError>;

}  // namespace kestrin_worker::client
