// Restore of a revision: chains, the block road, refusals, and damage found
// with nothing left behind. The setup is in restore_fixture.h.

#include "engine/restore/restore.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "engine/restore/tests/restore_fixture.h"

namespace kestrin::restore {
namespace {

using namespace restore_fixture;

// The size is the 40000 bytes of the shared body plus the 50 that version() appends. The
// comparison covers all fields of the report, so the id and the count of 0 deltas are checked with
// it.
TEST_F(RestoreTest, AFullRevisionRestoresWithNoDeltas) {
  const std::int64_t id = chain_of(0)[0];
  auto r = restore_at(id, work_ / "out");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(testing::read_all(work_ / "out"), version(0));
  EXPECT_EQ(*r, (RestoreReport{base::blake3(base::ByteView(version(0))), id, 40050, 0}));
  EXPECT_TRUE(leftovers().empty());
}

// chain_of(9) stores ten revisions, so ids[i] lies i deltas away from the full one: ids[8] is the
// longest chain that restores and ids[9] is one too long. Storing the ninth delta succeeds; the
// limit is enforced when restoring.
TEST_F(RestoreTest, EightDeltasRestoreAndANinthIsRefused) {
  const auto ids = chain_of(9);
  for (int i : {1, 5, 8}) {
    const fs::path out = work_ / ("out" + std::to_string(i));
    auto r = restore_at(ids[static_cast<std::size_t>(i)], out);
    ASSERT_TRUE(r) << i << ": " << r.error().message();
    EXPECT_EQ(r->deltas, static_cast<std::uint64_t>(i));
    EXPECT_EQ(testing::read_all(out), version(i)) << i;
  }
  auto r = restore_at(ids[9], work_ / "out9");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "revision cannot be restored: delta chain is longer than allowed");
  EXPECT_FALSE(fs::exists(work_ / "out9"));
  EXPECT_TRUE(leftovers().empty());
}

// The chain starts from a block revision, which does not count as a delta, so the report says 1.
// The new version differs by one changed byte and 99 appended ones, so base and result also differ
// in length.
TEST_F(RestoreTest, ADeltaOnABlockRevisionRestores) {
  base::Bytes base;
  const std::vector<base::Bytes> pieces = {pseudo_random(1, 30000), pseudo_random(2, 20000)};
  const std::int64_t b = add_blocks(node_, 1, pieces, {0, 1, 0}, base);
  base::Bytes next = base;
  next[12345] ^= 1;
  base::append(next, pseudo_random(3, 99));
  const std::int64_t d = add_delta(node_, 2, base, next, b, 1);

  auto r = restore_at(d, work_ / "out");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->deltas, 1u);
  EXPECT_EQ(testing::read_all(work_ / "out"), next);
  // The base is restored by itself too, so a fault on the block road can be told from one in
  // applying the delta.
  ASSERT_TRUE(restore_at(b, work_ / "base"));
  EXPECT_EQ(testing::read_all(work_ / "base"), base);
}

