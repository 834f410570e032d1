// Capture through the journal: the order of its steps, retries, stale
// intents, and small-object batches.

#include <gtest/gtest.h>

#include <functional>

#include "engine/index/tests/journal_fixture.h"

namespace kestrin::journal::testing {
namespace {

// Calls back at every point and lets the capture go on.
class Watch : public CrashSeam {
 public:
  // The callback usually captures locals of the test by reference, so those have to outlive the
  // capture that is being watched.
  explicit Watch(std::function<void(After)> f) : f_(std::move(f)) {}
  // Returning success is what lets the capture continue. A seam that returns an error ends it at
  // that point, which is how CrashAt is used in the tests below.
  Result<void> reached(After point) override {
    f_(point);
    return {};
  }

 private:
  std::function<void(After)> f_;
};

// The helpers read the journal, the store and the packs directly, so a test can compare what the
// journal claims with what is really stored.
class JournalCaptureTest : public JournalTest {
 protected:
  // Without rows group_concat gives NULL, which becomes "-". Two rows at step 1 give "1,1".
  // Finished captures delete their row, so "-" means that nothing is pending.
  std::string journal_steps() {
    return one_text(conn(), "SELECT coalesce(group_concat(step, ','), '-') FROM journal");
  }
  // Looks the object up by the hash of the plain bytes, so it can be asked before the capture has
  // stored anything.
  bool object_present(const PendingCapture& p) {
    return store().get_object(store::ObjectId::of(p.bytes)).has_value();
  }
  std::size_t packs() { return pack::list(store()).value().packs.size(); }

  // Captures one item, alone or in a batch together with a capture of
  // another file; answers the item's revision id.
  Result<std::int64_t> capture_via(bool batch, const PendingCapture& p) {
    // The companion goes in first, so the item's id is the second answer. It also makes sure the
    // item shares its batch with something that has no history.
    if (!batch) return capture(conn(), store(), p);
    // A new name for each call gives a new node. With a reused one the companion would already be
    // indexed and would add nothing to the batch.
    const std::int64_t other = node("companion-" + std::to_string(++companions_));
    std::vector<PendingCapture> items{pending(other, 1, "companion"), p};
    // Each batch gets its own generation, starting at 101.
    auto ids = capture_batch(conn(), store(), items, ++generation_);
    if (!ids) return std::unexpected(ids.error());
    return (*ids)[1];
  }

  int companions_ = 0;
  // Starts well above the numbers that tests pass to capture_batch themselves, so their packs do
  // not fall into the same generation.
  std::uint64_t generation_ = 100;
};

// The watcher takes a snapshot at every point the capture reports, and the list of snapshots is
// compared as a whole. A step done too early or too late changes at least one line.
TEST_F(JournalCaptureTest, LooseCaptureMakesEachStepDurableInTurn) {
  const std::int64_t n = node("a");
  const PendingCapture p = pending(n, 1, "content of a", 42);
  const store::ObjectId id = store::ObjectId::of(p.bytes);
  std::vector<std::string> seen;
  // The synchronous setting has to be back at 1 at every point. A capture that raised it for a
  // durable write and did not lower it again would add the last suffix.
  Watch watch([&](After) {
    // The marker's key is made from the generation and the object, so the 42 here has to be the
    // one given to pending above.
    const bool marker = fs::exists(dir_ / "vault" / store::marker_key(42, id));
    seen.push_back("journal " + journal_steps() + (object_present(p) ? ", object" : "") +
                   (marker ? ", marker" : "") +
                   (revision_id(conn(), n, 1).value() ? ", revision" : "") +
                   (synchronous() == 1 ? "" : ", sync left raised"));
  });
  auto rev = capture(conn(), store(), p, &watch);
  ASSERT_TRUE(rev.has_value()) << rev.error().message();
  // The journal moves on only after the thing it vouches for exists: the object before step 2, the
  // marker before step 3. The last line shows the revision appearing and the row vanishing at the
  // same point, so there is no moment with neither of them.
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "journal 1",
                      "journal 1, object",
                      "journal 2, object",
                      "journal 2, object, marker",
                      "journal 3, object, marker",
                      "journal -, object, marker, revision",
                  }));

  // The object id and the stored size are worked out from the bytes here. The remaining fields
  // have to come back as they were handed in.
  index::RevisionInput want = p.revision;
  want.object_id.assign(id.bytes.begin(), id.bytes.end());
  want.stored_size = static_cast<std::int64_t>(p.bytes.size());
  auto row = idx().revision(*rev).value();
  ASSERT_TRUE(row.has_value());
  // Rebuilding an input from the row leaves out the row's own id, so all other fields can be
  // compared at once.
  EXPECT_EQ(index::RevisionInput(row->node_id, row->seq, row->captured_ns, row->mtime_ns, row->size,
                                 row->blake3, row->object_id, row->base_rev, row->chain_depth,
                                 row->codec, row->level, row->crypto, row->stored_size, row->state,
                                 row->pinned, row->meta),
            want);
  // A packed row would send readers to a pack, while these bytes lie in an object of their own.
  EXPECT_FALSE(idx().packed(*rev).value().has_value());
  expect_sound();
}

