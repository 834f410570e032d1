// Reads arbitrary text as a typed invitation code; a code that reads must
// write back to a code that reads as the same invitation.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sync/code/invitation.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using kestrin_sync::code::Invitation;
  auto inv = Invitation::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!inv) return 0;
  const auto code = inv->to_code();
  auto again = Invitation::parse(code.view());
  if (!again || again->addrs != inv->addrs || again->id != inv->id ||
      again->secret.array() != inv->secret.array()) {
    std::abort();
  }
  return 0;
}
