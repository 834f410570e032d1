// The copies, moves, destruction and comparison of a host request: one table
// of operations per variant, reached by the request's index.

#include "worker/protocol/host_request.h"
#include "worker/protocol/kind_holder_equal.h"
#include "worker/protocol/kind_holder_ops.h"

namespace kestrin_worker::protocol::detail {

template class KindHolder<HostRequest>;

}  // namespace kestrin_worker::protocol::detail