// A batch has four points where a loose capture has six, because one pack stands in for the
// objects and there are no markers.
TEST_F(JournalCaptureTest, BatchMakesEachStepDurableInTurn) {
  const std::int64_t a = node("a"), b = node("b");
  std::vector<PendingCapture> items{pending(a, 1, "small a"), pending(b, 1, "small b")};
  std::vector<std::string> seen;
  Watch watch([&](After) {
    // Both items appear in each snapshot, so an item running ahead of the other would show as
    // "1,5" or as a count of 1.
    seen.push_back("journal " + journal_steps() + ", packs " + std::to_string(packs()) +
                   ", revisions " + std::to_string(count("SELECT count(*) FROM revisions")) +
                   ", packed " + std::to_string(count("SELECT count(*) FROM packed")) +
                   (synchronous() == 1 ? "" : ", sync left raised"));
  });
  auto ids = capture_batch(conn(), store(), items, 31, &watch);
  ASSERT_TRUE(ids.has_value()) << ids.error().message();
  // The pack is complete before step 5 is recorded. After that the revisions, their packed rows
  // and the removal of the journal rows arrive together.
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "journal 1,1, packs 0, revisions 0, packed 0",
                      "journal 1,1, packs 1, revisions 0, packed 0",
                      "journal 5,5, packs 1, revisions 0, packed 0",
                      "journal -, packs 1, revisions 2, packed 2",
                  }));
  ASSERT_EQ(ids->size(), 2u);
  // The ids are looked up again by node, which proves that the answers follow the input order.
  EXPECT_EQ(*ids, (std::vector<std::int64_t>{revision_id(conn(), a, 1).value().value(),
                                             revision_id(conn(), b, 1).value().value()}));
  // The generation passed in, 31, has to end up in the pack's key.
  EXPECT_TRUE(pack::list(store()).value().packs.front().second.starts_with(
      "packs/" + store::generation_text(31) + "/"));
  EXPECT_TRUE(store().list().value().markers.empty()) << "packed objects get no marker";
  expect_sound();
}

