// The comparison of host requests visits all 78 kinds, so it is a unit of its
// own, apart from the moves (host_request_value.cpp) and the copies
// (host_request_copy.cpp).

#include "worker/protocol/host_request.h"
#include "worker/protocol/value_members.h"

namespace kestrin_worker::protocol {

KESTRIN_PROTOCOL_COMPARE(HostRequest)

}  // namespace kestrin_worker::protocol
