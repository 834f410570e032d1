// Eviction: what the recheck refuses, what is removed with a revision and
// what stays because something else still needs it, and the completion of an
// eviction a crash interrupted.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/upkeep/evict.h"
#include "engine/upkeep/retention.h"
#include "engine/upkeep/tests/upkeep_fixture.h"

namespace kestrin::evict {
namespace {

using journal::testing::JournalTest;
using journal::testing::one_text;
namespace fs = std::filesystem;

// Stops an eviction with Error::InjectedCrash the first time it reaches a point.
class StopAt : public Stops {
 public:
  explicit StopAt(Point point) : point_(point) {}
  Result<void> reached(Point point) override {
    // Fires once: other points, and later visits to the chosen one, return success, so an eviction
    // runs normally up to the stop and the same object would not stop a second pass.
    if (point != point_ || fired_) return {};
    fired_ = true;
    return std::unexpected(Error(Error::InjectedCrash));
  }

 private:
  Point point_;
  bool fired_ = false;
};

// Captures go through the journal, so a test starts from the rows, markers and files that a
// capture leaves, and the helpers then look at the index and the vault folder separately.
// object_file and pack_of read through the revision's row, so they need it to exist; tests that
// look at a file after its row is deleted save its key first.
class EvictTest : public JournalTest {
 protected:
  // A loose revision of `content`, a delta against `base` when given.
  std::int64_t loose(std::int64_t node_id, std::string_view content,
                     std::optional<std::int64_t> base = std::nullopt) {
    journal::PendingCapture p = pending(node_id, next_seq(node_id), content, ++generation_);
    if (base) {
      // Only the index fields say that this is a delta: the content was handed over as it is and
      // is not encoded against the base. That is enough to test dependencies, but such a revision
      // is not meant to be restored. The depth is one more than the base's, so c3 on c2 on c1 lies
      // two deeper than c1.
      p.revision.base_rev = base;
      p.revision.codec = index::kCodecDelta;
      p.revision.chain_depth = idx().revision(*base).value()->chain_depth + 1;
    }
    auto id = journal::capture(conn(), store(), p);
    EXPECT_TRUE(id.has_value()) << id.error().message();
    // A failed capture is recorded by the EXPECT above and the test runs on with -1 as the id.
    return id.value_or(-1);
  }
  // One small-object pack holding a new revision of each (node, content).
  std::vector<std::int64_t> batch(const std::vector<std::pair<std::int64_t, std::string>>& items) {
    std::vector<journal::PendingCapture> list;
    for (const auto& [node_id, content] : items) {
      std::int64_t seq = next_seq(node_id);
      // next_seq cannot count the items still waiting in the list, so a node named twice has to
      // step past its own earlier entry: if next_seq answers 3, the first item gets 3 and the
      // second max(3, 3 + 1) = 4.
      for (const auto& p : list)
        if (p.revision.node_id == node_id) seq = std::max(seq, p.revision.seq + 1);
      list.push_back(pending(node_id, seq, content));
    }
    // The whole batch shares one generation, passed here rather than to pending as loose does.
    auto ids = journal::capture_batch(conn(), store(), list, ++generation_);
    EXPECT_TRUE(ids.has_value()) << ids.error().message();
    return ids.value_or(std::vector<std::int64_t>{});
  }
  void sql(const std::string& text) {
    auto r = conn().exec_batch(text.c_str());
    // ASSERT leaves only this helper, not the test that called it; a failed statement is reported,
    // but the lines after the call still run.
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }
  void set_state(std::int64_t id, std::int64_t state) {
    // Writes the row directly, past recheck and execute, so a test can set up states that a
    // request would not reach, such as a base marked for eviction under a live delta. Markers and
    // files are not touched.
    sql("UPDATE revisions SET state = " + std::to_string(state) +
        " WHERE id = " + std::to_string(id));
  }
  std::optional<std::int64_t> state(std::int64_t id) {
    auto rev = idx().revision(id).value();
    // No row and a row in some state are different answers: EXPECT_FALSE(state(id)) means that the
    // row is deleted, whatever state it had before.
    if (!rev) return std::nullopt;
    return rev->state;
  }
  bool object_file(std::int64_t id) {
    // The second value() throws when the row is gone, so this can be asked about a revision that
    // is being evicted but not about one already evicted.
    const base::Bytes object = idx().revision(id).value().value().object_id;
    auto oid = store::ObjectId::from_hex(base::to_hex(object));
    return oid && fs::exists(dir_ / "vault" / store::object_key(*oid));
  }
  std::size_t markers_of(std::int64_t node_id, std::int64_t seq) {
    const store::Listing listing = store().list().value();
    // Matches by node and sequence number instead of revision id, so the count still works after
    // the revision's row has been deleted.
    return std::count_if(listing.markers.begin(), listing.markers.end(), [&](const auto& m) {
      return m.second.node_id == node_id && m.second.seq == seq;
    });
  }
  std::string pack_of(std::int64_t id) { return idx().packed(id).value().value().pack; }
  std::uint64_t file_size(const std::string& key) { return fs::file_size(dir_ / "vault" / key); }