// Several loose captures go through the journal's steps together: no item
// takes a step before every item's previous one is durable.
TEST_F(JournalCaptureTest, LooseBatchMakesEachStepDurableForAllInTurn) {
  const std::int64_t a = node("a"), b = node("b");
  // Two different generations in one call: each item's marker has to be named by its own
  // generation and not by the first item's.
  std::vector<PendingCapture> items{pending(a, 1, "loose a", 41), pending(b, 1, "loose b", 42)};
  auto markers = [&] {
    int n = 0;
    for (const PendingCapture& p : items) {
      n += fs::exists(dir_ / "vault" /
                      store::marker_key(p.generation, store::ObjectId::of(p.bytes)));
    }
    return n;
  };
  std::vector<std::string> seen;
  Watch watch([&](After) {
    // Adding the two booleans gives 0, 1 or 2. A 1 would mean that one object was stored while the
    // other was not.
    seen.push_back("journal " + journal_steps() + ", objects " +
                   std::to_string(object_present(items[0]) + object_present(items[1])) +
                   ", markers " + std::to_string(markers()) + ", revisions " +
                   std::to_string(count("SELECT count(*) FROM revisions")) +
                   (synchronous() == 1 ? "" : ", sync left raised"));
  });
  auto ids = capture_loose(conn(), store(), items, &watch);
  ASSERT_TRUE(ids.has_value()) << ids.error().message();
  // Each count jumps from 0 to 2 and the journal steps stay in pairs, which is the rule that no
  // item overtakes another.
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "journal 1,1, objects 0, markers 0, revisions 0",
                      "journal 1,1, objects 2, markers 0, revisions 0",
                      "journal 2,2, objects 2, markers 0, revisions 0",
                      "journal 2,2, objects 2, markers 2, revisions 0",
                      "journal 3,3, objects 2, markers 2, revisions 0",
                      "journal -, objects 2, markers 2, revisions 2",
                  }));
  EXPECT_EQ(*ids, (std::vector<std::int64_t>{revision_id(conn(), a, 1).value().value(),
                                             revision_id(conn(), b, 1).value().value()}));
  // Reading the second item back would reveal ids or bytes swapped between the two.
  EXPECT_EQ(content_of(idx().revision((*ids)[1]).value().value()), "loose b");
  // Several loose items still get objects of their own, so no pack may appear.
  EXPECT_EQ(packs(), 0u);
  expect_sound();
}

// Items with a past are answered or completed the way a capture of their
// own would, beside fresh ones, and the answers keep the input order.
TEST_F(JournalCaptureTest, LooseBatchCompletesEarlierAttemptsBesideNewItems) {
  for (bool seal : {false, true}) {
    SCOPED_TRACE(seal ? "sealed" : "plain");
    // The plain round comes first, since encryption stays on from here to the end of the test.
    if (seal) encrypt();
    // The prefix gives the second round its own nodes and contents, so it cannot be answered from
    // what the first one left.
    const std::string tag = seal ? "s" : "p";
    const std::int64_t done = node(tag + "done"), cut = node(tag + "cut"),
                       fresh = node(tag + "new");
    const PendingCapture indexed = pending(done, 1, tag + " indexed");
    const std::int64_t indexed_id = capture(conn(), store(), indexed).value();
    const PendingCapture stopped = pending(cut, 1, tag + " stopped");
    // Stops with the object stored and the row at step 2, so the batch below has to go on from
    // there instead of starting over.
    CrashAt crash(After::MarkedStored);
    ASSERT_FALSE(capture(conn(), store(), stopped, &crash).has_value());

    // The finished item stands last and the new one first. Answers grouped by kind instead of by
    // input would fail the checks below.
    std::vector<PendingCapture> items{pending(fresh, 1, tag + " fresh"), stopped, indexed};
    auto ids = capture_loose(conn(), store(), items);
    ASSERT_TRUE(ids.has_value()) << ids.error().message();
    ASSERT_EQ(ids->size(), 3u);
    EXPECT_EQ(content_of(idx().revision((*ids)[0]).value().value()), tag + " fresh");
    EXPECT_EQ(content_of(idx().revision((*ids)[1]).value().value()), tag + " stopped");
    // The same id as before means that no second revision was made for an item already indexed.
    EXPECT_EQ((*ids)[2], indexed_id);
    EXPECT_EQ(journal_rows(), 0);
  }
  expect_sound();
}

