// Small-object packs from the store: any bytes either parse or are refused,
// and a pack that parses (every entry checked against its id) encodes back
// to exactly the bytes it came from.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "engine/storage/pack.h"

using namespace kestrin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const base::ByteView input(data, size);
  auto entries = pack::entries(input);
  if (!entries) return 0;
  std::vector<pack::PackEntry> again;
  for (const pack::Entry& e : *entries) {
    if (e.offset + pack::kEntryHeaderSize + e.len > size) std::abort();
    again.push_back(
        {input.subspan(e.offset + pack::kEntryHeaderSize, e.len), e.object_id, e.node_id, e.seq});
  }
  auto encoded = pack::encode(again);
  if (!encoded ||
      !std::equal(encoded->bytes.begin(), encoded->bytes.end(), input.begin(), input.end())) {
    std::abort();
  }
  for (std::size_t i = 0; i < entries->size(); ++i) {
    if (encoded->offsets[i] != (*entries)[i].offset) std::abort();
  }
  return 0;
}
