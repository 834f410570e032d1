/*
 * Runs the index's node, revision, pack, event, root and page-reclaim calls against real SQLite
 * files in a temporary folder. The fixture gives each test a new, empty index, and its helpers add
 * rows either through the index's own calls or by SQL on the same connection, which also lets
 * tests plant states the index calls would refuse or not produce. The table-driven tests start a
 * new index for each case, lay down one base history, let the case alter it, and then ask a single
 * question. Expected answers depend on which rows were inserted first and on the exact times
 * given, so neither can be changed casually.
 */
#include <gtest/gtest.h>

#include <functional>

#include "engine/index/index.h"
#include "engine/index/tests/index_fixture.h"

namespace kestrin::index {
namespace {

using testing::kVaultId;
using testing::one_text;
using testing::TempDirTest;
namespace fs = std::filesystem;

// Turns a literal into a byte string so that it binds as a BLOB. A plain string would bind as
// TEXT, which the checked blob readers reject.
base::Bytes bytes(std::string_view s) { return base::to_bytes(s); }

// The members are public because the case tables below hold lambdas that reach them through an
// IndexQueriesTest reference. Protected access would not allow that from inside a TEST_F body,
// whose class derives from this one.
class IndexQueriesTest : public TempDirTest {
 public:
  void SetUp() override {
    TempDirTest::SetUp();
    // A fatal failure inside fresh() returns only from fresh(), but gtest then skips the test
    // body, so no test starts with an empty index_.
    fresh();
  }
  void TearDown() override {
    // Closes the database while the folder holding it still exists; temp_ lives in the base class
    // and is destroyed later.
    index_.reset();
    TempDirTest::TearDown();
  }
  // A new, empty index (the previous one is dropped).
  void fresh() {
    // Drops the old index before the next is made, so two are never open together. If creation
    // then fails, index_ stays empty and idx() and conn() must not be used.
    index_.reset();
    // The counter gives every index its own file (live1.sqlite, live2.sqlite and so on), so no
    // case can find rows that an earlier one left in the same folder.
    const fs::path p = dir_ / ("live" + std::to_string(++count_) + ".sqlite");
    auto made = Index::create(p, kVaultId);
    ASSERT_TRUE(made.has_value()) << made.error().message();
    index_.emplace(std::move(*made));
  }
  Index& idx() { return *index_; }
  // The index's own connection, not a second one: SQL run here shares its transaction state, and
  // rows written here are visible to the index at once.
  sqlite::Connection& conn() { return index_->connection(); }

  // Every call adds the same name bytes, yet tests rely on each call giving a separate root. A
  // failure throws from value() instead of returning a made-up id.
  std::int64_t root() {
    return idx().add_root(bytes("sealed-root"), kPlatformBytes, true, true).value();
  }
  // The key is what lookups compare, while the name is the stored form. Note the order in the
  // braces below: name first, then key, the reverse of this parameter list.
  std::int64_t node(std::int64_t root_id, std::optional<std::int64_t> parent, std::string_view key,
                    std::string_view name = "sealed") {
    auto id = idx().upsert_node({root_id, parent, bytes(name), bytes(key), kNodeFile});
    // The streamed message is evaluated only when the check fails, which matters because error()
    // may not be called on a result that holds a value.
    EXPECT_TRUE(id.has_value()) << id.error().message();
    // The check above does not stop the test, so a failed insert yields -1 rather than an
    // exception.
    return id.value_or(-1);
  }
  // Builds a full, committed, unpinned revision without storing it, so that a test can change
  // fields first. The content text is used directly as the blake3 bytes; nothing is hashed, and
  // two revisions have the same content exactly when these texts are equal.
  RevisionInput input(std::int64_t node_id, std::int64_t seq, std::int64_t captured,
                      std::string_view content = "H") {
    return RevisionInput{.node_id = node_id,
                         .seq = seq,
                         .captured_ns = captured,
                         .mtime_ns = captured - 1,
                         .size = 10,
                         .blake3 = bytes(content),
                         .object_id = bytes("object"),
                         .base_rev = std::nullopt,
                         .chain_depth = 0,
                         .codec = kCodecFull,
                         .level = 3,
                         .crypto = 0,
                         .stored_size = 12,
                         .state = kStateCommitted,
                         .pinned = false,
                         .meta = std::nullopt};
  }
  std::int64_t revision(std::int64_t node_id, std::int64_t seq, std::int64_t captured,
                        std::string_view content = "H") {
    auto id = insert_revision_on(conn(), input(node_id, seq, captured, content));
    EXPECT_TRUE(id.has_value()) << id.error().message();
    return id.value_or(-1);
  }
  std::int64_t event(std::int64_t node_id, std::int64_t at, std::int64_t kind,
                     std::optional<std::int64_t> other = std::nullopt) {
    // Written by SQL so that a test can choose any time and kind, in any order. An absent other
    // node binds as NULL.
    EXPECT_TRUE(conn().execute(
        "INSERT INTO node_events(node_id, at_ns, kind, other_node) VALUES (?1, ?2, ?3, ?4)",
        node_id, at, kind, other));
    // Must be read before anything else is inserted on this connection, since it reports the
    // latest insert only.
    return conn().last_insert_rowid();
  }
  std::string count(const char* table) {
    // A table name cannot be a bound parameter, so it is joined into the text; callers pass
    // literals only. The count comes back as text, hence comparisons such as "2".
    return one_text(conn(), std::string("SELECT count(*) FROM ") + table);
  }

