// Reads arbitrary bytes as a host request, the text a local program writes
// to the control socket. Whatever reads must write a text that reads back to
// the same request and writes the same text again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "worker/protocol/host_request.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using kestrin_worker::protocol::HostRequest;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = HostRequest::from_json(text);
  if (!r) return 0;
  const auto once = r->to_json();
  auto back = HostRequest::from_json(once.view());
  if (!back || !(*back == *r) || back->to_json().view() != once.view()) std::abort();
  return 0;
}
