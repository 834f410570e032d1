/*
 * Applies the copies macro of value_members.h to Reply.
 */
#include "worker/protocol/reply.h"
#include "worker/protocol/value_members.h"

namespace kestrin_worker::protocol {

KESTRIN_PROTOCOL_COPIES(Reply)

}  // namespace kestrin_worker::protocol
