// The container against plain zstd on the same semi-compressible content, at
// level 3: encode and decode throughput. Run by hand: build/bench/codec_bench.

#include <benchmark/benchmark.h>
#include <zstd.h>

#include <cstdint>
#include <filesystem>

#include "codec/codec.h"

namespace {

using kestrin_codec::Bytes;
using kestrin_codec::ByteView;

constexpr std::size_t kSize = 64u << 20;
// Used by the raw calls and, through kOptions, by the container, so the ratios compare like with
// like.
constexpr int kLevel = 3;

// Words from a small vocabulary mixed with runs of pseudo-random bytes:
// compresses to a bit under half.
const Bytes& content() {
  static const Bytes data = [] {
    static const char* const words[] = {"kestrin ", "revision ", "vault ", "frame ", "delta ",
                                        "chunk ",   "zstd ",     "base ",  "the ",   "of "};
    Bytes out;
    out.reserve(kSize);
    // A fixed seed gives the same bytes on every run, which keeps ratios comparable. It must not
    // be zero: xorshift would then yield zeros for ever.
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    auto next = [&x] {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      return x;
    };
    while (out.size() < kSize) {
      const std::uint64_t r = next();
      // About one draw in four adds 12 random bytes, the rest a word. Multiples of 4 never reach
      // `r % 10`, so words at even indexes come up about half as often as those at odd ones;
      // changing either modulus shifts the ratio.
      if (r % 4 == 0) {
        // The size check inside the loop cuts a run or word short, so the content is exactly kSize
        // bytes.
        for (int i = 0; i < 12 && out.size() < kSize; ++i)
          out.push_back(static_cast<std::uint8_t>(next()));
      } else {
        for (const char* w = words[r % 10]; *w && out.size() < kSize; ++w)
          out.push_back(static_cast<std::uint8_t>(*w));
      }
    }
    return out;
  }();
  return data;
}

const std::filesystem::path& spool_dir() {
  static const std::filesystem::path dir = [] {
    auto d = std::filesystem::temp_directory_path() / "kestrin-codec-bench";
    std::filesystem::create_directories(d);
    return d;
  }();
  return dir;
}

const kestrin_codec::EncodeOptions kOptions{
    .chunk_size = 4u << 20, .level = kLevel, .compress = true};

// Discards what it is given, as a file write would hand it on.
class NullSink final : public kestrin_codec::Sink {
 public:
  std::expected<void, kestrin::base::IoError> write(ByteView data) override {
    benchmark::DoNotOptimize(data.data());
    return {};
  }
};

void BM_RawZstdCompress(benchmark::State& state) {
  // Fetched ahead of the timed loop, because the first call generates all 64 MiB.
  const Bytes& in = content();
  // The bound covers the worst case, so compression cannot fail for lack of room.
  Bytes out(ZSTD_compressBound(in.size()));
  std::size_t n = 0;
  for (auto _ : state) {
    n = ZSTD_compress(out.data(), out.size(), in.data(), in.size(), kLevel);
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
  // Input over output: above 1 means the content shrank.
  state.counters["ratio"] = static_cast<double>(in.size()) / static_cast<double>(n);
}

void BM_ContainerEncode(benchmark::State& state) {
  const Bytes& in = content();
  Bytes out;
  out.reserve(in.size() + 4096);
  for (auto _ : state) {
    // Emptied each round, so the size read after the loop is that of one container.
    out.clear();
    auto r = kestrin_codec::encode_inner(kestrin_codec::Source::memory(in), out, kOptions, nullptr,
                                         spool_dir());
    // This does not leave the loop body; it records the error and makes the range-for stop at its
    // next step.
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
  state.counters["ratio"] = static_cast<double>(in.size()) / static_cast<double>(out.size());
}

void BM_RawZstdDecompress(benchmark::State& state) {
  const Bytes& in = content();
  Bytes packed(ZSTD_compressBound(in.size()));
  // Cut to the real frame length, since ZSTD_decompress wants the exact compressed size and not
  // the bound.
  packed.resize(ZSTD_compress(packed.data(), packed.size(), in.data(), in.size(), kLevel));
  Bytes out(in.size());
  for (auto _ : state) {
    std::size_t n = ZSTD_decompress(out.data(), out.size(), packed.data(), packed.size());
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}

void BM_ContainerDecode(benchmark::State& state) {
  const Bytes& in = content();
  Bytes container;
  // Encoded once, outside the timing. On failure there is nothing to decode, so the benchmark ends
  // before its loop.
  if (!kestrin_codec::encode_inner(kestrin_codec::Source::memory(in), container, kOptions, nullptr,
                                   spool_dir())) {
    state.SkipWithError("encode failed");
    return;
  }
  kestrin_codec::Limits limits;
  // Follows kSize, while the limits below are fixed: max_raw_size is 1 GiB, 16 times the present
  // content.
  limits.expected_raw_size = in.size();
  limits.max_raw_size = 1ull << 30;
  limits.max_base_size = 64ull << 30;
  limits.frame_limit = 64u << 20;
  limits.window_log = 30;
  NullSink sink;
  for (auto _ : state) {
    auto r = kestrin_codec::decode_with_limits(container, sink, limits, spool_dir());
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}

// Without UseRealTime the rates rest on the main thread's CPU time, so waiting and work on other
// threads are left out. Each benchmark runs for at least 3 seconds.
BENCHMARK(BM_RawZstdCompress)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_ContainerEncode)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_RawZstdDecompress)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_ContainerDecode)->Unit(benchmark::kMillisecond)->MinTime(3);

}  // namespace

BENCHMARK_MAIN();