// The hashes a caller hands in go with the items in input order, also when
// some items are answered without an intent; each revision names its own
// bytes, sealed or plain, loose or packed.
TEST_F(JournalCaptureTest, GivenHashesNameEachItemsOwnBytes) {
  // Covers all four combinations of plain or sealed with loose or packed, since the hash takes a
  // different way through each.
  for (bool seal : {false, true}) {
    if (seal) encrypt();
    for (bool batch : {false, true}) {
      const std::string tag = std::string(seal ? "s" : "p") + (batch ? "b" : "l");
      SCOPED_TRACE(tag);
      const std::int64_t done = node(tag + "done");
      const PendingCapture indexed = pending(done, 1, tag + " indexed");
      const std::int64_t indexed_id = capture(conn(), store(), indexed).value();
      // The item that needs no intent comes first on purpose. Matching hashes to the remaining
      // items by count would give the second item the hash of the first.
      std::vector<PendingCapture> items{indexed, pending(node(tag + "a"), 1, tag + " first"),
                                        pending(node(tag + "b"), 1, tag + " second item")};
      std::vector<base::Hash32> hashes;
      for (const PendingCapture& p : items) hashes.push_back(base::blake3(p.bytes));
      auto ids = batch ? capture_batch(conn(), store(), items, 40, nullptr, hashes)
                       : capture_loose(conn(), store(), items, nullptr, hashes);
      ASSERT_TRUE(ids.has_value()) << ids.error().message();
      ASSERT_EQ(ids->size(), 3u);
      EXPECT_EQ((*ids)[0], indexed_id);
      // Starts at 1 because item 0 was answered from the index and has been checked by its id.
      for (std::size_t i = 1; i < 3; ++i) {
        const index::Revision rev = idx().revision((*ids)[i]).value().value();
        const store::ObjectId id = store::ObjectId::of(items[i].bytes);
        // The object id is the hash of the plain bytes in the sealed rounds too, so the caller's
        // hash can be used in both.
        EXPECT_EQ(rev.object_id, base::Bytes(id.bytes.begin(), id.bytes.end()));
        // A packed row exists exactly when the batch way was taken.
        EXPECT_EQ(idx().packed(rev.id).value().has_value(), batch);
      }
      EXPECT_EQ(content_of(idx().revision((*ids)[2]).value().value()), tag + " second item");
    }
  }
  EXPECT_EQ(journal_rows(), 0);
  expect_sound();
}

// A hash that is not that of the bytes is caught when the stored object is
// read back, before any revision names it.
TEST_F(JournalCaptureTest, AGivenHashOfOtherBytesIsRefused) {
  // The same node and seq are tried through both loose entry points, and neither may leave a
  // revision behind.
  const std::int64_t n = node("a");
  const PendingCapture p = pending(n, 1, "the bytes");
  const base::Hash32 other = base::blake3(bytes("other bytes"));
  // The span holds one hash for the one item.
  EXPECT_FALSE(capture(conn(), store(), p, nullptr, std::span(&other, 1)).has_value());
  std::vector<PendingCapture> items{p};
  EXPECT_FALSE(capture_loose(conn(), store(), items, nullptr, std::span(&other, 1)).has_value());
  EXPECT_FALSE(revision_id(conn(), n, 1).value().has_value());
}

// A revision is known by its node and seq, not by its content. Asking again for seq 1 with other
// bytes gives the first id, so a caller with new content has to use a new seq.
TEST_F(JournalCaptureTest, AnIndexedRevisionIsAnsweredWithoutWritingAnything) {
  const std::int64_t n = node("a");
  const auto first = capture(conn(), store(), pending(n, 1, "first")).value();
  const auto listing = store().list().value();
  // Marked and unmarked objects are added up, so an object stored without its marker would be
  // noticed too.
  const std::size_t objects = listing.markers.size() + listing.unmarked_objects.size();

  EXPECT_EQ(capture(conn(), store(), pending(n, 1, "other bytes")).value(), first);
  std::vector<PendingCapture> items{pending(n, 1, "still other")};
  // The batch call follows the same rule, and packs() below shows that it writes no pack for an
  // item that needs none.
  EXPECT_EQ(capture_batch(conn(), store(), items, 5).value(), std::vector<std::int64_t>{first});

  const auto after = store().list().value();
  EXPECT_EQ(after.markers.size() + after.unmarked_objects.size(), objects);
  EXPECT_EQ(packs(), 0u);
  EXPECT_EQ(journal_rows(), 0);
}