  std::optional<Index> index_;
  int count_ = 0;
};

TEST_F(IndexQueriesTest, FindNodeComparesTheRootOnlyAtTheTop) {
  const auto a = root(), b = root();
  const auto top = node(a, std::nullopt, "DOCS");
  const auto child = node(a, top, "REPORT.TXT");
  EXPECT_EQ(idx().find_node(a, std::nullopt, bytes("DOCS")).value(), top);
  EXPECT_EQ(idx().find_node(b, std::nullopt, bytes("DOCS")).value(), std::nullopt);
  EXPECT_EQ(idx().find_node(a, top, bytes("REPORT.TXT")).value(), child);
  // Root b is the wrong root here, yet the child is found: below the top level the parent id alone
  // decides.
  EXPECT_EQ(idx().find_node(b, top, bytes("REPORT.TXT")).value(), child);
  // Without a parent only top-level names are searched, so a key that exists inside a folder is
  // not found.
  EXPECT_EQ(idx().find_node(a, std::nullopt, bytes("REPORT.TXT")).value(), std::nullopt);
  EXPECT_EQ(idx().find_node(a, top, bytes("OTHER")).value(), std::nullopt);

  // The same name at the top of another root is another node.
  EXPECT_NE(node(b, std::nullopt, "DOCS"), top);

  // Uniqueness does not cover names at the top of a root; a duplicate written
  // without upsert is tolerated and the first row answers.
  ASSERT_TRUE(
      conn().execute("INSERT INTO nodes(root_id, parent_id, name_os, lookup_key, kind) VALUES (?1, "
                     "NULL, ?2, ?3, 1)",
                     a, bytes("other"), bytes("DOCS")));
  // Two rows now match this root and key; the answer must stay the earlier node.
  EXPECT_EQ(idx().find_node(a, std::nullopt, bytes("DOCS")).value(), top);
}

TEST_F(IndexQueriesTest, UpsertIsIdempotentAndACollisionChangesNothing) {
  const auto r = root();
  const auto top = node(r, std::nullopt, "DOCS", "sealed-1");
  const auto child = node(r, top, "A", "sealed-2");
  // Same place, key and name bytes: the existing id comes back and no row is added.
  EXPECT_EQ(node(r, std::nullopt, "DOCS", "sealed-1"), top);
  EXPECT_EQ(node(r, top, "A", "sealed-2"), child);
  EXPECT_EQ(count("nodes"), "2");

  struct Case {
    std::optional<std::int64_t> parent;
    const char* key;
    std::int64_t existing;
  };
  // Both levels are tried because the table's uniqueness covers names inside folders but not those
  // at the top of a root, so a collision there cannot be left to the constraint.
  for (const Case& c : {Case{std::nullopt, "DOCS", top}, Case{top, "A", child}}) {
    auto clash = idx().upsert_node({r, c.parent, bytes("different"), bytes(c.key), kNodeFile});
    ASSERT_FALSE(clash.has_value());
    EXPECT_EQ(clash.error(), Error::name_collision(c.existing));
    EXPECT_EQ(clash.error().message(), "name collides with node " + std::to_string(c.existing));
    EXPECT_EQ(count("nodes"), "2");
    // The failed call must also have closed its own transaction, or the next upsert on this
    // connection would be refused.
    EXPECT_FALSE(conn().in_transaction());
  }

  // A name whose folder row is missing breaks a foreign key; nothing is left behind.
  auto orphan = idx().upsert_node({r, 999, bytes("n"), bytes("K"), kNodeFile});
  ASSERT_FALSE(orphan.has_value());
  EXPECT_EQ(orphan.error().kind(), Error::Index);
  EXPECT_EQ(count("nodes"), "2");

  // It runs its own transaction, so none may be open already.
  {
    auto tx = conn().begin();
    ASSERT_TRUE(tx);
    auto nested = idx().upsert_node({r, top, bytes("n"), bytes("NEW"), kNodeFile});
    ASSERT_FALSE(nested.has_value());
    EXPECT_EQ(nested.error().kind(), Error::Index);
    // The refused call must leave the caller's transaction open. It is rolled back when tx goes
    // out of scope at the end of this block.
    EXPECT_TRUE(conn().in_transaction());
  }
  EXPECT_EQ(count("nodes"), "2");
}

TEST_F(IndexQueriesTest, RevisionsComeBackExactlyAtAnyBlobLength) {
  const auto n = node(root(), std::nullopt, "F");
  RevisionInput full = input(n, 1, 100);
  full.blake3 = base::Bytes(5, 0xAB);      // short
  full.object_id = base::Bytes(40, 0xCD);  // long
  full.meta = base::Bytes{};               // empty, not absent
  full.pinned = true;
  const auto first = insert_revision_on(conn(), full).value();

  RevisionInput delta = input(n, 2, 200);
  delta.base_rev = first;
  delta.chain_depth = 1;
  delta.codec = kCodecDelta;
  delta.crypto = kCryptoSealed;
  delta.meta = bytes("{\"k\":1}");
  // Inserted out of order: readers order by seq.
  RevisionInput third = input(n, 3, 300);
  // Stored before the second revision, so its row id is lower although its seq is higher. A reader
  // ordering by id would return 1, 3, 2 and fail the list comparison below.
  const auto third_id = insert_revision_on(conn(), third).value();
  const auto second = insert_revision_on(conn(), delta).value();

  auto as_revision = [](std::int64_t id, const RevisionInput& in) { return Revision{in, id}; };
  EXPECT_EQ(idx().revision(first).value(), as_revision(first, full));
  EXPECT_EQ(idx().revision(second).value(), as_revision(second, delta));
  EXPECT_EQ(idx().revision(12345).value(), std::nullopt);
  EXPECT_EQ(idx().revisions_for(n).value(),
            (std::vector<Revision>{as_revision(first, full), as_revision(second, delta),
                                   as_revision(third_id, third)}));
  // A node without revisions gives an empty list, not an error.
  EXPECT_EQ(idx().revisions_for(n + 1).value(), std::vector<Revision>{});

  const auto other = node(root(), std::nullopt, "G");
  const auto other_rev = revision(other, 1, 50);
  auto all = idx().all_revisions().value();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0].id, first);
  // This revision has the earliest capture time (50) and shares seq 1 with the first, yet comes
  // last, so neither value alone orders revisions across nodes.
  EXPECT_EQ(all[3].id, other_rev);

