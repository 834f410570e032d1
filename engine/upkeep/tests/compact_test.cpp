// Compaction of small-object packs: when packs are merged or rewritten, how
// new packs are filled, what keeps an old pack, and the orphan sweep at open.
// Every test reads every revision back afterwards.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <numeric>
#include <string>
#include <vector>

#include "engine/upkeep/compact.h"
#include "engine/upkeep/tests/upkeep_fixture.h"

namespace kestrin::compact {
namespace {

using journal::testing::CrashAt;
using upkeep::testing::kContainerOverhead;
namespace fs = std::filesystem;

class CompactTest : public upkeep::testing::UpkeepTest {
 protected:
  // Content that stores in exactly `size` bytes, different for every call.
  std::string content(std::size_t size) {
    const std::size_t n = size - kContainerOverhead;
    std::string s(n, static_cast<char>('a' + made_ % 26));
    const std::string tag = "#" + std::to_string(++made_) + "#";
    s.replace(0, std::min(n, tag.size()), tag.substr(0, std::min(n, tag.size())));
    return s;
  }
  // One pack with one new file per stored size; answers the revision ids.
  std::vector<std::int64_t> pack_of_sizes(const std::vector<std::size_t>& sizes,
                                          journal::CrashSeam* seam = nullptr) {
    std::vector<journal::PendingCapture> items;
    std::vector<std::string> texts;
    ++generation_;
    for (std::size_t size : sizes) {
      texts.push_back(content(size));
      items.push_back(stored(node("f" + std::to_string(made_)), 1, texts.back(), generation_));
    }
    auto ids = journal::capture_batch(conn(), store(), items, generation_, seam);
    if (seam) return {};
    EXPECT_TRUE(ids.has_value()) << ids.error().message();
    if (!ids) return {};
    for (std::size_t i = 0; i < ids->size(); ++i) remember((*ids)[i], texts[i]);
    return *ids;
  }
  // The revision leaves the index, and its pack entry becomes dead.
  void drop(std::int64_t rev) {
    sql("DELETE FROM revisions WHERE id = " + std::to_string(rev));
    forget(rev);
  }
  void sql(const std::string& text) {
    auto r = conn().exec_batch(text.c_str());
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }
  std::vector<std::string> packs() {
    const pack::PackList listed = pack::list(store()).value();
    std::vector<std::string> out;
    for (const auto& [g, key] : listed.packs) out.push_back(key);
    return out;
  }
  std::uint64_t length(const std::string& key) { return fs::file_size(dir_ / "vault" / key); }
  std::string pack_of(std::int64_t rev) { return idx().packed(rev).value().value().pack; }
  // The (file, seq) of every entry of a pack, in pack order.
  std::vector<std::pair<std::int64_t, std::int64_t>> entries_of(const std::string& key) {
    const base::Bytes bytes = pack::read(store(), key).value();
    std::vector<std::pair<std::int64_t, std::int64_t>> out;
    const std::vector<pack::Entry> entries = pack::entries(bytes).value();
    for (const auto& e : entries) out.emplace_back(e.node_id, e.seq);
    return out;
  }
  void expect_contents() {
    expect_restores();
    expect_no_leftovers();
  }

  // As the vault runs it: what one pass learnt of the packs is kept for the next.
  Result<Counts> run() { return compact(idx(), store(), generation_, &shapes_); }

  PackShapes shapes_;