// A capture stopped after any step and tried again with the same bytes (in
// the same process, no replay) finishes, with the revision it began.
TEST_F(JournalCaptureTest, RetryingTheSameBytesFinishesAfterEveryStep) {
  for (bool seal : {false, true}) {
    if (seal) encrypt();
    // These are the six points a loose capture passes, in order. At the last one the revision is
    // already in place, so the retry just has to answer it.
    for (After point : {After::Intent, After::ObjectStored, After::MarkedStored,
                        After::MarkerWritten, After::MarkedCommitted, After::Finished}) {
      SCOPED_TRACE(std::string(seal ? "sealed" : "plain") + " stopped after step " +
                   std::to_string(static_cast<int>(point)));
      // Each file its own content: a marker is named by generation and object.
      const std::string name = (seal ? "s" : "p") + std::to_string(static_cast<int>(point));
      const std::int64_t n = node(name);
      const PendingCapture p = pending(n, 1, "content of " + name);
      CrashAt crash(point);
      auto stopped = capture(conn(), store(), p, &crash);
      ASSERT_FALSE(stopped.has_value());
      // Makes sure the capture ended at the chosen point and not through some other failure on the
      // way.
      EXPECT_TRUE(stopped.error().is(Error::InjectedCrash));

      // The same connection and store are used again. The row left in the journal is all the retry
      // has to go by.
      auto rev = capture(conn(), store(), p);
      ASSERT_TRUE(rev.has_value()) << rev.error().message();
      EXPECT_EQ(content_of(idx().revision(*rev).value().value()), "content of " + name);
      EXPECT_EQ(journal_rows(), 0);
    }
  }
  expect_sound();
}

// A capture stopped early leaves an intent for bytes the file no longer
// holds. The next capture of the changed file settles that intent first:
// it becomes a revision when its object or pack entry was stored, else it
// is dropped; either way the file is captured again.
struct StaleCase {
  // Also used as the name of the generated test, so it may hold only letters, digits and
  // underscores.
  const char* name;
  bool sealed;
  // Chooses the way the first attempt goes, and point has to be one that this way passes:
  // BatchIntents and PackWritten for a batch, the others used here for a loose capture.
  bool stopped_in_batch;
  After point;
  // Chooses the way the new content is captured, which need not be the way of the first attempt.
  bool recapture_in_batch;
  bool old_kept;  // the stale intent's bytes became the revision at that seq
};

// Found by gtest through its name and argument types, so failures print the case's name instead of
// its raw bytes.
void PrintTo(const StaleCase& c, std::ostream* os) { *os << c.name; }

class StaleIntentTest : public JournalCaptureTest,
                        public ::testing::WithParamInterface<StaleCase> {};

