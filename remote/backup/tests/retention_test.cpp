/*
 * Tests what may be deleted from a backup target and what has to stay. keep_from picks the oldest
 * generation to keep by age, minimum count and size; prune deletes the catalogs of dropped
 * generations and then their objects; sweep_unused removes listed names that no catalog refers to.
 * The stores live in memory and can be told to fail, so the tests also show how far a deletion
 * gets before it stops and what the state and report say afterwards.
 */
#include <gtest/gtest.h>

#include "remote/backup/catalog.h"
#include "remote/backup/envelope.h"
#include "remote/backup/run.h"
#include "remote/backup/tests/support.h"
#include "remote/store/memory_store.h"
#include "remote/store/profile.h"
#include "remote/store/tests/await.h"

namespace kestrin_remote::backup {
namespace {

using profile::Retention;
using store::FakeStore;
using store::testing::await;
using namespace testing;

constexpr std::uint64_t kDay = 86'400;

// An awaitable can be moved but not copied, hence the moves. op is captured by reference and lives
// as long as this call, which has to outlast the coroutine.
void wait(asio::awaitable<void> op) {
  store::run_blocking([&]() -> asio::awaitable<void> { co_await std::move(op); });
}
// A fixed time keeps the table's results independent of the clock; the PruneTest fixture builds
// its chain on now() instead.
constexpr std::uint64_t kNow = 1'800'000'000;

// Generations 1..n created one day apart, the newest now; object "o<g>"
// last named by generation g, of the given size.
State chain(std::uint64_t n, std::uint64_t size = 100, std::uint64_t base = kNow) {
  State s;
  s.target_id = std::string(kTargetId);
  s.last_generation = n;
  for (std::uint64_t g = 1; g <= n; ++g) {
    // With n = 4, generation 1 is three days older than base and generation 4 is at base. g never
    // exceeds n, so the unsigned difference cannot wrap.
    s.generations[g] = base - (n - g) * kDay;
    s.seen["r/o" + std::to_string(g)] = Seen{g, 1, size};
  }
  return s;
}

TEST(KeepFrom, Table) {
  struct Case {
    const char* label;
    State state;
    Retention retention;
    std::uint64_t pending;
    std::uint64_t expected;
  };
  // referenced from generation 1 on: 1.2 GB, from 2 on: 0.9 GB
  State sized;
  sized.generations = {{1, kNow - 2 * kDay}, {2, kNow - kDay}, {3, kNow}};
  sized.seen = {{"a", Seen{1, 1, 300'000'000}}, {"b", Seen{3, 1, 900'000'000}}};
  State huge = sized;
  huge.seen["c"] = Seen{3, 1, 5'000'000'000};
  // The numbers in Retention are days, the fewest generations to keep, and a size limit in GB,
  // where 0 sets no limit. In "three days", generation 7 is exactly three days old and still kept.
  // The sized cases are all younger than 30 days, so size decides: 1.2 GB is over 1, 0.9 GB is
  // not, hence 2. A pending 0.2 GB makes that 1.1 GB, hence 3. In "huge", 5.9 GB remain from
  // generation 2 on, but the minimum of two stops the dropping there.
  const Case cases[] = {
      {"no generations", State{}, Retention{true, 3, 1, 0}, 0, 0},
      {"three days", chain(10), Retention{true, 3, 1, 0}, 0, 7},
      {"newest only", chain(10), Retention{true, 0, 1, 0}, 0, 10},
      {"keep_min 0 is 1", chain(10), Retention{true, 0, 0, 0}, 0, 10},
      {"keep_min above count", chain(3), Retention{true, 0, 7, 0}, 0, 1},
      {"over the size limit", sized, Retention{true, 30, 1, 1}, 0, 2},
      {"exactly the limit", sized, Retention{true, 30, 1, 1}, 0, 2},
      {"pending counts", sized, Retention{true, 30, 1, 1}, 200'000'000, 3},
      {"never fewer than keep_min", huge, Retention{true, 30, 2, 1}, 0, 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(keep_from(c.state, c.retention, c.pending, kNow), c.expected) << c.label;
  }
  State exact = sized;
  exact.seen["a"].size = 100'000'000;  // 1.0 GB from generation 1 on
  // 0.1 + 0.9 GB does not exceed the limit of 1, so generation 1 stays.
  EXPECT_EQ(keep_from(exact, Retention{true, 30, 1, 1}, 0, kNow), 1u);
}

class PruneTest : public ::testing::Test {
 protected:
  // Every catalog and object is a single byte here: the prune tests depend on the names in the
  // store and on the sizes and parts recorded in state.
  void SetUp() override {
    for (std::uint64_t g = 1; g <= 4; ++g) store.memory().set(catalog_name("r", g), {1});
    for (std::uint64_t g = 1; g <= 4; ++g) store.memory().set("r/o" + std::to_string(g), {1});
    store.memory().set("r/o1~p1", {1});
    store.memory().set("r/o1~p2", {1});
    state = chain(4, 100, now());
    // chain() records one part per object; 3 covers r/o1, r/o1~p1 and r/o1~p2.
    state.seen["r/o1"].parts = 3;
  }
  FakeStore store;
  State state;
  RunReport report;
  // Zero days means that age protects no older generation, so the minimum of two decides: 3 and 4
  // stay, 1 and 2 go.
  Retention keep_two{true, 0, 2, 0};
};

TEST_F(PruneTest, DeletesCatalogsThenObjectsOfDroppedGenerations) {
  wait(prune(store, "r", state, keep_two, report, 0));
  EXPECT_EQ(report.pruned_generations, 2u);
  // An object counts once however many parts it has, and its bytes are the size in state: o1 and
  // o2 at 100 each give 200.
  EXPECT_EQ(report.pruned_objects, 2u);
  EXPECT_EQ(report.pruned_bytes, 200u);
  EXPECT_FALSE(report.warning.has_value());
  EXPECT_EQ(report.kept, 2u);
  const auto left = store.memory().objects();
  EXPECT_FALSE(left.contains("r/o1~p2"));
  EXPECT_FALSE(left.contains(catalog_name("r", 2)));
  EXPECT_TRUE(left.contains(catalog_name("r", 3)));
  EXPECT_TRUE(left.contains("r/o3"));
}

TEST_F(PruneTest, InjectedDenials) {
  // A target that refuses deletions: nothing changes but the warning.
  const State before = state;
  store.fail_always(FakeStore::Op::remove, store::StoreError::Kind::denied);
  wait(prune(store, "r", state, keep_two, report, 0));
  EXPECT_EQ(report.warning, std::optional<std::string>("prune_denied"));
  EXPECT_EQ(state, before);
  // The first refusal ends the prune; the second dropped catalog is not even tried.
  EXPECT_EQ(store.calls(FakeStore::Op::remove), 1u);

  // The second part of a three-part object fails: part 0 is gone, the
  // object stays in `seen`.
  store.clear_failures();
  RunReport second;
  State s = before;
  FakeStore partial;
  for (auto& [k, v] : store.memory().objects()) partial.memory().set(k, v);
  // Catalog deletions first (2), then o1 part 0; the fourth call fails.
  struct Nth : store::RemoteStore {
    explicit Nth(store::RemoteStore& i) : inner(i) {}
    asio::awaitable<store::Result<void>> put(std::string k, store::Bytes b) override {
      co_return co_await inner.put(std::move(k), std::move(b));
    }
    asio::awaitable<store::Result<std::optional<store::Bytes>>> get(std::string k) override {
      co_return co_await inner.get(std::move(k));
    }
    asio::awaitable<store::Result<std::vector<std::string>>> list(std::string p) override {
      co_return co_await inner.list(std::move(p));
    }
    asio::awaitable<store::Result<void>> remove(std::string k) override {
      // A timeout, unlike a denial, gives the warning prune_incomplete, and what was deleted
      // before it still counts.
      if (++calls == 4) co_return std::unexpected(store::StoreError::Kind::timeout);
      co_return co_await inner.remove(std::move(k));
    }
    store::RemoteStore& inner;
    int calls = 0;
  } nth(partial);
  wait(prune(nth, "r", s, keep_two, second, 0));
  EXPECT_EQ(second.warning, std::optional<std::string>("prune_incomplete"));
  // Both catalogs were gone before the failure, so both generations count. o1 does not, as two of
  // its parts are still stored, and its entry in seen is what still records them.
  EXPECT_EQ(second.pruned_generations, 2u);
  EXPECT_EQ(second.pruned_objects, 0u);
  EXPECT_TRUE(s.seen.contains("r/o1"));
  EXPECT_FALSE(partial.memory().objects().contains("r/o1"));
  EXPECT_TRUE(partial.memory().objects().contains("r/o1~p1"));

  // With prune off nothing is deleted and an earlier warning stays.
  RunReport kept;
  kept.warning = "prune_denied";
  State t = before;
  // With pruning on, these numbers would keep only the newest generation, so an unchanged state
  // shows that the switch is obeyed.
  wait(prune(partial, "r", t, Retention{false, 0, 1, 0}, kept, 0));
  EXPECT_EQ(kept.warning, std::optional<std::string>("prune_denied"));
  EXPECT_EQ(t, before);
}

TEST(Sweep, DeletesOnlyUnreferencedAndStopsOnDoubt) {
  const BackupOptions o = options(false);
  const std::string root(kVault);
  // One catalog naming an object of two parts.
  Body b;
  b.vault_id = root;
  b.generation = 1;
  // One byte more than kPartSize needs a second part, and such an entry carries a hash for each
  // part. The single-part index entry has an empty list.
  b.entries = {
      Entry{root + "/objects/aa/bb",
            kPartSize + 1,
            std::string(64, '0'),
            0,
            2,
            {std::string(64, '1'), std::string(64, '2')}},
      Entry{root + "/index/00000000000000000001.sqlite", 1, std::string(64, '0'), 0, 1, {}}};
  const std::string cat = catalog_name(root, 1);
  FakeStore s;
  const std::string a = root + "/objects/aa/bb";
  std::set<std::string> listed{cat, a, a + "~p1", root + "/catalog/junk"};
  for (int i = 0; i < 6; ++i) listed.insert(root + "/x" + std::to_string(i));
  for (const auto& n : listed) s.memory().set(n, {1});
  // Replaces the single byte stored by the loop with a valid catalog, which the sweep has to read
  // to learn that both parts of the object are in use.
  s.memory().set(cat, catalog_bytes(b, cat, o).value());
  // Ten names, six candidates: more than half, nothing deleted.
  RunReport r;
  wait(sweep_unused(s, root, o, listed, r));
  EXPECT_EQ(r.swept_objects, 0u);
  EXPECT_EQ(s.calls(FakeStore::Op::remove), 0u);

  // Without x5 there are five candidates among nine names, still more than half. junk2 makes it
  // five of ten, and exactly half is allowed. Names in the catalog folder count towards the total
  // but are not candidates.
  listed.erase(root + "/x5");
  ASSERT_TRUE(await(s.memory().remove(root + "/x5")).has_value());
  listed.insert(root + "/catalog/junk2");  // ten names again, five candidates
  wait(sweep_unused(s, root, o, listed, r));
  EXPECT_EQ(r.swept_objects, 5u);
  EXPECT_TRUE(s.memory().objects().contains(root + "/catalog/junk"));
  EXPECT_TRUE(s.memory().objects().contains(a + "~p1"));

  // A catalog that fails its check: nothing deleted, no warning.
  FakeStore bad;
  bad.memory().set(cat, {0, 1, 2});
  RunReport r2;
  // One candidate of two names is within the half, so only the unreadable catalog can be what
  // holds the sweep back.
  wait(sweep_unused(bad, root, o, {cat, root + "/zz"}, r2));
  EXPECT_EQ(bad.calls(FakeStore::Op::remove), 0u);
  EXPECT_FALSE(r2.warning.has_value());
}

}  // namespace
}  // namespace kestrin_remote::backup
