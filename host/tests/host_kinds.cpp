// One host request of every kind, for the host tests (host_fixture.h); kept
// apart from the fixture so that the unit that builds every kind builds
// nothing else.

#include <vector>

#include "worker/protocol/host_request.h"

namespace kestrin_host::host_fixture {

using kestrin_worker::protocol::HostRequest;

namespace {

template <class... K>
std::vector<HostRequest> every_kind(kestrin_worker::protocol::detail::KindList<K...>*) {
  return {HostRequest(K{})...};
}

}  // namespace

std::vector<HostRequest> every_kind() {
  return every_kind(static_cast<HostRequest::Kinds*>(nullptr));
}

}  // namespace kestrin_host::host_fixture