  // Any non-zero pin reads as pinned; a value of the wrong type is an index error.
  ASSERT_TRUE(conn().execute("UPDATE revisions SET pinned = 5 WHERE id = ?1", third_id));
  EXPECT_TRUE(idx().revision(third_id).value()->pinned);
  ASSERT_TRUE(conn().execute("UPDATE revisions SET blake3 = 'text' WHERE id = ?1", third_id));
  auto bad = idx().revision(third_id);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), Error::Index);
  // One unreadable row fails the whole list; it is not skipped.
  EXPECT_FALSE(idx().revisions_for(n).has_value());
  EXPECT_FALSE(idx().all_revisions().has_value());
}

TEST_F(IndexQueriesTest, ReferencesAreEnforced) {
  const auto n = node(root(), std::nullopt, "F");
  // No node has this id, so the foreign key refuses the revision.
  EXPECT_FALSE(insert_revision_on(conn(), input(n + 100, 1, 1)).has_value());
  const auto rev = revision(n, 1, 1);
  ASSERT_TRUE(
      conn().execute("INSERT INTO packed(rev_id, pack, pack_offset) VALUES (?1, 'p', 0)", rev));
  // The node still has a revision, so deleting it must fail rather than orphan the revision.
  EXPECT_FALSE(conn().execute("DELETE FROM nodes WHERE id = ?1", n).has_value());
  ASSERT_TRUE(conn().execute("DELETE FROM revisions WHERE id = ?1", rev));
  // Deleting the revision takes its pack entry along, with no separate delete.
  EXPECT_EQ(count("packed"), "0");
}

