// Reading a peer message instantiates the readers of all 31 variants, so it
// is a unit of its own, apart from the writer (msg.cpp).

#include "sync/msg/msg.h"
#include "sync/msg/msg_fields.h"

namespace kestrin_sync::service {

namespace {

// An upper bound of the values a JSON text holds: one, and one more for each
// comma and each opening bracket or brace outside strings.
std::size_t values_at_most(std::string_view text) {
  std::size_t n = 1;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == ',' || c == '[' || c == '{') {
      ++n;
    }
  }
  return n;
}

}  // namespace

kestrin::json::Result<Msg> Msg::from_json(std::string_view bytes) {
  if (values_at_most(bytes) > kMaxValues) {
    return std::unexpected(kestrin::json::data_error("too many values"));
  }
  return kestrin::json::read_tagged<Msg>(bytes, kMaxDepth);
}

}  // namespace kestrin_sync::service
