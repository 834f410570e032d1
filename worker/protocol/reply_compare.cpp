/*
 * Applies the comparison macro of value_members.h to Reply.
 */
#include "worker/protocol/reply.h"
#include "worker/protocol/value_members.h"

namespace kestrin_worker::protocol {

KESTRIN_PROTOCOL_COMPARE(Reply)

}  // namespace kestrin_worker::protocol
