/*
 * These tests check how an analysis decides, path by path, what each member of a group should
 * send, receive or remove. A fixture sets up real folders, agree() records the current state of a
 * path as the common base, and the files are then changed before analyse() compares them with that
 * base. The Decide tests look at single rows, work items and the bytes read for hashing. The
 * Analyse tests look at whole members: when one is held back, how a confirmation lifts the hold,
 * and how clashing names and long lists are treated.
 */
#include <gtest/gtest.h>

#include "sync/groups/plan.h"
#include "sync/groups/tests/group_fixture.h"

namespace {

using namespace kestrin_sync::groups;
using namespace kestrin_sync::groups::testing;
using plan::Act;
using plan::State;

// Writes a row as one "state/act" pair for each member, in member order, with " conflict" added
// where it applies. An identical path gives "(no row)", because an analysis lists only paths that
// need something.
std::string cells(const plan::Analysis& a, const std::string& p) {
  const plan::Row* r = row_of(a, p);
  if (r == nullptr) return "(no row)";
  // Both tables are indexed by the enum values, so their order must follow State and Act. A value
  // inserted in the middle of either enum would shift the words without a compile error.
  static const char* s[] = {"same", "changed", "new", "deleted", "missing", "out"};
  static const char* c[] = {"none", "receive", "remove", "send", "held"};
  std::string out;
  for (const auto& [st, act] : r->cells) {
    if (!out.empty()) out += ",";
    out += std::string(s[static_cast<int>(st)]) + "/" + c[static_cast<int>(act)];
  }
  return out + (r->conflict ? " conflict" : "");
}

// One decision: how the members are set up, and the row that must come out.
struct Case {
  const char* what;
  // Its length sets the number of members. The other vectors are read with the same index and need
  // at least as many entries.
  std::vector<Role> roles;
  std::vector<std::uint32_t> ranks;
  // Before the agreement: what each member holds ("" = nothing).
  std::vector<std::string> before;
  // After it: what each member holds now ("" = nothing, "=" = unchanged).
  std::vector<std::string> now;
  std::string row;  // the expected cells, or "(no row)"
};

TEST(Decide, RoleTable) {
  using R = Role;
  // Among changers the lower rank number wins: with ranks 2 and 1, B's copy is sent and A receives
  // it. On equal ranks the earlier member wins. A surviving copy beats a deletion whatever the
  // ranks, as where A deleted at rank 0 and B changed at rank 9. Changes of a send_only member
  // spread, but changes made by others do not reach it.
  const std::vector<Case> cases = {
      {"new in A",
       {R::TwoWay, R::TwoWay, R::TwoWay},
       {0, 0, 0},
       {"", "", ""},
       {"x", "", ""},
       "new/send,missing/receive,missing/receive"},
      {"deleted in A",
       {R::TwoWay, R::TwoWay, R::TwoWay},
       {0, 0, 0},
       {"x", "x", "x"},
       {"", "=", "="},
       "deleted/none,same/remove,same/remove"},
      {"both changed, B ranks first",
       {R::TwoWay, R::TwoWay},
       {2, 1},
       {"x", "x"},
       {"aa", "bbb"},
       "changed/receive,changed/send conflict"},
      {"both changed, equal ranks: A wins",
       {R::TwoWay, R::TwoWay},
       {0, 0},
       {"x", "x"},
       {"aa", "bbb"},
       "changed/send,changed/receive conflict"},
      {"A deleted, B changed: the copy wins",
       {R::TwoWay, R::TwoWay},
       {0, 9},
       {"x", "x"},
       {"", "yy"},
       "deleted/receive,changed/send conflict"},
      {"send_only changer",
       {R::SendOnly, R::TwoWay},
       {0, 0},
       {"x", "x"},
       {"yy", "="},
       "changed/send,same/receive"},
      {"send_only never receives",
       {R::SendOnly, R::TwoWay},
       {0, 0},
       {"x", "x"},
       {"=", "yy"},
       "(no row)"},
      {"send_only never loses a file",
       {R::SendOnly, R::TwoWay},
       {0, 0},
       {"x", "x"},
       {"=", ""},
       "(no row)"},
      {"update_only lacking an agreed file",
       {R::TwoWay, R::UpdateOnly},
       {0, 0},
       {"x", "x"},
       {"=", ""},
       "same/send,deleted/receive"},
      {"update_only keeps its own change",
       {R::TwoWay, R::UpdateOnly},
       {0, 0},
       {"x", "x"},
       {"=", "yy"},
       "(no row)"},
      {"update_only keeps its copy when the target is absent",
       {R::TwoWay, R::UpdateOnly},
       {0, 0},
       {"x", "x"},
       {"", "="},
       "(no row)"},
      {"update_only receives a changer's copy",
       {R::TwoWay, R::UpdateOnly},
       {0, 0},
       {"x", "x"},
       {"yy", "="},
       "changed/send,same/receive"},
      {"receive_only undoes... held",
       {R::TwoWay, R::ReceiveOnly},
       {0, 0},
       {"", ""},
       {"", "x"},
       "missing/none,new/held"},
      {"receive_only receives",
       {R::TwoWay, R::ReceiveOnly},
       {0, 0},
       {"", ""},
       {"x", ""},
       "new/send,missing/receive"},
      {"everyone identical", {R::TwoWay, R::TwoWay}, {0, 0}, {"x", "x"}, {"=", "="}, "(no row)"},
  };
  for (const auto& c : cases) {
    // Each case gets its own folders and database, so no agreed state leaks from one case into the
    // next.
    GroupFixture f(c.roles.size());
    for (std::size_t i = 0; i < c.roles.size(); ++i) {
      f.group.members[i].role = c.roles[i];
      f.group.members[i].rank = c.ranks[i];
      if (!c.before[i].empty()) f.put(i, "p.txt", c.before[i]);
      f.put(i, "keep", "k");  // so that no member looks emptied
    }
    // Records the base. What is done to the files after this point is what the analysis sees as a
    // change.
    f.agree("p.txt");
    f.agree("keep");
    for (std::size_t i = 0; i < c.roles.size(); ++i) {
      // The file is not even rewritten, so its size and time still match the base.
      if (c.now[i] == "=") continue;
      if (c.now[i].empty()) {
        fs::remove(f.file(i, "p.txt"));
      } else {
        // Changed copies get the same new time, so where two members change the file it is the
        // different sizes, such as "aa" and "bbb", that show the copies differ.
        f.put(i, "p.txt", c.now[i], kT0 + 10'000'000'123);
      }
    }
    const auto a = f.analyse();
    EXPECT_EQ(cells(a, "p.txt"), c.row) << c.what;
  }
}

TEST(Decide, NewFileCountsAndSettling) {
  GroupFixture f(3);
  f.put(0, "x", "12345");
  const auto a = f.analyse();
  // One file sent to two members counts twice for the sender and once for each receiver, with its
  // 5 bytes.
  EXPECT_EQ(a.members[0].send_files, 2u);
  EXPECT_EQ(a.members[1].receive_files, 1u);
  EXPECT_EQ(a.members[1].receive_bytes, 5u);
  EXPECT_EQ(a.members[1].to_deleted, 0u);
  EXPECT_EQ(a.conflicts, 0u);
  const auto* w = work_of(a, "x");
  ASSERT_TRUE(w);
  ASSERT_EQ(w->actions.size(), 2u);
  // Both copies come from member 0 directly; member 2 does not wait for member 1 to pass the file
  // on.
  EXPECT_EQ(w->actions[0].from, 0u);
  EXPECT_EQ(w->actions[0].member, 1u);
  EXPECT_EQ(w->actions[1].member, 2u);
  EXPECT_EQ(w->target->s, 5);
  // A already matches: its base row is settled when the path is applied.
  ASSERT_EQ(w->settle.size(), 1u);
  EXPECT_EQ(w->settle[0].first, 0u);
}

TEST(Decide, DeletionSettlesTheDeleterWithNone) {
  GroupFixture f(3);
  for (std::size_t i = 0; i < 3; ++i) {
    f.put(i, "x", "abc");
    f.put(i, "keep", "k");
  }
  f.agree("x");
  f.agree("keep");
  fs::remove(f.file(0, "x"));
  const auto a = f.analyse();
  const auto* w = work_of(a, "x");
  ASSERT_TRUE(w);
  // No target means the agreed outcome is that the path is gone. The two members that still have
  // it delete it.
  EXPECT_FALSE(w->target);
  EXPECT_EQ(a.members[1].to_deleted, 1u);
  EXPECT_EQ(a.members[2].to_deleted, 1u);
  ASSERT_EQ(w->settle.size(), 1u);
  EXPECT_EQ(w->settle[0].first, 0u);
  // The deleter has nothing left to do on disk, so its base is settled with no file in place of a
  // file state.
  EXPECT_FALSE(w->settle[0].second);
}

TEST(Decide, SameContentFarApartIsHashedOnceAndCached) {
  GroupFixture f(2);
  f.put(0, "x", "old");
  f.put(1, "x", "old");
  f.agree("x");
  // The copies are 10 s apart and neither time is a whole second, so time cannot show them equal.
  // They have the same size, so their content has to be hashed.
  f.put(0, "x", "new!", kT0 + 5'000'000'001);
  f.put(1, "x", "new!", kT0 + 15'000'000'001);
  const auto a = f.analyse();
  EXPECT_EQ(a.conflicts, 0u);
  EXPECT_TRUE(a.work.empty());
  // Two copies of 4 bytes each. Equal hashes then mean that both members made the same change, so
  // there is no conflict and no work.
  EXPECT_EQ(a.read_bytes, 8u);
  EXPECT_EQ(f.db->count("SELECT count(*) FROM cache").value(), 2);
  // The next analysis finds both hashes again and reads nothing.
  EXPECT_EQ(f.analyse().read_bytes, 0u);
}

TEST(Decide, TimeRuleSparesTheHash) {
  struct T {
    std::int64_t a, b;
    std::uint64_t read;
  };
  // 1.5 s apart with one whole second: equal unread. Both fractional: hashed.
  for (const T& t : {T{kT0 + 1'000'000'000, kT0 + 2'500'000'000, 0},
                     T{kT0 + 1'100'000'000, kT0 + 2'600'000'000, 8}}) {
    GroupFixture f(2);
    f.put(0, "x", "old");
    f.put(1, "x", "old");
    f.agree("x");
    f.put(0, "x", "new!", t.a);
    f.put(1, "x", "new!", t.b);
    const auto a = f.analyse();
    // In the second case both times have a fraction, so the gap of 1.5 s is not forgiven and both
    // 4-byte copies are read. The content is equal, so there is no conflict either way.
    EXPECT_EQ(a.read_bytes, t.read);
    EXPECT_EQ(a.conflicts, 0u);
  }
}

TEST(Decide, AgreedTargetMatchesByTimeWithoutHashes) {
  // No changers: B's copy holds the agreed size; only its time differs from
  // its base... so B is "changed" and would be a changer. Use update_only B,
  // whose changes are ignored, to reach the agreed-target comparison.
  struct T {
    std::int64_t agreed, b;
    bool match;
  };
  // A gap of a whole second matches when one time has no fraction, as kT0 has none. A gap of 1 ns
  // does not match when both have one.
  for (const T& t : {T{kT0, kT0 + 1'000'000'000, true}, T{kT0 + 1, kT0 + 2, false}}) {
    GroupFixture f(2);
    f.group.members[1].role = Role::UpdateOnly;
    f.put(0, "x", "abc", t.agreed);
    f.put(1, "x", "abc", t.agreed);
    f.agree("x");
    f.touch(1, "x", t.b);
    const auto a = f.analyse();
    EXPECT_EQ(a.members[1].same, t.match ? 1u : 0u);
    // Even where the times do not match nothing is hashed here: the member is just not counted as
    // having the same file.
    EXPECT_EQ(a.read_bytes, 0u);
  }
}

TEST(Decide, UnchangedMemberReceivesWithoutHashing) {
  GroupFixture f(2);
  f.put(0, "x", "abc");
  f.put(1, "x", "abc");
  f.agree("x");
  // The size stays at 3 bytes and the time moves by 7 ns, so the time alone gives the change away.
  // B still matches its base and is known to hold the old content, which is why nothing needs
  // reading.
  f.put(0, "x", "xyz", kT0 + 7);
  const auto a = f.analyse();
  EXPECT_EQ(cells(a, "x"), "changed/send,same/receive");
  EXPECT_EQ(a.read_bytes, 0u);
}

TEST(Decide, OverrideMemberIsTheTruth) {
  GroupFixture f(3);
  f.group.members[2].role = Role::ReceiveOnly;
  f.put(0, "kept", "A's");
  f.put(1, "kept", "B's version");
  f.put(1, "only-b", "b");
  f.put(2, "only-c", "c");
  Options o;
  // A's state is now the target for all paths. Differing copies of "kept" are no conflict, and
  // files that A lacks are removed, even where a member has just created them.
  o.override_from = "A";
  const auto a = f.analyse(o);
  EXPECT_EQ(cells(a, "kept"), "new/send,new/receive,missing/receive");
  EXPECT_EQ(cells(a, "only-b"), "missing/none,new/remove,missing/none");
  EXPECT_EQ(cells(a, "only-c"), "missing/none,missing/none,new/remove");
  EXPECT_EQ(a.conflicts, 0u);
  // C is receive_only and holds a file of its own, which would otherwise put it on hold as a
  // changed mirror.
  EXPECT_FALSE(a.members[2].hold);
  // Excluded in the override member: decided as if nobody changed it.
  f.group.members[0].excludes = {"only-b"};
  const auto b = f.analyse(o);
  EXPECT_EQ(cells(b, "only-b"), "out/none,new/remove,missing/none");
}

TEST(Decide, ExcludedAndGapsAreOut) {
  GroupFixture f(2);
  f.group.members[1].excludes = {"*.log"};
  f.put(0, "a.log", "x");
  f.put(0, "photos2/x", "x");
  // The names "photos" and "photos2-link" begin like "photos2/x" but are other entries. A gap must
  // cover whole path components, not a text prefix, so the file is still sent.
  fs::create_directories(f.root(1) / "photos");
  fs::create_symlink("/nowhere", f.root(1) / "photos2-link");
  const auto a = f.analyse();
  // With B out of it, A is the only member left for this path and there is nobody to send it to.
  EXPECT_EQ(cells(a, "a.log"), "(no row)");
  EXPECT_EQ(cells(a, "photos2/x"), "new/send,missing/receive");
  EXPECT_EQ(a.members[1].scan.gaps, std::vector<std::string>{"photos2-link"});
}

TEST(Analyse, HoldsOfMembers) {
  GroupFixture f(4);
  f.group.members[3].enabled = false;
  for (std::size_t i = 0; i < 3; ++i) {
    f.put(i, "a", "1");
    f.put(i, "b", "2");
    f.put(i, "c", "3");
  }
  f.agree("a");
  f.agree("b");
  f.agree("c");
  // B's folder is gone, while C's exists but has lost its three agreed files. The first is
  // unreachable; the second might be an unmounted disk or a real clear-out, so it waits for
  // confirmation.
  fs::remove_all(f.root(1));
  fs::remove_all(f.root(2));
  fs::create_directories(f.root(2));
  f.put(0, "new", "n");
  const auto a = f.analyse();
  ASSERT_TRUE(a.members[1].hold);
  EXPECT_EQ(a.members[1].hold->kind, plan::Hold::Kind::Unreachable);
  EXPECT_EQ(a.members[1].hold->reason.rfind("cannot list the folder: ", 0), 0u);
  ASSERT_TRUE(a.members[2].hold);
  EXPECT_EQ(a.members[2].hold->kind, plan::Hold::Kind::LooksEmpty);
  EXPECT_EQ(a.members[2].hold->known, 3u);
  ASSERT_TRUE(a.members[3].hold);
  EXPECT_EQ(a.members[3].hold->kind, plan::Hold::Kind::Disabled);
  EXPECT_EQ(a.members[3].scan.member, "");
  // Nothing is planned for held members; the new file goes nowhere.
  EXPECT_EQ(cells(a, "new"), "(no row)");
  EXPECT_TRUE(a.work.empty());
  const std::string json = kestrin::json::to_string(plan::to_json_value(&a));
  EXPECT_NE(json.find(R"("hold":{"kind":"looks_empty","known":3})"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("hold":{"kind":"disabled"})"), std::string::npos);
  EXPECT_NE(json.find(R"("hold":{"kind":"unreachable","reason":"cannot list the folder: )"),
            std::string::npos);
  EXPECT_TRUE(plan::to_json_value(nullptr).is_null());

  // Confirmed, the empty member takes part: its files count as deleted.
  Options o;
  o.confirmed = {"C"};
  const auto b = f.analyse(o);
  EXPECT_FALSE(b.members[2].hold);
  // Confirming C turns its emptiness into deletions that spread: A's copy is now removed. B and D
  // stay out of the decision.
  EXPECT_EQ(cells(b, "a"), "same/remove,out/none,deleted/none,out/none");

  Options bad;
  bad.override_from = "Z";
  // plan::analyse is called directly to get at the error. "Z" is no member at all; "D" exists but
  // is disabled, so its state cannot serve as the truth.
  EXPECT_EQ(plan::analyse(*f.db, f.group, bad, f.meter).error().text, "no such member");
  bad.override_from = "D";
  EXPECT_EQ(plan::analyse(*f.db, f.group, bad, f.meter).error().text,
            "the member to override from is not available");
}

TEST(Analyse, MirrorChangedHold) {
  GroupFixture f(2);
  f.group.members[1].role = Role::ReceiveOnly;
  for (auto p : {"a", "b", "c", "d"}) {
    f.put(0, p, "1");
    f.put(1, p, "1");
    f.agree(p);
  }
  f.put(1, "a", "changed", kT0 + 9);
  fs::remove(f.file(1, "b"));
  f.put(1, "mine", "m");
  f.put(0, "from-a", "xx");
  const auto a = f.analyse();
  ASSERT_TRUE(a.members[1].hold);
  EXPECT_EQ(a.members[1].hold->kind, plan::Hold::Kind::MirrorChanged);
  // Three differences from the base: "a" altered, "b" deleted and "mine" added. The file "from-a"
  // that B has yet to receive is not B's own change and does not count.
  EXPECT_EQ(a.members[1].hold->changes, 3u);
  EXPECT_EQ(a.members[1].receive_files, 0u);
  EXPECT_EQ(a.members[1].to_deleted, 0u);
  EXPECT_EQ(cells(a, "from-a"), "new/send,missing/held");
  EXPECT_EQ(cells(a, "mine"), "missing/none,new/held");
  // The sends to the held mirror, "a", "b" and "from-a", are still counted for A although no
  // action is planned, so the totals of sender and receiver differ during a hold.
  EXPECT_EQ(a.members[0].send_files, 3u);
  for (const auto& w : a.work) EXPECT_TRUE(w.actions.empty()) << w.p;

  Options o;
  o.confirmed = {"B"};
  const auto b = f.analyse(o);
  EXPECT_FALSE(b.members[1].hold);
  // Confirming discards the mirror's own changes: its extra file is removed, the altered one
  // overwritten and the deleted one restored.
  EXPECT_EQ(cells(b, "mine"), "missing/none,new/remove");
  EXPECT_EQ(cells(b, "a"), "same/send,changed/receive");
  EXPECT_EQ(cells(b, "b"), "same/send,deleted/receive");
}

TEST(Analyse, CaseClashesArePassedOver) {
  GroupFixture f(2);
  f.put(0, "Docs/a.txt", "1");
  f.put(1, "docs/a.txt", "2");
  f.put(0, "É", "3");
  f.put(1, "é", "4");
  const auto a = f.analyse();
  // Both spellings are reported and neither is synced, since on a file system that ignores case
  // they would be one file. Only ASCII letters are folded here, so "É" and "é" count as two
  // separate paths.
  EXPECT_EQ(a.case_clashes, (std::vector<std::string>{"Docs/a.txt", "docs/a.txt"}));
  EXPECT_EQ(cells(a, "Docs/a.txt"), "(no row)");
  EXPECT_TRUE(row_of(a, "É"));
  // The clashing paths must not leave settled base rows either, or a later analysis would take
  // them as agreed.
  EXPECT_EQ(f.db->count("SELECT count(*) FROM settle_base WHERE lower(p)='docs/a.txt'").value(), 0);
}

TEST(Analyse, PagesAndTheCapOnRows) {
  GroupFixture f(2);
  for (int i = 0; i < 5003; ++i) f.put(0, "f" + std::to_string(i), "x");
  const auto a = f.analyse();
  // Only the rows for display are capped. The total and the work keep all 5003 files, so a run is
  // not cut short by what is shown.
  EXPECT_EQ(a.rows.size(), plan::kShown);
  EXPECT_EQ(a.rows_total, 5003u);
  EXPECT_EQ(a.work.size(), 5003u);
  EXPECT_TRUE(std::is_sorted(a.rows.begin(), a.rows.end(),
                             [](const auto& x, const auto& y) { return x.p < y.p; }));
}

TEST(Analyse, EmptyGroup) {
  GroupFixture f(2);
  const auto a = f.analyse();
  EXPECT_TRUE(a.rows.empty());
  EXPECT_TRUE(a.case_clashes.empty());
  // The first 20 characters are enough to show that an empty group still gives an object, with the
  // group id ahead of the members.
  EXPECT_EQ(kestrin::json::to_string(plan::to_json_value(&a)).substr(0, 20),
            R"({"group":"g","member)");
}

}  // namespace
