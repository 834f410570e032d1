// Capture of one file: unchanged detection, full and delta encodings and
// the chain limit, the snapshot and its checks.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/random.h"
#include "engine/capture/tests/capture_content.h"
#include "engine/capture/tests/capture_fixture.h"
#include "engine/restore/restore.h"

namespace kestrin::capture::testing {
namespace {

using journal::testing::bytes;

// Each test makes a node, writes a file under the source folder and takes it through capture_file,
// which stores a revision, or prepare_file, which stops at a result not yet stored. The result is
// then compared by codec, depth, sequence, size and hash, or rebuilt and compared byte for byte.
// Index, store, spool folder, clock and settings come from the fixture, and the
// settings_.after_snapshot hook lets a test act between the snapshot and the check that follows
// it. Some tests go round the fixture through plan, prepare_detached_opened and finish, to reach
// the parts that work without the index.
TEST_F(FileCaptureTest, UnchangedMeansSameHashAndSizeAsTheNewestCommittedRevision) {
  const std::int64_t n = node("f");
  const fs::path p = write_file("f", "first");
  auto r1 = capture_file(n, p);
  ASSERT_TRUE(r1);

  // Only the modification time changed.
  struct timeval times[2] = {{1000, 0}, {1000, 0}};
  // Both times move to second 1000 while the bytes stay, so the Unchanged answer has to come from
  // the content.
  ASSERT_EQ(::utimes(p.c_str(), times), 0);
  auto same = prepare_file(n, p);
  ASSERT_TRUE(same.has_value()) << outcome(same);
  ASSERT_TRUE(std::holds_alternative<Unchanged>(*same));
  EXPECT_EQ(std::get<Unchanged>(*same).revision_id, r1->id);

  // Back to the first content after a second one: that is a change.
  write_file("f", "second");
  auto r2 = capture_file(n, p);
  ASSERT_TRUE(r2);
  write_file("f", "first");
  auto r3 = capture_file(n, p);
  ASSERT_TRUE(r3);
  // The content equals revision 1, but the comparison is with the newest revision, which holds
  // "second". A match further back in the history does not count, so a third revision is made.
  EXPECT_EQ(r3->seq, 3);

  // A newest revision that is not committed is passed over.
  write_file("f", "second");
  auto r4 = capture_file(n, p);
  ASSERT_TRUE(r4);
  // With r4 out of the committed state, r3 holding "first" becomes the newest committed revision
  // and so the one to compare with.
  ASSERT_TRUE(conn().execute("UPDATE revisions SET state = 2 WHERE id = ?1", r4->id));
  auto older = prepare_file(n, p);
  ASSERT_TRUE(older.has_value());
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<Prepared>>(*older));
  // The file still holds "second", as r4 does, yet a revision is prepared because r4 is not
  // compared. Its number stays taken all the same: the next one is 5, not 4.
  EXPECT_EQ(std::get<std::unique_ptr<Prepared>>(*older)->revision.seq, 5);
  write_file("f", "first");
  auto back = prepare_file(n, p);
  ASSERT_TRUE(back.has_value());
  ASSERT_TRUE(std::holds_alternative<Unchanged>(*back));
  // The id must be that of r3. r1 has the same hash and size, so naming it would show that the
  // wrong revision was looked up.
  EXPECT_EQ(std::get<Unchanged>(*back).revision_id, r3->id);
  expect_spool_empty();
}

TEST_F(FileCaptureTest, AnEmptyFileIsCapturedOnceWithTheHashOfNothing) {
  const std::int64_t n = node("empty");
  const fs::path p = write_file("empty", "");
  auto r = capture_file(n, p);
  ASSERT_TRUE(r);
  // Size zero is a valid revision and not a sign of a missing one, so the second look below can
  // find it and answer Unchanged.
  EXPECT_EQ(r->size, 0);
  EXPECT_EQ(r->blake3, journal::testing::hash_of({}));
  auto again = prepare_file(n, p);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(std::holds_alternative<Unchanged>(*again));
}

TEST_F(FileCaptureTest, DeltasChainUpToEightDeepThenAFullRevisionStarts) {
  const std::int64_t n = node("doc");
  std::string content = text(300'000);
  const fs::path p = write_file("doc", content);
  std::vector<std::pair<std::int64_t, std::int64_t>> shape;  // codec, chain_depth
  std::optional<index::Revision> last;
  for (int i = 0; i < 11; ++i) {
    // One byte changes per pass, at offsets 0, 997, 1994 and so on up to 9970. The edits add up,
    // so the content of pass i holds i + 1 of them.
    content[static_cast<std::size_t>(i) * 997] = static_cast<char>('A' + i);
    write_file("doc", content);
    last = capture_file(n, p);
    ASSERT_TRUE(last) << i;
    shape.emplace_back(last->codec, last->chain_depth);
    if (last->codec == index::kCodecDelta) {
      EXPECT_LT(last->stored_size, 2000) << "a small edit is a small delta";
    }
  }
  // Pass 0 has no base and is full at depth 0. Passes 1 to 8 are deltas, each one deeper than the
  // revision before. A delta in pass 9 would have depth 9, so a full revision starts again at
  // depth 0, and pass 10 builds on that one at depth 1.
  const std::vector<std::pair<std::int64_t, std::int64_t>> expected = {
      {1, 0}, {2, 1}, {2, 2}, {2, 3}, {2, 4}, {2, 5}, {2, 6}, {2, 7}, {2, 8}, {1, 0}, {2, 1}};
  EXPECT_EQ(shape, expected);
  // The deepest delta rebuilds to what the file held.
  auto deepest = revision_at(n, 9);
  ASSERT_TRUE(deepest);
  std::string at9 = text(300'000);
  // Sequence 9 was made in pass 8, the delta of depth 8. Its content is the starting text with the
  // nine edits of passes 0 to 8, so the rebuild has to go through the whole chain to match.
  for (int i = 0; i < 9; ++i) at9[static_cast<std::size_t>(i) * 997] = static_cast<char>('A' + i);
  EXPECT_EQ(materialized(idx(), store(), deepest->id, spool_), at9);
  EXPECT_EQ(materialized(idx(), store(), last->id, spool_), content);
  expect_spool_empty();
}

// Past one chunk the full and the delta encoding are made side by side, and
// the one that finishes first cuts the other short; past 16 MiB the delta is
// made first and the full encoding only while it is still shorter. The
// shorter one is kept all the same, whichever it is, at either size.
TEST_F(FileCaptureTest, TheShorterOfTheFullAndTheDeltaEncodingIsKept) {
  // 9 MiB and 17 MiB lie on the two sides of the 16 MiB limit, so both ways of making the
  // encodings are run with the same cases.
  for (const std::size_t size : {std::size_t{9} << 20, std::size_t{17} << 20}) {
    SCOPED_TRACE(size);
    // Both sizes use the file name "big", but a node of its own gives each size its own history.
    // The first capture of the second size therefore has no base left over from the first.
    const std::int64_t n = node("big" + std::to_string(size));
    const std::string first = noise(size);
    const fs::path p = write_file("big", first);
    ASSERT_TRUE(capture_file(n, p));
    std::string rewritten = first;
    // Noise hardly compresses, so a full encoding stays near the file's size. A delta has to carry
    // little more than the 64 KiB of text put in the middle, which compresses well and stays below
    // 40'000 bytes.
    rewritten.replace(rewritten.size() / 2, 65536, text(65536, 3));
    struct Case {
      const char* name;
      std::string content;
      std::int64_t codec;
      std::uint64_t most_stored;
    };
    // The order matters, because each case is captured against the one before it. The other noise
    // shares nothing with its base and does not compress, so its full encoding may be slightly
    // longer than the input, hence the 1 MiB of room. The text then follows that noise, which is
    // no help as a base, while the text compresses well by itself.
    const Case cases[] = {
        {"rewritten in the middle", rewritten, index::kCodecDelta, 40'000},
        {"other noise", noise(size + 1), index::kCodecFull, size + (1u << 20)},
        {"text", text(size), index::kCodecFull, size / 4},
    };
    for (const Case& c : cases) {
      write_file("big", c.content);
      auto r = capture_file(n, p);
      ASSERT_TRUE(r) << c.name;
      EXPECT_EQ(r->codec, c.codec) << c.name;
      EXPECT_LT(static_cast<std::uint64_t>(r->stored_size), c.most_stored) << c.name;
      // The comparison is made inside EXPECT_TRUE so that a failure does not print two strings of
      // many megabytes.
      EXPECT_TRUE(materialized(idx(), store(), r->id, spool_) == c.content) << c.name;
    }
  }
  expect_spool_empty();
}

TEST_F(FileCaptureTest, AnEncryptedVaultStoresEveryRevisionInFull) {
  // The vault is encrypted before the first capture, so no unsealed revision exists that a later
  // one could be based on.
  encrypt();
  const std::int64_t n = node("doc");
  std::string content = text(200'000);
  const fs::path p = write_file("doc", content);
  for (int i = 0; i < 3; ++i) {
    // One more byte is set in each pass so that a new revision is due. In a vault without
    // encryption edits this small give deltas, as the chain test shows, so codec and depth here
    // show the effect of sealing.
    content[static_cast<std::size_t>(i)] = 'x';
    write_file("doc", content);
    auto r = capture_file(n, p);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->codec, index::kCodecFull);
    EXPECT_EQ(r->chain_depth, 0);
    EXPECT_EQ(r->crypto, index::kCryptoSealed);
    // A sealed newest revision can never be a base: no index needed.
    auto planned = plan(idx(), n);
    ASSERT_TRUE(planned.has_value());
    // The outer value says that planning did not fail; the inner one says that the capture can be
    // prepared without the index. Both have to be checked before the plan is read.
    ASSERT_TRUE(planned->has_value());
    EXPECT_EQ((*planned)->next_seq, r->seq + 1);
  }
  EXPECT_EQ(materialized(idx(), store(), revision_at(n, 3)->id, spool_), content);
}

// An empty inner value from plan is an answer and not a failure: a delta is possible, so the file
// has to be prepared where the index and the store can be reached.
TEST_F(FileCaptureTest, PlanSendsPossibleDeltasToTheVaultThread) {
  const std::int64_t n = node("f");
  auto empty = plan(idx(), n);
  ASSERT_TRUE(empty.has_value() && empty->has_value());
  // Without an earlier revision there is nothing to make a delta of, so the plan is detached, has
  // no previous revision and starts at sequence 1.
  EXPECT_FALSE((*empty)->previous.has_value());
  EXPECT_EQ((*empty)->next_seq, 1);

  auto rev = capture_file(n, write_file("f", "content"));
  ASSERT_TRUE(rev);
  struct Case {
    std::int64_t depth;
    bool detached;
  };
  // A delta on depth 7 would have depth 8, which is still allowed. On depth 8 it would have depth
  // 9, so a full revision is certain and the plan can be detached.
  for (const Case c : {Case{0, false}, Case{7, false}, Case{8, true}}) {
    // The depth is written straight into the index, which saves building a real chain of that
    // length. plan goes by the stored number and does not count the chain.
    ASSERT_TRUE(
        conn().execute("UPDATE revisions SET chain_depth = ?1 WHERE id = ?2", c.depth, rev->id));
    auto p = plan(idx(), n);
    ASSERT_TRUE(p.has_value());
    ASSERT_EQ(p->has_value(), c.detached) << c.depth;
    if (c.detached) {
      // A detached plan still carries the id and hash of the previous revision, because unchanged
      // content has to be recognised without asking the index.
      EXPECT_EQ((*p)->previous->id, rev->id);
      EXPECT_EQ((*p)->previous->blake3, rev->blake3);
      EXPECT_EQ((*p)->next_seq, 2);
    }
  }
}

TEST_F(FileCaptureTest, AFileThatChangesDuringTheSnapshotIsNotStored) {
  const std::int64_t n = node("f");
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> change;
  };
  // Appending changes size and content, while touching leaves both as they were and moves just the
  // times. The second case therefore needs a check of the file's times, since comparing sizes or
  // bytes would find nothing.
  const Case cases[] = {
      {"appended",
       [](const fs::path& p) {
         auto fd = base::open_fd(p, O_WRONLY | O_APPEND);
         ASSERT_TRUE(fd.has_value());
         ASSERT_TRUE(base::write_all(fd->get(), bytes("more")).has_value());
       }},
      {"touched",
       [](const fs::path& p) {
         // The hook runs twice for this case, once on each road, so the counter must give a new
         // time on each call. With a fixed time the second call would set what the file already
         // has, and the detached road would see no change.
         static long when = 12345;
         ++when;
         struct timeval times[2] = {{when, 0}, {when, 0}};
         ASSERT_EQ(::utimes(p.c_str(), times), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path p = write_file("f", text(100'000));
    // The hook runs once the snapshot is taken and before the file is checked again, so the change
    // falls exactly into the gap that the check has to cover.
    settings_.after_snapshot = [&] { c.change(p); };
    auto prep = prepare_file(n, p);
    ASSERT_FALSE(prep.has_value());
    EXPECT_EQ(prep.error().kind(), Error::SourceChanged);
    // The detached road checks the same.
    auto fd = base::open_fd(p, O_RDONLY);
    ASSERT_TRUE(fd.has_value());
    // The empty plan names no previous revision, so the content cannot be answered as Unchanged
    // and the refusal must come from the check of the source. The descriptor was opened before the
    // hook changes the file.
    auto detached = prepare_detached_opened(DetachedPlan{}, n, std::move(*fd), now_, 1, settings_);
    ASSERT_FALSE(detached.has_value());
    EXPECT_EQ(detached.error().kind(), Error::SourceChanged);
    expect_spool_empty();
  }
  // The refusals must leave no trace in the index either, not even a revision that was started and
  // given up.
  EXPECT_TRUE(idx().revisions_for(n)->empty());
}

TEST_F(FileCaptureTest, ALargeFileWithoutABaseIsEncodedAsItIsRead) {
  // Too large for memory and with nothing to become a delta of: the detached
  // road encodes the file itself, and must come to the very revision the
  // road through a private copy makes, or refuse a file that changed.
  const std::int64_t n = node("f");
  const std::string content = text(kMemorySnapshot + 100'000);
  const fs::path p = write_file("f", content);
  auto copied = prepare_file(n, p);
  ASSERT_TRUE(copied.has_value()) << copied.error().message();
  const auto& want = std::get<std::unique_ptr<Prepared>>(*copied);
  auto fd = base::open_fd(p, O_RDONLY);
  ASSERT_TRUE(fd.has_value());
  auto direct = prepare_detached_opened(DetachedPlan{}, n, std::move(*fd), now_, 1, settings_);
  ASSERT_TRUE(direct.has_value()) << direct.error().message();
  const auto& got = std::get<std::unique_ptr<Prepared>>(*direct);
  // The containers must agree byte for byte, so the encoding may not depend on whether it was made
  // from the copy or from the file itself.
  EXPECT_TRUE(got->bytes == want->bytes);
  EXPECT_EQ(got->snapshot_blake3, base::blake3(bytes(content)));
  EXPECT_EQ(got->revision.blake3, want->revision.blake3);
  EXPECT_EQ(got->size, content.size());

  // A previous revision of the same content makes it unchanged.
  DetachedPlan same;
  // Revision 41 does not exist in the index. That it comes back below shows that the answer is
  // taken from the plan alone, by hash and size.
  same.previous =
      DetachedPlan::Previous{want->revision.blake3, 41, static_cast<std::int64_t>(content.size())};
  // The descriptor was moved into the call before, so the file has to be opened anew, which also
  // starts reading at its beginning.
  fd = base::open_fd(p, O_RDONLY);
  ASSERT_TRUE(fd.has_value());
  auto unchanged = prepare_detached_opened(same, n, std::move(*fd), now_, 1, settings_);
  ASSERT_TRUE(unchanged.has_value());
  EXPECT_EQ(std::get<Unchanged>(*unchanged), Unchanged{41});

  for (const bool append : {true, false}) {
    SCOPED_TRACE(append ? "appended" : "touched");
    write_file("f", content);
    // Here the file is encoded while it is read, so a change can be noticed only after work has
    // been done. The refusal must still leave the spool empty. A fixed time is enough in this hook
    // because write_file has just given the file a current one.
    settings_.after_snapshot = [&] {
      if (append) {
        auto w = base::open_fd(p, O_WRONLY | O_APPEND);
        ASSERT_TRUE(w.has_value());
        ASSERT_TRUE(base::write_all(w->get(), bytes("more")).has_value());
      } else {
        struct timeval times[2] = {{777, 0}, {777, 0}};
        ASSERT_EQ(::utimes(p.c_str(), times), 0);
      }
    };
    fd = base::open_fd(p, O_RDONLY);
    ASSERT_TRUE(fd.has_value());
    auto changed = prepare_detached_opened(DetachedPlan{}, n, std::move(*fd), now_, 1, settings_);
    ASSERT_FALSE(changed.has_value());
    EXPECT_EQ(changed.error().kind(), Error::SourceChanged);
    expect_spool_empty();
  }
}

TEST_F(FileCaptureTest, TheSnapshotIsAPrivateFileInTheSpool) {
  // Only a snapshot too large to be held in memory is written to the spool.
  const std::int64_t n = node("f");
  const fs::path p = write_file("f", std::string(kMemorySnapshot + 1, 's'));
  ::chmod(p.c_str(), 0644);
  // The count guards against a loop over an empty folder, which would run none of the checks
  // inside and still pass.
  int seen = 0;
  // The snapshot file exists only while prepare_file runs, so the hook is the place to look at it;
  // afterwards the spool must be empty again.
  settings_.after_snapshot = [&] {
    for (const auto& e : fs::directory_iterator(spool_)) {
      struct stat st {};
      ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
      // The source was given mode 0644, so 0600 shows that the copy does not take over the
      // permissions of the file it was made from.
      EXPECT_EQ(st.st_mode & 0777, 0600u) << e.path();
      EXPECT_TRUE(e.path().filename().string().starts_with(".kestrin-restore-"));
      ++seen;
    }
  };
  ASSERT_TRUE(prepare_file(n, p).has_value());
  EXPECT_EQ(seen, 1);
  expect_spool_empty();
}

TEST_F(FileCaptureTest, ASnapshotHeldInMemoryIsNotAlsoWrittenToTheSpool) {
  const std::int64_t n = node("f");
  // The limit itself still counts as fitting in memory. Together with the test above, which uses
  // one byte more, this fixes the boundary on both sides.
  for (const std::size_t size : {std::size_t{13}, std::size_t{kMemorySnapshot}}) {
    const fs::path p = write_file("f", std::string(size, 'm'));
    // Starting at -1 tells a hook that never ran from one that ran and found no files.
    int seen = -1;
    settings_.after_snapshot = [&] {
      seen = static_cast<int>(std::distance(fs::directory_iterator(spool_), {}));
    };
    auto prep = prepare_file(n, p);
    ASSERT_TRUE(prep.has_value()) << size;
    EXPECT_EQ(seen, 0) << size;
    expect_spool_empty();
  }
}

TEST_F(FileCaptureTest, OnlyRegularFilesAreCaptured) {
  const std::int64_t n = node("f");
  const fs::path target = write_file("target", "x");
  // The link leads to a regular file that could be captured, so the refusal shows that the link
  // itself is judged and not its target.
  fs::create_symlink(target, src_ / "link");
  fs::create_directory(src_ / "folder");
  struct Case {
    const char* name;
    Error::Kind kind;
  };
  // A link or a folder is there but of the wrong type, hence InvalidPath. A missing file is a
  // failure of the system call, and facts must keep that reason as NotFound.
  for (const Case c : {Case{"link", Error::InvalidPath}, Case{"folder", Error::InvalidPath},
                       Case{"missing", Error::Io}}) {
    auto prep = prepare_file(n, src_ / c.name);
    ASSERT_FALSE(prep.has_value()) << c.name;
    EXPECT_EQ(prep.error().kind(), c.kind) << c.name;
  }
  auto missing = facts(src_ / "missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().io_error()->kind, base::IoKind::NotFound);
}

TEST_F(FileCaptureTest, AnEncodingThatDoesNotReproduceTheSnapshotIsRefused) {
  const fs::path p = write_file("f", "what the file holds");
  auto fd = base::open_fd(p, O_RDONLY);
  ASSERT_TRUE(fd.has_value());
  Candidate c;
  auto stats = codec::encode_full(std::move(*fd), c.container, 3, true);
  ASSERT_TRUE(stats.has_value());
  c.stats = *stats;
  // The container is a valid one of the real content, but the hash given to finish belongs to
  // another text. The 19 is the true length of "what the file holds", so the size agrees and only
  // the hash can reveal the mismatch.
  const base::Hash32 other = base::blake3(std::string_view("what the file held"));
  auto r = finish(std::move(c), node("f"), 1, 0, 19, other, now_, 1, settings_);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "object or marker is damaged: encoding does not reproduce the snapshot");

  Candidate broken;
  // These bytes cannot be decoded at all, so finish fails earlier than in the case above. It must
  // report damage there too and may not pass on the default stats of the candidate.
  broken.container = bytes("KSC1 but not really");
  auto bad = finish(std::move(broken), node("g"), 1, 0, 19, other, now_, 1, settings_);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), Error::Damaged);
}

}  // namespace
}  // namespace kestrin::capture::testing
