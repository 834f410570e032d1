// The copies (reply_copy.cpp) and the comparison (reply_compare.cpp) of a
// reply visit every kind, so each makes a unit of its own beside the moves.

#include "worker/protocol/reply.h"
#include "worker/protocol/value_members.h"

namespace kestrin_worker::protocol {

KESTRIN_PROTOCOL_MOVES(Reply)

}  // namespace kestrin_worker::protocol