  std::uint64_t generation_ = 100;
  int made_ = 0;
};

TEST_F(CompactTest, NothingPackedNothingDone) {
  auto counts = run();
  ASSERT_TRUE(counts.has_value()) << counts.error().message();
  EXPECT_EQ(*counts, Counts{});
  EXPECT_EQ(generation_, 100u);
}

TEST_F(CompactTest, SevenSmallPacksStayAndAnEighthMergesThemAll) {
  for (int i = 0; i < 7; ++i) pack_of_sizes({100, 2000});
  const auto before = packs();
  const std::uint64_t generation = generation_;
  auto none = run();
  ASSERT_TRUE(none.has_value()) << none.error().message();
  EXPECT_EQ(*none, Counts{});
  EXPECT_EQ(packs(), before);
  EXPECT_EQ(generation_, generation);

  pack_of_sizes({300, 80});
  const auto old = packs();
  ASSERT_EQ(old.size(), 8u);
  std::uint64_t old_bytes = 0;
  // Entries keep their order: old pack by pack, each in offset order.
  std::vector<std::pair<std::int64_t, std::int64_t>> order;
  for (const auto& key : old) {
    old_bytes += length(key);
    for (const auto& e : entries_of(key)) order.push_back(e);
  }

  auto counts = run();
  ASSERT_TRUE(counts.has_value()) << counts.error().message();
  const auto now = packs();
  ASSERT_EQ(now.size(), 1u);
  EXPECT_EQ(generation_, generation + 2)
      << "one generation for the eighth batch, one for the merge";
  EXPECT_TRUE(now[0].starts_with("packs/" + store::generation_text(generation_) + "/"));
  EXPECT_EQ(*counts, (Counts{.packs_removed = 8,
                             .packs_written = 1,
                             .bytes_removed = old_bytes,
                             .bytes_written = length(now[0])}));
  EXPECT_EQ(entries_of(now[0]), order);
  expect_contents();
}

// A pack of n entries is 9 + 56 n bytes plus the payloads.
struct SizeCase {
  const char* name;
  std::vector<std::size_t> live;
  std::vector<std::size_t> dead;
  bool with_seven_small;  // seven small packs beside it
  bool rewritten;
  friend void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name; }
};

class SmallOrSparse : public CompactTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(SmallOrSparse, DecidesWhetherAPackIsRewritten) {
  const SizeCase& c = GetParam();
  if (c.with_seven_small)
    for (int i = 0; i < 7; ++i) pack_of_sizes({120});
  std::vector<std::size_t> sizes = c.live;
  sizes.insert(sizes.end(), c.dead.begin(), c.dead.end());
  const auto ids = pack_of_sizes(sizes);
  for (std::size_t i = c.live.size(); i < ids.size(); ++i) drop(ids[i]);
  const std::string key = pack_of(ids[0]);
  EXPECT_EQ(length(key), 9 + 56 * sizes.size() + std::accumulate(sizes.begin(), sizes.end(), 0u));
  const auto before = packs();

