// Copies of a HostRequest, apart from its moves: with 78 kinds each visitor
// makes a large unit of its own.

#include "worker/protocol/host_request.h"

namespace kestrin_worker::protocol {

HostRequest::HostRequest(const HostRequest&) = default;
// A copy then a move: the variant's own copy assignment would add a third
// visitor over every kind.
HostRequest& HostRequest::operator=(const HostRequest& other) {
  if (this != &other) *this = HostRequest(other);
  return *this;
}

}  // namespace kestrin_worker::protocol
