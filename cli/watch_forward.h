#pragma once
// The vault host's forwarding of vault requests to the worker.

#include <optional>
#include <string>

#include "worker/protocol/request.h"

namespace kestrin_worker::protocol {
struct HostRequest;
}

namespace kestrin_cli::watch {

namespace protocol = kestrin_worker::protocol;

// The worker request a vault request is forwarded as: the same fields, and
// the vault's name. None for the requests the host answers itself.
std::optional<protocol::Request> forwarded(const protocol::HostRequest& request,
                                           const std::string& vault);

}  // namespace kestrin_cli::watch
