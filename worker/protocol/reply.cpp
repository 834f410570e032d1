#include "worker/protocol/reply.h"

namespace kestrin_worker::protocol {

ReadResult<Reply> Reply::read_content(const json::Value& v) {
  Reply out;
  if (auto r = json::read_value(v, out); !r) return std::unexpected(std::move(r.error()));
  return out;
}

}  // namespace kestrin_worker::protocol
