// Reads arbitrary bytes as a sync.json file. Whatever reads must write out
// to a text that reads back to the same store and the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sync/service/store.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrin_sync::service;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto store = store_from_text(text);
  if (!store) return 0;
  const std::string written = store_to_text(*store);
  auto again = store_from_text(written);
  if (!again || !(*again == *store)) std::abort();
  if (store_to_text(*again) != written) std::abort();
  return 0;
}
