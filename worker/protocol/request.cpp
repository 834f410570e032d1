/*
 * Writes and reads requests through the shared JSON codec; request_fields.h is included because
 * both directions need the complete field tables.
 */
#include "worker/protocol/request.h"

#include "worker/protocol/request_fields.h"

namespace kestrin_worker::protocol {

kestrin::base::SecretString Request::to_json() const {
  kestrin::base::SecretString out;
  json::Codec<Request>::write(out, *this);
  return out;
}

ReadResult<Request> Request::from_json(std::string_view bytes) {
  return json::read_tagged<Request>(bytes, kMaxDepth);
}

}  // namespace kestrin_worker::protocol