TEST_F(IndexQueriesTest, PackedPlacesAndNegativeOffsets) {
  const auto n = node(root(), std::nullopt, "F");
  const auto a = revision(n, 1, 1), b = revision(n, 2, 2), c = revision(n, 3, 3);
  ASSERT_TRUE(conn().execute("INSERT INTO packed VALUES (?1, ?2, ?3)", a, "packs/k.p", 0));
  // The table accepts a negative offset; it is the reader that must refuse it.
  ASSERT_TRUE(conn().execute("INSERT INTO packed VALUES (?1, ?2, ?3)", b, "packs/k.p", -1));
  EXPECT_EQ(idx().packed(a).value(), (Packed{"packs/k.p", 0}));
  auto negative = idx().packed(b);
  ASSERT_FALSE(negative.has_value());
  EXPECT_EQ(negative.error().message(), "invalid index: negative pack offset");
  // A revision with no pack entry is an ordinary empty answer, unlike the bad offset above.
  EXPECT_EQ(idx().packed(c).value(), std::nullopt);
}

TEST_F(IndexQueriesTest, EventsLatestAllAndMoves) {
  const auto r = root();
  const auto x = node(r, std::nullopt, "X"), y = node(r, std::nullopt, "Y");
  EXPECT_EQ(idx().latest_event(x).value(), std::nullopt);
  const auto e1 = event(y, 10, kEventDeleted);
  const auto e2 = event(x, 20, kEventDeleted);
  const auto e3 = event(x, 5, kEventBack);  // a later row, though an earlier time
  EXPECT_EQ(idx().latest_event(x).value(), (NodeEvent{e3, x, 5, kEventBack, std::nullopt}));
  auto all = idx().all_events().value();
  ASSERT_EQ(all.size(), 3u);
  // Events are grouped by node and follow row order within each: x's two come first although y's
  // was written before them, and e2 precedes e3 despite its later time (20 against 5).
  EXPECT_EQ((std::vector<std::int64_t>{all[0].id, all[1].id, all[2].id}),
            (std::vector<std::int64_t>{e2, e3, e1}));

  // An unknown event id succeeds and changes nothing.
  ASSERT_TRUE(idx().set_moved(9999, y));
  EXPECT_EQ(idx().all_events().value(), all);
  ASSERT_TRUE(idx().set_moved(e2, y));
  // The deletion itself becomes the move: its id, node and time stay, while its kind and other
  // node change.
  EXPECT_EQ(idx().all_events().value()[0], (NodeEvent{e2, x, 20, kEventMovedAway, y}));
}