TEST_F(RestoreTest, ARevisionIsRebuiltInMemoryWithItsCheckedHash) {
  // A full revision alone and at the end of a chain of deltas.
  const auto ids = chain_of(3);
  // Each answer has two layers: an error for a chain that cannot be rebuilt, and inside a success
  // an optional that is empty when this road does not apply. Callers have to check both before
  // they use the content.
  for (int i : {0, 3}) {
    auto r = rebuild_in_memory(*index_, *store_, ids[static_cast<std::size_t>(i)]);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_TRUE(r->has_value()) << i;
    EXPECT_TRUE(base::Bytes((*r)->content().begin(), (*r)->content().end()) == version(i)) << i;
    EXPECT_EQ((*r)->hash(), base::blake3(base::ByteView(version(i)))) << i;
  }
  // A chain that starts with a block revision is left to the staging files.
  base::Bytes content;
  // Number 5, because chain_of(3) used 1 to 4 of this node.
  const std::int64_t b = add_blocks(node_, 5, {pseudo_random(1, 30000)}, {0, 0}, content);
  auto blocks = rebuild_in_memory(*index_, *store_, b);
  ASSERT_TRUE(blocks) << blocks.error().message();
  // An empty answer is no failure: the caller is expected to go on with staging files.
  EXPECT_FALSE(blocks->has_value());
  // Damage is refused as a restore refuses it, and no version is answered.
  ASSERT_TRUE(conn().execute("UPDATE revisions SET blake3 = zeroblob(32) WHERE id = ?1", ids[1]));
  // The changed row is in the middle of the chain, while the revision asked for has a correct row
  // of its own. The failure shows that the versions on the way are checked against the index as
  // well, not just the last one.
  auto damaged = rebuild_in_memory(*index_, *store_, ids[3]);
  EXPECT_EQ(testing::damage_reason(damaged), "decoded revision differs from the index");
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(RestoreTest, ABlockRevisionWithAMissingPackLeavesNothingBehind) {
  base::Bytes content;
  const std::int64_t id = add_blocks(node_, 1, {pseudo_random(1, 30000)}, {0, 0}, content);
  // Only the stored packs go; the index still describes the revision in full, so the failure comes
  // from reading the store.
  const auto keys = store_->backend().list("bpacks/").value();
  for (const std::string& key : keys) {
    ASSERT_TRUE(store_->backend().remove(key));
  }
  auto r = restore_at(id, work_ / "out");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "revision cannot be restored: a block pack is missing");
  EXPECT_FALSE(fs::exists(work_ / "out"));
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(RestoreTest, APackedRevisionRestores) {
  const base::Bytes small = pseudo_random(4, 3000);
  const std::int64_t id = add_full(node_, 1, small, true);
  ASSERT_TRUE(restore_at(id, work_ / "out"));
  EXPECT_EQ(testing::read_all(work_ / "out"), small);
}

TEST_F(RestoreTest, RefusesRevisionsItCannotRebuild) {
  const auto ids = chain_of(1);
  const std::int64_t other = add_node("other");
  // The delta is made from version(1), the very content of ids[1], so it would decode correctly.
  // It is refused only because its base belongs to another node.
  const std::int64_t foreign = add_delta(other, 1, version(1), version(2), ids[1], 2);
  const std::int64_t bad_codec = insert(row_for(node_, 10, version(0), {}, 7, std::nullopt, 0));
  // A full revision must name no base and a delta must name one. This row and the next each break
  // one half of that rule.
  const std::int64_t full_with_base =
      insert(row_for(node_, 11, version(0), {}, index::kCodecFull, ids[0], 0));
  const std::int64_t delta_without_base =
      insert(row_for(node_, 12, version(0), {}, index::kCodecDelta, std::nullopt, 1));
  // SQL cannot bind a column name, so it is put into the text, while the value and the id are
  // bound as parameters.
  auto set = [&](std::string_view column, std::int64_t value, std::int64_t id) {
    ASSERT_TRUE(conn().execute(
        "UPDATE revisions SET " + std::string(column) + " = ?1 WHERE id = ?2", value, id));
  };
  struct Case {
    std::int64_t id;
    const char* text;
  };
  std::vector<Case> cases = {
      {9999, "revision cannot be restored: revision is not in the index"},
      {foreign, "revision cannot be restored: delta base belongs to another file"},
      {bad_codec, "revision cannot be restored: codec and delta base disagree"},
      {full_with_base, "revision cannot be restored: codec and delta base disagree"},
      {delta_without_base, "revision cannot be restored: codec and delta base disagree"},
  };
  for (const Case& c : cases) {
    auto r = restore_at(c.id, work_ / "out");
    ASSERT_FALSE(r) << c.id;
    EXPECT_EQ(r.error().message(), c.text) << c.id;
  }
  struct StateCase {
    const char* column;
    std::int64_t value;
    const char* text;
  };
  // Each value goes into the row of ids[0] while ids[1] is restored, so the checks must cover the
  // base and not just the revision asked for. The column is put back after each round, to state 1,
  // crypto 0 or size 40050, so that a case meets only its own fault.
  for (const StateCase& c : {StateCase{"state", 2, "revision is damaged"},
                             StateCase{"state", 3, "revision is being evicted"},
                             StateCase{"state", 0, "revision is not committed"},
                             StateCase{"crypto", 2, "unsupported revision encryption"},
                             StateCase{"size", -1, "indexed size is negative"}}) {
    set(c.column, c.value, ids[0]);  // the base of the chain
    auto r = restore_at(ids[1], work_ / "out");
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().reason(), c.text);
    set(c.column,
        c.column == std::string_view("state")    ? 1
        : c.column == std::string_view("crypto") ? 0
                                                 : 40050,
        ids[0]);
  }
  ASSERT_TRUE(conn().execute("UPDATE revisions SET object_id = x'00' WHERE id = ?1", ids[0]));
  // The id was cut to a single byte. This change is the last one and is not undone, since nothing
  // below restores from this chain.
  EXPECT_EQ(restore_at(ids[1], work_ / "out").error().reason(), "object id is malformed");
  EXPECT_FALSE(fs::exists(work_ / "out"));
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(RestoreTest, DamageIsFoundAndLeavesNothingBehind) {
  const auto ids = chain_of(2);
  struct Case {
    const char* sql;
    const char* reason;
  };
  // The three faults surface at different steps. A wrong stored size disagrees with the stored
  // object, a wrong content size is refused by the codec, and a wrong hash shows only once the
  // content has been decoded.
  for (const Case& c : {
           Case{"UPDATE revisions SET stored_size = stored_size + 1 WHERE id = ?1",
                "stored size differs from the index"},
           Case{"UPDATE revisions SET size = size + 1 WHERE id = ?1", "codec container corrupt"},
           Case{"UPDATE revisions SET blake3 = zeroblob(32) WHERE id = ?1",
                "decoded revision differs from the index"},
       }) {
    // The damage goes once into the row of the full revision and once into that of the last delta,
    // but ids[2] is restored both times.
    for (std::int64_t id : {ids[0], ids[2]}) {
      // Keeps the old values to write back at the end of the round; otherwise the next case would
      // meet two faults and might answer the wrong reason.
      auto before = index_->revision(id).value().value();
      ASSERT_TRUE(conn().execute(c.sql, id));
      auto r = restore_at(ids[2], work_ / "out");
      ASSERT_FALSE(r) << c.sql;
      EXPECT_EQ(testing::damage_reason(r), c.reason) << c.sql << " on " << id;
      EXPECT_FALSE(fs::exists(work_ / "out"));
      EXPECT_TRUE(leftovers().empty()) << c.sql;
      ASSERT_TRUE(conn().execute(
          "UPDATE revisions SET stored_size = ?1, size = ?2, blake3 = ?3 WHERE id = ?4",
          before.stored_size, before.size, before.blake3, id));
    }
  }

  // A stored object whose bytes changed.
  auto row = index_->revision(ids[1]).value().value();
  store::ObjectId oid;
  std::copy(row.object_id.begin(), row.object_id.end(), oid.bytes.begin());
  const fs::path object = store_->backend().path_of(store::object_key(oid)).value();
  base::Bytes bytes = testing::read_all(object);
  // The object is written back under its old key, so its bytes no longer match the id that the key
  // was made from.
  bytes.back() ^= 1;
  fs::remove(object);
  testing::write_whole(object, bytes);
  EXPECT_EQ(testing::damage_reason(restore_at(ids[2], work_ / "out")),
            "stored object bytes do not match their id");
  // With the object gone altogether the answer is ObjectMissing, an error of its own and not
  // damage.
  fs::remove(object);
  EXPECT_TRUE(restore_at(ids[2], work_ / "out").error().is(Error::ObjectMissing));
  EXPECT_TRUE(leftovers().empty());
}

// Content of many frames, stored as a large loose object, restores exactly,
// through a delta as well, and a changed byte in its stored object is found.
TEST_F(RestoreTest, ALargeChainRestoresExactlyAndItsDamageIsFound) {
  // The content is 21 MiB with a constant run from 3 to 8 MiB, so parts that compress lie next to
  // parts that do not. The second version changes one byte past the run, at 17 MiB and 3, and
  // grows by 5000.
  base::Bytes first = pseudo_random(5, 21u << 20);
  std::fill_n(first.begin() + (3u << 20), 5u << 20, 0x41);  // a run that compresses
  base::Bytes second = first;
  second[(17u << 20) + 3] ^= 0xff;
  base::append(second, pseudo_random(6, 5000));
  const std::int64_t full = add_full(node_, 1, first);
  const std::int64_t delta = add_delta(node_, 2, first, second, full, 1);
  for (const auto& [id, content] : {std::pair{full, &first}, std::pair{delta, &second}}) {
    const fs::path out = work_ / ("out-" + std::to_string(id));
    auto r = restore_at(id, out);
    ASSERT_TRUE(r) << r.error().message();
    // Compared inside EXPECT_TRUE so that a failure does not print buffers of 21 MiB.
    EXPECT_TRUE(testing::read_all(out) == *content);
    EXPECT_EQ(r->blake3, base::blake3(base::ByteView(*content)));
  }
  auto row = index_->revision(full).value().value();
  store::ObjectId oid;
  std::copy(row.object_id.begin(), row.object_id.end(), oid.bytes.begin());
  const fs::path object = store_->backend().path_of(store::object_key(oid)).value();
  base::Bytes bytes = testing::read_all(object);
  // The object of the full revision is changed but the delta is restored, so the base has to be
  // verified on the way.
  bytes[bytes.size() / 2] ^= 1;
  fs::remove(object);
  testing::write_whole(object, bytes);
  EXPECT_EQ(testing::damage_reason(restore_at(delta, work_ / "out")),
            "stored object bytes do not match their id");
  EXPECT_FALSE(fs::exists(work_ / "out"));
  EXPECT_TRUE(leftovers().empty());
}

// A container damaged inside a frame in the middle, stored under its own
// id, fails the whole restore as the codec's damage whether it is decoded
// into the staging file or into memory as the base of a chain, and leaves
// nothing behind; the same chain on a sound base restores exactly.
TEST_F(RestoreTest, AFrameDamagedInTheMiddleFailsTheWholeRestore) {
  base::Bytes first = pseudo_random(7, 21u << 20);
  std::fill_n(first.begin() + (9u << 20), 6u << 20, 0x41);  // a run that compresses
  base::Bytes second = first;
  // This byte lies inside the constant run, which reaches from 9 to 15 MiB.
  second[(13u << 20) + 5] ^= 0xff;
  base::Bytes container;
  ASSERT_TRUE(kestrin_codec::encode_inner(kestrin_codec::Source::memory(first), container,
                                          kestrin_codec::EncodeOptions{}, nullptr));
  // The constant run shrinks to little, so the container is somewhat over 15 MiB. The middle then
  // falls in the random part before the run, 11 MiB and 100 in the random part after it, and the
  // last position 9 bytes before the end.
  for (const std::size_t at :
       {container.size() / 2, std::size_t{11u << 20} + 100, container.size() - 9}) {
    SCOPED_TRACE(at);
    base::Bytes bad = container;
    bad[at] ^= 0x10;
    // Because the object's id is made from the damaged bytes, the check of the id passes and the
    // codec itself has to notice. That is why the reason differs from the one for a changed object
    // file.
    const std::int64_t full =
        store_container(node_, 1, first, bad, index::kCodecFull, std::nullopt, 0, false);
    const std::int64_t delta = add_delta(node_, 2, first, second, full, 1);
    for (const std::int64_t id : {full, delta}) {
      EXPECT_EQ(testing::damage_reason(restore_at(id, work_ / "out")), "codec container corrupt");
      EXPECT_FALSE(fs::exists(work_ / "out"));
      EXPECT_TRUE(leftovers().empty());
    }
    // Clears the index so that the next round, and the sound chain after the loop, can use the
    // numbers 1 and 2 of this node again.
    ASSERT_TRUE(conn().execute("DELETE FROM revisions"));
  }
  const std::int64_t full = add_full(node_, 1, first);
  const std::int64_t delta = add_delta(node_, 2, first, second, full, 1);
  auto r = restore_at(delta, work_ / "out");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(testing::read_all(work_ / "out") == second);
}

// A chain rebuilt in memory reads (and opens) its full container in the
// memory of its versions: a container smaller than its content, and one a
// little larger because its content does not compress. The last version
// spans several pieces and ends inside one. Plain and encrypted vaults
// restore and rebuild the same bytes; in an encrypted vault a sealed chunk
// damaged in the middle of the full container fails the whole restore and
// leaves nothing behind.
class ChainInMemoryTest : public RestoreTest, public ::testing::WithParamInterface<bool> {
 protected:
  // Builds the vault from the test's parameter, true for an encrypted one, in place of the setup
  // it overrides.
  void SetUp() override { make_vault(GetParam()); }
};

// Each round stores a full revision with two deltas and restores both deltas to a file and in
// memory. In an encrypted vault it then repeats the chain on a damaged full container.
TEST_P(ChainInMemoryTest, RestoresExactlyAndFindsADamagedFullContainer) {
  for (const bool compresses : {true, false}) {
    SCOPED_TRACE(compresses ? "compresses" : "does not compress");
    const std::int64_t node = add_node(compresses ? "compresses" : "random");
    // With the run from 4 to 24 MiB about 16 MiB stay random, so the container is far smaller than
    // its content. Without it nothing compresses and the container's own overhead makes it larger.
    base::Bytes first = pseudo_random(11, (36u << 20) + 5000);
    if (compresses) std::fill_n(first.begin() + (4u << 20), 20u << 20, 0x41);
    base::Bytes second = first;
    second[(30u << 20) + 1] ^= 0xff;
    base::Bytes third = second;
    third[7] ^= 1;
    // The last version is 3000 bytes longer than its base, so memory sized for the first version
    // would not hold it.
    base::append(third, pseudo_random(12, 3000));
    const std::int64_t full = add_full(node, 1, first);
    const std::int64_t d1 = add_delta(node, 2, first, second, full, 1);
    const std::int64_t d2 = add_delta(node, 3, second, third, d1, 2);
    const auto row = index_->revision(full).value().value();
    // Confirms that the round has the shape it is meant to test: the stored form is larger than
    // the content exactly when the content does not compress.
    EXPECT_EQ(row.stored_size > row.size, !compresses);

    for (const auto& [id, content] : {std::pair{d1, &second}, std::pair{d2, &third}}) {
      const fs::path out = work_ / ("out-" + std::to_string(id));
      auto r = restore_at(id, out);
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_TRUE(testing::read_all(out) == *content) << id;
      auto rebuilt = rebuild_in_memory(*index_, *store_, id);
      ASSERT_TRUE(rebuilt && rebuilt->has_value()) << id;
      EXPECT_TRUE(std::ranges::equal((*rebuilt)->content(), *content)) << id;
    }
    EXPECT_TRUE(leftovers().empty());
    // What follows damages a sealed chunk, and a plain vault has none.
    if (!GetParam()) continue;

    // The same chain on a full container with one sealed byte changed,
    // stored under the id of what it now holds.
    base::Bytes container;
    ASSERT_TRUE(kestrin_codec::encode_inner(kestrin_codec::Source::memory(first), container,
                                            kestrin_codec::EncodeOptions{}, nullptr));
    // The container is sealed for the same node and number 4 under which it is stored below, so
    // the changed byte is the only thing wrong with it.
    base::Bytes bad = stored_form(container, node, 4, first, index::kCodecFull);
    bad[bad.size() / 2] ^= 0x10;
    const std::int64_t bad_full =
        store_container(node, 4, first, bad, index::kCodecFull, std::nullopt, 0, false);
    // Made from the sound content, so the delta itself is intact and the fault lies in its base
    // alone.
    const std::int64_t bad_delta = add_delta(node, 5, first, second, bad_full, 1);
    for (const std::int64_t id : {bad_full, bad_delta}) {
      EXPECT_EQ(testing::damage_reason(restore_at(id, work_ / "out")),
                "content authentication failed")
          << id;
      EXPECT_FALSE(fs::exists(work_ / "out"));
      EXPECT_TRUE(leftovers().empty());
    }
    // In memory the damage must come back as an error too, not as the empty answer that would send
    // the caller on to staging files.
    EXPECT_EQ(testing::damage_reason(rebuild_in_memory(*index_, *store_, bad_delta)),
              "content authentication failed");
  }
}

// The parameter becomes part of the test's name, so a failure says which kind of vault it happened
// in.
INSTANTIATE_TEST_SUITE_P(Vaults, ChainInMemoryTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Encrypted" : "Plain"; });

}  // namespace
}  // namespace kestrin::restore
