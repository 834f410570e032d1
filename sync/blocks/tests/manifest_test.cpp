#include "sync/blocks/manifest.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <thread>

#include "base/blake3.h"
#include "base/file.h"
#include "engine/blocks/blocks.h"
#include "testing/temp_dir.h"

namespace kestrin_sync::blocks {
namespace {

using kestrin::base::blake3;

Bytes random_bytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

Manifest cut(const Bytes& data) {
  kestrin::testing::TempDir dir("blocks");
  const auto p = dir / "f";
  EXPECT_TRUE(kestrin::base::replace_file(p, data));
  auto m = of_file(p);
  EXPECT_TRUE(m) << m.error().message();
  return *m;
}

// A block list with the given lengths and hashes made to taste.
Manifest listed(std::vector<std::uint32_t> lengths, std::string first_hash = "") {
  Manifest m;
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    std::string h = blake3(std::to_string(i)).hex();
    if (i == 0 && !first_hash.empty()) h = first_hash;
    m.b.push_back(Block{m.s, lengths[i], h});
    m.s += lengths[i];
  }
  m.h = blake3("whole").hex();
  return m;
}

TEST(Manifest, CutsFilesAndChecksWhatItCut) {
  {
    const Manifest m = cut({});
    EXPECT_EQ(m.h, blake3(kestrin::base::ByteView{}).hex());
    EXPECT_EQ(m.s, 0u);
    EXPECT_TRUE(m.b.empty());
    EXPECT_TRUE(check(m, m.h, 0));
    EXPECT_TRUE(encode_groups(*groups(m)).empty());
  }
  {
    const Bytes small = random_bytes(10000, 1);
    const Manifest m = cut(small);
    ASSERT_EQ(m.b.size(), 1u);
    EXPECT_EQ(m.b[0].h, blake3(small).hex());
  }
  {
    // Constant content: cut at the maximum, every block but the last at least the minimum.
    const Manifest m = cut(Bytes(3 * 262144 + 5, 7));
    EXPECT_TRUE(check(m, m.h, m.s));
    for (std::size_t i = 0; i < m.b.size(); ++i) {
      EXPECT_LE(m.b[i].n, kMaxBlock);
      if (i + 1 < m.b.size()) {
        EXPECT_GE(m.b[i].n, kMinBlock);
      }
    }
  }
  {
    const Bytes data = random_bytes(3 << 20, 2);
    const Manifest m = cut(data);
    EXPECT_EQ(m.h, blake3(data).hex());
    EXPECT_GT(m.b.size(), 10u);
    EXPECT_TRUE(check(m, m.h, data.size()));
    // The JSON form round-trips with its keys in order.
    const std::string text = to_json(m);
    EXPECT_EQ(text.substr(0, 6), "{\"h\":\"");
    EXPECT_EQ(*manifest_from_json(text), m);
  }
}

// The manifest of `data` cut one block after another, as a single pass
// over the file finds it.
Manifest cut_one_by_one(const Bytes& data) {
  auto cutter = kestrin::blocks::Cutter::create(kMinBlock, kAvgBlock, kMaxBlock);
  Manifest m;
  std::size_t at = 0;
  while (at < data.size()) {
    const std::size_t window = std::min<std::size_t>(data.size() - at, kMaxBlock);
    const std::size_t n = cutter->cut(kestrin::base::ByteView(data.data() + at, window));
    m.b.push_back(Block{at, static_cast<std::uint32_t>(n), blake3({data.data() + at, n}).hex()});
    at += n;
  }
  m.s = data.size();
  m.h = blake3(data).hex();
  return m;
}

TEST(Manifest, CutInPiecesOnThreadsIsTheOnePassCut) {
  // Pieces as small as allowed (twice the largest block), one that is not
  // a multiple of anything, and the default; sizes around the block bounds,
  // the 1 MiB stretches a piece is read in (256 KiB in the small pieces)
  // and the piece bounds, among them files that end fewer than 48 bytes
  // into a stretch, after what the piece before left uncut; random content
  // and content with no cut point (long runs of one byte, cut at the
  // largest block).
  constexpr std::size_t kSmall = 2 * kMaxBlock;
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  const std::vector<std::size_t> pieces{kSmall, 700001, kCutPiece};
  const std::vector<std::size_t> sizes{0,
                                       1,
                                       47,
                                       kMinBlock - 1,
                                       kMinBlock,
                                       kMinBlock + 1,
                                       kMaxBlock - 1,
                                       kMaxBlock,
                                       kMaxBlock + 1,
                                       kSmall - 1,
                                       kSmall,
                                       kSmall + 1,
                                       kSmall + 20,
                                       kSmall + kMaxBlock + 20,
                                       kMiB - 1,
                                       kMiB,
                                       kMiB + 1,
                                       kMiB + 20,
                                       2 * kSmall + kMaxBlock - 1,
                                       700001 * 3,
                                       (9 << 20) + 12345,
                                       kCutPiece - 1,
                                       kCutPiece,
                                       kCutPiece + 1,
                                       kCutPiece + 20,
                                       kCutPiece + kMiB + 20};
  kestrin::testing::TempDir dir("blocks");
  for (const bool runs : {false, true}) {
    for (const std::size_t size : sizes) {
      Bytes data = random_bytes(size, static_cast<std::uint32_t>(size));
      if (runs) {
        // Alternating stretches of 600 KiB of zeros and random bytes.
        for (std::size_t at = 0; at < size; at += 2 * 614400) {
          std::fill_n(data.begin() + static_cast<std::ptrdiff_t>(at),
                      std::min<std::size_t>(614400, size - at), 0);
        }
      }
      const Manifest want = cut_one_by_one(data);
      const auto p = dir / "f";
      ASSERT_TRUE(kestrin::base::replace_file(p, data));
      for (const std::size_t piece : pieces) {
        for (const unsigned threads : {1u, 3u, 8u}) {
          auto fd = kestrin::base::open_fd(p, O_RDONLY);
          ASSERT_TRUE(fd);
          auto m = of_fd(fd->get(), threads, piece);
          ASSERT_TRUE(m) << m.error().message();
          EXPECT_EQ(*m, want) << "size " << size << " runs " << runs << " piece " << piece
                              << " threads " << threads;
        }
      }
    }
  }
}

// A cut starts where the file stands and leaves it at its end, on one
// thread or more; a pipe, which has no offsets, is cut as well.
TEST(Manifest, CutFromThePositionOfTheFileAndOfAPipe) {
  const Bytes data = random_bytes((3 << 20) + 5, 11);
  constexpr std::size_t kFrom = 1000001;
  const Manifest want = cut_one_by_one(Bytes(data.begin() + kFrom, data.end()));
  kestrin::testing::TempDir dir("blocks");
  const auto p = dir / "f";
  ASSERT_TRUE(kestrin::base::replace_file(p, data));
  for (const unsigned threads : {1u, 8u}) {
    auto fd = kestrin::base::open_fd(p, O_RDONLY);
    ASSERT_TRUE(fd);
    ASSERT_EQ(::lseek(fd->get(), kFrom, SEEK_SET), static_cast<off_t>(kFrom));
    auto m = of_fd(fd->get(), threads, 2 * kMaxBlock);
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(*m, want) << threads;
    EXPECT_EQ(::lseek(fd->get(), 0, SEEK_CUR), static_cast<off_t>(data.size())) << threads;
  }
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  kestrin::base::UniqueFd out(ends[0]);
  std::thread writer([&] {
    kestrin::base::UniqueFd in(ends[1]);
    std::size_t at = kFrom;
    while (at < data.size()) {
      const ssize_t n = ::write(in.get(), data.data() + at, data.size() - at);
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
  });
  auto m = of_fd(out.get(), 8, 2 * kMaxBlock);
  writer.join();
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(*m, want);
}

// A byte that flips while the file is cut: every byte is read once, and
// the cut points, block hashes and whole hash all come from what was read,
// so the manifest is that of the file before the flip or after it, never
// a mix. The byte lies 30 bytes before a cut point that is 25 bytes into
// a 256 KiB stretch: it is read with the stretch before, and decides
// whether the cut point in the next one is one.
TEST(Manifest, AByteThatFlipsWhileTheFileIsCutGivesTheManifestOfOneContent) {
  // Content with a cut point 25 bytes past a stretch bound: random
  // bytes put in front of other random bytes so that one of the latter's
  // cut points, which stay where they are once the cut falls in step,
  // moves there.
  constexpr std::size_t kStretch = kMaxBlock;
  const Bytes rest = random_bytes((3 << 20) + 777, 12);
  const std::uint64_t e = cut_one_by_one(rest).b[20].o;
  Bytes before = random_bytes((kStretch + 25 - e % kStretch) % kStretch, 13);
  before.insert(before.end(), rest.begin(), rest.end());
  const Manifest mb = cut_one_by_one(before);
  std::size_t at = 0;
  for (const Block& b : mb.b) {
    if (b.o % kStretch == 25) at = static_cast<std::size_t>(b.o) - 30;
  }
  ASSERT_NE(at, 0u) << "no cut point just past a stretch bound";
  Bytes after = before;
  after[at] ^= 0x5a;
  const Manifest ma = cut_one_by_one(after);
  ASSERT_NE(ma.b.size(), 0u);
  ASSERT_NE(mb.b, ma.b);
  kestrin::testing::TempDir dir("blocks");
  const auto p = dir / "f";
  ASSERT_TRUE(kestrin::base::replace_file(p, before));
  auto w = kestrin::base::open_fd(p, O_WRONLY);
  ASSERT_TRUE(w);
  std::atomic<bool> stop{false};
  std::thread flipper([&] {
    // Bounded: at most some million flips, stopped as soon as the cuts are done.
    for (std::size_t i = 0; i < 5'000'000 && !stop; ++i) {
      const std::uint8_t v = (i % 2 == 0 ? after : before)[at];
      if (::pwrite(w->get(), &v, 1, static_cast<off_t>(at)) != 1) break;
    }
  });
  struct Stop {
    std::atomic<bool>& stop;
    std::thread& flipper;
    ~Stop() {
      stop = true;
      flipper.join();
    }
  } on_exit{stop, flipper};
  for (int round = 0; round < 40; ++round) {
    auto fd = kestrin::base::open_fd(p, O_RDONLY);
    ASSERT_TRUE(fd);
    auto m = of_fd(fd->get(), 8, 2 * kMaxBlock);
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_TRUE(*m == mb || *m == ma) << "round " << round;
  }
}

TEST(Manifest, CheckRefusals) {
  const Manifest good = listed({20000, 16384, 10});
  struct Case {
    const char* name;
    Manifest m;
    std::string h;
    std::uint64_t s;
    const char* text;
  };
  Manifest upper = good;
  for (auto& c : upper.h) c = static_cast<char>(std::toupper(c));
  Manifest short_middle = listed({20000, 10, 16384});
  Manifest zero = listed({20000, 0});
  Manifest too_long = listed({262145});
  Manifest gap = good;
  gap.b[1].o += 1;
  Manifest bad_block_hash = good;
  bad_block_hash.b[2].h[0] = 'G';
  Manifest uncovered = good;
  uncovered.s += 1;
  Manifest many = listed(std::vector<std::uint32_t>(4, 16384));
  const Case cases[] = {
      {"good", good, good.h, good.s, nullptr},
      {"upper-case hash", upper, upper.h, upper.s, "manifest does not match the file"},
      {"other size", good, good.h, good.s + 1, "manifest does not match the file"},
      {"other hash", good, blake3("x").hex(), good.s, "manifest does not match the file"},
      {"short block in the middle", short_middle, short_middle.h, short_middle.s, "bad block list"},
      {"empty block", zero, zero.h, zero.s, "bad block list"},
      {"block too long", too_long, too_long.h, too_long.s, "bad block list"},
      {"gap", gap, gap.h, gap.s, "bad block list"},
      {"bad block hash", bad_block_hash, good.h, good.s, "bad block list"},
      {"lengths short of the size", uncovered, uncovered.h, uncovered.s,
       "blocks do not cover the file"},
      // 4 blocks of 16 KiB claimed for a file of 16 KiB: at most 3 allowed.
      {"too many", many, many.h, 16384, "too many blocks"},
  };
  for (const auto& c : cases) {
    Manifest m = c.m;
    if (std::string(c.name) == "too many") m.s = 16384;
    auto r = check(m, c.h, c.s);
    if (c.text == nullptr) {
      EXPECT_TRUE(r) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.text) << c.name;
      EXPECT_EQ(r.error().kind, kestrin::base::IoKind::InvalidData) << c.name;
    }
  }
}

TEST(Groups, CloseOnLowFirstByteOrAtTheLimit) {
  auto hash_with = [](std::string_view prefix) {
    std::string h = blake3("x").hex();
    h.replace(0, prefix.size(), prefix);
    return h;
  };
  // "03" closes a group after the first block; "04" and "30" do not.
  for (const auto& [prefix, count] : {std::pair{"03", 2u}, {"04", 1u}, {"30", 1u}}) {
    const Manifest m = listed({20000, 20000, 20000}, hash_with(prefix));
    auto g = groups(m);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->size(), count) << prefix;
  }
  // 300 blocks of which none closes early: groups of 256 and 44.
  Manifest m;
  for (int i = 0; m.b.size() < 300; ++i) {
    std::string h = blake3(std::to_string(i)).hex();
    if (h[0] == '0' && h[1] <= '3') continue;
    m.b.push_back(Block{m.s, 16384, h});
    m.s += 16384;
  }
  m.h = blake3("whole").hex();
  auto g = groups(m);
  ASSERT_TRUE(g);
  ASSERT_EQ(g->size(), 2u);
  EXPECT_EQ((*g)[0].group.count, 256u);
  EXPECT_EQ((*g)[1].group.count, 44u);
  EXPECT_EQ((*g)[1].first, 256u);

