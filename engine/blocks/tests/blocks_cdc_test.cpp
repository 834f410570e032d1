// The FastCDC cutter against the cut points of the reference implementation.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <tuple>

#include "engine/blocks/blocks.h"
#include "engine/blocks/tests/blocks_fixture.h"

namespace kestrin::blocks {
namespace {

namespace fs = std::filesystem;

// The inputs of vectors.tsv, rebuilt as its input.md describes.
base::Bytes input_named(const std::string& name) {
  if (name == "rand1m") return testing::xorshift_bytes(0x9E3779B97F4A7C15ull, 1048576);
  if (name == "rand4m") return testing::xorshift_bytes(0xD1B54A32D192ED03ull, 4194304);
  if (name == "zero300k") return base::Bytes(300000, 0);
  base::Bytes ramp(200000);
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<std::uint8_t>(i & 0xff);
  return ramp;
}

struct Expected {
  std::uint64_t offset, length;
  std::string blake3;
};
using Group = std::tuple<std::string, std::uint32_t, std::uint32_t, std::uint32_t>;

std::map<Group, std::vector<Expected>> load_vectors() {
  // The build names the data folder, so that the binary runs from anywhere.
  const fs::path file = fs::path(KESTRIN_ENGINE_TEST_DATA) / "fastcdc2020/vectors.tsv";
  std::ifstream in(file);
  EXPECT_TRUE(in.good()) << "cannot read " << file;
  std::map<Group, std::vector<Expected>> groups;
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string name, hash;
    std::uint32_t min = 0, avg = 0, max = 0;
    std::uint64_t index = 0, offset = 0, length = 0;
    fields >> name >> min >> avg >> max >> index >> offset >> length >> hash;
    auto& chunks = groups[{name, min, avg, max}];
    EXPECT_EQ(index, chunks.size()) << line;
    chunks.push_back(Expected{offset, length, hash});
  }
  return groups;
}

TEST(FastCdc, CutsWhereTheReferenceCutsForEveryVector) {
  const auto groups = load_vectors();
  ASSERT_EQ(groups.size(), 16u);
  std::map<std::string, base::Bytes> inputs;
  std::size_t compared = 0;
  for (const auto& [group, chunks] : groups) {
    const auto& [name, min, avg, max] = group;
    if (!inputs.contains(name)) inputs[name] = input_named(name);
    const base::Bytes& data = inputs[name];
    auto cutter = Cutter::create(min, avg, max);
    ASSERT_TRUE(cutter) << name << " " << avg;
    std::size_t at = 0;
    std::size_t i = 0;
    while (at < data.size()) {
      const std::size_t len = cutter->cut(base::ByteView(data).subspan(at));
      ASSERT_LT(i, chunks.size()) << name << " " << min << "/" << avg << "/" << max;
      EXPECT_EQ(at, chunks[i].offset) << name << " " << avg << " chunk " << i;
      ASSERT_EQ(len, chunks[i].length)
          << name << " " << min << "/" << avg << "/" << max << " chunk " << i;
      EXPECT_EQ(base::blake3(base::ByteView(data).subspan(at, len)).hex(), chunks[i].blake3);
      at += len;
      ++i;
      ++compared;
    }
    EXPECT_EQ(i, chunks.size()) << name << " " << avg;
  }
  EXPECT_EQ(compared, 1521u);
}

// Reading through the bounded buffer cuts exactly as cutting the whole input.
TEST(FastCdc, FileCutterMatchesTheReferenceAcrossBufferRefills) {
  const auto groups = load_vectors();
  char templ[] = "/tmp/kestrin-cdc-XXXXXX";
  const int raw = ::mkstemp(templ);
  ASSERT_GE(raw, 0);
  base::UniqueFd fd(raw);
  const base::Bytes data = input_named("rand4m");
  ASSERT_TRUE(base::write_all(fd.get(), data));
  for (const auto& [group, chunks] : groups) {
    const auto& [name, min, avg, max] = group;
    if (name != "rand4m") continue;
    ASSERT_EQ(::lseek(fd.get(), 0, SEEK_SET), 0);
    auto cutter = Cutter::create(min, avg, max);
    FileCutter file(fd.get(), *cutter);
    std::size_t i = 0;
    for (;;) {
      auto next = file.next();
      ASSERT_TRUE(next);
      if (!*next) break;
      ASSERT_LT(i, chunks.size());
      EXPECT_EQ((*next)->size(), chunks[i].length) << avg << " chunk " << i;
      EXPECT_EQ(base::blake3(**next).hex(), chunks[i].blake3) << avg << " chunk " << i;
      ++i;
    }
    EXPECT_EQ(i, chunks.size()) << avg;
  }
  ::unlink(templ);
}

// Cutting a whole buffer at once, on threads, ends every block where the
// reference does.
TEST(FastCdc, CuttingOnThreadsMatchesTheReference) {
  const auto groups = load_vectors();
  std::map<std::string, base::Bytes> inputs;
  for (const auto& [group, chunks] : groups) {
    const auto& [name, min, avg, max] = group;
    if (!inputs.contains(name)) inputs[name] = input_named(name);
    auto cutter = Cutter::create(min, avg, max);
    ASSERT_TRUE(cutter);
    std::vector<std::uint32_t> ends;
    EXPECT_EQ(cutter->cut_all(inputs[name], true, 4, ends), inputs[name].size());
    std::vector<std::uint32_t> expected;
    for (const Expected& e : chunks)
      expected.push_back(static_cast<std::uint32_t>(e.offset + e.length));
    EXPECT_EQ(ends, expected) << name << " " << min << "/" << avg << "/" << max;
  }
}

// The same against one block at a time, on inputs whose hashes pass the
// masks often or seldom, with the input's end in hand or not.
TEST(FastCdc, CuttingOnThreadsMatchesCuttingOneBlockAtATime) {
  base::Bytes text;
  const std::string words[] = {"block ", "frame ", "pack ", "the ", "\n", "of ", "42 "};
  base::Bytes random = testing::pseudo_random(7, 3u << 20);
  for (std::size_t i = 0; text.size() < (3u << 20); ++i) base::append(text, words[random[i] % 7]);
  base::Bytes patched = testing::pseudo_random(8, 3u << 20);
  std::fill(patched.begin() + 1000000, patched.begin() + 1700000, 0);
  const std::tuple<std::uint32_t, std::uint32_t, std::uint32_t> params[] = {
      {64, 256, 1024}, {1024, 4096, 16384}, {4096, 16384, 65536}, {65536, 262144, 1048576}};
  for (const base::Bytes* data : {&text, &patched}) {
    for (auto [min, avg, max] : params) {
      auto cutter = Cutter::create(min, avg, max);
      ASSERT_TRUE(cutter);
      for (bool last : {true, false}) {
        std::vector<std::uint32_t> one, many;
        const std::size_t cut_one = cutter->cut_all(*data, last, 1, one);
        const std::size_t cut_many = cutter->cut_all(*data, last, 4, many);
        EXPECT_EQ(cut_one, cut_many);
        EXPECT_EQ(one, many) << min << "/" << avg << "/" << max << (last ? " to the end" : "");
        EXPECT_EQ(last, cut_one == data->size());
        EXPECT_GT(one.size(), 2u);
      }
    }
  }
}

// A search whose stretches land one by one, the last first, each searched
// before the one in front of it is in place, cuts as one block at a time
// does; so does one that stops partway into a stretch, as a file that ends
// early leaves it. Stretch bounds fall on and just before cut points,
// where a block's end depends on bytes of two stretches.
TEST(FastCdc, SearchOfStretchesAsTheyLandMatchesOneBlockAtATime) {
  base::Bytes data = testing::pseudo_random(9, 3u << 20);
  std::fill(data.begin() + 1500000, data.begin() + 2000000, 0);
  const std::tuple<std::uint32_t, std::uint32_t, std::uint32_t> params[] = {{64, 256, 1024},
                                                                            {16384, 65536, 262144}};
  for (auto [min, avg, max] : params) {
    auto cutter = Cutter::create(min, avg, max);
    ASSERT_TRUE(cutter);
    std::vector<std::uint32_t> whole;
    cutter->cut_all(data, true, 1, whole);
    ASSERT_GT(whole.size(), 8u);
    // (first, stretch): plain, a first stretch shorter than the hash's
    // reach, and a bound 10 bytes and 47 bytes before a cut point.
    const std::vector<std::pair<std::size_t, std::size_t>> layouts{
        {1u << 20, 1u << 20},
        {20, 65536},
        {whole[3] - 10, 262144},
        {whole[5] - 47, whole[7] - whole[5]},
        {300001, 4099}};
    for (auto [first, stretch] : layouts) {
      for (const std::size_t n : {data.size(), data.size() - 777777, first + 30}) {
        for (const bool last : {true, false}) {
          // Bytes not yet landed are other bytes.
          base::Bytes landed = testing::pseudo_random(10, data.size());
          CutSearch search(*cutter, landed, first, stretch);
          for (std::size_t k = search.stretches(); k-- > 0;) {
            const std::size_t from = k == 0 ? 0 : first + (k - 1) * stretch;
            if (from >= n) continue;
            const std::size_t len = std::min(n - from, k == 0 ? first : stretch);
            std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(from), len,
                        landed.begin() + static_cast<std::ptrdiff_t>(from));
            search.scan(k, len);
          }
          std::vector<std::uint32_t> want, got;
          const std::size_t cut = cutter->cut_all(base::ByteView(data).first(n), last, 1, want);
          EXPECT_EQ(search.cut(n, last, got), cut);
          EXPECT_EQ(got, want) << min << " first " << first << " stretch " << stretch << " n " << n
                               << (last ? " to the end" : "");
        }
      }
    }
  }
}

TEST(FastCdc, RefusesSettingsOutsideItsRanges) {
  for (auto [min, avg, max] :
       {std::tuple{63u, 256u, 1024u}, std::tuple{64u, 255u, 1024u}, std::tuple{64u, 256u, 1023u},
        std::tuple{4096u, 2048u, 65536u}, std::tuple{1024u, 8192u, 4096u},
        std::tuple{1024u, 8192u, 16777217u}}) {
    auto c = Cutter::create(min, avg, max);
    ASSERT_FALSE(c) << min << "/" << avg << "/" << max;
    EXPECT_EQ(c.error().message(), "object or marker is damaged: the block cutter failed");
  }
  EXPECT_TRUE(Cutter::create(64, 256, 1024));
  EXPECT_TRUE(Cutter::create(1048576, 4194304, 16777216));
}

}  // namespace
}  // namespace kestrin::blocks
