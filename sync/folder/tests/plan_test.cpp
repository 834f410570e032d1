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
    if (c.action) {
      ASSERT_EQ(actions.size(), 1u) << c.what;
      EXPECT_EQ(actions[0], *c.action) << c.what;
    } else {
      EXPECT_TRUE(actions.empty()) << c.what;
    }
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

}  // namespace
