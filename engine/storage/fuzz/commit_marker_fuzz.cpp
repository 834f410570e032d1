// Commit markers from the store: any bytes either decode or are refused, and
// a marker that decodes encodes to exactly the bytes it came from.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "engine/storage/store.h"

using namespace kestrin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const base::ByteView input(data, size);
  auto marker = store::CommitMarker::decode(input);
  if (!marker) return 0;
  const base::Bytes back = marker->encode();
  if (!std::equal(back.begin(), back.end(), input.begin(), input.end())) std::abort();
  return 0;
}