  // Table and entries rebuild the same manifest.
  const Bytes table = encode_groups(*g);
  ASSERT_EQ(table.size(), 2 * kGroupRow);
  auto decoded = decode_groups(table, m.s);
  ASSERT_TRUE(decoded);
  std::vector<std::vector<Entry>> lists;
  for (std::size_t i = 0; i < g->size(); ++i) {
    EXPECT_EQ((*decoded)[i], (*g)[i].group);
    auto list = group_entries(m, (*g)[i].first, (*g)[i].end);
    auto entries = decode_group_entries(*list, (*decoded)[i]);
    ASSERT_TRUE(entries);
    lists.push_back(*entries);
  }
  auto back = from_groups(m.h, m.s, lists);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, m);

  // One flipped bit in an entry list is refused, even with lengths intact.
  auto list = *group_entries(m, 0, 256);
  list[5] ^= 1;
  auto r = decode_group_entries(list, (*decoded)[0]);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "group entries do not match the group");
}

TEST(Groups, TableRefusals) {
  auto row = [](std::uint32_t count, std::uint64_t bytes) {
    Bytes r(32, 0xab);
    for (int i = 0; i < 4; ++i) r.push_back(static_cast<std::uint8_t>(count >> (8 * i)));
    for (int i = 0; i < 8; ++i) r.push_back(static_cast<std::uint8_t>(bytes >> (8 * i)));
    return r;
  };
  struct Case {
    const char* name;
    Bytes table;
    std::uint64_t s;
    const char* text;
  };
  Bytes two = row(1, 100);
  const Bytes second = row(1, 100);
  two.insert(two.end(), second.begin(), second.end());
  const Case cases[] = {
      {"empty for size 0", {}, 0, nullptr},
      {"empty for size 1", {}, 1, "group table does not match the file"},
      {"43 bytes", Bytes(43), 262144, "malformed group table"},
      {"45 bytes", Bytes(45), 262144, "malformed group table"},
      {"count 0", row(0, 0), 0, "malformed group"},
      {"count 257", row(257, 257 * 16384), 257 * 16384, "malformed group"},
      {"one block of the largest size", row(1, 262144), 262144, nullptr},
      {"one block over the largest size", row(1, 262145), 262145, "malformed group"},
      {"bytes not the size", row(1, 100), 101, "group table does not match the file"},
      {"more blocks than the size allows", row(3, 100), 100, "group table does not match the file"},
      {"two groups", two, 200, nullptr},
      {"saturating sum",
       [&] {
         Bytes t = row(256, 256ull * 262144);
         for (int i = 0; i < 2; ++i) {
           const Bytes more = row(256, 256ull * 262144);
           t.insert(t.end(), more.begin(), more.end());
         }
         return t;
       }(),
       1, "group table does not match the file"},
  };
  for (const auto& c : cases) {
    auto r = decode_groups(c.table, c.s);
    if (c.text == nullptr) {
      EXPECT_TRUE(r) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.text) << c.name;
    }
  }
}

