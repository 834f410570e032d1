// With 78 kinds, the copies (host_request_copy.cpp) and the comparison
// (host_request_compare.cpp) of a host request make units of their own.

#include "worker/protocol/host_request.h"
#include "worker/protocol/value_members.h"

namespace kestrin_worker::protocol {

KESTRIN_PROTOCOL_MOVES(HostRequest)

}  // namespace kestrin_worker::protocol