TEST_P(StaleIntentTest, TheChangedFileIsCapturedAgain) {
  const StaleCase& c = GetParam();
  // Has to happen before the first attempt, so that the stale intent is sealed as well.
  if (c.sealed) encrypt();
  const std::int64_t n = node("doc");
  CrashAt crash(c.point);
  const PendingCapture old = pending(n, 1, "old text");
  if (c.stopped_in_batch) {
    std::vector<PendingCapture> items{old};
    ASSERT_FALSE(capture_batch(conn(), store(), items, 3, &crash).has_value());
  } else {
    ASSERT_FALSE(capture(conn(), store(), old, &crash).has_value());
  }
  // One row must be left over, otherwise there would be no stale intent to settle.
  ASSERT_EQ(journal_rows(), 1);

  // Seq 1 is asked for again although the old intent holds it, which forces the conflict this test
  // is about.
  auto rev = capture_via(c.recapture_in_batch, pending(n, 1, "new text"));
  ASSERT_TRUE(rev.has_value()) << rev.error().message();
  const index::Revision at1 = idx().revision(*rev).value().value();
  EXPECT_EQ(at1.seq, 1);
  // When the old bytes were stored they keep seq 1, and the call answers with that revision and
  // not with the new content.
  EXPECT_EQ(content_of(at1), c.old_kept ? "old text" : "new text");
  if (c.old_kept) {
    // This is what a caller then has to do: capture again at the next free seq. The new text is
    // stored there and the old one stays readable.
    auto next = capture_via(c.recapture_in_batch, pending(n, next_seq(n), "new text"));
    ASSERT_TRUE(next.has_value()) << next.error().message();
    EXPECT_EQ(content_of(idx().revision(*next).value().value()), "new text");
  }
  EXPECT_EQ(journal_rows(), 0);
  expect_sound();
}