TEST(Blocks, EncodeDecodeAndHostileBodies) {
  const Bytes zeros(65536, 0);
  const Encoded z = encode(zeros);
  EXPECT_TRUE(z.z);
  EXPECT_LT(z.bytes.size(), 1000u);
  const Block zb{0, 65536, blake3(zeros).hex()};
  EXPECT_EQ(*decode(true, z.bytes, zb), zeros);

  const Bytes noise = random_bytes(65536, 3);
  const Encoded raw = encode(noise);
  EXPECT_FALSE(raw.z);
  EXPECT_EQ(raw.bytes, noise);
  const Block nb{0, 65536, blake3(noise).hex()};
  EXPECT_EQ(*decode(false, raw.bytes, nb), noise);

  struct Case {
    const char* name;
    bool z;
    Bytes bytes;
    Block block;
    const char* text;
  };
  // A frame of a block of zeros twice the asked length: refused, not grown.
  const Encoded big = encode(Bytes(2 * 65536, 0));
  Bytes truncated = z.bytes;
  truncated.resize(truncated.size() / 2);
  const Case cases[] = {
      {"one short", false, Bytes(noise.begin(), noise.end() - 1), nb,
       "block does not match its hash"},
      {"garbage frame", true, random_bytes(100, 4), zb, "bad compressed block"},
      {"inflates past the block", true, big.bytes, zb, "bad compressed block"},
      {"frame cut short", true, truncated, zb, "bad compressed block"},
      {"other content", true, z.bytes, nb, "block does not match its hash"},
  };
  for (const auto& c : cases) {
    auto r = decode(c.z, c.bytes, c.block);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.text) << c.name;
  }
}

TEST(Blocks, ReadBlockNoticesChangedAndShortFiles) {
  kestrin::testing::TempDir dir("blocks");
  const Bytes data = random_bytes(100000, 5);
  const auto p = dir / "f";
  ASSERT_TRUE(kestrin::base::replace_file(p, data));
  const Manifest m = *of_file(p);
  ASSERT_GE(m.b.size(), 2u);
  auto fd = kestrin::base::open_fd(p, O_RDWR);
  ASSERT_TRUE(fd);
  EXPECT_TRUE(read_block(fd->get(), m.b[1]));
  const std::uint8_t x = 0x55 ^ data[m.b[1].o];
  ASSERT_EQ(::pwrite(fd->get(), &x, 1, static_cast<off_t>(m.b[1].o)), 1);
  auto changed = read_block(fd->get(), m.b[1]);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message(), "the file changed");
  EXPECT_EQ(changed.error().kind, kestrin::base::IoKind::NotFound);
  ASSERT_EQ(::ftruncate(fd->get(), static_cast<off_t>(m.b.back().o + 1)), 0);
  auto past = read_block(fd->get(), m.b.back());
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().kind, kestrin::base::IoKind::UnexpectedEof);
}

}  // namespace
}  // namespace kestrin_sync::blocks