  auto counts = run();
  ASSERT_TRUE(counts.has_value()) << counts.error().message();
  if (c.rewritten) {
    EXPECT_EQ(counts->packs_written, 1u);
    EXPECT_EQ(counts->packs_removed, before.size());
    EXPECT_FALSE(fs::exists(dir_ / "vault" / key));
  } else {
    EXPECT_EQ(*counts, Counts{});
    EXPECT_EQ(packs(), before);
  }
  expect_contents();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SmallOrSparse,
    ::testing::Values(
        SizeCase{"exactly 256 KiB is not small", {65536, 65536, 65536, 65303}, {}, true, false},
        SizeCase{
            "one byte less is small and makes eight", {65536, 65536, 65536, 65302}, {}, true, true},
        SizeCase{"live bytes exactly half: not sparse",
                 {60000, 60000, 60000},
                 {60000, 60000, 59991},
                 false,
                 false},
        SizeCase{"live bytes under half: sparse, rewritten alone",
                 {60000, 60000, 60000},
                 {60000, 60000, 59992},
                 false,
                 true}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

// A pack remembered from an earlier pass is judged by the entries live now,
// and one chosen for rewriting that has gone from the disk since is passed
// over and forgotten.
TEST_F(CompactTest, ARememberedPackIsJudgedByWhatLivesNow) {
  const auto big = pack_of_sizes({60000, 60000, 60000, 60000, 60000});
  const auto gone = pack_of_sizes({60000});
  ASSERT_EQ(big.size(), 5u);
  ASSERT_EQ(gone.size(), 1u);
  const std::string big_pack = pack_of(big[0]);
  const std::string gone_pack = pack_of(gone[0]);
  auto first = run();
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(*first, Counts{});
  EXPECT_TRUE(shapes_.contains(big_pack));
  EXPECT_TRUE(shapes_.contains(gone_pack));

  for (int i = 2; i < 5; ++i) drop(big[i]);
  fs::remove(dir_ / "vault" / gone_pack);
  auto second = run();
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_EQ(second->packs_written, 1u);
  EXPECT_EQ(second->packs_removed, 1u);
  EXPECT_FALSE(fs::exists(dir_ / "vault" / big_pack));
  EXPECT_FALSE(shapes_.contains(big_pack));
  EXPECT_FALSE(shapes_.contains(gone_pack));
  EXPECT_NE(pack_of(big[0]), big_pack);
  drop(gone[0]);
  expect_restores();
}

TEST_F(CompactTest, NewPacksHoldAtMostEightMiBOfPayloadFilledInOrder) {
  // 129 live entries of 64 KiB in a pack that is more than half dead: the
  // first 128 fill a new pack to exactly 8 MiB, the 129th starts the next.
  std::vector<std::size_t> sizes(258, 65536);
  const auto ids = pack_of_sizes(sizes);
  for (std::size_t i = 0; i < ids.size(); ++i)
    if (i % 2 == 1) drop(ids[i]);
  const std::string old = pack_of(ids[0]);

  auto counts = run();
  ASSERT_TRUE(counts.has_value()) << counts.error().message();
  EXPECT_EQ(counts->packs_written, 2u);
  EXPECT_EQ(counts->packs_removed, 1u);
  const auto now = packs();
  ASSERT_EQ(now.size(), 2u);
  const auto first = entries_of(now[0]);
  const auto second = entries_of(now[1]);
  ASSERT_EQ(first.size(), 128u);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(first.front().first, idx().revision(ids[0]).value()->node_id);
  EXPECT_EQ(second.front().first, idx().revision(ids[256]).value()->node_id);
  EXPECT_EQ(counts->bytes_written, length(now[0]) + length(now[1]));
  EXPECT_EQ(counts->bytes_removed, 9u + 258u * (56u + 65536u));
  EXPECT_FALSE(fs::exists(dir_ / "vault" / old));
  expect_contents();
}

// What keeps an old pack although its entries moved: done to the first
// revision of the third of eight small packs.
struct KeepCase {
  const char* name;
  std::string (*make)(std::int64_t rev, const std::string& pack);  // SQL to run
  bool row_moves;
  friend void PrintTo(const KeepCase& c, std::ostream* os) { *os << c.name; }
};

class KeepsOldPack : public CompactTest, public ::testing::WithParamInterface<KeepCase> {};

TEST_P(KeepsOldPack, AfterTheMove) {
  const KeepCase& c = GetParam();
  std::vector<std::int64_t> firsts;
  for (int i = 0; i < 8; ++i) firsts.push_back(pack_of_sizes({110, 130})[0]);
  const std::string kept = pack_of(firsts[2]);
  sql(c.make(firsts[2], kept));

  auto counts = run();
  ASSERT_TRUE(counts.has_value()) << counts.error().message();
  EXPECT_EQ(counts->packs_written, 1u);
  EXPECT_EQ(counts->packs_removed, 7u);
  EXPECT_TRUE(fs::exists(dir_ / "vault" / kept));
  const auto now = packs();
  ASSERT_EQ(now.size(), 2u);
  const std::string fresh = now[0] == kept ? now[1] : now[0];
  for (std::int64_t rev : firsts)
    EXPECT_EQ(pack_of(rev), rev == firsts[2] && !c.row_moves ? kept : fresh);
  if (c.row_moves) expect_contents();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KeepsOldPack,
    ::testing::Values(
        KeepCase{"a journal row still names it",
                 [](std::int64_t, const std::string& pack) {
                   return "INSERT INTO journal (node_id, seq, step, created_ns, pack, pack_offset) "
                          "VALUES (424242, 1, 5, 1, '" +
                          pack + "', 9)";
                 },
                 true},
        KeepCase{"a packed row points at no entry of it",
                 [](std::int64_t rev, const std::string&) {
                   return "UPDATE packed SET pack_offset = 12345 WHERE rev_id = " +
                          std::to_string(rev);
                 },
                 false}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

TEST_F(CompactTest, ANegativeOffsetIsRefusedBeforeAnythingIsWritten) {
  for (int i = 0; i < 8; ++i) pack_of_sizes({80});
  const auto ids = pack_of_sizes({80});
  sql("UPDATE packed SET pack_offset = -1 WHERE rev_id = " + std::to_string(ids[0]));
  const auto before = packs();
  const std::uint64_t generation = generation_;
  auto counts = run();
  ASSERT_FALSE(counts.has_value());
  EXPECT_EQ(counts.error().message(), "invalid index: negative pack offset");
  EXPECT_EQ(packs(), before);
  EXPECT_EQ(generation_, generation);
}

TEST_F(CompactTest, TheSweepDeletesOnlyPacksNothingNeeds) {
  const auto live = pack_of_sizes({80, 90});
  const std::string referenced = pack_of(live[0]);
  // A batch that stopped after writing its pack, its rows still intents.
  CrashAt after_pack(journal::After::PackWritten);
  pack_of_sizes({100}, &after_pack);
  // A batch that stopped with its rows packed but not yet indexed.
  CrashAt after_marking(journal::After::MarkedPacked);
  pack_of_sizes({101}, &after_marking);
  std::vector<std::string> in_flight;
  for (const auto& key : packs())
    if (key != referenced) in_flight.push_back(key);
  ASSERT_EQ(in_flight.size(), 2u);
  // An intact pack that no row names any more, a damaged one, and a name
  // that is no pack key.
  const std::string stray = pack_of(pack_of_sizes({103})[0]);
  sql("DELETE FROM packed WHERE pack = '" + stray + "'");
  const std::string damaged = pack::pack_key_from(901, base::blake3(base::as_bytes("y")));
  for (const auto& [rel, text] : {std::pair<std::string, std::string>{damaged, "not a pack"},
                                  {"packs/readme.txt", "left alone"}}) {
    fs::create_directories((dir_ / "vault" / rel).parent_path());
    ASSERT_TRUE(base::replace_file(dir_ / "vault" / rel, base::as_bytes(text)).has_value());
  }

  auto swept = sweep_orphans(idx(), store());
  ASSERT_TRUE(swept.has_value()) << swept.error().message();
  EXPECT_EQ(*swept, 2u);
  EXPECT_FALSE(fs::exists(dir_ / "vault" / stray));
  EXPECT_FALSE(fs::exists(dir_ / "vault" / damaged));
  EXPECT_TRUE(fs::exists(dir_ / "vault/packs/readme.txt"));
  EXPECT_TRUE(fs::exists(dir_ / "vault" / referenced));
  for (const auto& key : in_flight) EXPECT_TRUE(fs::exists(dir_ / "vault" / key)) << key;

  // Once the intents are gone, nothing needs their pack.
  sql("DELETE FROM journal WHERE step = 1");
  auto again = sweep_orphans(idx(), store());
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(*again, 1u);
  EXPECT_EQ(packs().size(), 2u);
}

TEST_F(CompactTest, ReferencesCountPackedAndJournalRows) {
  const auto ids = pack_of_sizes({80, 90});
  const std::string key = pack_of(ids[0]);
  EXPECT_EQ(references(idx(), key).value(), 2u);
  sql("INSERT INTO journal (node_id, seq, step, created_ns, pack, pack_offset) VALUES (7, 7, 5, 1, "
      "'" +
      key + "', 9)");
  EXPECT_EQ(references(idx(), key).value(), 3u);
  EXPECT_EQ(references(idx(), "packs/none").value(), 0u);
}

}  // namespace
}  // namespace kestrin::compact
