// Reading a peer message instantiates the readers of all 31 variants, so it
// is a unit of its own, apart from the writer (msg.cpp).

#include "sync/msg/msg.h"
#include "sync/msg/msg_fields.h"

namespace kestrin_sync::service {

kestrin::json::Result<Msg> Msg::from_json(std::string_view bytes) {
  return kestrin::json::read_tagged<Msg>(bytes, kMaxDepth);
}

}  // namespace kestrin_sync::service
