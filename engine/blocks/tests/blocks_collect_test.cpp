// Block collection: the index sweep, rewriting sparse and small packs, the
// orphan sweep, and byte-exact restores afterwards.

#include <gtest/gtest.h>

#include "engine/blocks/blocks.h"
#include "engine/blocks/tests/blocks_fixture.h"
#include "engine/restore/restore.h"

namespace kestrin::blocks {
namespace {

using testing::pseudo_random;

// Tests store revisions with the vault helpers, take some away, then compare the counts, the pack
// files and the restored bytes. `generation_` is shared with those helpers: a run that writes a
// pack moves it on, so a pack added later gets a higher number.
class CollectTest : public testing::VaultTest {
 protected:
  Result<CollectCounts> run() { return collect(conn(), *store_, generation_, 3, false); }
  // A failed run is recorded as a test failure and gives empty counts, so the caller's comparisons
  // still run. Tests that expect an error call `run` instead.
  CollectCounts counts() {
    auto r = run();
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r.value_or(CollectCounts{});
  }
  // Sorted, so that two listings can be compared whatever order the backend lists its keys in.
  std::vector<std::string> packs() const {
    auto keys = store_->backend().list("bpacks/").value();
    std::sort(keys.begin(), keys.end());
    return keys;
  }
  void drop(std::int64_t rev) {
    ASSERT_TRUE(conn().execute("DELETE FROM revisions WHERE id = ?1", rev));
  }
  // Holds row counts, not row contents: equal snapshots show that no table grew or shrank, but a
  // changed column, such as a moved `at`, would not show.
  std::string snapshot() {
    std::string s;
    for (std::string_view table : {"blocks", "block_frames", "block_segments", "block_revisions"}) {
      s += std::string(table) + "=" +
           std::to_string(count("SELECT count(*) FROM " + std::string(table))) + " ";
    }
    return s;
  }
};

TEST_F(CollectTest, WithoutFramesOnlyStrayPackFilesGo) {
  const std::string stray = pack_key(4, base::blake3(testing::bytes_of("stray")));
  ASSERT_TRUE(store_->backend().write_new(stray, testing::bytes_of("x")));
  ASSERT_TRUE(store_->backend().write_new("bpacks/notes.txt", testing::bytes_of("x")));
  const std::uint64_t generation = generation_;
  // The third count is the one stray pack file. The notes file sits under the same prefix but
  // stays, and as no pack is written the generation does not move.
  EXPECT_EQ(counts(), (CollectCounts{0, 0, 1, 0, 0}));
  EXPECT_EQ(packs(), (std::vector<std::string>{"bpacks/notes.txt"}));
  EXPECT_EQ(generation_, generation);
}

TEST_F(CollectTest, AFrozenVaultIsRefused) {
  // The last argument marks the vault as frozen. The refusal comes even here, where there is
  // nothing to collect.
  auto r = collect(conn(), *store_, generation_, 3, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "vault is frozen; eviction refused");
}

TEST_F(CollectTest, SweepRemovesWhatNoRevisionReferences) {
  base::Bytes a, b;
  const base::Bytes shared = pseudo_random(1, 5000);
  const std::int64_t ra = add_blocks(node_, 1, {shared, pseudo_random(2, 6000)}, {0, 1}, a);
  const std::int64_t rb =
      add_blocks(add_node("b"), 1, {shared, pseudo_random(3, 7000)}, {0, 1}, b, 1);
  drop(ra);
  std::uint64_t blocks = 0, segments = 0;
  ASSERT_TRUE(sweep(conn(), blocks, segments));
  // Three distinct blocks were stored, and only the 6000-byte one loses its last reference, which
  // leaves two rows. The segment that goes is the block list of `ra`.
  EXPECT_EQ(blocks, 1u);  // the block only ra had; `shared` keeps its first row
  EXPECT_EQ(segments, 1u);
  EXPECT_EQ(count("SELECT count(*) FROM blocks"), 2);
  expect_restores(rb, b);

  // Nothing left to remove.
  ASSERT_TRUE(sweep(conn(), blocks, segments));
  // Still 1 from the first sweep: the second one finds no block to add and does not reset the
  // caller's counter.
  EXPECT_EQ(blocks, 1u);
}

TEST_F(CollectTest, AMissingSegmentStopsTheSweepBeforeAnyDeletion) {
  base::Bytes a;
  add_blocks(node_, 1, {pseudo_random(1, 100)}, {0}, a);
  const std::int64_t other = add_blocks(add_node("o"), 1, {pseudo_random(2, 100)}, {0}, a);
  // Leaves the sweep something it could delete, so that the unchanged snapshot below shows it
  // stopped first.
  drop(other);
  // A block list is a run of 32-byte segment ids, so `substr` picks the first id of each list. The
  // surviving revision has a single segment, and this removes it while the list still names it.
  ASSERT_TRUE(
      conn().execute("DELETE FROM block_segments WHERE id IN (SELECT substr(segments, 1, 32) FROM "
                     "block_revisions)"));
  const std::string before = snapshot();
  std::uint64_t blocks = 0, segments = 0;
  auto r = sweep(conn(), blocks, segments);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid index: a block list segment is missing");
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(blocks + segments, 0u);
}

TEST_F(CollectTest, ASparsePackIsRewrittenAndStillRestores) {
  // One frame of ten blocks; a second revision keeps half of them alive.
  std::vector<base::Bytes> pieces;
  for (int i = 0; i < 10; ++i)
    pieces.push_back(pseudo_random(static_cast<std::uint64_t>(i), 200000));
  base::Bytes a, b;
  // All ten blocks share one frame, so the dead half cannot go without copying the live half out:
  // 1,000,000 of 2,000,000 raw bytes.
  const std::int64_t ra = add_blocks(node_, 1, pieces, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, a, 10);
  const std::vector<base::Bytes> half(pieces.begin(), pieces.begin() + 5);
  // The order is reversed, so the restore below must follow the block list and not the order of
  // the blocks in the pack.
  const std::int64_t rb = add_blocks(add_node("b"), 1, half, {4, 3, 2, 1, 0}, b);
  const auto old_packs = packs();
  drop(ra);

  const CollectCounts c = counts();
  EXPECT_EQ(c.blocks_removed, 5u);
  EXPECT_EQ(c.packs_rewritten, 1u);
  EXPECT_EQ(c.bytes_copied, 5u * 200000u);
  // The sparse pack goes after the rewrite; rb's own pack, whose blocks all
  // kept their first rows in the old pack, goes as an orphan.
  EXPECT_EQ(c.packs_deleted, 2u);
  const auto now = packs();
  ASSERT_EQ(now.size(), 1u);
  EXPECT_TRUE(std::find(old_packs.begin(), old_packs.end(), now[0]) == old_packs.end());
  EXPECT_EQ(parse_key(now[0])->first, generation_);
  expect_restores(rb, b);
}

// Packs of raw 100 bytes each with 20 or 21 bytes dead.
TEST_F(CollectTest, TwentyPercentDeadStaysTwentyOneGoes) {
  for (std::uint32_t dead : {20u, 21u}) {
    // Each case gets a fresh vault, since the pack left by the first would otherwise count in the
    // second. `generation_` is not reset and simply goes on.
    TearDown();
    SetUp();
    base::Bytes all, keep;
    const base::Bytes live = pseudo_random(dead, 100 - dead), gone = pseudo_random(dead + 50, dead);
    const std::int64_t first = add_blocks(node_, 1, {live, gone}, {0, 1}, all);
    // The live block referenced from a revision of its own.
    blocks::Entry e{base::blake3(base::ByteView(live)), 100 - dead};
    // Built by hand, because `add_blocks` would write a second pack. Here the new revision only
    // points at the live block already stored, so the single pack holds 80 live and 20 dead bytes,
    // or 79 and 21.
    const auto segs = segments(std::vector<Entry>{e});
    ASSERT_TRUE(conn().execute("INSERT INTO block_segments(id, entries) VALUES (?1, ?2)",
                               segs[0].id.bytes, segs[0].entries));
    const std::int64_t second = insert(
        row_for(add_node("k"), 1, live, segs[0].id.bytes, index::kCodecBlocks, std::nullopt, 0));
    ASSERT_TRUE(conn().execute("INSERT INTO block_revisions(rev_id, segments) VALUES (?1, ?2)",
                               second, segs[0].id.bytes));
    drop(first);
    const CollectCounts c = counts();
    EXPECT_EQ(c.blocks_removed, 1u) << dead;
    // The limit itself is still kept: 20 of 100 bytes dead leaves the pack alone, 21 of 100
    // rewrites it. One small pack is too few to be merged, so only the dead share decides.
    EXPECT_EQ(c.packs_rewritten, dead == 21 ? 1u : 0u) << dead;
    expect_restores(second, live);
  }
}

TEST_F(CollectTest, EightSmallPacksAreMergedSevenStay) {
  std::vector<std::pair<std::int64_t, base::Bytes>> revs;
  for (int i = 0; i < 8; ++i) {
    base::Bytes content;
    const std::int64_t node = add_node("f" + std::to_string(i));
    const std::int64_t id =
        add_blocks(node, 1, {pseudo_random(static_cast<std::uint64_t>(i), 20000)}, {0}, content);
    revs.emplace_back(id, content);
    // After the seventh pack a run must change nothing; the eighth, added on the next turn, is
    // what sets off the merge below.
    if (i == 6) {
      EXPECT_EQ(counts().packs_rewritten, 0u);
      EXPECT_EQ(packs().size(), 7u);
    }
  }
  const CollectCounts c = counts();
  EXPECT_EQ(c.packs_rewritten, 8u);
  EXPECT_EQ(c.packs_deleted, 8u);
  EXPECT_EQ(c.bytes_copied, 8u * 20000u);
  EXPECT_EQ(packs().size(), 1u);
  EXPECT_EQ(count("SELECT count(DISTINCT pack) FROM block_frames"), 1);
  for (const auto& [id, content] : revs) expect_restores(id, content);
}

TEST_F(CollectTest, APackWithOnlyDeadBlocksIsDeletedWithoutARewrite) {
  base::Bytes a, b;
  const std::int64_t ra = add_blocks(node_, 1, {pseudo_random(1, 30000)}, {0}, a);
  const std::int64_t rb = add_blocks(add_node("b"), 1, {pseudo_random(2, 5000000)}, {0}, b);
  drop(ra);
  const CollectCounts c = counts();
  // One block, one segment and one pack file go. Nothing in that pack is alive, so no pack is
  // rewritten and no byte is copied.
  EXPECT_EQ(c, (CollectCounts{1, 1, 1, 0, 0}));
  EXPECT_EQ(packs().size(), 1u);
  expect_restores(rb, b);
}

TEST_F(CollectTest, ABlockThatDoesNotMatchStopsTheRewriteAndKeepsEverything) {
  std::vector<std::pair<std::int64_t, base::Bytes>> revs;
  for (int i = 0; i < 8; ++i) {
    base::Bytes content;
    const std::int64_t id = add_blocks(add_node("f" + std::to_string(i)), 1,
                                       {pseudo_random(static_cast<std::uint64_t>(i), 3000),
                                        pseudo_random(static_cast<std::uint64_t>(i + 100), 3000)},
                                       {0, 1}, content);
    revs.emplace_back(id, content);
  }
  // In the first pack (by key), the row of one block points at the other's bytes.
  base::Bytes first_id;
  {
    // Takes the block at the lowest offset of the first pack, which is at 0. The inner scope ends
    // this read before the row is updated.
    auto st = conn().prepare(
        "SELECT b.id FROM blocks b JOIN block_frames f ON b.frame = f.id ORDER BY f.pack, b.at "
        "LIMIT 1");
    ASSERT_TRUE(st->step().value());
    first_id = st->get_blob(0).value();
  }
  // Each block is 3000 bytes, so offset 3000 is where the second block of the frame starts: the
  // bytes read there are whole but hash to another id.
  ASSERT_TRUE(conn().execute("UPDATE blocks SET at = 3000 WHERE id = ?1", first_id));

  const auto before_packs = packs();
  const std::string before = snapshot();
  const std::uint64_t generation = generation_;
  auto r = run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "object or marker is damaged: a block does not match its id");
  EXPECT_EQ(packs(), before_packs);  // new packs deleted, old ones kept
  EXPECT_EQ(snapshot(), before);
  // The failed run has used up a generation although its new packs are gone, so the next pack does
  // not reuse that number.
  EXPECT_EQ(generation_, generation + 1);
  // Puts the true offset back, so that the restores test the kept packs and not the row changed
  // above.
  ASSERT_TRUE(conn().execute("UPDATE blocks SET at = 0 WHERE id = ?1", first_id));
  for (const auto& [id, content] : revs) expect_restores(id, content);
}

TEST_F(CollectTest, OrphanSweepDeletesOnlyUnreferencedPackFiles) {
  base::Bytes a;
  const std::int64_t ra = add_blocks(node_, 1, {pseudo_random(1, 1000)}, {0}, a);
  // Flushed to the store but never passed to `insert_frames`, so the file exists while no index
  // row names it.
  PackWriter unrecorded(*store_, 99, 3, false);
  ASSERT_TRUE(unrecorded.add_block(base::blake3(testing::bytes_of("o")), testing::bytes_of("o")));
  ASSERT_TRUE(unrecorded.seal_frame());
  ASSERT_TRUE(unrecorded.flush_pack());
  ASSERT_TRUE(
      store_->backend().write_new("bpacks/00000000000000000001/temp", testing::bytes_of("x")));
  ASSERT_EQ(packs().size(), 3u);

  auto n = sweep_orphans(conn(), *store_);
  ASSERT_TRUE(n);
  // Only the unrecorded pack counts. The `temp` file has no index row either but is left alone, so
  // two of the three files remain.
  EXPECT_EQ(*n, 1u);
  EXPECT_FALSE(fs::exists(store_->backend().path_of(unrecorded.written()[0].key).value()));
  EXPECT_EQ(packs().size(), 2u);
  expect_restores(ra, a);
}

}  // namespace
}  // namespace kestrin::blocks