  // Stepped before each use by both loose and batch, so the first capture of a test carries 11 and
  // no two captures share a number.
  std::uint64_t generation_ = 10;
};

TEST_F(EvictTest, RecheckRefusesWhatMustStay) {
  const std::int64_t a = node("a"), p = node("p"), e = node("e"), d = node("d"), c = node("c"),
                     x = node("x");
  const std::int64_t a1 = loose(a, "a1"), a2 = loose(a, "a2"), a3 = loose(a, "a3");
  const std::int64_t p1 = loose(p, "p1");
  // The newer revisions of p, e, d and c have no id kept because they are there just to be the
  // newest. Without p2, p1 would be refused for being the newest and the test would say nothing
  // about the pin.
  loose(p, "p2");
  const std::int64_t e1 = loose(e, "e1");
  loose(e, "e2");
  const std::int64_t d1 = loose(d, "d1"), d2 = loose(d, "d2", d1);
  loose(d, "d3");
  const std::int64_t c1 = loose(c, "c1"), c2 = loose(c, "c2", c1), c3 = loose(c, "c3", c2);
  loose(c, "c4");
  const std::int64_t x1 = loose(x, "x1"), x2 = loose(x, "x2"), x3 = loose(x, "x3");
  sql("UPDATE revisions SET pinned = 1 WHERE id = " + std::to_string(p1));
  set_state(e1, index::kStateEvicting);
  // With x3 damaged, x2 is the newest committed revision of x, so it has to stay although a newer
  // row exists.
  set_state(x3, index::kStateDamaged);

  struct Case {
    const char* name;
    std::vector<std::int64_t> requested;
    std::vector<std::int64_t> accepted;
    std::vector<std::int64_t> refused;
  };
  // The accepted list comes back ascending whatever the request order: {a2, a1, a1} gives {a1,
  // a2}. A base is judged against the whole request: d1 alone is refused because d2 would stay,
  // while d1 with d2 passes. This carries down a chain: with c3 kept, c2 must stay for c3 and c1
  // for c2.
  const std::vector<Case> cases{
      {"older revisions go, duplicates collapse", {a2, a1, a1}, {a1, a2}, {}},
      {"the newest revision stays", {a3, a1}, {a1}, {a3}},
      {"a pinned revision stays", {p1}, {}, {p1}},
      {"a revision already being evicted is not marked again", {e1}, {}, {e1}},
      {"an unknown id is refused", {99999}, {}, {99999}},
      {"a base whose delta stays, stays", {d1}, {}, {d1}},
      {"a delta and its base go together", {d2, d1}, {d1, d2}, {}},
      {"a chain under a kept delta stays whole", {c1, c2}, {}, {c1, c2}},
      {"the chain goes with its top", {c1, c2, c3}, {c1, c2, c3}, {}},
      {"under a damaged newest, the newest committed revision stays", {x1, x2}, {x1}, {x2}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // All cases run against the same index, and a1 is accepted in the first two of them. That
    // works because recheck only answers and marks nothing; a marked a1 would be refused the
    // second time, as e1 is.
    auto r = recheck(idx(), k.requested);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->accepted, k.accepted);
    EXPECT_EQ(r->refused, k.refused);
  }
}

TEST_F(EvictTest, RemovesMarkersAndObjectsAndCompletesDeltasBeforeTheirBases) {
  const std::int64_t d = node("d");
  const std::int64_t d1 = loose(d, "base content"), d2 = loose(d, "delta content", d1);
  const std::int64_t d3 = loose(d, "newest content");
  // The sizes must be read before execute, which deletes both rows. Their sum is what bytes_freed
  // has to match below.
  const std::int64_t stored =
      idx().revision(d1).value()->stored_size + idx().revision(d2).value()->stored_size;

  auto report = execute(idx(), store(), std::vector<std::int64_t>{d1, d2}, false);
  ASSERT_TRUE(report.has_value()) << report.error().message();
  // The report lists ids ascending, so it does not show that the delta d2 was completed before its
  // base d1. ACrashAfterMarkingIsFinishedByResume checks that order.
  EXPECT_EQ(report->evicted, (std::vector<std::int64_t>{d1, d2}));
  EXPECT_TRUE(report->skipped.empty());
  EXPECT_EQ(report->markers_removed, 2u);
  EXPECT_EQ(report->files_removed, 2u);
  EXPECT_EQ(report->bytes_freed, static_cast<std::uint64_t>(stored));
  EXPECT_FALSE(state(d1));
  EXPECT_FALSE(state(d2));
  // The fixture numbers the captures of a node from 1, so d1, d2 and d3 have sequence numbers 1, 2
  // and 3.
  EXPECT_EQ(markers_of(d, 1) + markers_of(d, 2), 0u);
  EXPECT_EQ(markers_of(d, 3), 1u);
  EXPECT_TRUE(object_file(d3));
  expect_sound();
}

TEST_F(EvictTest, ASharedObjectFileGoesWithItsLastRevision) {
  const std::int64_t a = node("a"), b = node("b");
  const std::int64_t a1 = loose(a, "same bytes"), b1 = loose(b, "same bytes");
  loose(a, "a newer");
  loose(b, "b newer");
  // The rest of the test depends on both revisions naming one object; if equal content gave two
  // objects, each eviction would remove a file of its own.
  ASSERT_EQ(idx().revision(a1).value()->object_id, idx().revision(b1).value()->object_id);

  auto first = execute(idx(), store(), std::vector<std::int64_t>{a1}, false);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(first->evicted, std::vector<std::int64_t>{a1});
  EXPECT_EQ(first->markers_removed, 1u);
  // The marker belongs to the revision and goes with a1, but the object file stays because b1
  // still names it. Nothing is counted as removed until b1 goes too.
  EXPECT_EQ(first->files_removed, 0u);
  EXPECT_TRUE(object_file(b1));
  expect_sound();

  auto second = execute(idx(), store(), std::vector<std::int64_t>{b1}, false);
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_EQ(second->files_removed, 1u);
  EXPECT_EQ(second->bytes_freed, std::string_view("same bytes").size());
  expect_sound();
}

TEST_F(EvictTest, APackGoesWhenItsLastEntryIsEvicted) {
  const std::int64_t a = node("a"), b = node("b"), c = node("c");
  const auto old = batch({{a, "old a"}, {b, "old b"}, {c, "old c"}});
  // A newer revision for each node, in a second pack, so that none of the old ones is refused as
  // the newest.
  batch({{a, "new a"}, {b, "new b"}, {c, "new c"}});
  // Key and length are taken now because the pack's rows and finally the file itself disappear
  // during the test.
  const std::string key = pack_of(old[0]);
  const std::uint64_t length = file_size(key);

  auto first = execute(idx(), store(), std::vector<std::int64_t>{old[0]}, false);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(first->files_removed, 0u);
  // A packed revision brings no marker of its own to remove, unlike a loose one, so evicting one
  // entry of three changes nothing but the index.
  EXPECT_EQ(first->markers_removed, 0u);
  EXPECT_TRUE(fs::exists(dir_ / "vault" / key)) << "the pack still holds live entries";
  expect_sound();

  auto rest = execute(idx(), store(), std::vector<std::int64_t>{old[2], old[1]}, false);
  ASSERT_TRUE(rest.has_value()) << rest.error().message();
  EXPECT_EQ(rest->evicted, (std::vector<std::int64_t>{old[1], old[2]}));
  EXPECT_EQ(rest->files_removed, 1u);
  // The eviction that takes the last entry is credited with the full length of the pack file,
  // including the part that held old[0], which went in the call before.
  EXPECT_EQ(rest->bytes_freed, length);
  EXPECT_FALSE(fs::exists(dir_ / "vault" / key));
  expect_sound();
}

TEST_F(EvictTest, FilesAJournalRowStillNamesStay) {
  const std::int64_t a = node("a"), b = node("b");
  // A pack with a single entry: evicting that entry would normally remove the file, so it is the
  // journal row that keeps it here.
  const auto packed = batch({{a, "packed old"}});
  loose(a, "packed newer");
  const std::int64_t b1 = loose(b, "loose old");
  loose(b, "loose newer");
  const std::string key = pack_of(packed[0]);
  const std::string object = base::to_hex(idx().revision(b1).value()->object_id);
  // Rows of captures that a failed replay left behind, naming the same pack
  // and the same object as the revisions that go.
  sql("INSERT INTO journal (node_id, seq, step, object_id, created_ns, pack, pack_offset) "
      "VALUES (" +
      std::to_string(b) + ", 90, 5, NULL, 1, '" + key + "', 9)");
  // One row names the pack and has no object, the other names the object and no pack, so each file
  // is protected by one row alone. Sequence numbers 90 and 91 belong to no revision of b, which
  // leaves the file names as the only link to what is evicted.
  sql("INSERT INTO journal (node_id, seq, step, object_id, created_ns) VALUES (" +
      std::to_string(b) + ", 91, 2, x'" + object + "', 1)");

  auto report = execute(idx(), store(), std::vector<std::int64_t>{packed[0], b1}, false);
  ASSERT_TRUE(report.has_value()) << report.error().message();
  // A journal row holds back the files, not the eviction: both revisions go from the index while
  // their content stays on disk.
  EXPECT_EQ(report->evicted.size(), 2u);
  EXPECT_EQ(report->files_removed, 0u);
  EXPECT_TRUE(fs::exists(dir_ / "vault" / key));
  EXPECT_TRUE(
      fs::exists(dir_ / "vault" / store::object_key(store::ObjectId::from_hex(object).value())));
}

TEST_F(EvictTest, ACrashAfterMarkingIsFinishedByResume) {
  const std::int64_t a = node("a"), b = node("b");
  const std::int64_t a1 = loose(a, "a one"), a2 = loose(a, "a two", a1);
  loose(a, "a three");
  const auto packed = batch({{b, "b one"}});
  loose(b, "b two");
  const std::string key = pack_of(packed[0]);

  StopAt crash(Point::Marked);
  const std::vector<std::int64_t> ids{a1, a2, packed[0]};
  auto stopped = execute(idx(), store(), ids, false, &crash);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_TRUE(stopped.error().is(Error::InjectedCrash));
  // At this point every requested row is marked and nothing has been removed. The marks are what
  // resume has to go by after the restart, since it is given no list of ids.
  for (std::int64_t id : ids) EXPECT_EQ(state(id), index::kStateEvicting);
  EXPECT_TRUE(object_file(a1));
  EXPECT_TRUE(fs::exists(dir_ / "vault" / key));

  reopen();
  auto resumed = resume(idx(), store());
  ASSERT_TRUE(resumed.has_value()) << resumed.error().message();
  // The delta before its base, then by id.
  EXPECT_EQ(resumed->evicted, (std::vector<std::int64_t>{a2, a1, packed[0]}));
  EXPECT_TRUE(resumed->skipped.empty());
  // Two markers for the loose a1 and a2, none for the packed revision. Three files: the two
  // objects and the pack, whose single entry was evicted.
  EXPECT_EQ(resumed->markers_removed, 2u);
  EXPECT_EQ(resumed->files_removed, 3u);
  EXPECT_FALSE(fs::exists(dir_ / "vault" / key));
  expect_sound();

  auto again = resume(idx(), store());
  ASSERT_TRUE(again.has_value());
  // A finished eviction leaves no marked rows, so a second resume finds nothing and answers an
  // empty report instead of an error.
  EXPECT_EQ(*again, EvictReport{});
}

TEST_F(EvictTest, ACrashAfterTheFilesWentLeavesOnlyTheRowToDelete) {
  const std::int64_t a = node("a");
  const std::int64_t a1 = loose(a, "first");
  loose(a, "second");

  StopAt crash(Point::FilesRemoved);
  auto stopped = execute(idx(), store(), std::vector<std::int64_t>{a1}, false, &crash);
  ASSERT_FALSE(stopped.has_value());
  // The row outlives its marker and object file. Deleting it last means that a crash in between
  // still leaves a mark for resume to find.
  EXPECT_EQ(state(a1), index::kStateEvicting);
  EXPECT_FALSE(object_file(a1));
  EXPECT_EQ(markers_of(a, 1), 0u);

  reopen();
  auto resumed = resume(idx(), store());
  ASSERT_TRUE(resumed.has_value()) << resumed.error().message();
  EXPECT_EQ(resumed->evicted, std::vector<std::int64_t>{a1});
  // The counts cover what this run removed itself. The files went before the crash, so missing
  // ones are neither counted nor treated as an error.
  EXPECT_EQ(resumed->markers_removed, 0u);
  EXPECT_EQ(resumed->files_removed, 0u);
  EXPECT_EQ(resumed->bytes_freed, 0u);
  expect_sound();
}

TEST_F(EvictTest, ExecuteFinishesLeftoversFirstAndReportsAscending) {
  const std::int64_t a = node("a"), b = node("b");
  const std::int64_t a1 = loose(a, "a one");
  loose(a, "a two");
  const std::int64_t b1 = loose(b, "b one");
  loose(b, "b two");
  const std::int64_t b3 = loose(b, "b three");
  ASSERT_LT(a1, b1);
  set_state(b1, index::kStateEvicting);

  // An empty request still finishes b1, which is marked as if an earlier run had stopped. It
  // appears under evicted although nobody asked for it in this call.
  auto nothing_asked = execute(idx(), store(), std::vector<std::int64_t>{}, false);
  ASSERT_TRUE(nothing_asked.has_value()) << nothing_asked.error().message();
  EXPECT_EQ(nothing_asked->evicted, std::vector<std::int64_t>{b1});
  EXPECT_TRUE(nothing_asked->skipped.empty());

  // The capture of "b two" kept no id. With b1's row gone it is expected at the front of the
  // node's revisions, ahead of b3.
  const std::int64_t b2 = idx().revisions_for(b).value().front().id;
  set_state(b2, index::kStateEvicting);
  auto report = execute(idx(), store(), std::vector<std::int64_t>{a1, b3}, false);
  ASSERT_TRUE(report.has_value()) << report.error().message();
  // The leftover b2 and the requested a1 are merged into one ascending list, so a1 comes first
  // although b2 was finished before it. b3 is skipped as the newest revision of b.
  EXPECT_EQ(report->evicted, (std::vector<std::int64_t>{a1, b2}));
  EXPECT_EQ(report->skipped, std::vector<std::int64_t>{b3});
  expect_sound();
}

TEST_F(EvictTest, ARowBeingEvictedStaysWhileARevisionDependsOnIt) {
  const std::int64_t a = node("a");
  const std::int64_t a1 = loose(a, "base");
  const std::int64_t a2 = loose(a, "delta", a1);
  // Forces a state that recheck would refuse, since a2 is a live delta on a1.
  set_state(a1, index::kStateEvicting);

  auto resumed = resume(idx(), store());
  ASSERT_TRUE(resumed.has_value()) << resumed.error().message();
  // The blocked row is no error: it keeps its mark, marker and object, and a later resume can look
  // at it again.
  EXPECT_TRUE(resumed->evicted.empty());
  EXPECT_EQ(state(a1), index::kStateEvicting);
  EXPECT_TRUE(object_file(a1));
  EXPECT_EQ(markers_of(a, 1), 1u);
  EXPECT_EQ(state(a2), index::kStateCommitted);
}

TEST_F(EvictTest, AFrozenVaultRefusesAndChangesNothing) {
  const std::int64_t a = node("a");
  const std::int64_t a1 = loose(a, "one");
  loose(a, "two");
  auto r = execute(idx(), store(), std::vector<std::int64_t>{a1}, true);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "vault is frozen; eviction refused");
  // Still committed, not evicting: the refusal comes before the marking, so there is nothing for a
  // later resume to finish.
  EXPECT_EQ(state(a1), index::kStateCommitted);
  EXPECT_TRUE(object_file(a1));
}

TEST_F(EvictTest, APlannedEvictionKeepsTheNewestGoodCopyUnderADamagedNewest) {
  const std::int64_t a = node("a");
  const std::int64_t a1 = loose(a, "one"), a2 = loose(a, "two"), a3 = loose(a, "three");
  set_state(a3, index::kStateDamaged);

  auto input = planner_input(idx());
  ASSERT_TRUE(input.has_value()) << input.error().message();
  ASSERT_EQ(input->size(), 3u);
  EXPECT_EQ((*input)[2], (retention::RevInfo{a3, a, 3, 1003, 5, std::nullopt, false, false}));
  const retention::Plan plan = retention::plan(*input, {0, 0, 1}, 1'000'000, 1, false);
  // a2 is not planned although a3 is newer, because a damaged a3 does not count as a good copy.
  // Evicting a2 as well would leave the node without one.
  EXPECT_EQ(plan.evict, std::vector<std::int64_t>{a1});

  auto report = execute(idx(), store(), plan.evict, false);
  ASSERT_TRUE(report.has_value()) << report.error().message();
  EXPECT_EQ(report->evicted, std::vector<std::int64_t>{a1});
  auto kept = idx().revision(a2).value();
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(content_of(*kept), "two");
}

// A planned eviction of loose, shared, packed and chained revisions, whole
// or interrupted at each point and finished at the next open: what stays
// restores byte for byte.
class EvictAndRestore : public upkeep::testing::UpkeepTest,
                        public ::testing::WithParamInterface<std::optional<Point>> {};

TEST_P(EvictAndRestore, WhatStaysRestoresExactly) {
  std::uint64_t generation = 50;
  auto one = [&](std::int64_t node_id, std::int64_t seq, const std::string& text,
                 std::optional<std::pair<std::int64_t, std::string>> base = {}) {
    auto id = journal::capture(conn(), store(), stored(node_id, seq, text, ++generation, base));
    EXPECT_TRUE(id.has_value()) << id.error().message();
    // Notes the text under the id, so that expect_restores has something to compare with once the
    // eviction is over.
    remember(*id, text);
    return *id;
  };
  const std::int64_t a = node("a"), b = node("b"), c = node("c");
  const std::string v1(70000, 'v'), v2 = v1 + "two", v3(80000, 'w'), v4 = v3 + "four";
  const std::int64_t a1 = one(a, 1, v1), a2 = one(a, 2, v2, {{a1, v1}});
  const std::int64_t a3 = one(a, 3, v3);
  one(a, 4, v4, {{a3, v3}});
  const std::int64_t b1 = one(b, 1, v1);
  one(b, 2, "b newest");
  ASSERT_EQ(idx().revision(a1).value()->object_id, idx().revision(b1).value()->object_id);
  std::vector<journal::PendingCapture> small;
  for (int seq = 1; seq <= 3; ++seq)
    small.push_back(stored(c, seq, "c" + std::to_string(seq), ++generation));
  const auto cs = journal::capture_batch(conn(), store(), small, ++generation).value();
  for (int i = 0; i < 3; ++i)
    remember(cs[static_cast<std::size_t>(i)], "c" + std::to_string(i + 1));
  const std::string pack = idx().packed(cs[0]).value()->pack;

  const retention::Plan plan =
      retention::plan(planner_input(idx()).value(), {1, 3650, 5}, 1'000'000, UINT64_MAX, false);
  // a3 is missing from the plan although it is old, because the newest revision of a is a delta on
  // it. a1 may go since its delta a2 goes too. b's newest and cs[2] stay as the newest of their
  // nodes.
  EXPECT_EQ(plan.evict, (std::vector<std::int64_t>{a1, a2, b1, cs[0], cs[1]}));

  if (GetParam()) {
    StopAt crash(*GetParam());
    auto stopped = execute(idx(), store(), plan.evict, false, &crash);
    ASSERT_FALSE(stopped.has_value());
    reopen();
    // resume alone has to finish the work; plan.evict is not passed again.
    ASSERT_TRUE(resume(idx(), store()).has_value());
  } else {
    auto report = execute(idx(), store(), plan.evict, false);
    ASSERT_TRUE(report.has_value()) << report.error().message();
    EXPECT_EQ(report->evicted, plan.evict);
    EXPECT_EQ(report->files_removed, 2u) << "a2's object, and the object a1 shared with b1";
  }
  for (std::int64_t id : plan.evict) {
    EXPECT_FALSE(idx().revision(id).value().has_value());
    // Evicted ids must leave the expected set, or the restore check below would still ask for
    // them.
    forget(id);
  }
  // cs[2] still lives in the pack, so the file stays although two of its three entries were
  // evicted.
  EXPECT_TRUE(fs::exists(dir_ / "vault" / pack));
  expect_restores();
  expect_no_leftovers();
}

INSTANTIATE_TEST_SUITE_P(Stops, EvictAndRestore,
                         ::testing::Values(std::nullopt, Point::Marked, Point::FilesRemoved),
                         [](const auto& info) {
                           // The empty parameter must be handled before it is dereferenced below.
                           // The names contain letters only because GoogleTest accepts just
                           // letters, digits and underscores there.
                           if (!info.param) return std::string("Whole");
                           return std::string(*info.param == Point::Marked ? "CrashAfterMarking"
                                                                           : "CrashAfterFiles");
                         });

}  // namespace
}  // namespace kestrin::evict
