#include "worker/protocol/host_request.h"

#include "base/time.h"
#include "worker/protocol/host_request_fields.h"
#include "worker/protocol/host_request_tables.h"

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

}  // namespace kestrin_worker::protocol
