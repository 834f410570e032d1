/*
 * Expands KESTRIN_PROTOCOL_COPIES for HostRequest, which places its copy code in this unit.
 */
#include "worker/protocol/host_request.h"
#include "worker/protocol/value_members.h"

namespace kestrin_worker::protocol {

KESTRIN_PROTOCOL_COPIES(HostRequest)

}  // namespace kestrin_worker::protocol
