// Reads arbitrary bytes as a peer message; a message that reads must write a
// text that reads back as the same message and writes the same text again.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sync/msg/msg.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using kestrin_sync::service::Msg;
  auto m = Msg::from_json(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!m) {
    if (m.error().message().empty()) std::abort();
    return 0;
  }
  const std::string text = m->to_json();
  auto again = Msg::from_json(text);
  if (!again || !(*again == *m) || again->to_json() != text) std::abort();
  return 0;
}
