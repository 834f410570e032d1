// What other devices hold: full listings, listings rebuilt from differences,
// and the comparison that produces those differences.
#include <gtest/gtest.h>

#include "sync/search/search.h"
#include "testing/temp_dir.h"

namespace kestrin_sync::search {
namespace {

// Sorts before kB, so wherever results come ordered by device id the kA record is expected first,
// even in tests that record kB earlier.
const std::string kA = "aaaaaaaaaaaaaaaa";
const std::string kB = "bbbbbbbbbbbbbbbb";

// Pads the decimal number on the left to 64 characters: hash_of(20) is 62 times "c" followed by
// "20". Different numbers give different hashes, which is all the comparisons need.
std::string hash_of(int n) {
  std::string h = std::to_string(n);
  return std::string(64 - h.size(), 'c') + h;
}

// Gives each test an empty index of its own. `dir` must stay declared before `index`: members are
// built in order and destroyed in reverse, so the folder exists when the database opens and the
// connection is gone before the folder object is.
class HeldTest : public ::testing::Test {
 protected:
  kestrin::testing::TempDir dir{"held"};
  SearchIndex index = SearchIndex::open(dir / "search.db").value();

  std::vector<Held> holders(const std::string& p) {
    // A failed lookup is reported as a test failure and then read as an empty list, so the caller
    // can still compare.
    auto h = index.holders(p);
    EXPECT_TRUE(h.has_value());
    return h.value_or(std::vector<Held>{});
  }
};

TEST_F(HeldTest, FullListingsAndHolders) {
  EXPECT_TRUE(holders("x").empty());
  std::vector<FileEntry> a = {
      {"one", hash_of(1), 10, 100}, {"two", hash_of(2), 20, 200}, {"dead", "", 0, 0}};
  // Recorded kB first and kA second, the reverse of the order expected below, so the test also
  // proves the sorting by device id.
  ASSERT_TRUE(index.set_held(kB, a, 50).has_value());
  ASSERT_TRUE(
      index.set_held(kA, std::vector<FileEntry>{{"one", hash_of(9), 1, 2}}, 40).has_value());

  EXPECT_EQ(holders("one"),
            (std::vector<Held>{{kA, hash_of(9), 1, 2, 40}, {kB, hash_of(1), 10, 100, 50}}));
  // Nobody holds "dead": the empty hash removed it from the listing.
  EXPECT_EQ(holders("dead"), (std::vector<Held>{{kA, "", 0, 0, 40}, {kB, "", 0, 0, 50}}));
  // A recorded device has a seen value; one that was never recorded gives nullopt, not zero and
  // not an error.
  EXPECT_EQ(index.held_seen(kB).value(), std::optional<std::int64_t>(50));
  EXPECT_EQ(index.held_seen("cccccccccccccccc").value(), std::nullopt);
  EXPECT_EQ(index.held_devices().value(),
            (std::vector<std::pair<std::string, std::uint64_t>>{{kA, 40}, {kB, 50}}));

  // A new listing replaces the old one: "two" changes, "one" goes.
  ASSERT_TRUE(
      index.set_held(kB, std::vector<FileEntry>{{"two", hash_of(3), 30, 300}}, 60).has_value());
  EXPECT_EQ(holders("one")[1], (Held{kB, "", 0, 0, 60}));
  EXPECT_EQ(holders("two")[1], (Held{kB, hash_of(3), 30, 300, 60}));

  // A device that holds nothing keeps its seen record.
  ASSERT_TRUE(index.set_held(kB, {}, 70).has_value());
  // The empty listing still moved the seen value from 60 to 70, so kB answers with an empty hash
  // instead of dropping out of the result.
  EXPECT_EQ(holders("two")[1], (Held{kB, "", 0, 0, 70}));
  // Forgetting also takes the seen record away, so only kA is left to answer.
  ASSERT_TRUE(index.forget_held(kB).has_value());
  EXPECT_EQ(holders("two").size(), 1u);
}

// Compares one device listing with the owner's list, one path for each way they can differ, then
// feeds the differences to a second index and checks that it arrives at the same listing.
TEST_F(HeldTest, DiffAgainstTheOwnersList) {
  const std::vector<FileEntry> owner = {{"same", hash_of(1), 1, 1},
                                        {"older", hash_of(2), 2, 2},
                                        {"lacking", hash_of(3), 3, 3},
                                        {"owner-deleted", "", 0, 0}};
  // Equal listings: no differences.
  ASSERT_TRUE(index.set_held(kB, owner, 5).has_value());
  // "owner-deleted" has an empty hash in the owner's list and no stored row for the device; both
  // count as not held, so it makes no difference.
  auto d = index.held_diff(kB, owner, 2000);
  ASSERT_TRUE(d.has_value());
  EXPECT_TRUE(d->first.empty());
  EXPECT_FALSE(d->second);

  const std::vector<FileEntry> device = {{"same", hash_of(1), 99, 99},  // sizes are not compared
                                         {"older", hash_of(20), 22, 222},
                                         {"owner-deleted", hash_of(4), 4, 4},
                                         {"extra", hash_of(5), 5, 5}};
  ASSERT_TRUE(index.set_held(kB, device, 6).has_value());
  d = index.held_diff(kB, owner, 2000);
  ASSERT_TRUE(d.has_value());
  // Each record carries the device's side: its hash, size and time, with no device id and seen 0.
  // An empty hash means the device lacks the path, as for "lacking". "same" is left out although
  // its size is 1 in one list and 99 in the other.
  const HeldDiff expected = {{"older", {"", hash_of(20), 22, 222, 0}},
                             {"lacking", {"", "", 0, 0, 0}},
                             {"extra", {"", hash_of(5), 5, 5, 0}},
                             {"owner-deleted", {"", hash_of(4), 4, 4, 0}}};
  EXPECT_EQ(d->first, expected);
  EXPECT_FALSE(d->second);
  // Keys come out in byte order of the paths, whatever the order of the listings, and the empty
  // device id is not written at all.
  EXPECT_EQ(to_json(d->first), R"({"extra":{"h":")" + hash_of(5) +
                                   R"(","s":5,"m":5,"seen":0},"lacking":{"h":"",)"
                                   R"("s":0,"m":0,"seen":0},"older":{"h":")" +
                                   hash_of(20) +
                                   R"(","s":22,"m":222,"seen":0},"owner-deleted":{"h":")" +
                                   hash_of(4) + R"(","s":4,"m":4,"seen":0}})");

  // A member rebuilds the device's listing from the owner's list and the
  // differences; paths outside the diff take the owner's size and time.
  kestrin::testing::TempDir member_dir("held");
  auto member = SearchIndex::open(member_dir / "search.db").value();
  // The seen value is taken from the argument, so the records below show 6 although each one in
  // the diff says 0. "same" gets size 1 from the owner's list, not the 99 the device reported,
  // because the diff never mentioned it.
  ASSERT_TRUE(member.set_held_diff(kB, owner, d->first, 6).has_value());
  EXPECT_EQ(member.holders("same").value()[0], (Held{kB, hash_of(1), 1, 1, 6}));
  EXPECT_EQ(member.holders("older").value()[0], (Held{kB, hash_of(20), 22, 222, 6}));
  EXPECT_EQ(member.holders("lacking").value()[0], (Held{kB, "", 0, 0, 6}));
  EXPECT_EQ(member.holders("extra").value()[0], (Held{kB, hash_of(5), 5, 5, 6}));
  // The rebuilt listing compares to the owner's list as the original did.
  EXPECT_EQ(member.held_diff(kB, owner, 2000).value().first, expected);
}

