/*
 * Gives Request its copy operations through a macro, compiled separately.
 */
#include "worker/protocol/request.h"
#include "worker/protocol/value_members.h"

namespace kestrin_worker::protocol {

KESTRIN_PROTOCOL_COPIES(Request)

}  // namespace kestrin_worker::protocol
