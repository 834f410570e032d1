#include "worker/protocol/reply.h"

#include "worker/protocol/reply_fields.h"

namespace kestrin_worker::protocol {

void Reply::to_json(std::string& out) const { json::Codec<Reply>::write(out, *this); }

void Reply::to_json(kestrin::base::SecretString& out) const {
  json::Codec<Reply>::write(out, *this);
}

ReadResult<Reply> Reply::read_content(const json::Value& v) {
  Reply out;
  if (auto r = json::read_value(v, out); !r) return std::unexpected(std::move(r.error()));
  return out;
}

}  // namespace kestrin_worker::protocol
