// Vault manifests from outside: any bytes either read or are refused with an
// error, and a manifest that reads is written back to text that reads as the
// same manifest and writes to the same text again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "engine/core/manifest.h"

using namespace kestrin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto m = manifest::read(base::ByteView(data, size));
  if (!m) return 0;
  const std::string text = manifest::write(*m);
  auto again = manifest::read(text);
  if (!again || !(*again == *m)) std::abort();
  if (manifest::write(*again) != text) std::abort();
  return 0;
}
