/*
 * Drives the group database through its public calls against a real file that the fixture opens
 * afresh for each test. Rows go in through put_scan, set_base and set_agreed, and come back
 * through seen, base and agreed, or as raw table counts. The settle calls work in a fixed order:
 * reset_settle, the staged writes, then commit_settle. In the same way attach_known works on the
 * rows of the latest scan, and paths_after pages over what prepare_paths has gathered.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "sync/groups/db.h"
#include "testing/temp_dir.h"

namespace {

using namespace kestrin_sync::groups;
using namespace kestrin_sync::groups::db;
using kestrin::testing::TempDir;

// A walk over a fixed list of paths, failing after `fail_after` rows when set.
Walk walk_of(std::vector<std::pair<std::string, Seen>> rows, int fail_after = -1) {
  // Position and rows sit behind one shared pointer, so copies of the returned callable advance
  // the same cursor instead of each starting again.
  auto state = std::make_shared<std::pair<std::size_t, decltype(rows)>>(0, std::move(rows));
  return [state, fail_after](std::string& p, Seen& s) -> Result<bool> {
    // This test stands before the end test, so a fail_after equal to the number of rows fails
    // where the walk would otherwise end. With 0 the first call fails and no row is given out; a
    // negative value never matches.
    if (fail_after >= 0 && state->first == static_cast<std::size_t>(fail_after)) {
      return std::unexpected(other("walk failed"));
    }
    if (state->first == state->second.size()) return false;
    p = state->second[state->first].first;
    s = state->second[state->first].second;
    ++state->first;
    return true;
  };
}

// Rows start without a hash, so a hash read back later must have come from put_hash or
// attach_known.
Seen seen(std::int64_t s, std::int64_t m) { return Seen{s, m, "1:2", false, std::nullopt}; }

class GroupDb : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = Db::open((dir_ / "new/folder/g.db").string());
    ASSERT_TRUE(d) << d.error().text;
    db_.emplace(std::move(*d));
  }
  // Declared before db_ so that it is destroyed after it: the database is closed before its folder
  // goes.
  TempDir dir_{"gdb"};
  std::optional<Db> db_;
};

TEST_F(GroupDb, OpenCreatesTheFolderAndKeepsRows) {
  ASSERT_TRUE(db_->set_base("m1", "a", Known{1, 2, "h"}));
  // Closes the first connection, so the row read below has to come from the file. The second open
  // also covers a folder and database that already exist.
  db_.reset();
  auto again = Db::open((dir_ / "new/folder/g.db").string());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->base("m1", "a").value(), (Known{1, 2, "h"}));
}

TEST_F(GroupDb, RowsReadAheadAnswerAsTheTablesDo) {
  // "a" and "e" lie outside the range read ahead, "m3" is not read ahead.
  const std::vector<std::string> all{"a", "b", "b/x", "c", "e"};
  for (const char* m : {"m1", "m2", "m3"}) {
    ASSERT_TRUE(
        db_->put_scan(m, walk_of({{"a", seen(1, 1)}, {"b/x", seen(2, 2)}, {"e", seen(3, 3)}})));
    // The rows are spread so that lookups inside the range both hit and miss: "b" has a base row
    // but no scan row, "b/x" the reverse, and "c" has neither.
    ASSERT_TRUE(db_->set_base(m, "b", Known{4, 4, "hb"}));
    ASSERT_TRUE(db_->set_base(m, "e", Known{5, 5, std::nullopt}));
  }
  ASSERT_TRUE(db_->set_agreed("b", Known{4, 4, "hb"}));
  ASSERT_TRUE(db_->set_agreed("c", std::nullopt));
  ASSERT_TRUE(db_->set_agreed("a", Known{1, 1, std::nullopt}));
  // Flattens every lookup into text: five paths, each with one state and two entries for three
  // members, 35 strings in all. The scan row of "a" becomes "11:2-": size 1, fid "1:2", no hash.
  const auto answers = [&] {
    std::vector<std::string> out;
    for (const auto& p : all) {
      out.push_back(std::to_string(static_cast<int>(db_->agreed(p).value().state)));
      for (const char* m : {"m1", "m2", "m3"}) {
        const auto s = db_->seen(m, p).value();
        const auto b = db_->base(m, p).value();
        out.push_back(s ? std::to_string(s->s) + s->fid + s->h.value_or("-") : "none");
        out.push_back(b ? std::to_string(b->s) + b->h.value_or("-") : "none");
      }
    }
    return out;
  };
  // Taken before read_ahead, so these are the reference the held rows are compared with.
  const auto looked_up = answers();
  ASSERT_TRUE(db_->read_ahead({"m1", "m2"}, "b", "c"));
  EXPECT_EQ(answers(), looked_up);
  // A hash stored while the rows are held shows in them; a write of a base
  // row is never hidden by them.
  ASSERT_TRUE(db_->put_hash("m1", "b/x", 2, 2, "hx"));
  // Size and time 9, 9 do not match the scanned 2, 2. The call still succeeds, but the scan row
  // must not take the hash.
  ASSERT_TRUE(db_->put_hash("m2", "b/x", 9, 9, "stale"));
  EXPECT_EQ(db_->seen("m1", "b/x").value()->h, "hx");
  EXPECT_EQ(db_->seen("m2", "b/x").value()->h, std::nullopt);
  ASSERT_TRUE(db_->set_base("m1", "b", std::nullopt));
  EXPECT_FALSE(db_->base("m1", "b").value());
}

TEST_F(GroupDb, ScanIsReplacedWholeOrNotAtAll) {
  ASSERT_EQ(db_->put_scan("m1", walk_of({{"a", seen(1, 1)}, {"b", seen(2, 2)}})).value(), 2u);
  // The walk fails on its first call. The rows of the earlier scan must survive, so the old ones
  // may not be given up before the walk has ended well.
  auto failed = db_->put_scan("m1", walk_of({{"c", seen(3, 3)}}, 0));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "walk failed");
  EXPECT_TRUE(db_->seen("m1", "a").value().has_value());
  EXPECT_FALSE(db_->seen("m1", "c").value().has_value());
  // An empty walk is a valid scan of an empty folder, not a failure: it replaces the two old rows
  // with none.
  EXPECT_EQ(db_->put_scan("m1", walk_of({})).value(), 0u);
  EXPECT_EQ(db_->count("SELECT count(*) FROM scan").value(), 0);
}

TEST_F(GroupDb, AgreedTellsNothingFromAbsent) {
  EXPECT_EQ(db_->agreed("p").value().state, Agreed::State::Nothing);
  // For agreed rows nullopt is stored, as a row with zeros and a null hash, which is what
  // separates Absent from Nothing. For base rows nullopt deletes the row, as the end of this test
  // shows.
  ASSERT_TRUE(db_->set_agreed("p", std::nullopt));
  EXPECT_EQ(db_->agreed("p").value().state, Agreed::State::Absent);
  EXPECT_EQ(
      db_->count("SELECT count(*) FROM agreed WHERE p='p' AND s=0 AND m=0 AND h IS NULL").value(),
      1);
  ASSERT_TRUE(db_->set_agreed("p", Known{5, 6, std::nullopt}));
  auto a = db_->agreed("p").value();
  EXPECT_EQ(a.state, Agreed::State::Present);
  EXPECT_EQ(a.known, (Known{5, 6, std::nullopt}));
  ASSERT_TRUE(db_->set_base("m", "p", Known{1, 1, std::nullopt}));
  ASSERT_TRUE(db_->set_base("m", "p", std::nullopt));
  EXPECT_FALSE(db_->base("m", "p").value().has_value());
}

TEST_F(GroupDb, CommitSettleAndTidy) {
  ASSERT_TRUE(db_->set_base("m1", "gone", Known{1, 1, "x"}));
  ASSERT_TRUE(db_->set_base("m2", "kept", Known{1, 1, "x"}));
  ASSERT_TRUE(db_->reset_settle());
  ASSERT_TRUE(db_->settle_base("m1", "gone", std::nullopt));
  ASSERT_TRUE(db_->settle_base("m1", "new", Known{2, 2, "y"}));
  ASSERT_TRUE(db_->settle_agreed("gone", std::nullopt));
  ASSERT_TRUE(db_->settle_agreed("kept", std::nullopt));
  ASSERT_TRUE(db_->settle_base("m3", "x", Known{2, 2, "y"}));
  // Drops what is staged for m3 alone, so the commit below writes nothing for it while the rows of
  // m1 and the agreed rows go through.
  ASSERT_TRUE(db_->unsettle_member("m3"));
  ASSERT_TRUE(db_->commit_settle());
  EXPECT_FALSE(db_->base("m1", "gone").value().has_value());
  EXPECT_EQ(db_->base("m1", "new").value(), (Known{2, 2, "y"}));
  EXPECT_FALSE(db_->base("m3", "x").value().has_value());
  EXPECT_EQ(db_->agreed("gone").value().state, Agreed::State::Absent);
  ASSERT_TRUE(db_->tidy());
  // An absent agreed row lives only while some member has a base row there.
  EXPECT_EQ(db_->agreed("gone").value().state, Agreed::State::Nothing);
  EXPECT_EQ(db_->agreed("kept").value().state, Agreed::State::Absent);
}

TEST_F(GroupDb, PathsPagesAndCaseClashes) {
  ASSERT_TRUE(db_->put_scan("m1", walk_of({{"Docs/a.txt", seen(1, 1)}, {"É", seen(1, 1)}})));
  ASSERT_TRUE(db_->set_base("m2", "docs/a.txt", Known{1, 1, std::nullopt}));
  ASSERT_TRUE(db_->set_agreed("é", std::nullopt));
  ASSERT_TRUE(db_->set_agreed("z", std::nullopt));
  // Gathers the paths of the scan, base and agreed tables, and must run before paths_after. The
  // clash is found across tables; É and é are not reported, so only ASCII letters are folded here.
  auto clashes = db_->prepare_paths();
  ASSERT_TRUE(clashes);
  EXPECT_EQ(*clashes, (std::set<std::string>{"Docs/a.txt", "docs/a.txt"}));
  // Pages are in byte order, "D" before "d" before "z" before the two-byte letters, and start
  // after the given path, so the last path of one page asks for the next. An empty page marks the
  // end.
  EXPECT_EQ(db_->paths_after("", 2).value(),
            (std::vector<std::string>{"Docs/a.txt", "docs/a.txt"}));
  EXPECT_EQ(db_->paths_after("docs/a.txt", 10).value(), (std::vector<std::string>{"z", "É", "é"}));
  EXPECT_TRUE(db_->paths_after("é", 10).value().empty());
}

TEST_F(GroupDb, HashCacheComesBackForUnchangedFiles) {
  ASSERT_TRUE(db_->put_scan("m1", walk_of({{"a", seen(1, 10)}, {"b", seen(2, 20)}})));
  ASSERT_TRUE(db_->put_hash("m1", "a", 1, 10, "ha"));
  ASSERT_TRUE(db_->put_hash("m1", "b", 2, 20, "hb"));
  EXPECT_EQ(db_->seen("m1", "a").value()->h, std::optional<std::string>("ha"));
  // The new scan brings rows without hashes. "a" still has size 1 and time 10 and gets its cached
  // hash back; "b" moved from time 20 to 21, so its cached hash no longer applies.
  ASSERT_TRUE(db_->put_scan("m1", walk_of({{"a", seen(1, 10)}, {"b", seen(2, 21)}})));
  EXPECT_EQ(db_->attach_known("m1").value(), 1u);
  EXPECT_EQ(db_->seen("m1", "a").value()->h, std::optional<std::string>("ha"));
  EXPECT_EQ(db_->seen("m1", "b").value()->h, std::nullopt);
  // A base row with the same size and time gives its hash too.
  ASSERT_TRUE(db_->set_base("m1", "b", Known{2, 21, "base"}));
  // The count is 2 although "a" had its hash already: it is counted again along with "b".
  EXPECT_EQ(db_->attach_known("m1").value(), 2u);
  // Cache rows of paths no longer scanned go at tidy.
  ASSERT_TRUE(db_->put_scan("m1", walk_of({{"b", seen(2, 21)}})));
  ASSERT_TRUE(db_->tidy());
  EXPECT_EQ(db_->count("SELECT count(*) FROM cache").value(), 1);
}

TEST_F(GroupDb, BatchRollsBackAndErrorsNameTheDatabase) {
  // The write inside succeeds before the error is returned. Without a rollback the state below
  // would be Absent, not Nothing.
  auto r = db_->batch([](Db& d) -> Result<void> {
    if (auto s = d.set_agreed("p", std::nullopt); !s) return s;
    return std::unexpected(other("stop"));
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(db_->agreed("p").value().state, Agreed::State::Nothing);
  auto bad = db_->exec("SELECT * FROM nowhere");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text.rfind("relation database: ", 0), 0u) << bad.error().text;
  EXPECT_EQ(bad.error().kind, kestrin::base::IoKind::Other);
  // Staging without reset_settle has no tables to write to.
  auto unstaged = db_->settle_agreed("p", std::nullopt);
  ASSERT_FALSE(unstaged);
  EXPECT_EQ(unstaged.error().text.rfind("relation database: ", 0), 0u);
}

}  // namespace
