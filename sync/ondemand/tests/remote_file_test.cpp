#include "sync/ondemand/remote_file.h"

#include <gtest/gtest.h>

#include <set>

#include "sync/ondemand/tests/holders.h"

namespace kestrin_sync::ondemand {
namespace {

namespace fs = std::filesystem;
using testing::Bytes;
using testing::Holder;
using testing::random_bytes;

// One device holding a file, and a swarm over it with a cache of its own.
struct Remote {
  kestrin::testing::TempDir dir{"remote"};
  Holder holder{dir.path(), "a"};
  Bytes data;
  std::optional<Swarm> swarm;

  explicit Remote(std::size_t size, std::uint32_t seed = 1) : data(random_bytes(size, seed)) {
    const folder::Entry e = holder.put("archive.zip", data);
    std::vector<std::pair<Source, blocks::Manifest>> sources;
    sources.push_back(holder.source(e));
    auto s = Swarm::create(std::move(sources), e.h, e.s, dir / "cache", {}, {});
    EXPECT_TRUE(s);
    if (s) swarm.emplace(std::move(*s));
  }
  // The indices of the blocks now in the cache.
  std::set<std::size_t> cached() const {
    std::set<std::size_t> out;
    const auto& b = swarm->manifest().b;
    for (std::size_t i = 0; i < b.size(); ++i) {
      if (swarm->cache().get(b[i].h)) out.insert(i);
    }
    return out;
  }
  // The indices of the blocks that overlap bytes [from, to).
  std::set<std::size_t> covering(std::uint64_t from, std::uint64_t to) const {
    std::set<std::size_t> out;
    const auto& b = swarm->manifest().b;
    for (std::size_t i = 0; i < b.size(); ++i) {
      if (b[i].o + b[i].n > from && b[i].o < to) out.insert(i);
    }
    return out;
  }
};

TEST(RemoteFile, AnEmptyFileReadsAsEmptyWithoutAsking) {
  Remote r(0);
  ASSERT_TRUE(r.swarm);
  RemoteFile f(*r.swarm);
  std::uint8_t buf[16];
  auto n = f.read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
  EXPECT_EQ(r.holder.blocks_sent, 0u);
}

TEST(RemoteFile, EachReadFetchesTheWindowAheadOfThePosition) {
  struct Case {
    const char* what;
    std::uint64_t size;
    std::uint64_t position;  // from the end when `from_end`
    bool from_end;
    std::size_t length;
    std::uint64_t window;  // bytes from the position expected in the cache
  };
  const Case cases[] = {
      {"one byte at the start", 10 << 20, 0, false, 1, kReadWindow},
      {"a MiB at the start", 10 << 20, 0, false, 1 << 20, 1 << 20},
      {"the last 22 bytes", 4 << 20, 22, true, 22, 22},
      {"one byte in the middle", 4 << 20, 2 << 20, false, 1, kReadWindow},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Remote r(c.size, 3);
    ASSERT_TRUE(r.swarm);
    RemoteFile f(*r.swarm);
    const std::uint64_t pos = c.from_end ? c.size - c.position : c.position;
    f.seek(pos);
    Bytes buf(c.length);
    auto n = f.read(buf);
    ASSERT_TRUE(n) << n.error().message();
    // Only the blocks of the window travelled.
    EXPECT_EQ(r.cached(), r.covering(pos, std::min(c.size, pos + c.window)));
    // The read gives the rest of the block under the position at most.
    const auto& b = r.swarm->manifest().b;
    const auto under = *r.covering(pos, pos + 1).begin();
    const std::uint64_t rest = b[under].o + b[under].n - pos;
    EXPECT_EQ(*n, std::min<std::uint64_t>(c.length, rest));
    EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n),
                           r.data.begin() + static_cast<std::ptrdiff_t>(pos)));
    EXPECT_EQ(f.position(), pos + *n);
  }
}

TEST(RemoteFile, SequentialReadsGiveTheWholeFileOneWindowAtATime) {
  Remote r(3 << 20, 4);
  ASSERT_TRUE(r.swarm);
  RemoteFile f(*r.swarm);
  Bytes out;
  std::uint8_t buf[4096];
  std::uint64_t reads = 0;
  while (true) {
    auto n = f.read(buf);
    ASSERT_TRUE(n) << n.error().message();
    if (*n == 0) break;
    out.insert(out.end(), buf, buf + *n);
    ASSERT_LT(++reads, 10000u);
  }
  EXPECT_EQ(out, r.data);
  // Past the end stays the end.
  f.seek(r.data.size() + 5);
  EXPECT_EQ(f.read(buf).value_or(99), 0u);
}

TEST(RemoteFile, AFailedFetchLeavesThePositionWhereItWas) {
  Remote r(2 << 20, 5);
  ASSERT_TRUE(r.swarm);
  RemoteFile f(*r.swarm);
  f.seek(1 << 20);
  r.swarm->close();
  std::uint8_t buf[10];
  auto n = f.read(buf);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message(), kStoppedAnswering);
  EXPECT_EQ(f.position(), 1u << 20);
}

}  // namespace
}  // namespace kestrin_sync::ondemand
