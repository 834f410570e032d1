/*
 * Gives Request its comparison through a macro, in a separate source file.
 */
#include "worker/protocol/request.h"
#include "worker/protocol/value_members.h"

namespace kestrin_worker::protocol {

KESTRIN_PROTOCOL_COMPARE(Request)

}  // namespace kestrin_worker::protocol
