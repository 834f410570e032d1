#include "worker/protocol/host_request.h"

#include "base/time.h"
#include "worker/protocol/host_request_fields.h"

namespace kestrin_worker::protocol {

std::optional<std::uint64_t> HostRequest::SyncShare::expires_at(std::uint64_t now_secs) const {
  if (!expires_in) return std::nullopt;
  return kestrin::base::saturating_add(now_secs, *expires_in);
}

kestrin::base::SecretString HostRequest::to_json() const {
  kestrin::base::SecretString out;
  json::Codec<HostRequest>::write(out, *this);
  return out;
}

ReadResult<HostRequest> HostRequest::from_json(std::string_view bytes) {
  return json::read_tagged<HostRequest>(bytes, kMaxDepth);
}

}  // namespace kestrin_worker::protocol
