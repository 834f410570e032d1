// The copies, moves, destruction and comparison of a request: one table of
// operations over every kind, compiled here alone.

#include "worker/protocol/kind_holder_equal.h"
#include "worker/protocol/kind_holder_ops.h"
#include "worker/protocol/request.h"

namespace kestrin_worker::protocol::detail {

template class KindHolder<Request>;

}  // namespace kestrin_worker::protocol::detail
