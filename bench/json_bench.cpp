// JSON read and write speed on a 10 MB document of records: the kept tree
// (parse / compact write) and the record codec (tree to records / records to
// text). Figures are MB/s of JSON text.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "base/json_record.h"

using namespace kestrin::json;

namespace {

// The fields span the value kinds the codec must handle: string, unsigned and signed 64-bit
// integers, optional, array, bool and double.
struct Entry {
  std::string path;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  std::optional<std::string> label;
  std::vector<std::string> tags;
  bool pinned = false;
  double ratio = 0;
  static constexpr std::string_view json_name = "struct Entry";
  // Pairs each JSON key with the member it fills, so a new member needs an entry here too.
  static constexpr auto json_fields() {
    return std::tuple{field("path", &Entry::path),
                      field("size", &Entry::size),
                      field("modified_ns", &Entry::modified_ns),
                      field("label", &Entry::label).optional(),
                      field("tags", &Entry::tags).defaulted(),
                      field("pinned", &Entry::pinned).defaulted(),
                      field("ratio", &Entry::ratio).defaulted()};
  }
};

struct Listing {
  std::vector<Entry> entries;
  static constexpr std::string_view json_name = "struct Listing";
  static constexpr auto json_fields() { return std::tuple{field("entries", &Listing::entries)}; }
};

// Builds the records once, on the first call; later calls return the same object, so the
// benchmarks share one input.
const Listing& listing() {
  static const Listing l = [] {
    Listing out;
    std::size_t bytes = 0;
    // Counts each entry's own JSON only, not the separators or the enclosing object, so the full
    // text ends slightly above 10,000,000 bytes.
    for (std::uint64_t i = 0; bytes < 10'000'000; ++i) {
      Entry e;
      // The quotes and the tab must be escaped in JSON, which keeps strings off a plain copy path.
      // For i = 100 the chapter is "3", as 100 % 97 = 3.
      e.path = "/home/user/Documents/projects/report-" + std::to_string(i) + "/chapter \"" +
               std::to_string(i % 97) + "\"\tdraft.txt";
      e.size = i * 7919;
      // Too large for a double to hold every integer exactly, yet within int64_t.
      e.modified_ns = 1'700'000'000'000'000'000 + static_cast<std::int64_t>(i);
      if (i % 3 == 0) e.label = "label " + std::to_string(i);
      e.tags = {"work", "draft", "é"};
      e.pinned = i % 2 == 0;
      // The + 3 keeps the divisor above zero: i = 0 gives 1/3, a long fraction to print and parse.
      e.ratio = 1.0 / static_cast<double>(i + 3);
      bytes += to_json(e).size();
      out.entries.push_back(std::move(e));
    }
    return out;
  }();
  return l;
}

const std::string& text() {
  static const std::string t = to_json(listing());
  return t;
}

void BM_ParseTree(benchmark::State& state) {
  const std::string& t = text();
  // The result dies within the iteration, so freeing the tree is timed too.
  for (auto _ : state) benchmark::DoNotOptimize(parse(t, 128));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * t.size()));
}

void BM_ReadRecords(benchmark::State& state) {
  const std::string& t = text();
  for (auto _ : state) benchmark::DoNotOptimize(read<Listing>(t, 128));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * t.size()));
}

void BM_WriteTree(benchmark::State& state) {
  const std::string& t = text();
  // Parsed once outside the loop, so that only writing is timed.
  const Value tree = *parse(t, 128);
  for (auto _ : state) {
    std::string out;
    // Reserving the known size keeps regrowth of the buffer out of the figure.
    out.reserve(t.size());
    write(out, tree);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * t.size()));
}

void BM_WriteRecords(benchmark::State& state) {
  const Listing& l = listing();
  const std::size_t size = text().size();
  for (auto _ : state) {
    std::string out;
    out.reserve(size);
    write_value(out, l);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

}  // namespace

// Without UseRealTime, the byte rates are per CPU second.
BENCHMARK(BM_ParseTree)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadRecords)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteTree)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteRecords)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
