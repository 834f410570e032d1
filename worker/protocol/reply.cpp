/*
 * Reads and writes replies by handing every entry point, the members of Reply and its Codec alike,
 * to TaggedCodec<Reply>, so that the work over all kinds is instantiated here.
 */
#include "worker/protocol/reply.h"

#include "worker/protocol/record_tables.h"
#include "worker/protocol/reply_fields.h"

namespace kestrin_worker::protocol {

void Reply::to_json(std::string& out) const { json::TaggedCodec<Reply>::write(out, *this); }

void Reply::to_json(kestrin::base::SecretString& out) const {
  json::TaggedCodec<Reply>::write(out, *this);
}

ReadResult<Reply> Reply::read_content(const json::Value& v) {
  Reply out;
  // `out` starts as the default pong and is dropped on failure; only the error is moved out.
  if (auto r = json::read_value(v, out); !r) return std::unexpected(std::move(r.error()));
  return out;
}

}  // namespace kestrin_worker::protocol

namespace kestrin::json {

using kestrin_worker::protocol::Reply;

Result<void> Codec<Reply>::read(const Value& v, Reply& out, const FieldOptions& o) {
  return TaggedCodec<Reply>::read(v, out, o);
}

void Codec<Reply>::write(std::string& out, const Reply& r) { TaggedCodec<Reply>::write(out, r); }

void Codec<Reply>::write(detail::Sink& out, const Reply& r) { TaggedCodec<Reply>::write(out, r); }

}  // namespace kestrin::json
