// Journal rows: the record text, row parsing, the small row statements and
// the durable transaction they all run in.

#include <gtest/gtest.h>

#include <limits>

#include "base/json.h"
#include "engine/index/tests/journal_fixture.h"

namespace kestrin::journal::testing {
namespace {

// Checks how a revision awaiting its commit is written as a JSON record and read back, and how
// journal rows are stored, listed and changed. The first half needs no database: an encoded sample
// has one member altered, is wrapped in a raw row and parsed, and the result is reduced to a
// string that tables can compare. The second half works on a real index, inserting rows by plain
// SQL so that broken ones can exist, and ends with the sync level and rollback of the durable
// transaction. The sample's node 4 and seq 2 are also the default row columns, so record and row
// agree unless a test sets them apart.
index::RevisionInput sample_revision() {
  return index::RevisionInput{.node_id = 4,
                              .seq = 2,
                              .captured_ns = 1700000000000000000,
                              .mtime_ns = -5,
                              .size = 11,
                              .blake3 = {0x00, 0xab, 0xff},
                              .object_id = {0x10, 0x20},
                              .base_rev = std::nullopt,
                              .chain_depth = 0,
                              .codec = 1,
                              .level = 3,
                              .crypto = 0,
                              .stored_size = 42,
                              .state = 1,
                              .pinned = false,
                              .meta = std::nullopt};
}

// The sample's record with one member's value replaced by a JSON text, or
// removed when the text is empty.
std::string record_with(std::string_view key, std::string_view value_json) {
  // Editing the parsed tree rather than the text keeps the other members and their order, so a
  // refusal can only come from the one changed member.
  auto tree = json::parse(encode_record(sample_revision(), 9), 8);
  EXPECT_TRUE(tree.has_value());
  json::Object& members = *tree->as_object();
  auto it = std::find_if(members.begin(), members.end(), [&](auto& m) { return m.key == key; });
  EXPECT_NE(it, members.end()) << key;
  // Removal needs its own signal because a JSON null is a value: "null" and "" give the separate
  // cases level_null and level_missing.
  if (value_json.empty()) {
    members.erase(it);
  } else {
    it->value = json::parse(value_json, 8).value();
  }
  return json::to_string(*tree);
}

// The defaults match sample_revision, so a test passes only the column it wants wrong. Node and
// seq are optional because the columns may hold NULL.
RawRow raw(std::string record, std::int64_t step = 1, std::optional<std::int64_t> node = 4,
           std::optional<std::int64_t> seq = 2) {
  return RawRow{.id = 1, .node_id = node, .seq = seq, .step = step, .record = std::move(record)};
}

// "<ok>", the Damaged reason, or the message of any other error.
template <class T>
std::string outcome(const Result<T>& r) {
  if (r) return "<ok>";
  return r.error().is(Error::Damaged) ? std::string(r.error().reason()) : r.error().message();
}

// Pins the exact text, so a change of order, spacing or null handling shows here. The bytes 00 ab
// ff become "00abff", keeping the leading zero, and generation comes last because it is an
// argument of its own and not part of the revision.
TEST(JournalRecord, IsCompactWithKeysInOrderAndNullsForAbsentValues) {
  EXPECT_EQ(encode_record(sample_revision(), 9),
            R"({"node_id":4,"seq":2,"captured_ns":1700000000000000000,"mtime_ns":-5,"size":11,)"
            R"("blake3":"00abff","object_id":"1020","base_rev":null,"chain_depth":0,"codec":1,)"
            R"("level":3,"crypto":0,"stored_size":42,"state":1,"pinned":false,"meta":null,)"
            R"("generation":9})");
}

TEST(JournalRecord, RoundTripsThroughARow) {
  index::RevisionInput rev = sample_revision();
  rev.base_rev = -7;
  // Present but empty: it must come back as zero bytes and not as nullopt, which is what a null in
  // the record means.
  rev.meta = base::Bytes{};
  rev.pinned = true;
  rev.captured_ns = std::numeric_limits<std::int64_t>::min();
  rev.object_id.assign(32, 0xee);
  // 18446744073709551615 fits neither a signed 64-bit integer nor a double exactly, so the round
  // trip holds only if the parser keeps whole numbers as integers.
  const std::uint64_t generation = std::numeric_limits<std::uint64_t>::max();
  // The step lives in the row and not in the record, so one record serves all five valid steps; 0
  // and 6 are refused further down.
  for (std::int64_t step = 1; step <= 5; ++step) {
    auto row = parse_row(raw(encode_record(rev, generation), step));
    ASSERT_TRUE(row.has_value()) << row.error().message();
    EXPECT_EQ(row->revision, rev);
    EXPECT_EQ(row->generation, generation);
    EXPECT_EQ(static_cast<std::int64_t>(row->step), step);
    EXPECT_EQ(row->node_id, 4);
    EXPECT_EQ(row->seq, 2);
  }
}

struct FieldCase {
  // Becomes part of the test's name, so it must be unique in the table and hold only letters,
  // digits and underscores.
  const char* name;
  const char* key;
  const char* value;  // JSON text; empty removes the key
  const char* outcome;
};

class RecordFieldTest : public ::testing::TestWithParam<FieldCase> {};

TEST_P(RecordFieldTest, ParsesOrRefusesWithTheFieldsReason) {
  const FieldCase& c = GetParam();
  EXPECT_EQ(outcome(parse_row(raw(record_with(c.key, c.value)))), c.outcome);
}

// Shows which members are strict. A base_rev that is a fraction, a string or missing still passes,
// while a null or missing level does not. The seq value is one above the signed maximum and fails
// as a field, before any comparison with the column. 1e3 is refused for size although it equals
// 1000. For hex members, a wrong type gives the field reason and wrong digits give the hex reason.
INSTANTIATE_TEST_SUITE_P(
    Cases, RecordFieldTest,
    ::testing::Values(FieldCase{"upper_case_hex", "blake3", R"("00ABFF")", "journal record hex"},
                      FieldCase{"odd_hex", "object_id", R"("102")", "journal record hex"},
                      FieldCase{"hex_not_a_string", "blake3", "[0]", "journal record field"},
                      FieldCase{"base_rev_fraction", "base_rev", "1.5", "<ok>"},
                      FieldCase{"base_rev_string", "base_rev", R"("7")", "<ok>"},
                      FieldCase{"base_rev_missing", "base_rev", "", "<ok>"},
                      FieldCase{"generation_negative", "generation", "-1", "journal record field"},
                      FieldCase{"generation_max", "generation", "18446744073709551615", "<ok>"},
                      FieldCase{"seq_beyond_i64", "seq", "9223372036854775808",
                                "journal record field"},
                      FieldCase{"size_with_exponent", "size", "1e3", "journal record field"},
                      FieldCase{"level_null", "level", "null", "journal record field"},
                      FieldCase{"level_missing", "level", "", "journal record field"},
                      FieldCase{"pinned_as_text", "pinned", R"("false")", "journal record field"},
                      FieldCase{"meta_number", "meta", "5", "journal record field"},
                      FieldCase{"meta_hex", "meta", R"("0a")", "<ok>"},
                      FieldCase{"meta_bad_hex", "meta", R"("0g")", "journal record hex"}),
    [](const auto& info) { return std::string(info.param.name); });

// The table above sees only "<ok>"; this checks what was read. 1.5 is not rounded to 1 but counts
// as no base revision, and "0a" is the single byte 10.
TEST(JournalRecord, OddValuesOfBaseRevisionAndMetaReadAsAbsentOrBytes) {
  auto fraction = parse_row(raw(record_with("base_rev", "1.5")));
  ASSERT_TRUE(fraction.has_value());
  EXPECT_EQ(fraction->revision.base_rev, std::nullopt);
  auto meta = parse_row(raw(record_with("meta", R"("0a")")));
  ASSERT_TRUE(meta.has_value());
  EXPECT_EQ(meta->revision.meta, base::Bytes{10});
}

// The last case is wrong twice, in step 9 and in its record, and reports the record: the record is
// decoded before the step is checked.
TEST(JournalRow, StructuralChecksComeInOrder) {
  const std::string good = encode_record(sample_revision(), 9);
  struct Case {
    const char* name;
    RawRow row;
    const char* outcome;
  } cases[] = {
      {"empty array", raw("[]"), "journal record field"},
      {"lone brace", raw("{"), "invalid manifest JSON"},
      {"null node column", raw(good, 1, std::nullopt), "incomplete journal row"},
      {"null seq column", raw(good, 1, 4, std::nullopt), "incomplete journal row"},
      {"null record", RawRow{.id = 1, .node_id = 4, .seq = 2, .step = 1, .record = std::nullopt},
       "incomplete journal row"},
      {"seq differs from its column", raw(good, 1, 4, 3), "journal record does not match its row"},
      {"step 0", raw(good, 0), "invalid journal step"},
      {"step 6", raw(good, 6), "invalid journal step"},
      {"step 4", raw(good, 4), "<ok>"},
      {"bad step and bad record", raw("[]", 9), "journal record field"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(parse_row(c.row)), c.outcome) << c.name;
}

TEST(JournalHex, AcceptsOnlyEvenLowerCaseDigits) {
  EXPECT_EQ(hex_decode("0a").value(), base::Bytes{10});
  // Empty text is valid and means zero bytes, which lets an empty meta survive the round trip.
  EXPECT_EQ(hex_decode("").value(), base::Bytes{});
  EXPECT_EQ(hex_decode("00ff7f").value(), (base::Bytes{0, 255, 127}));
  for (const char* bad : {"0A", "abc", "0x", " 0"})
    EXPECT_EQ(outcome(hex_decode(bad)), "journal record hex") << bad;
  EXPECT_EQ(base::to_hex(base::Bytes{0, 10, 255}), "000aff");
}

// ---- statements on the index -------------------------------------------------

class JournalRowsTest : public JournalTest {
 protected:
  // Inserts a journal row directly; returns its id.
  std::int64_t insert_row(std::string_view values) {
    // Going round the journal's own functions allows NULL columns and broken records. The caller
    // supplies all nine values as SQL text, in the column order listed here.
    EXPECT_TRUE(conn()
                    .exec_batch(("INSERT INTO journal (node_id, seq, step, object_id, created_ns, "
                                 "attempts, record, pack, pack_offset) VALUES (" +
                                 std::string(values) + ")")
                                    .c_str())
                    .has_value());
    // The connection remembers only its latest insert, so the id must be read before another row
    // is added.
    return conn().last_insert_rowid();
  }
  std::string record(std::int64_t node_id, std::int64_t seq) {
    index::RevisionInput rev = sample_revision();
    rev.node_id = node_id;
    rev.seq = seq;
    // Quoted as an SQL literal without escaping, which works because the record holds only
    // numbers, hex, booleans and nulls, never a single quote.
    return "'" + encode_record(rev, 9) + "'";
  }
};

TEST_F(JournalRowsTest, ListingKeepsGoingPastUnreadableRows) {
  const auto first = insert_row("NULL, 2, 1, NULL, 0, 0, " + record(4, 2) + ", NULL, NULL");
  const auto second = insert_row("4, 3, 1, NULL, 0, 0, '{', NULL, NULL");
  const auto third = insert_row("4, 5, 2, NULL, 0, 0, " + record(4, 5) + ", NULL, NULL");
  auto rows = all_rows(conn());
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  ASSERT_EQ(rows->size(), 3u);
  // The node column is NULL, so -1 takes its place even though the record itself names node 4; the
  // seq still comes from the column.
  EXPECT_EQ(std::get<Unreadable>((*rows)[0]), (Unreadable{first, -1, 2}));
  EXPECT_EQ(std::get<Unreadable>((*rows)[1]), (Unreadable{second, 4, 3}));
  const Row& row = std::get<Row>((*rows)[2]);
  EXPECT_EQ(row.id, third);
  EXPECT_EQ(row.step, Step::Stored);

  // load_row reports what all_rows passes over.
  EXPECT_EQ(outcome(load_row(conn(), 4, 3)), "invalid manifest JSON");
  EXPECT_EQ(load_row(conn(), 4, 5).value()->id, third);
  // No such row is a success holding nothing, unlike the damaged row above, which is an error.
  EXPECT_FALSE(load_row(conn(), 4, 6).value().has_value());
}

// The bytes are the same as in a good record and only the SQLite type differs. That fails the
// whole listing, whereas bad JSON in a text column costs just its own entry.
TEST_F(JournalRowsTest, ARecordStoredAsABlobIsAnIndexError) {
  insert_row("4, 2, 1, NULL, 0, 0, CAST(" + record(4, 2) + " AS BLOB), NULL, NULL");
  auto rows = all_rows(conn());
  ASSERT_FALSE(rows.has_value());
  EXPECT_TRUE(rows.error().is(Error::Index));
}

TEST_F(JournalRowsTest, SmallStatementsTouchOnlyTheirRow) {
  const auto id = insert_row("4, 2, 1, NULL, 0, 0, " + record(4, 2) + ", NULL, NULL");
  const auto packed = insert_row("4, 3, 5, NULL, 0, 0, " + record(4, 3) + ", 'packs/x', -8");

  // No row has this id: an update that matches nothing still succeeds, and the sync level is back
  // to normal after it.
  ASSERT_TRUE(set_step(conn(), id + 100, Step::Committed).has_value());
  EXPECT_EQ(synchronous(), 1) << "NORMAL again";
  ASSERT_TRUE(set_step(conn(), id, Step::Committed).has_value());
  ASSERT_TRUE(bump_attempts(conn(), id).has_value());
  ASSERT_TRUE(bump_attempts(conn(), id).has_value());
  // The first row went from step 1 to 3 and from 0 to 2 attempts; the second still has its
  // inserted 5 and 0.
  EXPECT_EQ(column_texts(conn(), "SELECT step || '/' || attempts FROM journal ORDER BY id"),
            (std::vector<std::string>{"3/2", "5/0"}));

  EXPECT_FALSE(pack_of(conn(), id).value().has_value());
  // The negative offset comes back as stored; pack_of does not judge its range.
  EXPECT_EQ(pack_of(conn(), packed).value(), (PackLocation{"packs/x", -8}));
  // The journal holds a row for 4/2, but revision_id looks for a finished revision, and none was
  // inserted.
  EXPECT_FALSE(revision_id(conn(), 4, 2).value().has_value());
}

// ---- the durable transaction -------------------------------------------------------

TEST_F(JournalRowsTest, DurableRunsItsBodyAtFullSyncAndCommitsForGood) {
  const std::int64_t n = node("a");
  // No sync level is -1, so a body that never ran would show in the check below.
  std::int64_t seen = -1;
  auto id = durable(conn(), [&](sqlite::Connection& c) -> Result<std::int64_t> {
    seen = synchronous();
    index::RevisionInput rev = sample_revision();
    rev.node_id = n;
    return index::insert_revision_on(c, rev);
  });
  ASSERT_TRUE(id.has_value()) << id.error().message();
  EXPECT_EQ(seen, 2) << "FULL inside the body";
  EXPECT_EQ(synchronous(), 1) << "NORMAL afterwards";
  EXPECT_FALSE(conn().in_transaction());
  // A fresh connection sees only what reached the database, so finding the revision proves the
  // commit.
  reopen();
  EXPECT_EQ(revision_id(conn(), n, 2).value(), *id);
}

TEST_F(JournalRowsTest, DurableLeavesNoTraceOfAFailedBodyOrCommit) {
  const std::int64_t n = node("a");
  index::RevisionInput rev = sample_revision();
  rev.node_id = n;

  // The second statement fails: the first must not survive.
  auto body_failed = durable(conn(), [&](sqlite::Connection& c) -> Result<void> {
    // Succeeds on its own, so the zero count at the end of the test proves that the rollback undid
    // it.
    if (auto r = index::insert_revision_on(c, rev); !r) return std::unexpected(r.error());
    auto again = index::insert_revision_on(c, rev);  // the same (node, seq)
    if (!again) return std::unexpected(again.error());
    return {};
  });
  ASSERT_FALSE(body_failed.has_value());
  EXPECT_TRUE(body_failed.error().is(Error::Index));
  EXPECT_FALSE(conn().in_transaction());
  EXPECT_EQ(synchronous(), 1);

  // The commit fails: a foreign key checked only at commit refuses it.
  auto commit_failed = durable(conn(), [&](sqlite::Connection& c) -> Result<void> {
    // SQLite clears this setting at every commit or rollback, so it has to be set inside the
    // transaction. The orphan's insert then passes, and the missing node is noticed only at
    // COMMIT.
    if (auto r = c.exec_batch("PRAGMA defer_foreign_keys = ON"); !r) return r;
    index::RevisionInput orphan = rev;
    orphan.node_id = n + 1000;
    if (auto r = index::insert_revision_on(c, orphan); !r) return std::unexpected(r.error());
    return {};
  });
  ASSERT_FALSE(commit_failed.has_value());
  EXPECT_TRUE(commit_failed.error().is(Error::Index));

  // SQLite keeps a transaction open when a deferred foreign key refuses its commit, so durable
  // must roll back itself; otherwise the connection would still be inside it here.
  EXPECT_FALSE(conn().in_transaction());
  EXPECT_EQ(synchronous(), 1);
  EXPECT_EQ(count("SELECT count(*) FROM revisions"), 0);
}

}  // namespace
}  // namespace kestrin::journal::testing
