// Runs the export file reader on arbitrary input. The first byte chooses how
// the rest is used: as a whole file; as an index text and one data group
// framed with valid tags, so that the index rules are reached past the
// record checks; or as entry records turned into a valid index. Every entry
// of a file that opens is then produced, one by one and side by side, and
// some are extracted.

#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "pack/pack.h"
#include "pack/tests/craft.h"

namespace {

using namespace kestrin_pack;

// A private folder for the files of one run, removed when the run ends.
struct Scratch {
  std::filesystem::path path;
  Scratch() {
    std::string t = (std::filesystem::temp_directory_path() / "kestrin-pack-fuzz-XXXXXX").string();
    if (::mkdtemp(t.data()) == nullptr) std::abort();
    path = t;
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

const std::filesystem::path& scratch() {
  static const Scratch s;
  return s.path;
}

// A file built from entry records of 6 bytes each over one data group of
// 256 bytes: every kind of source, links and deltas between the entries,
// names that collide, so that the entry rules and the chains of links and
// deltas are reached with fuzzed shapes.
Bytes structured(kestrin::base::ByteView in, bool compress) {
  Bytes group(256);
  for (std::size_t i = 0; i < group.size(); ++i) group[i] = static_cast<std::uint8_t>(i * 37);
  Index index;
  index.kind = "folder";
  index.app = "fuzz";
  for (std::size_t at = 0; at + 6 <= in.size() && index.entries.size() < 512; at += 6) {
    const std::uint8_t* b = in.data() + at;
    const std::uint64_t count = index.entries.size();
    const std::uint64_t ref = count == 0 ? 0 : b[3] % count;
    Entry e;
    e.p = std::string(1, static_cast<char>('a' + b[1] % 4)) + (b[1] & 4 ? "/x" : "");
    if (b[2] % 3 != 0) e.rev = b[2];
    const std::uint64_t o = b[4];
    const std::uint64_t n = std::min<std::uint64_t>(b[5], 256 - o);
    const kestrin::base::ByteView slice(group.data() + o, n);
    e.s = n;
    e.h = kestrin::base::blake3(slice).hex();
    switch (b[0] % 6) {
      case 0:
        e.src = Chunks{{{0, o, n}}};
        break;
      case 1:
        e.s = 0;
        e.h = kestrin::base::blake3(kestrin::base::ByteView{}).hex();
        e.src = Empty{};
        break;
      case 2:
        if (count > 0) {
          e.s = index.entries[ref].s;
          e.h = index.entries[ref].h;
        }
        e.src = Same{ref};
        break;
      case 3:
        e.src = Delta{ref, {{0, o, n}}};
        break;
      case 4:
        e.dir = true;
        e.s = 0;
        e.h.clear();
        break;
      default:
        e.src = Chunks{{{0, o, n}, {0, 0, b[2]}}};
        e.s = n + b[2];
        break;
    }
    index.entries.push_back(std::move(e));
  }
  testing::Crafter c;
  c.group(group, compress);
  return c.finish(std::move(index));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t mode = data[0];
  const kestrin::base::ByteView rest(data + 1, size - 1);
  Bytes file;
  if ((mode & 8) != 0) {
    file = structured(rest, (mode & 2) != 0);
  } else if ((mode & 1) == 0) {
    file.assign(rest.begin(), rest.end());
  } else {
    // A group of up to 255 bytes (its length in the second byte), then the
    // index text.
    const std::size_t group = rest.empty() ? 0 : std::min<std::size_t>(rest[0], rest.size() - 1);
    testing::Crafter c;
    if (group > 0) c.group(rest.subspan(1, group), (mode & 2) != 0);
    const auto text = rest.subspan(rest.empty() ? 0 : 1 + group);
    file = c.finish(kestrin::base::as_text(text));
  }
  // A sealed header fails at once without a password: key derivation costs
  // are never run on fuzzed settings.
  auto reader = Reader::open(std::make_unique<MemoryInput>(std::move(file)), std::nullopt);
  if (!reader) return 0;
  const std::uint64_t count = reader->index().entries.size();
  for (std::uint64_t i = 0; i < count && i < 64; ++i) {
    DiscardSink sink;
    (void)reader->read_to(i, sink);
    (void)reader->read_vec(i);
  }
  {
    // The same entries side by side, as the read-back and import take them.
    const std::uint64_t n = std::min<std::uint64_t>(count, 64);
    std::vector<DiscardSink> sinks(n);
    std::vector<Reader::Job> jobs(n);
    for (std::uint64_t i = 0; i < n; ++i) jobs[i] = Reader::Job{i, &sinks[i], nullptr};
    (void)reader->read_many(jobs, 2);
  }
  if (count > 0 && (mode & 4) != 0) {
    std::error_code ec;
    const auto dest = scratch() / "out";
    for (std::uint64_t i = 0; i < count && i < 8; ++i) (void)reader->extract(i, dest, true);
    std::filesystem::remove_all(dest, ec);
  }
  return 0;
}
