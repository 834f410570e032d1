// With 78 kinds, the copies of a host request make a large unit of their
// own (host_request_copy.cpp).

#include "worker/protocol/host_request.h"
#include "worker/protocol/value_members.h"

namespace kestrin_worker::protocol {

KESTRIN_PROTOCOL_MOVES(HostRequest)

}  // namespace kestrin_worker::protocol
