// Vault storage throughput: 10,000 small loose objects and 100 small-object
// packs written create-only (each write syncs the file and its folder) and
// read back verified. The vault folder is made under $KESTRIN_BENCH_DIR, or
// the system's temporary folder, and removed afterwards.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/random.h"
#include "engine/storage/pack.h"
#include "engine/storage/store.h"

using namespace kestrin;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kObjects = 10000;
// 100 packs of 100 entries make 10,000 objects, the same number as kObjects, so the loose and
// packed object rates can be compared directly.
constexpr std::size_t kPacks = 100;
constexpr std::size_t kEntriesPerPack = 100;
constexpr std::size_t kObjectSize = 1024;

struct ScratchVault {
  ScratchVault() {
    const char* env = std::getenv("KESTRIN_BENCH_DIR");
    fs::path base = env ? fs::path(env) : fs::temp_directory_path();
    // mkdtemp replaces the six trailing X characters in place, which is why the template is a
    // writable string and has to end with them.
    std::string templ = (base / "kestrin-store-bench-XXXXXX").string();
    if (!::mkdtemp(templ.data())) std::abort();
    dir = templ;
  }
  ~ScratchVault() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(dir, ec);
  }
  fs::path dir;
};

// Random content gives each object its own content-derived id in practice, so the writes do not
// meet an object that is already stored.
std::vector<base::Bytes> random_objects(std::size_t n) {
  std::vector<base::Bytes> out(n, base::Bytes(kObjectSize));
  for (auto& b : out) base::random_bytes(b);
  return out;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

void BM_LooseObjects(benchmark::State& state) {
  const auto objects = random_objects(kObjects);
  // Declared before the store, so it is destroyed after it: the folder goes only once the store
  // object is gone.
  ScratchVault vault;
  store::ObjectStore s(fsbackend::FsBackend::create(vault.dir).value());
  double write_s = 0, read_s = 0;
  for (auto _ : state) {
    std::vector<store::ObjectId> ids;
    ids.reserve(objects.size());
    auto t = std::chrono::steady_clock::now();
    for (const auto& o : objects) ids.push_back(s.put_object(o).value());
    // The two phases are timed by hand because the benchmark's own timer covers the whole loop
    // body, writes and reads together.
    write_s = seconds_since(t);
    t = std::chrono::steady_clock::now();
    for (const auto& id : ids) benchmark::DoNotOptimize(s.get_object(id).value());
    read_s = seconds_since(t);
  }
  state.counters["write objects/s"] = kObjects / write_s;
  state.counters["read objects/s"] = kObjects / read_s;
}
// One iteration, since a second would put the same objects into a store that already holds them.
// Real time counts the waiting on the disk, which CPU time would miss.
BENCHMARK(BM_LooseObjects)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_SmallObjectPacks(benchmark::State& state) {
  const auto objects = random_objects(kPacks * kEntriesPerPack);
  std::vector<pack::PackEntry> entries;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    entries.push_back(
        {objects[i], store::ObjectId::of(objects[i]), static_cast<std::int64_t>(i), 1});
  }
  ScratchVault vault;
  store::ObjectStore s(fsbackend::FsBackend::create(vault.dir).value());
  double write_s = 0, read_s = 0;
  for (auto _ : state) {
    std::vector<pack::Written> written;
    auto t = std::chrono::steady_clock::now();
    for (std::size_t p = 0; p < kPacks; ++p) {
      // A view into entries, not a copy: p = 2 covers entries 200 to 299. The packs themselves are
      // numbered from 1.
      std::span<const pack::PackEntry> batch(entries.data() + p * kEntriesPerPack, kEntriesPerPack);
      written.push_back(pack::write(s, p + 1, batch).value());
    }
    write_s = seconds_since(t);
    // Every entry fetched the way a restore does: the whole pack read and
    // verified for each one.
    t = std::chrono::steady_clock::now();
    for (std::size_t p = 0; p < kPacks; ++p) {
      for (std::size_t e = 0; e < kEntriesPerPack; ++e) {
        // written and entries run in the same order, so pack 3, entry 7 is entries[307] and its
        // offset is written[3].layout[7].
        const auto& entry = entries[p * kEntriesPerPack + e];
        benchmark::DoNotOptimize(
            pack::read_entry(s, written[p].key, written[p].layout[e].offset, entry.object_id)
                .value());
      }
    }
    read_s = seconds_since(t);
  }
  state.counters["write packs/s"] = kPacks / write_s;
  state.counters["write objects/s"] = kPacks * kEntriesPerPack / write_s;
  state.counters["read entries/s"] = kPacks * kEntriesPerPack / read_s;
}
BENCHMARK(BM_SmallObjectPacks)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
