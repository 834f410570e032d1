// Block-storage parameters, block lists and their segments, byte ranges.

#include <gtest/gtest.h>

#include "engine/blocks/blocks.h"
#include "engine/blocks/tests/blocks_fixture.h"

namespace kestrin::blocks {
namespace {

using testing::bytes_of;

// Exercises how block parameters, entry lists, segments and byte ranges are read, and how bad
// input is refused. The parameter tests push JSON text through params_from, while the entry and
// segment tests build lists with entry() and need no database. The BlockListTest fixture stores
// segments and a revision in a vault, then failure() reads the list back and folds the outcome
// into one string. Comparing exact messages also pins the order in which the checks run.
Params params_from(std::string_view manifest_extra) {
  auto v = json::parse(manifest_extra, 16);
  EXPECT_TRUE(v.has_value()) << manifest_extra;
  const json::Object* o = v ? v->as_object() : nullptr;
  return Params::from_extra(o ? *o : json::Object{});
}

TEST(BlockParams, ReadsAcceptableSetsAndFallsBackWhole) {
  const Params d;
  struct Case {
    const char* extra;
    Params want;
  };
  // A field of an unusable type or range (a string, 4096.0, -1, or 4294967296, which needs 33
  // bits) counts as absent and takes its default, while the others still apply. A readable integer
  // that breaks a rule, such as version 2 or min 8192 above avg 4096, discards the whole set.
  // Equal neighbours are fine, as in avg and max both 16384.
  const Case cases[] = {
      {R"({})", d},
      {R"({"blocks": "x"})", d},
      {R"({"blocks": [1, 2]})", d},
      {R"({"blocks": {"avg": 8192}})", Params{1, 1073741824, 4096, 8192, 65536}},
      {R"({"blocks": {"min": 512}})", d},
      {R"({"blocks": {"version": 2, "avg": 8192}})", d},
      {R"({"blocks": {"version": "2", "avg": 8192}})", Params{1, 1073741824, 4096, 8192, 65536}},
      {R"({"blocks": {"min": 4096.0, "avg": 8192}})", Params{1, 1073741824, 4096, 8192, 65536}},
      {R"({"blocks": {"min": -1, "avg": 8192}})", Params{1, 1073741824, 4096, 8192, 65536}},
      {R"({"blocks": {"min": 4294967296, "avg": 8192}})", Params{1, 1073741824, 4096, 8192, 65536}},
      {R"({"blocks": {"max": 2000000}})", d},
      {R"({"blocks": {"threshold": 1048575}})", d},
      {R"({"blocks": {"threshold": 1048576, "min": 1024, "avg": 1024, "max": 1048576}})",
       Params{1, 1048576, 1024, 1024, 1048576}},
      {R"({"blocks": {"min": 8192, "avg": 4096}})", d},
      {R"({"other": 1, "blocks": {"max": 16384, "avg": 16384}})",
       Params{1, 1073741824, 4096, 16384, 16384}},
  };
  for (const Case& c : cases) EXPECT_EQ(params_from(c.extra), c.want) << c.extra;
}

TEST(BlockParams, WritesItsFieldsInOrderAndReadsThemBack) {
  // The five values differ from one another, so two swapped fields would show. They must also form
  // an acceptable set, or from_extra would answer the defaults.
  const Params p{1, 2097152, 2048, 8192, 32768};
  EXPECT_EQ(json::to_string(p.to_value()),
            R"({"version":1,"threshold":2097152,"min":2048,"avg":8192,"max":32768})");
  EXPECT_EQ(Params::from_extra(json::Object{{"blocks", p.to_value()}}), p);
}

// An entry whose id begins with `first` and is otherwise made from `n`.
Entry entry(std::uint8_t first, std::uint32_t n, std::uint32_t len = 100) {
  Entry e;
  e.id = base::blake3(base::as_bytes(std::to_string(n)));
  // Segments are cut on the first id byte, so the test sets it by hand; the remaining bytes still
  // come from the hash of `n`, which keeps entries with different `n` apart.
  e.id.bytes[0] = first;
  e.len = len;
  return e;
}

std::vector<std::size_t> segment_sizes(std::span<const Entry> list) {
  std::vector<std::size_t> sizes;
  for (const Segment& s : segments(list)) {
    // A segment's id must be the hash of its encoded entries; every size check also verifies this.
    EXPECT_EQ(s.id, base::blake3(base::ByteView(s.entries)));
    sizes.push_back(s.entries.size() / kEntrySize);
  }
  return sizes;
}

TEST(BlockSegments, EndAtZeroBytesOrAfter4096Entries) {
  std::vector<Entry> list;
  // First byte 1 never ends a segment, so only the limit of 4096 can. A list of exactly 4096
  // leaves no empty segment behind it, and one more entry starts a second.
  for (std::uint32_t i = 0; i < 4096; ++i) list.push_back(entry(1, i));
  EXPECT_EQ(segment_sizes(list), (std::vector<std::size_t>{4096}));
  list.push_back(entry(1, 4096));
  EXPECT_EQ(segment_sizes(list), (std::vector<std::size_t>{4096, 1}));

  // An entry with a zero first byte closes the segment it belongs to: 5 and 0 make two entries,
  // the next 0 stands alone, and the trailing 7 forms the unfinished last segment.
  const std::vector<Entry> zeros = {entry(5, 0), entry(0, 1), entry(0, 2), entry(7, 3)};
  EXPECT_EQ(segment_sizes(zeros), (std::vector<std::size_t>{2, 1, 1}));
  EXPECT_TRUE(segments({}).empty());
}

TEST(BlockSegments, AnEarlyInsertionLeavesLaterSegmentsAlone) {
  std::vector<Entry> list;
  // Zero bytes at 299, 599 and so on up to 1799 give six segments of 300 entries and a last one of
  // 200. The insertion at index 10 makes the first 301 long and moves no later cut.
  for (std::uint32_t i = 0; i < 2000; ++i) list.push_back(entry(i % 300 == 299 ? 0 : 9, i));
  std::vector<Entry> edited = list;
  edited.insert(edited.begin() + 10, entry(9, 99999));
  const auto a = segments(list);
  const auto b = segments(edited);
  ASSERT_EQ(a.size(), b.size());
  EXPECT_NE(a[0].id, b[0].id);
  for (std::size_t i = 1; i < a.size(); ++i) EXPECT_EQ(a[i].id, b[i].id) << i;
}

TEST(BlockEntries, RoundTripAndRefuseRaggedBlobs) {
  const std::vector<Entry> list = {entry(1, 1, 7), entry(0, 2, 0xfffffffe)};
  const base::Bytes blob = encode_entries(list);
  // Each entry takes 36 bytes, a 32-byte id and then a little-endian 32-bit length. The second
  // length therefore starts at 36 + 32 = 68.
  ASSERT_EQ(blob.size(), 72u);
  EXPECT_EQ(blob[32], 7);
  EXPECT_EQ(base::load_le32(blob.data() + 68), 0xfffffffeu);
  // Starting with one entry shows that decode_entries appends: 1 + 2 = 3.
  std::vector<Entry> back = {entry(3, 3)};
  ASSERT_TRUE(decode_entries(blob, back));
  EXPECT_EQ(back.size(), 3u);
  EXPECT_EQ(back[1], list[0]);
  EXPECT_EQ(back[2], list[1]);

  std::vector<Entry> none;
  // 37 bytes are one whole entry and a stray byte. The whole blob is refused, and not even the
  // complete entry is appended.
  auto r = decode_entries(base::ByteView(blob.data(), 37), none);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid index: malformed block list segment");
  EXPECT_TRUE(none.empty());
}

class BlockListTest : public testing::VaultTest {
 protected:
  // A block revision row whose block list is `segs` (each an entries blob
  // stored under `ids`, by default its hash).
  std::int64_t add_list(const std::vector<base::Bytes>& segs, std::vector<BlockId> ids = {},
                        std::optional<base::Bytes> object_id = std::nullopt) {
    base::Bytes list;
    for (std::size_t i = 0; i < segs.size(); ++i) {
      const BlockId id = i < ids.size() ? ids[i] : base::blake3(base::ByteView(segs[i]));
      base::append(list, id.bytes);
      // The same segment may occur twice in one list or in several lists, so an id that already
      // has a row is left as it is.
      EXPECT_TRUE(conn().execute(
          "INSERT OR IGNORE INTO block_segments(id, entries) VALUES (?1, ?2)", id.bytes, segs[i]));
    }
    index::RevisionInput row =
        row_for(node_, ++seq_, {}, list, index::kCodecBlocks, std::nullopt, 0);
    // Overriding the object id makes the row disagree with the list stored beside it.
    if (object_id) row.object_id = *object_id;
    const std::int64_t id = insert(row);
    EXPECT_TRUE(
        conn().execute("INSERT INTO block_revisions(rev_id, segments) VALUES (?1, ?2)", id, list));
    return id;
  }
  std::string failure(std::int64_t rev) {
    auto row = index_->revision(rev);
    if (!row || !*row) return "<no row>";
    auto list = block_list(conn(), **row);
    return list ? "<ok>" : list.error().message();
  }
  std::int64_t seq_ = 0;
};

TEST_F(BlockListTest, ReadsSegmentsInOrder) {
  const std::vector<Entry> a = {entry(1, 1), entry(0, 2)};
  const std::vector<Entry> b = {entry(1, 3)};
  const std::int64_t rev = add_list({encode_entries(a), encode_entries(b), encode_entries(a)});
  auto row = index_->revision(rev);
  auto list = block_list(conn(), **row);
  ASSERT_TRUE(list) << list.error().message();
  EXPECT_EQ(*list, (std::vector<Entry>{a[0], a[1], b[0], a[0], a[1]}));

  // A stored list of no segments is valid and differs from having no block_revisions row, which
  // the next test expects to fail.
  const std::int64_t empty = add_list({});
  EXPECT_EQ(failure(empty), "<ok>");
}

TEST_F(BlockListTest, RefusesEveryDefectWithItsOwnReason) {
  const base::Bytes good = encode_entries(std::vector<Entry>{entry(1, 1)});
  const base::Bytes ragged(37, 1);
  EXPECT_EQ(failure(add_list({good}, {}, bytes_of("short"))),
            "object or marker is damaged: block list does not match the revision");
  EXPECT_EQ(failure(add_list({good}, {base::blake3(bytes_of("elsewhere"))})),
            "object or marker is damaged: a block list segment does not match its id");
  // Stored under its own hash, the ragged blob passes the id check and fails on its shape.
  EXPECT_EQ(failure(add_list({ragged})), "invalid index: malformed block list segment");
  // The id is checked before the shape.
  EXPECT_EQ(failure(add_list({ragged}, {base::blake3(bytes_of("other"))})),
            "object or marker is damaged: a block list segment does not match its id");

  const std::int64_t missing = add_list({good});
  ASSERT_TRUE(conn().execute("DELETE FROM block_segments"));
  EXPECT_EQ(failure(missing), "revision cannot be restored: a block list segment is missing");

  // 33 bytes are one id and a stray byte. The object id is set to the hash of these bytes so that
  // the match with the revision holds and the length check is reached.
  const base::Bytes odd(33, 4);
  const base::Hash32 h = base::blake3(base::ByteView(odd));
  index::RevisionInput row = row_for(node_, ++seq_, {}, odd, index::kCodecBlocks, std::nullopt, 0);
  row.object_id = base::Bytes(h.bytes.begin(), h.bytes.end());
  const std::int64_t malformed = insert(row);
  ASSERT_TRUE(conn().execute("INSERT INTO block_revisions(rev_id, segments) VALUES (?1, ?2)",
                             malformed, odd));
  EXPECT_EQ(failure(malformed), "invalid index: malformed segment list");

  const std::int64_t bare =
      insert(row_for(node_, ++seq_, {}, {}, index::kCodecBlocks, std::nullopt, 0));
  EXPECT_EQ(failure(bare), "revision cannot be restored: block list is missing");
}

TEST(BlockRanges, CheckBoundsAndIds) {
  const base::Bytes frame = bytes_of("0123456789");
  const BlockId id = base::blake3(base::ByteView(frame).subspan(6, 4));
  EXPECT_TRUE(check_block(frame, 6, 4, id));
  // 7 + 4 = 11 runs past the ten bytes, whereas 6 + 4 ends exactly at the end and is allowed.
  auto past = check_block(frame, 7, 4, id);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().message(), "object or marker is damaged: frame lies outside its pack");
  auto wrong = check_block(frame, 5, 4, id);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "object or marker is damaged: a block does not match its id");
  EXPECT_FALSE(block_of(frame, 0xffffffffu, 0xffffffffu));

  // An empty slice may start at the end but not beyond it.
  EXPECT_EQ(slice(frame, 10, 0).value().size(), 0u);
  EXPECT_EQ(slice(frame, 11, 0).error().message(),
            "object or marker is damaged: frame lies outside its pack");
  // In 64 bits this sum wraps to 1, which would look in range, so the overflow is reported as
  // TooLarge and not as damage.
  EXPECT_TRUE(slice(frame, ~0ull, 2).error().is(Error::TooLarge));
}

}  // namespace
}  // namespace kestrin::blocks