// The last field follows from the point: after Intent or BatchIntents nothing was stored and the
// old text is dropped, after ObjectStored or PackWritten it is kept. Crossing loose and batch on
// both sides covers rows that one way left and the other finds.
INSTANTIATE_TEST_SUITE_P(
    Cases, StaleIntentTest,
    ::testing::Values(
        StaleCase{"plain_intent_only", false, false, After::Intent, false, false},
        StaleCase{"plain_intent_only_into_a_batch", false, false, After::Intent, true, false},
        StaleCase{"plain_batch_intent_into_a_batch", false, true, After::BatchIntents, true, false},
        StaleCase{"plain_batch_intent_alone", false, true, After::BatchIntents, false, false},
        StaleCase{"plain_object_stored", false, false, After::ObjectStored, false, true},
        StaleCase{"plain_object_stored_into_a_batch", false, false, After::ObjectStored, true,
                  true},
        StaleCase{"plain_pack_written", false, true, After::PackWritten, false, true},
        StaleCase{"sealed_intent_only", true, false, After::Intent, false, false},
        StaleCase{"sealed_intent_only_into_a_batch", true, false, After::Intent, true, false},
        StaleCase{"sealed_object_stored", true, false, After::ObjectStored, false, true},
        StaleCase{"sealed_pack_written", true, true, After::PackWritten, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(JournalCaptureTest, AStaleIntentWithADamagedObjectIsDropped) {
  const std::int64_t n = node("doc");
  const PendingCapture old = pending(n, 1, "old text");
  // Without the damage done below, this point would let the old text become the revision at seq 1,
  // as in the case plain_object_stored.
  CrashAt crash(After::ObjectStored);
  ASSERT_FALSE(capture(conn(), store(), old, &crash).has_value());
  const fs::path object = dir_ / "vault" / store::object_key(store::ObjectId::of(old.bytes));
  fs::remove(object);
  ASSERT_TRUE(base::replace_file(object, base::as_bytes("not the bytes"), {.sync_folder = false}));

  auto rev = capture(conn(), store(), pending(n, 1, "new text"));
  ASSERT_TRUE(rev.has_value()) << rev.error().message();
  // Finding a file under the object's key is not enough to keep the intent; its content has to
  // match as well. Seq 1 goes to the new text.
  EXPECT_EQ(content_of(idx().revision(*rev).value().value()), "new text");
  EXPECT_EQ(journal_rows(), 0);
}

TEST_F(JournalCaptureTest, BatchContentIsLimitedTo64KiBBeforeAnythingIsWritten) {
  const std::int64_t a = node("a"), b = node("b");
  // Exactly 64 times 1024 bytes, the largest content that is still accepted.
  std::vector<PendingCapture> fits{pending(a, 1, std::string(65536, 'x'))};
  ASSERT_TRUE(capture_batch(conn(), store(), fits, 1).has_value());

  // One byte above the limit, and in the second place: the small item before it must not be
  // written either, so sizes are checked for the whole batch first.
  std::vector<PendingCapture> over{pending(a, 2, "small"), pending(b, 1, std::string(65537, 'y'))};
  auto refused = capture_batch(conn(), store(), over, 2);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(kestrin::testing::damage_reason(refused), "object too large for a pack");
  EXPECT_EQ(journal_rows(), 0);
  // The one pack and the one revision come from the first batch. The refused one added neither and
  // left no intent.
  EXPECT_EQ(packs(), 1u);
  EXPECT_EQ(count("SELECT count(*) FROM revisions"), 1);
}

TEST_F(JournalCaptureTest, BatchOfNothingAnswersNothing) {
  // An empty batch is a success and must not leave an empty pack behind.
  auto ids = capture_batch(conn(), store(), {}, 1);
  ASSERT_TRUE(ids.has_value()) << ids.error().message();
  EXPECT_TRUE(ids->empty());
  EXPECT_EQ(packs(), 0u);
}

// Indexed revisions, new captures, rows left packed and intents left by
// earlier batches: the ids come back in input order, one new pack holds the
// new and the older intents only, and the journal is empty afterwards.
TEST_F(JournalCaptureTest, BatchMixesEveryKindOfItemInInputOrder) {
  // Four nodes, one for each state an item can be in when it joins a batch.
  const std::int64_t done = node("done"), fresh = node("fresh"), packed = node("packed"),
                     intent = node("intent");
  const PendingCapture done_p = pending(done, 1, "done");
  const std::int64_t done_id = capture(conn(), store(), done_p).value();
  const PendingCapture packed_p = pending(packed, 1, "packed");
  const PendingCapture intent_p = pending(intent, 1, "intent");
  {
    // Leaves a row at step 5 whose bytes are already in a pack of generation 10, with no revision
    // yet.
    CrashAt crash(After::MarkedPacked);
    std::vector<PendingCapture> items{packed_p};
    ASSERT_FALSE(capture_batch(conn(), store(), items, 10, &crash).has_value());
  }
  {
    // Leaves a bare intent at step 1, so its bytes have to be written by a later batch.
    CrashAt crash(After::BatchIntents);
    std::vector<PendingCapture> items{intent_p};
    ASSERT_FALSE(capture_batch(conn(), store(), items, 11, &crash).has_value());
  }
  // The second batch stopped before writing, so the one pack is that of the first.
  ASSERT_EQ(packs(), 1u);

  // The four kinds are mixed, so that handling them kind by kind still has to put the ids back in
  // this order.
  std::vector<PendingCapture> items{intent_p, done_p, pending(fresh, 1, "fresh"), packed_p};
  auto ids = capture_batch(conn(), store(), items, 12);
  ASSERT_TRUE(ids.has_value()) << ids.error().message();
  EXPECT_EQ(*ids, (std::vector<std::int64_t>{revision_id(conn(), intent, 1).value().value(),
                                             done_id, revision_id(conn(), fresh, 1).value().value(),
                                             revision_id(conn(), packed, 1).value().value()}));
  EXPECT_EQ(packs(), 2u);
  // The pack of generation 10 sorts first and holds one revision. The new pack holds two, the
  // older intent and the fresh item. Packing the row from generation 10 a second time would change
  // these counts.
  EXPECT_EQ(column_texts(conn(), "SELECT count(*) FROM packed GROUP BY pack ORDER BY pack"),
            (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(journal_rows(), 0);
  expect_sound();
}

// A loose capture that failed after storing its object leaves a row at step
// 2 or 3; when the file, still unchanged, joins a batch, that row is finished
// the loose way instead of failing the batch.
TEST_F(JournalCaptureTest, ABatchFinishesRowsLeftByALooseCapture) {
  // The two points leave the row at step 2, without a marker, and at step 3, with one.
  for (After point : {After::MarkedStored, After::MarkedCommitted}) {
    SCOPED_TRACE(static_cast<int>(point));
    const std::string name = "loose" + std::to_string(static_cast<int>(point));
    const std::int64_t n = node(name);
    const PendingCapture p = pending(n, 1, name);
    CrashAt crash(point);
    ASSERT_FALSE(capture(conn(), store(), p, &crash).has_value());

    // The batch also contains a new companion, so finishing the old row and packing a new item
    // happen in one call.
    auto rev = capture_via(true, p);
    ASSERT_TRUE(rev.has_value()) << rev.error().message();
    // The revision stays loose although a batch finished it, since its bytes are in an object and
    // in no pack.
    EXPECT_FALSE(idx().packed(*rev).value().has_value());
    EXPECT_EQ(content_of(idx().revision(*rev).value().value()), name);
    EXPECT_EQ(journal_rows(), 0);
  }
  expect_sound();
}

TEST_F(JournalCaptureTest, ALooseCaptureFinishesARowLeftPacked) {
  const std::int64_t n = node("a");
  const PendingCapture p = pending(n, 1, "small");
  // The row is at step 5 here, which a loose capture does not reach by itself.
  CrashAt crash(After::MarkedPacked);
  std::vector<PendingCapture> items{p};
  ASSERT_FALSE(capture_batch(conn(), store(), items, 4, &crash).has_value());

  auto rev = capture(conn(), store(), p);
  ASSERT_TRUE(rev.has_value()) << rev.error().message();
  // The bytes stay where the batch put them. Finishing has to record their place in the pack
  // instead of storing a second copy as an object.
  EXPECT_TRUE(idx().packed(*rev).value().has_value());
  EXPECT_EQ(journal_rows(), 0);
  expect_sound();
}

TEST_F(JournalCaptureTest, FinishingPackedRowsIsAllOrNothing) {
  const std::int64_t a = node("a"), b = node("b");
  CrashAt crash(After::MarkedPacked);
  std::vector<PendingCapture> items{pending(a, 1, "a"), pending(b, 1, "b")};
  ASSERT_FALSE(capture_batch(conn(), store(), items, 3, &crash).has_value());
  std::vector<Row> rows{load_row(conn(), a, 1).value().value(),
                        load_row(conn(), b, 1).value().value()};
  // Leaves out the second row's location. The first row could be finished by itself, which is what
  // makes a partial result possible.
  PackLocations only_first{{rows[0].id, pack_of(conn(), rows[0].id).value().value()}};

  EXPECT_EQ(kestrin::testing::damage_reason(finish_packed(conn(), rows, only_first)),
            "packed journal row has no pack");
  // A revision for the first row would show up here, so the whole call has to be undone or checked
  // before it writes.
  EXPECT_EQ(count("SELECT count(*) FROM revisions"), 0);
  EXPECT_EQ(journal_rows(), 2);
}

TEST_F(JournalCaptureTest, ARowStoredAsIndexedIsRefused) {
  const std::int64_t n = node("a");
  const PendingCapture p = pending(n, 1, "x");
  CrashAt crash(After::MarkedStored);
  ASSERT_FALSE(capture(conn(), store(), p, &crash).has_value());
  // Sets a step that none of the sequences recorded above contains; those use 1, 2, 3 and 5.
  ASSERT_TRUE(conn().exec_batch("UPDATE journal SET step = 4").has_value());
  EXPECT_EQ(kestrin::testing::damage_reason(capture(conn(), store(), p)),
            "journal row stored as indexed");
  // The batch way has to refuse the row with the same reason, even beside a valid companion.
  EXPECT_EQ(kestrin::testing::damage_reason(capture_via(true, p)), "journal row stored as indexed");
  // The odd row stays in the journal, so a refusal does not destroy what it points to. The
  // companion left no row of its own either.
  EXPECT_EQ(journal_rows(), 1);
}

}  // namespace
}  // namespace kestrin::journal::testing
