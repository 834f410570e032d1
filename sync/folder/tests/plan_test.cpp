#include <gtest/gtest.h>

#include "sync/folder/plan.h"

namespace {

using namespace kestrin_sync::folder;

TEST(Plan, ThreeWayTable) {
  struct Case {
    const char* what;
    std::optional<std::string> local;  // none: no local entry
    std::optional<std::string> base;   // none: no base entry
    std::string peer;
    std::optional<Action> action;
  };
  const Entry e{"f.txt", "P", 3, 9};
  const Entry gone{"f.txt", "", 0, 0};
  const Case cases[] = {
      {"same everywhere", "P", "P", "P", std::nullopt},
      {"same both sides, base differs", "P", "X", "P", Agree{"f.txt", "P"}},
      {"same both sides, no base", "P", std::nullopt, "P", Agree{"f.txt", "P"}},
      {"both deleted, base lists it", "", "X", "", Agree{"f.txt", ""}},
      {"new on the other side", std::nullopt, std::nullopt, "P", Fetch{e}},
      {"changed there only", "B", "B", "P", Fetch{e}},
      {"new on both sides", "L", std::nullopt, "P", Conflict{e}},
      {"changed on both sides", "L", "B", "P", Conflict{e}},
      {"deleted here, changed there", "", "B", "P", Fetch{e}},
      {"deleted there, changed here", "L", "B", "", std::nullopt},
      {"deleted there, unchanged here", "B", "B", "", Delete{"f.txt", "B"}},
      {"changed here only", "L", "P", "P", std::nullopt},
  };
  for (const auto& c : cases) {
    std::map<std::string, Entry> local;
    if (c.local) local["f.txt"] = Entry{"f.txt", *c.local, 1, 1};
    BaseMap base;
    if (c.base) base["f.txt"] = *c.base;
    const Entry peer = c.peer.empty() ? gone : e;
    const auto actions = plan(local, {peer}, base);
    EXPECT_EQ(actions, c.action ? std::vector<Action>{*c.action} : std::vector<Action>{}) << c.what;
  }
}

TEST(Plan, UnsafePathsAndRepeatsInOrder) {
  const std::vector<Entry> peer{
      {"a/../b", "P", 1, 1}, {"x", "1", 1, 1}, {"/abs", "P", 1, 1}, {"x", "2", 1, 1}};
  const auto actions = plan({}, peer, {});
  ASSERT_EQ(actions.size(), 2u);
  EXPECT_EQ(actions[0], Action(Fetch{peer[1]}));
  EXPECT_EQ(actions[1], Action(Fetch{peer[3]}));
}

// The other device's turn came between its listing and the plan: what its
// got list says it now holds supersedes what it listed, and the plan takes
// nothing of the listing back.
TEST(Plan, GotListSupersedesWhatTheOtherDeviceListedBeforeItsTurn) {
  struct Case {
    const char* what;
    std::string listed;  // its hash in the other device's listing, "" deleted
    std::string got;     // the hash its got list names
    std::optional<Action> action;
    std::string base_after;
    std::string agreed = "A1";  // the base before the turn, "" agreed deleted
  };
  // Here: the file was agreed as "A1" (or deleted) and is "A2" now.
  const Entry mine{"x.txt", "A2", 7, 70};
  const Case cases[] = {
      {"deleted there, then fetched the version changed here", "", "A2", std::nullopt, "A2"},
      {"the agreed copy there, then fetched the version changed here", "A1", "A2", std::nullopt,
       "A2"},
      // Changed there too: this version went there as a conflict copy, and
      // its own version comes here over it.
      {"changed there, took this version as a conflict copy", "M", "A2",
       Fetch{Entry{"x.txt", "M", 5, 50}}, "A2"},
      // A got list naming a version no longer here moves nothing.
      {"deleted there, got names a version no longer here", "", "A0", std::nullopt, "A1"},
      // Both had agreed it was deleted; made again here, and fetched.
      {"agreed deleted, then fetched the file made again here", "", "A2", std::nullopt, "A2", ""},
  };
  for (const auto& c : cases) {
    const std::map<std::string, Entry> local{{"x.txt", mine}};
    BaseMap base{{"x.txt", c.agreed}};
    std::vector<Entry> listed{c.listed.empty() ? Entry{"x.txt", "", 0, 0}
                                               : Entry{"x.txt", c.listed, 5, 50}};
    const std::vector<std::pair<std::string, std::string>> got{{"x.txt", c.got}};
    take_got(got, local, base, &listed);
    EXPECT_EQ(base["x.txt"], c.base_after) << c.what;
    const auto actions = plan(local, listed, base);
    // Above all, never a Delete of the version changed here.
    EXPECT_EQ(actions, c.action ? std::vector<Action>{*c.action} : std::vector<Action>{}) << c.what;
  }
}

// The other device carried out this device's deletion in its turn: its got
// list names the path with the empty hash, and the copy it listed before
// is neither asked for nor taken for a change of its own.
TEST(Plan, GotListCarriesADeletionTheOtherDeviceCarriedOut) {
  const std::map<std::string, Entry> local{{"x.txt", deleted_entry("x.txt")},
                                           {"y.txt", {"y.txt", "Y2", 1, 1}}};
  BaseMap base{{"x.txt", "X1"}, {"y.txt", "Y1"}};
  std::vector<Entry> listed{{"x.txt", "X1", 5, 50}, {"y.txt", "Y1", 5, 50}};
  // A deletion of a file changed here is no step both took.
  const std::vector<std::pair<std::string, std::string>> got{{"x.txt", ""}, {"y.txt", ""}};
  take_got(got, local, base, &listed);
  EXPECT_EQ(base, (BaseMap{{"x.txt", ""}, {"y.txt", "Y1"}}));
  EXPECT_EQ(listed[0], deleted_entry("x.txt"));
  EXPECT_EQ(listed[1], (Entry{"y.txt", "Y1", 5, 50}));
  EXPECT_EQ(plan(local, listed, base), std::vector<Action>{});
}

TEST(Plan, GotListWithoutALaterPlanMovesOnlyTheBaseOfSafeMatchingPaths) {
  const std::map<std::string, Entry> local{{"a.txt", {"a.txt", "A", 1, 1}},
                                           {"b.txt", {"b.txt", "B2", 1, 1}}};
  BaseMap base;
  const std::vector<std::pair<std::string, std::string>> got{
      {"a.txt", "A"}, {"b.txt", "B1"}, {"../a.txt", "A"}};
  take_got(got, local, base, nullptr);
  EXPECT_EQ(base, (BaseMap{{"a.txt", "A"}}));
  // A path listed twice is brought up to date at both places.
  std::vector<Entry> listed{{"a.txt", "", 0, 0}, {"a.txt", "", 0, 0}};
  BaseMap base2;
  take_got(got, local, base2, &listed);
  EXPECT_EQ(listed, (std::vector<Entry>{{"a.txt", "A", 1, 1}, {"a.txt", "A", 1, 1}}));
}

}  // namespace