// The owner's paths take precedence when the limit cuts the diff. There are 2000 missing files and
// one extra, 2001 differences for 2000 places, so "a-extra" is dropped although it sorts before
// every "o/" path.
TEST_F(HeldTest, DiffLimitDropsExtraPathsFirst) {
  std::vector<FileEntry> owner;
  for (int i = 0; i < 2000; ++i) owner.push_back({"o/" + std::to_string(i), hash_of(i), 1, 1});
  // The device lacks all of the owner's 2000 files and holds one of its own.
  ASSERT_TRUE(
      index.set_held(kB, std::vector<FileEntry>{{"a-extra", hash_of(9999), 1, 1}}, 1).has_value());
  auto d = index.held_diff(kB, owner, 2000);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->first.size(), 2000u);
  EXPECT_TRUE(d->second);
  EXPECT_FALSE(d->first.contains("a-extra"));

  // Now 1999 missing files and one extra fill the limit exactly. The flag stays false, since it
  // tells that something was left out, not that the limit was reached.
  owner.pop_back();
  d = index.held_diff(kB, owner, 2000);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->first.size(), 2000u);
  EXPECT_FALSE(d->second);
  EXPECT_TRUE(d->first.contains("a-extra"));
}

TEST(HeldJson, Forms) {
  EXPECT_EQ(to_json(Held{"", "h1", 1, -2, 0}), R"({"h":"h1","s":1,"m":-2,"seen":0})");
  EXPECT_EQ(to_json(Held{kA, "h1", 1, 2, 3}),
            R"({"device":"aaaaaaaaaaaaaaaa","h":"h1","s":1,"m":2,"seen":3})");
  // Only `h` is required when reading; the numbers default to 0 and the device to an empty string.
  auto h = held_from_json(R"({"h":"x"})");
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(*h, (Held{"", "x", 0, 0, 0}));
  // A missing hash has to be an error, because an empty one already has a meaning: the file is not
  // held.
  auto missing = held_from_json(R"({"s":1})");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "missing field `h`");
  // One bad record inside the map fails the whole diff.
  EXPECT_FALSE(diff_from_json(R"({"p":{"s":1}})").has_value());
  // An explicit empty hash is accepted, and the map puts "a" first although the text gives "b"
  // first.
  auto diff = diff_from_json(R"({"b":{"h":""},"a":{"h":"y","s":2}})");
  ASSERT_TRUE(diff.has_value());
  EXPECT_EQ(diff->begin()->first, "a");
}

}  // namespace
}  // namespace kestrin_sync::search
