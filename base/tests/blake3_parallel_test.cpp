// The parallel hasher gives BLAKE3's own digest, however the input is cut.

#include <gtest/gtest.h>

#include "base/blake3_parallel.h"

namespace kestrin::base {
namespace {

Bytes pattern(std::size_t n) {
  Bytes out(n);
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b = static_cast<std::uint8_t>(x >> 32);
  }
  return out;
}

TEST(Blake3Parallel, MatchesBlake3ForEveryLengthAndCut) {
  constexpr std::size_t kMiB = 1u << 20;
  const Bytes data = pattern(19 * kMiB + 3000);
  // Lengths around chunk, piece and tree boundaries; cuts from one byte to
  // many pieces at once.
  const std::size_t lengths[] = {0, 1, 1023, 1024, 1025, kMiB - 1, kMiB, kMiB + 1, 2 * kMiB, 2 * kMiB + 1,
                                 3 * kMiB + 7, 4 * kMiB, 8 * kMiB, 8 * kMiB + 1024, 16 * kMiB + 1,
                                 19 * kMiB + 3000};
  const std::size_t cuts[] = {1000, kMiB - 1, kMiB, kMiB + 1, 4 * kMiB, 64 * kMiB};
  for (unsigned threads : {0u, 3u}) {
    for (std::size_t len : lengths) {
      const Hash32 want = blake3(ByteView(data).first(len));
      for (std::size_t cut : cuts) {
        if (cut < 4096 && len > 2 * kMiB) continue;  // small cuts only where they stay quick
        SCOPED_TRACE(::testing::Message() << "threads " << threads << " length " << len << " cut " << cut);
        Blake3Parallel h(threads);
        for (std::size_t at = 0; at < len; at += cut) h.update(ByteView(data).subspan(at, std::min(cut, len - at)));
        EXPECT_EQ(h.finalize(), want);
      }
    }
  }
  // Cuts of ever-changing sizes across the whole input.
  const std::size_t irregular[] = {1, 5000, kMiB + 3, 3 * kMiB, kMiB - 1, 17, 2 * kMiB};
  Blake3Parallel h(5);
  std::size_t at = 0;
  for (std::size_t i = 0; at < data.size(); ++i) {
    const std::size_t n = std::min(irregular[i % std::size(irregular)], data.size() - at);
    h.update(ByteView(data).subspan(at, n));
    at += n;
  }
  EXPECT_EQ(h.finalize(), blake3(ByteView(data)));
}

}  // namespace
}  // namespace kestrin::base
