// Sealed content containers from outside: any bytes either open or are
// refused with the one error, and whatever is sealed opens to itself while
// a container changed in one byte never opens.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "engine/crypto/crypto.h"

using namespace kestrin;

namespace {

const crypto::ContentCipher& cipher() {
  static const crypto::ContentCipher c = [] {
    crypto::Key k;
    for (std::size_t i = 0; i < 32; ++i) k[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return crypto::ContentCipher("0123abcd-0000-4000-8000-00000000beef", k.span());
  }();
  return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  base::ByteView input(data, size);
  if (auto opened = cipher().open_with_metadata(input); !opened) {
    if (opened.error().kind() != error::Error::Damaged) std::abort();
  }

  // First byte: how much of the rest is metadata; second: which byte to flip.
  if (size < 2) return 0;
  const std::size_t rest = size - 2;
  const std::size_t meta_len = rest == 0 ? 0 : data[0] % (rest + 1);
  base::ByteView meta = input.subspan(2, meta_len);
  base::ByteView content = input.subspan(2 + meta_len);
  auto sealed = cipher().seal(content, meta);
  if (!sealed || sealed->size() != crypto::sealed_size(4 + meta.size() + content.size()))
    std::abort();
  auto back = cipher().open_with_metadata(*sealed);
  if (!back || back->metadata.size() != meta.size() || back->content.size() != content.size() ||
      (!meta.empty() && std::memcmp(back->metadata.data(), meta.data(), meta.size()) != 0) ||
      (!content.empty() &&
       std::memcmp(back->content.data(), content.data(), content.size()) != 0)) {
    std::abort();
  }
  base::Bytes changed = *sealed;
  changed[data[1] * 2654435761u % changed.size()] ^= 0x01;
  if (cipher().open_with_metadata(changed)) std::abort();
  return 0;
}
