// Reading a block revision into a file.

#include <fcntl.h>
#include <gtest/gtest.h>

#include "engine/blocks/blocks.h"
#include "engine/blocks/tests/blocks_fixture.h"

namespace kestrin::blocks {
namespace {

using testing::pseudo_random;

// Exercises turning a block revision into a file. The grouping tests hand made-up rows from
// frame() to group_reads, where stored and raw length are equal and the kind is 0. The WriteToTest
// fixture stores real blocks with add_blocks, keeps the bytes the file should hold in expected_,
// and lets run() write over a file of other bytes. The failure tests start from a good revision,
// damage rows or a pack, and mostly undo each change so that the next failure has a single cause.
std::pair<std::int64_t, FrameRow> frame(std::int64_t id, std::string pack, std::int64_t offset,
                                        std::int64_t len) {
  return {id, FrameRow{std::move(pack), offset, len, len, 0}};
}

TEST(BlockReads, JoinNeighboursOfOnePackWithin4MiB) {
  const std::vector<std::pair<std::int64_t, FrameRow>> frames = {
      frame(1, "a", 4096, 5000),
      frame(2, "a", 12288, 3000),
      frame(3, "a", 16384, 4194304 - 16384 + 4096 + 1),  // ends one byte past 4 MiB from 4096
      frame(4, "b", 4096, 100),
      frame(5, "b", 8192, 5 << 20),  // longer than 4 MiB alone
      frame(6, "b", 8192 + (5 << 20) + 4096, 10),
  };
  const std::vector<PackRead> reads = group_reads(frames);
  ASSERT_EQ(reads.size(), 5u);
  EXPECT_EQ(reads[0].pack, "a");
  EXPECT_EQ(reads[0].start, 4096u);
  // The read spans the gap between the two frames: 12288 + 3000 - 4096 = 11192 bytes. Frame 3
  // would stretch it to 4194305, one over the limit, so it starts a new read.
  EXPECT_EQ(reads[0].len, 11192u);
  EXPECT_EQ(reads[0].frames, (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(reads[1].frames, (std::vector<std::int64_t>{3}));
  EXPECT_EQ(reads[2].frames, (std::vector<std::int64_t>{4}));  // never joined across packs
  EXPECT_EQ(reads[3].frames, (std::vector<std::int64_t>{5}));
  // A frame over the limit is still read whole, but nothing is joined to it.
  EXPECT_EQ(reads[3].len, 5u << 20);
  EXPECT_EQ(reads[4].frames, (std::vector<std::int64_t>{6}));
}

TEST(BlockReads, AFrameEndingExactly4MiBAfterTheStartJoins) {
  // The second frame ends at 8192 + 4194304 - 4096 = 4198400, exactly 4 MiB after the start at
  // 4096, so the limit is inclusive.
  const std::vector<std::pair<std::int64_t, FrameRow>> frames = {
      frame(1, "a", 4096, 100), frame(2, "a", 8192, 4194304 - 4096)};
  const auto reads = group_reads(frames);
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].len, 4194304u);
}

class WriteToTest : public testing::VaultTest {
 protected:
  index::Revision store_revision(const std::vector<base::Bytes>& blocks,
                                 const std::vector<std::size_t>& order, std::size_t per_frame = 2,
                                 std::int64_t size_adjust = 0) {
    // `size_adjust` makes the size in the revision row differ from what the blocks add up to; 0
    // gives a consistent revision.
    const std::int64_t id =
        add_blocks(node_, ++seq_, blocks, order, expected_, per_frame, size_adjust);
    return index_->revision(id).value().value();
  }

  // Runs write_to into a file that already holds other bytes.
  Result<void> run(const index::Revision& rev) {
    const fs::path out = work_ / "out";
    // The old file is 5000 bytes longer than the result and is opened without O_TRUNC, so write_to
    // itself has to cut it. Bytes left over would show in the comparison.
    testing::write_whole(out, base::Bytes(expected_.size() + 5000, 0xee));
    auto fd = base::open_fd(out, O_WRONLY);
    return write_to(conn(), *store_, rev, fd->get());
  }
  base::Bytes written() { return testing::read_all(work_ / "out"); }

