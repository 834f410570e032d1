// The comparison of two replies: one table over every kind, compiled apart
// from the reply's copies and moves to keep each unit small.

#include "worker/protocol/kind_holder_equal.h"
#include "worker/protocol/reply.h"

namespace kestrin_worker::protocol::detail {

template bool KindHolder<Reply>::operator==(const KindHolder&) const;

}  // namespace kestrin_worker::protocol::detail
