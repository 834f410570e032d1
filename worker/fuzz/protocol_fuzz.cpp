// Reads arbitrary bytes as a worker request and as an answer. Whatever reads
// must write a text that reads back to the same value and writes the same
// text again: the normal form is a fixed point.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "worker/protocol.h"

namespace {

using namespace kestrin_worker::protocol;

void request(std::string_view text) {
  auto r = Request::from_json(text);
  if (!r) return;
  const auto once = r->to_json();
  auto back = Request::from_json(once.view());
  if (!back || !(*back == *r) || back->to_json().view() != once.view()) std::abort();
}

void response(std::string_view text) {
  auto r = Response::from_json(text);
  if (!r) return;
  std::string once;
  r->to_json(once);
  auto back = Response::from_json(once);
  if (!back || !(*back == *r)) std::abort();
  std::string twice;
  back->to_json(twice);
  if (twice != once) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  request(text);
  response(text);
  return 0;
}
