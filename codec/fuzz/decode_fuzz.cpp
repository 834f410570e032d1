// Arbitrary bytes as a full container, under the limits the engine uses but
// without an expected size, so that any declared size up to 1 GiB is tried.

#include <cstddef>
#include <cstdint>

#include "codec/codec.h"

namespace {

// Counts the bytes handed over, keeping none of them.
class CountingSink final : public kestrin_codec::Sink {
 public:
  std::expected<void, kestrin::base::IoError> write(kestrin_codec::ByteView data) override {
    count += data.size();
    return {};
  }
  std::uint64_t count = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kestrin_codec::Limits limits;
  limits.max_raw_size = 1ull << 30;
  limits.max_base_size = 64ull << 30;
  limits.frame_limit = 64u << 20;
  limits.window_log = 30;
  CountingSink sink;
  auto result =
      kestrin_codec::decode_with_limits(kestrin_codec::ByteView(data, size), sink, limits);
  if (result) {
    if (sink.count != result->raw_size) __builtin_trap();
  } else if (sink.count != 0) {
    __builtin_trap();
  }
  return 0;
}