// Where did a deleted file go? Each case builds its own small history.
TEST_F(IndexQueriesTest, NewWithContentFindsWhereADeletedFileWent) {
  constexpr std::int64_t since = 1000;
  struct World {
    std::int64_t gone, candidate;
  };
  struct Case {
    const char* what;
    // Applied on top of the base history built in the loop: the gone file captured at 500 and
    // deleted at 1000, the candidate captured at 1500.
    std::function<void(IndexQueriesTest&, const World&)> setup;
    bool found;
  };
  const Case cases[] = {
      {"a new node with the content", [](auto&, auto&) {}, true},
      {"its newest revision has other content",
       [](IndexQueriesTest& t, const World& w) { t.revision(w.candidate, 2, 1600, "other"); },
       false},
      {"its first revision predates the deletion",
       [](IndexQueriesTest& t, const World& w) {
         // Moves the candidate's only capture from 1500 to 999, just before the window opens at
         // 1000.
         ASSERT_TRUE(t.conn().execute("UPDATE revisions SET captured_ns = 999 WHERE node_id = ?1",
                                      w.candidate));
       },
       false},
      {"an event already names it as a move target",
       [](IndexQueriesTest& t, const World& w) {
         t.event(w.gone, 1200, kEventMovedAway, w.candidate);
       },
       false},
      {"its newest event is a deletion",
       [](IndexQueriesTest& t, const World& w) { t.event(w.candidate, 1700, kEventDeleted); },
       false},
      {"its newest event is a move away",
       [](IndexQueriesTest& t, const World& w) {
         t.event(w.candidate, 1700, kEventMovedAway, w.gone);
       },
       false},
      {"deleted and back again",
       [](IndexQueriesTest& t, const World& w) {
         t.event(w.candidate, 1700, kEventDeleted);
         t.event(w.candidate, 1800, kEventBack);
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fresh();
    const auto r = root();
    World w{node(r, std::nullopt, "GONE"), node(r, std::nullopt, "NEW")};
    revision(w.gone, 1, 500);
    event(w.gone, 1000, kEventDeleted);
    revision(w.candidate, 1, 1500);
    c.setup(*this, w);
    auto found = idx().new_with_content(bytes("H"), since, w.gone);
    ASSERT_TRUE(found.has_value()) << found.error().message();
    EXPECT_EQ(*found, c.found ? std::optional(w.candidate) : std::nullopt);
    // The node itself is never its own answer.
    EXPECT_EQ(idx().new_with_content(bytes("H"), since, w.candidate).value(), std::nullopt);
  }

  // Among several candidates the most recently captured one wins.
  fresh();
  const auto r = root();
  const auto gone = node(r, std::nullopt, "GONE");
  const auto older = node(r, std::nullopt, "A"), newer = node(r, std::nullopt, "B");
  // The newer capture is stored first, so choosing the last inserted revision would give the wrong
  // node.
  revision(newer, 1, 3000);
  revision(older, 1, 2000);
  EXPECT_EQ(idx().new_with_content(bytes("H"), since, gone).value(), newer);
}

// Where did a new file come from?
TEST_F(IndexQueriesTest, DeletedWithContentFindsWhereANewFileCameFrom) {
  constexpr std::int64_t since = 1000;
  struct Case {
    const char* what;
    // Applied to a base history in which the gone file was captured at 500 and deleted at 1500.
    std::function<void(IndexQueriesTest&, std::int64_t gone)> setup;
    bool found;
  };
  const Case cases[] = {
      {"a recent deletion with the content", [](auto&, auto) {}, true},
      {"the deletion was followed by a later event",
       [](IndexQueriesTest& t, std::int64_t gone) { t.event(gone, 1600, kEventBack); }, false},
      {"the deletion is too old",
       [](IndexQueriesTest& t, std::int64_t gone) {
         ASSERT_TRUE(
             t.conn().execute("UPDATE node_events SET at_ns = 999 WHERE node_id = ?1", gone));
       },
       false},
      {"its newest revision has other content",
       [](IndexQueriesTest& t, std::int64_t gone) { t.revision(gone, 2, 900, "other"); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fresh();
    const auto r = root();
    const auto gone = node(r, std::nullopt, "GONE"), arrived = node(r, std::nullopt, "NEW");
    revision(gone, 1, 500);
    // The id is kept because the answer is the deletion event itself, not just the node.
    const auto deletion = event(gone, 1500, kEventDeleted);
    c.setup(*this, gone);
    auto found = idx().deleted_with_content(bytes("H"), since, arrived);
    ASSERT_TRUE(found.has_value()) << found.error().message();
    EXPECT_EQ(*found,
              c.found ? std::optional(NodeEvent{deletion, gone, 1500, kEventDeleted, std::nullopt})
                      : std::nullopt);
    // With the gone node excluded nothing is left, since the arrived node has neither revisions
    // nor events.
    EXPECT_EQ(idx().deleted_with_content(bytes("H"), since, gone).value(), std::nullopt);
  }

  // The latest deletion wins; at the same time, the later event.
  fresh();
  const auto r = root();
  const auto a = node(r, std::nullopt, "A"), b = node(r, std::nullopt, "B"),
             c = node(r, std::nullopt, "C"), arrived = node(r, std::nullopt, "NEW");
  for (auto n : {a, b, c}) revision(n, 1, 500);
  event(a, 2000, kEventDeleted);
  const auto later = event(b, 3000, kEventDeleted);
  EXPECT_EQ(idx().deleted_with_content(bytes("H"), since, arrived).value()->id, later);
  // Same time as b's deletion, 3000, but a higher event id, which breaks the tie.
  const auto tie = event(c, 3000, kEventDeleted);
  EXPECT_EQ(idx().deleted_with_content(bytes("H"), since, arrived).value()->id, tie);
}

// Whether any deletion lies in the window, so that new files need looking
// up as moves at all: the window's start counts, other kinds of event do not.
TEST_F(IndexQueriesTest, DeletedSinceSeesOnlyDeletionsInTheWindow) {
  constexpr std::int64_t since = 1000;
  struct Case {
    const char* what;
    std::int64_t at_ns;
    std::int64_t kind;
    bool found;
  };
  const Case cases[] = {
      {"a deletion inside the window", 1500, kEventDeleted, true},
      {"a deletion at the window's start", since, kEventDeleted, true},
      {"a deletion before the window", since - 1, kEventDeleted, false},
      {"another kind of event inside the window", 1500, kEventBack, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fresh();
    EXPECT_EQ(idx().deleted_since(since).value(), false) << "no event at all";
    const auto n = node(root(), std::nullopt, "F");
    event(n, c.at_ns, c.kind);
    auto found = idx().deleted_since(since);
    ASSERT_TRUE(found.has_value()) << found.error().message();
    EXPECT_EQ(*found, c.found);
  }
}

TEST_F(IndexQueriesTest, RootsRoundTrip) {
  const auto a = idx().add_root(bytes("one"), kPlatformBytes, true, false).value();
  // An empty name must come back as an empty byte string. The two flags are opposite to those of
  // the first root, so swapped columns would show.
  const auto b = idx().add_root(base::Bytes{}, kPlatformWide, false, true).value();
  EXPECT_EQ(idx().roots().value(),
            (std::vector<RootRow>{{a, bytes("one"), kPlatformBytes, true, false},
                                  {b, base::Bytes{}, kPlatformWide, false, true}}));
}

TEST_F(IndexQueriesTest, ReclaimHandsBackEveryFreePage) {
  const auto n = node(root(), std::nullopt, "F");
  for (int seq = 1; seq <= 200; ++seq) {
    RevisionInput in = input(n, seq, seq);
    // 200 revisions with 4096 bytes each make about 800 KB, enough for the delete below to free
    // many pages.
    in.meta = base::Bytes(4096, 0x5A);
    ASSERT_TRUE(insert_revision_on(conn(), in));
  }
  ASSERT_TRUE(conn().execute("DELETE FROM revisions"));
  // Shows that there are free pages to hand back; otherwise the last check could pass without
  // reclaim() doing anything.
  ASSERT_NE(one_text(conn(), "PRAGMA freelist_count"), "0");
  ASSERT_TRUE(idx().reclaim());
  EXPECT_EQ(one_text(conn(), "PRAGMA freelist_count"), "0");
}

}  // namespace
}  // namespace kestrin::index
