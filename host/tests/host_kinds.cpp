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
  std::vector<HostRequest> out = every_kind(static_cast<HostRequest::Kinds*>(nullptr));
  // The host refuses a path that is not absolute before the worker sees it.
  for (HostRequest& r : out) {
    if (auto* k = r.get_if<HostRequest::History>()) k->path = "/";
    if (auto* k = r.get_if<HostRequest::Restore>()) k->target = "/";
    if (auto* k = r.get_if<HostRequest::Unprotect>()) k->folder = "/";
    if (auto* k = r.get_if<HostRequest::ForgetFolder>()) k->folder = "/";
  }
  return out;
}

}  // namespace kestrin_host::host_fixture
