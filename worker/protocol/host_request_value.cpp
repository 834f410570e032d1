// Moves and comparisons of a HostRequest: each visits every kind, so they are
// compiled here once, apart from the codec and the copies.

#include "worker/protocol/host_request.h"

namespace kestrin_worker::protocol {

HostRequest::HostRequest() = default;
HostRequest::HostRequest(HostRequest&&) noexcept = default;
HostRequest& HostRequest::operator=(HostRequest&&) noexcept = default;
HostRequest::~HostRequest() = default;
bool HostRequest::operator==(const HostRequest&) const = default;

}  // namespace kestrin_worker::protocol