  std::int64_t seq_ = 0;
  // Filled when a revision is stored, and needed by run() to size the old file, so store_revision
  // has to come first.
  base::Bytes expected_;
};

TEST_F(WriteToTest, WritesEveryBlockAtItsPlace) {
  std::vector<base::Bytes> blocks;
  // The sizes run from 1000 to 7216 and are all different, so a wrong offset would shift what
  // follows. Blocks 0 and 4 occur twice in the order below.
  for (int i = 0; i < 9; ++i) blocks.push_back(pseudo_random(i, 1000 + 777 * i));
  // Frames are read in pack order whatever the order of the file.
  const auto rev = store_revision(blocks, {8, 0, 4, 4, 2, 7, 1, 3, 5, 6, 0});
  ASSERT_TRUE(run(rev));
  EXPECT_EQ(written(), expected_);
}

TEST_F(WriteToTest, ARepeatedBlockIsWrittenAtEveryPosition) {
  // One stored block has to fill 50 places, 204800 bytes in all.
  const auto rev = store_revision({pseudo_random(1, 4096)}, std::vector<std::size_t>(50, 0));
  ASSERT_TRUE(run(rev));
  EXPECT_EQ(written(), expected_);
}

TEST_F(WriteToTest, AnEmptyListGivesAnEmptyFile) {
  const auto rev = store_revision({}, {});
  ASSERT_TRUE(run(rev));
  EXPECT_TRUE(written().empty());
}

TEST_F(WriteToTest, RefusesAListThatDoesNotAddUpBeforeWriting) {
  // The single block has 100 bytes and the row is off by one. The sizes are compared before the
  // file is touched, so its old length remains.
  const auto rev = store_revision({pseudo_random(1, 100)}, {0}, 2, -1);
  auto r = run(rev);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().reason(), "block list size differs from the revision");
  EXPECT_EQ(written().size(), 100u + 5000u);  // untouched
}

TEST_F(WriteToTest, ReportsMissingAndDamagedPieces) {
  const std::vector<base::Bytes> blocks = {pseudo_random(1, 3000), pseudo_random(2, 3000),
                                           pseudo_random(3, 3000)};
  // With one block per frame, the changes to the first block's row below concern a frame that
  // holds nothing else.
  const auto rev = store_revision(blocks, {0, 1, 2}, 1);
  const BlockId first = base::blake3(base::ByteView(blocks[0]));

  // A row whose id is 31 bytes long names no block of the list.
  ASSERT_TRUE(
      conn().execute("UPDATE blocks SET id = substr(id, 1, 31) WHERE id = ?1", first.bytes));
  EXPECT_EQ(run(rev).error().message(), "revision cannot be restored: a block is missing");
  ASSERT_TRUE(conn().execute("UPDATE blocks SET id = ?1 WHERE length(id) = 31", first.bytes));

  ASSERT_TRUE(conn().execute("UPDATE blocks SET len = len + 1 WHERE id = ?1", first.bytes));
  EXPECT_EQ(run(rev).error().reason(), "block length differs from the list");
  ASSERT_TRUE(conn().execute("UPDATE blocks SET len = len - 1 WHERE id = ?1", first.bytes));

  // The block fills its 3000-byte frame, so moving it by one byte makes it end at 3001, outside
  // the frame.
  ASSERT_TRUE(conn().execute("UPDATE blocks SET at = at + 1 WHERE id = ?1", first.bytes));
  EXPECT_EQ(run(rev).error().reason(), "frame lies outside its pack");
  ASSERT_TRUE(conn().execute("UPDATE blocks SET at = at - 1 WHERE id = ?1", first.bytes));
  // A clean run here proves that the rows are restored, so the failures that follow come from the
  // pack file alone.
  ASSERT_TRUE(run(rev));

  auto st = conn().prepare("SELECT pack FROM block_frames LIMIT 1");
  ASSERT_TRUE(st->step().value());
  const fs::path file = store_->backend().path_of(st->get_text(0).value()).value();
  const base::Bytes whole = testing::read_all(file);
  fs::remove(file);
  // Nothing follows the last frame in a pack, so losing ten bytes cuts into that frame and its
  // read comes up short.
  testing::write_whole(file, base::ByteView(whole).first(whole.size() - 10));
  EXPECT_EQ(run(rev).error().reason(), "block pack is shorter than the index says");
  fs::remove(file);
  EXPECT_EQ(run(rev).error().reason(), "a block pack is missing");
}

TEST_F(WriteToTest, ABlockThatDoesNotMatchItsIdStopsTheWrite) {
  std::vector<base::Bytes> blocks = {pseudo_random(1, 3000), pseudo_random(2, 3000)};
  // Both blocks are 3000 bytes long at the start of their own frames. After the update the length
  // and range still fit, and only the hash tells them apart.
  const auto rev = store_revision(blocks, {0, 1}, 1);
  // The second block's row points at the first block's bytes.
  ASSERT_TRUE(conn().execute(
      "UPDATE blocks SET frame = (SELECT frame FROM blocks WHERE id = ?1) WHERE id = ?2",
      base::blake3(base::ByteView(blocks[0])).bytes,
      base::blake3(base::ByteView(blocks[1])).bytes));
  auto r = run(rev);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().reason(), "a block does not match its id");
  // What was written before the failure stays in the file.
  const base::Bytes out = written();
  EXPECT_TRUE(std::equal(blocks[0].begin(), blocks[0].end(), out.begin()));
}

