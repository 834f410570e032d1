// Lists arbitrary bytes as a rar archive: no crash, no read outside the
// source, and every listed item keeps the listing's limits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "sync/archive/archive.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrin_sync::archive;
  MemorySource source(std::span<const std::uint8_t>(data, size));
  auto listing = list(source, Kind::Rar);
  if (listing) {
    if (listing->items.size() > kMaxItems) std::abort();
    for (const auto& item : listing->items) {
      if (item.name.size() > 1024) std::abort();
    }
  }
  return 0;
}
