/*
 * Binds answers to the JSON codec, with one writer for plain strings and one for wiped buffers,
 * and a reader bounded by kMaxDepth.
 */
#include "worker/protocol/response.h"

#include "worker/protocol/response_fields.h"

namespace kestrin_worker::protocol {

void Response::to_json(std::string& out) const { json::Codec<Response>::write(out, *this); }

void Response::to_json(kestrin::base::SecretString& out) const {
  json::Codec<Response>::write(out, *this);
}

ReadResult<Response> Response::from_json(std::string_view bytes) {
  return json::read_tagged<Response>(bytes, kMaxDepth);
}

}  // namespace kestrin_worker::protocol