// Enough frames for several ranged reads, written exactly; with damage in two
// of them, the failure of the read that comes first in pack order is the one
// reported, whichever damage it is.
TEST_F(WriteToTest, ManyReadsAreWrittenExactlyAndTheEarliestFailureIsReported) {
  std::vector<base::Bytes> blocks;
  for (int i = 0; i < 24; ++i) blocks.push_back(pseudo_random(100 + i, 700000 + 1000 * i));
  std::vector<std::size_t> order;
  // 7 and 24 share no factor, so this visits every block exactly once, in an order unlike the
  // stored one.
  for (std::size_t i = 0; i < 24; ++i) order.push_back(i * 7 % 24);
  const auto rev = store_revision(blocks, order, 4);
  std::vector<std::int64_t> frames;
  // Frames that hold more than one block, in the order they are read.
  auto st = conn().prepare(
      "SELECT f.id FROM block_frames f WHERE (SELECT count(*) FROM blocks b WHERE b.frame = f.id) "
      "> 1 "
      "ORDER BY f.pack, f.offset");
  while (st->step().value()) frames.push_back(st->get_int(0).value());
  ASSERT_GE(frames.size(), 6u);
  ASSERT_TRUE(run(rev));
  EXPECT_EQ(written(), expected_);

  // Moves the first block of a frame within the frame, or far outside it.
  std::vector<base::Bytes> first_blocks;
  for (std::int64_t frame : frames) {
    auto b = conn().prepare("SELECT id FROM blocks WHERE frame = ?1 ORDER BY at LIMIT 1");
    ASSERT_TRUE(b->bind_int(1, frame));
    ASSERT_TRUE(b->step().value());
    // Runs parallel to `frames`: the block at index i is the one with the lowest position in frame
    // i.
    first_blocks.push_back(b->get_blob(0).value());
  }
  auto move_first_block = [&](std::size_t frame, std::int64_t by) {
    // ASSERT_TRUE returns from the lambda only, not from the test.
    ASSERT_TRUE(
        conn().execute("UPDATE blocks SET at = at + ?2 WHERE id = ?1", first_blocks[frame], by));
  };
  // One byte keeps the block inside its frame, because another block follows it, so its hash is
  // wrong. This is why frames with a single block were left out. The large step leaves the frame
  // and fails the range check.
  constexpr std::int64_t kWithin = 1, kOutside = 100000000;
  struct Case {
    std::size_t early;
    std::int64_t early_move;
    std::size_t late;
    std::int64_t late_move;
    const char* reason;
  };
  // The numbers index `frames`, so the smaller one is read earlier. Both kinds of damage take the
  // early place in turn, which shows that position decides the reported reason, not the kind of
  // check.
  const Case cases[] = {
      {1, kWithin, 4, kOutside, "a block does not match its id"},
      {1, kOutside, 4, kWithin, "frame lies outside its pack"},
      {0, kOutside, 5, kWithin, "frame lies outside its pack"},
      {4, kWithin, 5, kOutside, "a block does not match its id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "frames " << c.early << " and " << c.late);
    move_first_block(c.early, c.early_move);
    move_first_block(c.late, c.late_move);
    auto r = run(rev);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().reason(), c.reason) << r.error().message();
    // Both moves are undone so that the next case sees only its own two damages, and the final run
    // can succeed.
    move_first_block(c.early, -c.early_move);
    move_first_block(c.late, -c.late_move);
  }
  ASSERT_TRUE(run(rev));
  EXPECT_EQ(written(), expected_);
}

}  // namespace
}  // namespace kestrin::blocks
