// The copies (request_copy.cpp) and the comparison (request_compare.cpp) of a
// request visit every kind, so each makes a unit of its own beside the moves.

#include "worker/protocol/request.h"
#include "worker/protocol/value_members.h"

namespace kestrin_worker::protocol {

KESTRIN_PROTOCOL_MOVES(Request)

}  // namespace kestrin_worker::protocol
