// BLAKE3 throughput on 256 MiB in memory: one thread, and all cores hashing
// independent slices. This is the floor that capture and restore speeds are
// held against.
#include <benchmark/benchmark.h>

#include <thread>
#include <vector>

#include "base/blake3.h"
#include "base/random.h"
#include "base/time.h"

using namespace kestrin::base;

namespace {

const Bytes& data() {
  static Bytes d = [] {
    Bytes b(256u << 20);
    random_bytes(b);
    return b;
  }();
  return d;
}

void BM_Blake3SingleThread(benchmark::State& state) {
  const Bytes& d = data();
  for (auto _ : state) benchmark::DoNotOptimize(blake3(d));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.size()));
}
BENCHMARK(BM_Blake3SingleThread)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Blake3AllCores(benchmark::State& state) {
  const Bytes& d = data();
  unsigned n = hardware_threads();
  std::size_t slice = d.size() / n;
  std::vector<Hash32> out(n);
  for (auto _ : state) {
    std::vector<std::jthread> threads;
    for (unsigned i = 0; i < n; ++i) {
      threads.emplace_back([&, i] { out[i] = blake3(ByteView(d).subspan(i * slice, slice)); });
    }
  }
  state.counters["threads"] = n;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * slice * n));
}
BENCHMARK(BM_Blake3AllCores)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
