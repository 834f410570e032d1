// Reading a host request instantiates the readers of all 78 kinds, so it is
// a unit of its own, apart from the writer (host_request.cpp); both use the
// field tables compiled in host_request_tables_a.cpp and _b.cpp.

#include "worker/protocol/host_request.h"
#include "worker/protocol/host_request_fields.h"
#include "worker/protocol/host_request_tables.h"

namespace kestrin_worker::protocol {

ReadResult<HostRequest> HostRequest::from_json(std::string_view bytes) {
  return json::read_tagged<HostRequest>(bytes, kMaxDepth);
}

}  // namespace kestrin_worker::protocol
