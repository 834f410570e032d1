// The copies, moves and destruction of a reply: one table of operations over
// every kind, compiled here alone. Comparison is in reply_equal.cpp.

#include "worker/protocol/kind_holder_ops.h"
#include "worker/protocol/reply.h"

namespace kestrin_worker::protocol::detail {

template class KindHolder<Reply>;

}  // namespace kestrin_worker::protocol::detail
