// Capture of large files as block revisions, proved by restoring them.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "engine/blocks/blocks.h"
#include "engine/blocks/tests/blocks_fixture.h"
#include "engine/restore/restore.h"

namespace kestrin::blocks {
namespace {

using testing::pseudo_random;

// Small blocks, so that a few MiB show what hundreds of MiB would.
const Params kSmall{1, 1048576, 1024, 4096, 16384};

// Fixture for captures with the small block sizes. Each call writes the content over the same file
// in the work directory and captures it, so calling twice for one node stands for a file edited
// between two captures. The pack helpers look at the store itself, while the tests count index
// rows separately, so a block stored but not indexed, or the reverse, shows up as a difference.
class CaptureTest : public testing::VaultTest {
 protected:
  // A node of 0 stands for the fixture's own node. The generation is raised before use, so no two
  // captures in a test share one. The after_cut hook is handed on to capture and lets a test
  // change the file partway through.
  Result<CaptureOutcome> capture_file(const base::Bytes& content, std::int64_t node = 0,
                                      std::function<void()> after_cut = {}) {
    const fs::path file = work_ / "large";
    testing::write_whole(file, content);
    CaptureArgs args{.node_id = node ? node : node_,
                     .captured_ns = 5000,
                     .generation = ++generation_,
                     .params = kSmall,
                     .level = 3,
                     .compress = true,
                     .after_cut = std::move(after_cut)};
    return capture(*index_, *store_, file, args);
  }
  // Unwraps a result that must be a new revision. An error or an Unchanged outcome fails the test
  // but returns an empty Captured instead of stopping, so the checks that follow still run and may
  // fail as well.
  Captured captured(const Result<CaptureOutcome>& r) {
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
    if (!r) return {};
    EXPECT_TRUE(std::holds_alternative<Captured>(*r));
    return std::holds_alternative<Captured>(*r) ? std::get<Captured>(*r) : Captured{};
  }
  std::size_t pack_files() const { return store_->backend().list("bpacks/").value().size(); }
  // Adds up the file sizes on disk, which makes it independent of the sizes the index or the
  // capture report.
  std::uint64_t pack_bytes() const {
    std::uint64_t n = 0;
    const auto keys = store_->backend().list("bpacks/").value();
    for (const auto& key : keys) {
      n += fs::file_size(store_->backend().path_of(key).value());
    }
    return n;
  }
};

TEST_F(CaptureTest, StoresABlockRevisionThatRestoresByteExact) {
  const base::Bytes content = pseudo_random(1, 3 << 20);
  const Captured c = captured(capture_file(content));
  EXPECT_EQ(c.seq, 1);
  EXPECT_EQ(c.size, content.size());
  // The vault held no packs before, so everything on disk was written by this capture and the two
  // totals must match to the byte.
  EXPECT_EQ(c.stored, pack_bytes());

  const index::Revision row = index_->revision(c.revision_id).value().value();
  EXPECT_EQ(row.codec, index::kCodecBlocks);
  EXPECT_EQ(row.size, static_cast<std::int64_t>(content.size()));
  EXPECT_EQ(row.captured_ns, 5000);
  EXPECT_EQ(row.crypto, index::kCryptoPlain);
  EXPECT_EQ(row.stored_size, static_cast<std::int64_t>(c.stored));
  EXPECT_EQ(row.chain_depth, 0);
  // With no base and a chain depth of 0, a block revision is restored from its own list and not by
  // way of an earlier revision.
  EXPECT_FALSE(row.base_rev);
  const base::Hash32 h = base::blake3(base::ByteView(content));
  EXPECT_EQ(row.blake3, base::Bytes(h.bytes.begin(), h.bytes.end()));
  struct stat st {};
  ASSERT_EQ(::stat((work_ / "large").c_str(), &st), 0);
  EXPECT_EQ(row.mtime_ns, st.st_mtim.tv_sec * 1000000000ll + st.st_mtim.tv_nsec);
  // About one block per 4 KiB, each stored once.
  EXPECT_GT(count("SELECT count(*) FROM blocks"), 400);
  expect_restores(c.revision_id, content);
}

TEST_F(CaptureTest, AnUnchangedFileWritesNothing) {
  const base::Bytes content = pseudo_random(2, 1 << 20);
  const Captured first = captured(capture_file(content));
  const std::size_t packs = pack_files();
  const std::int64_t rows = count("SELECT count(*) FROM blocks");
  auto again = capture_file(content);
  // Not passed through captured(), which would count the expected Unchanged outcome as a failure.
  ASSERT_TRUE(again);
  EXPECT_EQ(std::get<Unchanged>(*again).revision_id, first.revision_id);
  EXPECT_EQ(pack_files(), packs);
  EXPECT_EQ(count("SELECT count(*) FROM blocks"), rows);
  EXPECT_EQ(count("SELECT count(*) FROM revisions"), 1);
}

TEST_F(CaptureTest, AnEditInTheMiddleAddsOnlyAFewBlocksAndSegments) {
  base::Bytes content = pseudo_random(3, 8 << 20);
  const Captured first = captured(capture_file(content));
  const std::int64_t blocks_before = count("SELECT count(*) FROM blocks");
  const std::int64_t segments_before = count("SELECT count(*) FROM block_segments");
  // The bound of two new segments below means something only if the list spans clearly more than
  // that.
  ASSERT_GT(segments_before, 4);

  base::Bytes edited = content;
  // XOR with 0xff changes every byte it touches, so the 100 bytes at 4 MiB are certain to differ
  // from the first capture.
  for (std::size_t i = 0; i < 100; ++i) edited[(4 << 20) + i] ^= 0xff;
  const Captured second = captured(capture_file(edited));
  EXPECT_EQ(second.seq, 2);
  EXPECT_LE(count("SELECT count(*) FROM blocks") - blocks_before, 4);
  EXPECT_LE(count("SELECT count(*) FROM block_segments") - segments_before, 2);
  EXPECT_LT(second.stored, 64u * 1024u);  // a few blocks, not the file

  // The older revision is restored after the newer one was stored, which shows that sharing blocks
  // did not disturb it.
  expect_restores(first.revision_id, content);
  expect_restores(second.revision_id, edited);
}

// The same at full size with the default block sizes: 300 MiB, about
// 19,000 blocks, of which an edit of 100 bytes in the middle renews one or
// two. Restores are compared by hash to keep one copy of the content.
TEST_F(CaptureTest, AnEditInTheMiddleOfA300MiBFileAddsOnlyAFewBlocks) {
  const Params defaults;
  // Goes to capture directly because capture_file always uses the small sizes. It still takes its
  // generation from the fixture's counter.
  auto capture_with_defaults = [&](const base::Bytes& content) {
    const fs::path file = work_ / "large";
    testing::write_whole(file, content);
    return captured(capture(*index_, *store_, file,
                            CaptureArgs{.node_id = node_,
                                        .captured_ns = 5000,
                                        .generation = ++generation_,
                                        .params = defaults,
                                        .level = 3,
                                        .compress = true,
                                        .after_cut = {}}));
  };
  // An ASSERT inside a lambda leaves only the lambda, so a failed restore of one revision does not
  // keep the other from being tried. The restored file is removed at once, so two 300 MiB outputs
  // never lie on disk together.
  auto restores_to = [&](std::int64_t rev, const base::Hash32& want) {
    const fs::path out = work_ / ("restored-" + std::to_string(rev));
    auto r = restore::restore(*index_, *store_, rev, out, false);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(base::blake3(testing::read_all(out)), want);
    fs::remove(out);
  };

  base::Bytes content = pseudo_random(30, 300u << 20);
  const base::Hash32 first_hash = base::blake3(base::ByteView(content));
  const Captured first = capture_with_defaults(content);
  const std::int64_t blocks_before = count("SELECT count(*) FROM blocks");
  const std::int64_t segments_before = count("SELECT count(*) FROM block_segments");
  EXPECT_GT(blocks_before, 15'000);

  // The content is edited in place, so the first hash has to be taken before this loop; afterwards
  // the first version exists only in the vault.
  for (std::size_t i = 0; i < 100; ++i) content[(150u << 20) + i] ^= 0xff;
  const base::Hash32 second_hash = base::blake3(base::ByteView(content));
  const Captured second = capture_with_defaults(content);
  // Releases the 300 MiB before the restores read whole files back into memory.
  content = {};
  EXPECT_EQ(second.seq, 2);
  EXPECT_LE(count("SELECT count(*) FROM blocks") - blocks_before, 4);
  EXPECT_LE(count("SELECT count(*) FROM block_segments") - segments_before, 2);
  EXPECT_LT(second.stored, 4u * defaults.max);  // a few blocks, not the file

  restores_to(first.revision_id, first_hash);
  restores_to(second.revision_id, second_hash);
}

TEST_F(CaptureTest, ARepeatedBlockIsStoredOnce) {
  const base::Bytes zeros(2 << 20, 0);  // cut at the maximum every time
  const Captured c = captured(capture_file(zeros));
  EXPECT_EQ(count("SELECT count(*) FROM blocks"), 1);
  auto row = index_->revision(c.revision_id).value().value();
  // The list keeps repeats although the table does not: 2097152 / 16384 gives 128 entries, all
  // naming the one stored block.
  EXPECT_EQ(block_list(conn(), row).value().size(), (2u << 20) / 16384);
  expect_restores(c.revision_id, zeros);
}

TEST_F(CaptureTest, BlocksAnotherFileStoredAreNotStoredAgain) {
  const base::Bytes content = pseudo_random(4, 1 << 20);
  captured(capture_file(content));
  const std::size_t packs = pack_files();
  // A second node has no revision of its own to be equal to, so this makes a new revision, yet it
  // finds all its blocks present and writes no pack.
  const Captured other = captured(capture_file(content, add_node("copy")));
  EXPECT_EQ(other.stored, 0u);
  EXPECT_EQ(pack_files(), packs);
  expect_restores(other.revision_id, content);
}

TEST_F(CaptureTest, AFileThatChangesWhileCutIsRefusedAndLeavesNoPacks) {
  const base::Bytes content = pseudo_random(5, 2 << 20);
  // The hook appends four bytes once the file has been cut, so what was read no longer matches the
  // file on disk. The capture must then fail and leave neither packs nor index rows behind.
  auto r = capture_file(content, 0, [&] {
    auto fd = base::open_fd(work_ / "large", O_WRONLY | O_APPEND);
    ASSERT_TRUE(base::write_all(fd->get(), testing::bytes_of("more")));
  });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(Error::SourceChanged));
  EXPECT_EQ(pack_files(), 0u);
  EXPECT_EQ(count("SELECT count(*) FROM revisions"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM block_frames"), 0);
}

TEST_F(CaptureTest, AnEqualOrdinaryRevisionEndsTheCaptureBeforeCutting) {
  const base::Bytes content = pseudo_random(6, 300000);
  // An ordinary full revision with the same content, not a block revision. Getting its id back
  // shows that the comparison works across both kinds.
  const std::int64_t full = add_full(node_, 1, content);
  auto r = capture_file(content);
  ASSERT_TRUE(r);
  EXPECT_EQ(std::get<Unchanged>(*r).revision_id, full);
  EXPECT_EQ(pack_files(), 0u);
}

TEST_F(CaptureTest, SkipsRevisionsThatAreNotCommitted) {
  const base::Bytes content = pseudo_random(7, 300000);
  const Captured first = captured(capture_file(content));
  // Takes the newest row out of the committed state while its content still equals the file. If
  // capture compared against it, the outcome would be Unchanged and captured() would fail.
  ASSERT_TRUE(conn().execute("UPDATE revisions SET state = 2 WHERE id = ?1", first.revision_id));
  add_full(node_, 0, pseudo_random(8, 10));  // an older committed revision
  // The damaged newest row is passed over; the new seq follows it anyway.
  const Captured second = captured(capture_file(content));
  // The seq comes after the highest existing one, 1, even though that row is not committed;
  // counting on from the committed row with seq 0 would give 1 again.
  EXPECT_EQ(second.seq, 2);
  expect_restores(second.revision_id, content);
}

TEST_F(CaptureTest, RefusesWhatIsNotARegularFile) {
  CaptureArgs args;
  args.node_id = node_;
  args.params = kSmall;
  // The work directory exists but is not a regular file, which gives a different error from the
  // absent path below.
  auto r = capture(*index_, *store_, work_, args);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(Error::InvalidPath));
  EXPECT_TRUE(capture(*index_, *store_, work_ / "absent", args).error().is(Error::Io));
}

TEST_F(CaptureTest, CommitRefusesABlockTheVaultDoesNotHold) {
  PackWriter w(*store_, 1, 3, true);
  // The length 7 matches both the text "nowhere" and the revision's size, so the missing block is
  // what is left to refuse.
  const std::vector<Entry> list = {Entry{base::blake3(testing::bytes_of("nowhere")), 7}};
  const NewRevision rev{
      .node_id = node_, .seq = 1, .size = 7, .blake3 = base::blake3(testing::bytes_of("x"))};
  auto r = commit(conn(), w, rev, list);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().reason(), "a block of the revision is not in the vault");
  EXPECT_EQ(count("SELECT count(*) FROM revisions"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM block_segments"), 0);
}

TEST_F(CaptureTest, PresentAsksInChunksOf512) {
  std::vector<BlockId> ids;
  // 1100 ids make chunks of 512, 512 and 76.
  for (int i = 0; i < 1100; ++i) ids.push_back(base::blake3(base::as_bytes(std::to_string(i))));
  PackWriter w(*store_, 1, 3, false);
  // These sit at the edges of the chunks: first and last of the first, first of the second, and
  // the very last id. An off-by-one in the splitting would lose one of them.
  for (int i : {0, 511, 512, 1099}) {
    ASSERT_TRUE(w.add_block(ids[static_cast<std::size_t>(i)], testing::bytes_of("b")));
  }
  // The order matters: the open frame is sealed, the pack holding it is flushed, and only then are
  // the written frames entered in the index, where present looks.
  ASSERT_TRUE(w.seal_frame());
  ASSERT_TRUE(w.flush_pack());
  ASSERT_TRUE(insert_frames(conn(), w.written()));
  auto found = present(conn(), ids);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, (std::unordered_set<BlockId>{ids[0], ids[511], ids[512], ids[1099]}));
}

class EncryptedCaptureTest : public testing::EncryptedVaultTest {};

TEST_F(EncryptedCaptureTest, SealsFramesAndRestores) {
  // This fixture does not derive from CaptureTest, so the file and the arguments are set up by
  // hand.
  const base::Bytes content = pseudo_random(9, 1 << 20);
  testing::write_whole(work_ / "large", content);
  CaptureArgs args;
  args.node_id = node_;
  args.generation = 1;
  args.params = kSmall;
  auto r = capture(*index_, *store_, work_ / "large", args);
  ASSERT_TRUE(r) << r.error().message();
  const auto c = std::get<Captured>(*r);
  EXPECT_EQ(index_->revision(c.revision_id).value()->crypto, index::kCryptoSealed);
  ASSERT_TRUE(restore::restore(*index_, *store_, c.revision_id, work_ / "out", false));
  EXPECT_EQ(testing::read_all(work_ / "out"), content);
}

}  // namespace
}  // namespace kestrin::blocks
