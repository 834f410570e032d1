#include "worker/protocol/response.h"

namespace kestrin_worker::protocol {

ReadResult<Response> Response::from_json(std::string_view bytes) {
  return json::read_tagged<Response>(bytes, kMaxDepth);
}

}  // namespace kestrin_worker::protocol
