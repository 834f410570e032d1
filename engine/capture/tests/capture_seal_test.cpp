// Capture of one file, sealed: the metadata record, sealings of many,
// commits alone and in batches, and read-back.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/capture/tests/capture_content.h"

namespace kestrin::capture::testing {
namespace {

// Builds the JSON form of a byte array of equal values: repeated(9, 3) gives "[9,9,9]", and a
// count of 0 gives "[]".
std::string repeated(int value, int count) {
  std::string s = "[";
  for (int i = 0; i < count; ++i) s += (i ? "," : "") + std::to_string(value);
  return s + "]";
}

// The whole text is compared, so a moved key, an added space or a changed number form fails the
// test. Kinds and codec are spelled as numbers in the expected text, so a changed constant shows
// up as well.
TEST_F(FileCaptureTest, MetadataRecordIsCompactJsonInItsKeyOrder) {
  // Name and lookup key get different bytes and lengths, so a record that swapped the two could
  // not pass.
  auto folder = idx().upsert_node(
      {root_, std::nullopt, base::Bytes{1, 2}, base::Bytes{3}, index::kNodeFolder});
  ASSERT_TRUE(folder.has_value());
  auto file =
      idx().upsert_node({root_, *folder, base::Bytes{4}, base::Bytes{5, 6}, index::kNodeFile});
  ASSERT_TRUE(file.has_value());
  index::RevisionInput base_rev;
  base_rev.node_id = *file;
  base_rev.seq = 2;
  base_rev.blake3 = base::Bytes(32, 1);
  // The 32 nines are what the record must show for the base: its object id, not its row id and not
  // its content hash of ones.
  base_rev.object_id = base::Bytes(32, 9);
  base_rev.codec = index::kCodecFull;
  base_rev.state = index::kStateCommitted;
  auto base_id = index::insert_revision_on(conn(), base_rev);
  ASSERT_TRUE(base_id.has_value());

  Prepared p;
  p.revision.node_id = *file;
  p.revision.seq = 3;
  p.revision.size = 10;
  p.revision.blake3 = base::Bytes(32, 7);
  p.revision.codec = index::kCodecDelta;
  p.revision.level = 3;
  p.revision.captured_ns = 100;
  // A negative time and the byte 255 check that times are written signed and bytes unsigned.
  p.revision.mtime_ns = -5;
  p.revision.meta = base::Bytes{255};
  struct Case {
    std::optional<std::int64_t> base;
    std::string base_text;
  };
  // The base is looked up by row id. Both an id without a row (999) and no base at all give null,
  // and neither makes the record fail.
  for (const Case& c :
       {Case{*base_id, repeated(9, 32)}, Case{999, "null"}, Case{std::nullopt, "null"}}) {
    p.revision.base_rev = c.base;
    auto record = metadata_record(idx(), p);
    ASSERT_TRUE(record.has_value()) << outcome(record);
    // Components run from the outermost folder down to the file, each with its own node id.
    const std::string expected =
        "{\"version\":1,\"components\":[{\"id\":" + std::to_string(*folder) +
        ",\"name_os\":[1,2],\"lookup_key\":[3],\"kind\":2},{\"id\":" + std::to_string(*file) +
        ",\"name_os\":[4],\"lookup_key\":[5,6],\"kind\":1}],\"root_os\":[114,111,111,116],"
        "\"seq\":3,\"size\":10,\"blake3\":" +
        repeated(7, 32) + ",\"base_object_id\":" + c.base_text +
        ",\"codec\":2,\"level\":3,\"captured_ns\":100,\"mtime_ns\":-5,\"meta\":[255]}";
    EXPECT_EQ(std::string(record->begin(), record->end()), expected);
  }
  // Missing metadata must be written as null, which keeps it apart from an empty array. The base
  // is still unset from the last case.
  p.revision.meta.reset();
  auto without_meta = metadata_record(idx(), p);
  ASSERT_TRUE(without_meta.has_value());
  EXPECT_TRUE(std::string(without_meta->begin(), without_meta->end()).ends_with(",\"meta\":null}"));
}

// Checks the limit from both sides, for the predicted length and for the sealing itself, which
// have to agree on what can be sealed.
TEST_F(FileCaptureTest, ARecordHoldsAtMostSixtyFourNames) {
  encrypt();
  // A chain of 65 nodes; its 64th node is a file 64 names deep.
  const std::vector<std::int64_t> chain = folder_chain(65);
  // folder_chain stops at the first failed insert, so the size is checked before the chain is
  // indexed.
  ASSERT_EQ(chain.size(), 65u);
  const fs::path p = write_file("f", "deep content");
  // Index depth - 1 picks the node that lies depth names deep: 64 reads chain[63]. Both rounds
  // prepare the same file, so depth is the only difference.
  for (const auto& [depth, sealable] : {std::pair{64, true}, std::pair{65, false}}) {
    auto prep = prepare_file(chain[static_cast<std::size_t>(depth) - 1], p);
    // Preparing succeeds at both depths; the limit shows only when the record is needed.
    ASSERT_TRUE(prep.has_value());
    auto& prepared = std::get<std::unique_ptr<Prepared>>(*prep);
    // The length is asked for first, because protect_content changes the prepared bytes in place
    // and the prediction has to be made from the unsealed ones.
    auto length = stored_length(idx(), store(), *prepared);
    auto sealed = protect_content(idx(), store(), *prepared);
    EXPECT_EQ(sealed.has_value(), sealable) << depth;
    EXPECT_EQ(length.has_value(), sealable) << depth;
    if (!sealable) {
      EXPECT_EQ(sealed.error().kind(), Error::TooLarge);
      EXPECT_EQ(length.error().kind(), Error::TooLarge);
    } else {
      EXPECT_EQ(*length, prepared->bytes.size()) << "the predicted length is the sealed one";
    }
  }
}

// Runs the batch call and the single call over the same items and requires equal answers, failures
// included.
TEST_F(FileCaptureTest, SealingsOfManyAnswerEachAsSealingAloneDoes) {
  encrypt();
  const std::vector<std::int64_t> chain = folder_chain(65);
  ASSERT_EQ(chain.size(), 65u);
  const fs::path p = write_file("f", text(3000));
  // Many, each depth more than once.
  std::vector<std::size_t> depths = {0, 64, 63, 5};
  // The four chosen depths come first, then 140 more that wrap at 65, giving 144 items. Item 4 +
  // 64 is therefore chain[64], the first too-deep one of the wrapped part.
  for (std::size_t at = 0; at < 140; ++at) depths.push_back(at % 65);
  std::vector<std::unique_ptr<Prepared>> owned;
  for (const std::size_t at : depths) {
    auto prep = prepare_file(chain[at], p);
    ASSERT_TRUE(prep.has_value());
    owned.push_back(std::move(std::get<std::unique_ptr<Prepared>>(*prep)));
  }
  // One sealed already: nothing more is sealed into it.
  ASSERT_TRUE(protect_content(idx(), store(), *owned[3]).has_value());
  // These pointers borrow from `owned`, which must outlive them and stay unchanged while they are
  // used.
  std::vector<const Prepared*> items;
  for (const auto& o : owned) items.push_back(o.get());

  // Items are passed as const, so the batch call leaves them as they were and sealing each one
  // alone afterwards starts from the same state.
  const std::vector<Result<Sealing>> many = sealings(idx(), store(), items);
  ASSERT_EQ(many.size(), items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    SCOPED_TRACE(i);
    const Result<Sealing> one = sealing(idx(), store(), *items[i]);
    // Answers stand at their item's index, and an item that cannot be sealed yields its own error
    // without failing its neighbours.
    ASSERT_EQ(many[i].has_value(), one.has_value());
    if (!one) {
      EXPECT_EQ(many[i].error().kind(), one.error().kind());
      continue;
    }
    EXPECT_EQ(many[i]->stored, one->stored);
    ASSERT_EQ(many[i]->record.has_value(), one->record.has_value());
    if (one->record) {
      EXPECT_TRUE(std::equal(many[i]->record->begin(), many[i]->record->end(), one->record->begin(),
                             one->record->end()));
    }
  }
  // The loop compares the two calls only with each other, so both being wrong in the same way
  // would pass it. These fixed cases tie the answers to known results.
  EXPECT_FALSE(many[1].has_value()) << "65 names deep";
  EXPECT_FALSE(many[4 + 64].has_value()) << "65 names deep";
  EXPECT_FALSE(many[3]->record.has_value()) << "sealed already";
}

// Follows one sealed capture from preparation to the stored object, then opens that object with
// the cipher and compares both of its parts.
TEST_F(FileCaptureTest, SealedCommitsCarryTheirRecordAndReadBack) {
  encrypt();
  const std::int64_t n = node("f");
  const fs::path p = write_file("f", text(5000));
  auto prep = prepare_file(n, p);
  ASSERT_TRUE(prep.has_value());
  auto prepared = std::move(std::get<std::unique_ptr<Prepared>>(*prep));
  // The unsealed bytes and the record are taken before the commit, to have something to compare
  // the opened object with.
  const base::Bytes plain = prepared->bytes;
  auto record = metadata_record(idx(), *prepared);
  ASSERT_TRUE(record.has_value());

  // A copy is committed, so `prepared` stays unsealed and can be used for the double sealing at
  // the end.
  auto done = commit_one(idx(), store(), std::make_unique<Prepared>(*prepared));
  ASSERT_TRUE(done.has_value()) << outcome(done);
  const Captured c = std::get<Captured>(*done);
  auto rev = idx().revision(c.revision_id).value();
  ASSERT_TRUE(rev);
  EXPECT_EQ(rev->crypto, index::kCryptoSealed);
  EXPECT_EQ(c.stored_size, static_cast<std::uint64_t>(rev->stored_size));
  // size counts the bytes of the file, while stored_size must equal what the index row says of the
  // object.
  EXPECT_EQ(c.size, 5000u);
  auto stored = store().get_object(*store::ObjectId::from_hex(base::to_hex(rev->object_id)));
  ASSERT_TRUE(stored.has_value());
  auto opened = cipher_->open_with_metadata(*stored);
  ASSERT_TRUE(opened.has_value());
  // The comparison is with the prepared bytes, not with the text of the file, since preparing may
  // have encoded it.
  EXPECT_TRUE(
      std::equal(opened->content.begin(), opened->content.end(), plain.begin(), plain.end()));
  EXPECT_TRUE(
      std::equal(opened->metadata.begin(), opened->metadata.end(), record->begin(), record->end()));

  // Sealing twice is refused.
  ASSERT_TRUE(protect_content(idx(), store(), *prepared).has_value());
  auto twice = protect_content(idx(), store(), *prepared);
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().kind(), Error::KeyMismatch);
}

// Reads one good capture back first, so that the two refusals below can only come from what each
// of them changes.
TEST_F(FileCaptureTest, ReadBackRefusesARowThatIsNotTheCapture) {
  const std::int64_t n = node("f");
  auto prep = prepare_file(n, write_file("f", "content"));
  ASSERT_TRUE(prep.has_value());
  auto& prepared = std::get<std::unique_ptr<Prepared>>(*prep);
  auto id = journal::capture(conn(), store(), *prepared);
  ASSERT_TRUE(id.has_value());
  ASSERT_TRUE(read_back(idx(), store(), *id, *prepared).has_value());

  // The vault holds a single revision here, so an id 100 higher has no row.
  auto missing = read_back(idx(), store(), *id + 100, *prepared);
  ASSERT_FALSE(missing.has_value());
  // Both refusals begin with the same words; comparing the full message shows which check
  // answered.
  EXPECT_EQ(missing.error().message(),
            "object or marker is damaged: captured revision is missing from the index");

  Prepared other = *prepared;
  // Flipping one bit with XOR changes the hash whatever its value was. The stored row is
  // untouched, so the difference lies in the capture alone.
  other.snapshot_blake3.bytes[0] ^= 1;
  auto differs = read_back(idx(), store(), *id, other);
  ASSERT_FALSE(differs.has_value());
  EXPECT_EQ(differs.error().message(),
            "object or marker is damaged: index row differs from the capture");
}

TEST_F(FileCaptureTest, BatchesCommitInOnePackInOrder) {
  // An empty batch succeeds and leaves no trace: no pack is written and no journal row is added.
  auto none = commit_batch(idx(), store(), {}, 9);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(pack::list(store())->packs.empty());
  EXPECT_EQ(journal_rows(), 0);

  // The plain round has to come first, because encrypt() stays in force for the rest of the test.
  // The prefixes "p" and "s" give the second round nodes of its own.
  for (bool sealed : {false, true}) {
    SCOPED_TRACE(sealed ? "sealed" : "plain");
    if (sealed) encrypt();
    std::vector<std::unique_ptr<Prepared>> batch;
    std::vector<std::int64_t> nodes;
    for (int i = 0; i < 3; ++i) {
      const std::string name = std::string(sealed ? "s" : "p") + std::to_string(i);
      nodes.push_back(node(name));
      // The salt i makes the three texts differ, so a mix-up of items would show when they are
      // read back.
      auto prep = prepare_file(nodes.back(), write_file(name, text(1000, i)));
      ASSERT_TRUE(prep.has_value());
      batch.push_back(std::move(std::get<std::unique_ptr<Prepared>>(*prep)));
    }
    const base::Bytes before = batch[0]->bytes;
    auto done = commit_batch(idx(), store(), batch, sealed ? 11 : 10);
    ASSERT_TRUE(done.has_value()) << outcome(done);
    ASSERT_EQ(done->size(), 3u);
    EXPECT_EQ(batch[0]->bytes, before) << "the caller's list is left as it was";
    std::optional<std::string> pack;
    for (int i = 0; i < 3; ++i) {
      const Captured& c = std::get<Captured>((*done)[static_cast<std::size_t>(i)]);
      auto rev = idx().revision(c.revision_id).value();
      EXPECT_EQ(rev->node_id, nodes[static_cast<std::size_t>(i)]);
      auto placed = idx().packed(c.revision_id).value();
      ASSERT_TRUE(placed);
      // The first item's pack becomes the reference that the other two must share.
      if (!pack) pack = placed->pack;
      EXPECT_EQ(placed->pack, *pack);
      EXPECT_EQ(c.stored_size, static_cast<std::uint64_t>(rev->stored_size));
      EXPECT_EQ(materialized(idx(), store(), c.revision_id, spool_),
                text(1000, static_cast<unsigned>(i)));
    }
    // The generation passed to the commit, 10 or 11, must appear in the pack's name.
    EXPECT_TRUE(pack->find(store::generation_text(sealed ? 11 : 10)) != std::string::npos);
  }
}

// Loose commits together: each revision is its own loose object, read back;
// a batch that fails leaves every item of the caller's list whole, so that
// each can be committed again alone.
TEST_F(FileCaptureTest, LooseBatchesCommitEachObjectAndLeaveTheListWhole) {
  for (bool sealed : {false, true}) {
    SCOPED_TRACE(sealed ? "sealed" : "plain");
    if (sealed) encrypt();
    const std::string tag = sealed ? "s" : "p";
    std::vector<std::unique_ptr<Prepared>> batch;
    std::vector<std::int64_t> nodes;
    for (int i = 0; i < 3; ++i) {
      const std::string name = tag + "loose" + std::to_string(i);
      nodes.push_back(node(name));
      // The length also feeds the generator's starting value, so the three contents differ
      // throughout and not just in their last bytes.
      auto prep = prepare_file(nodes.back(), write_file(name, noise(100'000 + i)));
      ASSERT_TRUE(prep.has_value()) << outcome(prep);
      batch.push_back(std::move(std::get<std::unique_ptr<Prepared>>(*prep)));
    }
    const base::Bytes before = batch[1]->bytes;
    auto done = commit_loose(idx(), store(), batch);
    ASSERT_TRUE(done.has_value()) << outcome(done);
    ASSERT_EQ(done->size(), 3u);
    EXPECT_EQ(batch[1]->bytes, before) << "the caller's list is left as it was";
    for (std::size_t i = 0; i < 3; ++i) {
      const Captured& c = std::get<Captured>((*done)[i]);
      // The outer value() unwraps the call's result, the inner one the optional row.
      const index::Revision rev = idx().revision(c.revision_id).value().value();
      EXPECT_EQ(rev.node_id, nodes[i]);
      EXPECT_FALSE(idx().packed(c.revision_id).value().has_value()) << "a loose object";
      EXPECT_EQ(c.stored_size, static_cast<std::uint64_t>(rev.stored_size));
      EXPECT_EQ(materialized(idx(), store(), c.revision_id, spool_), noise(100'000 + i));
    }

    // A revision whose file has no node row cannot be indexed: the batch
    // fails, and the others still commit alone from the list.
    std::vector<std::unique_ptr<Prepared>> failing;
    const std::int64_t good = node(tag + "good");
    auto prep = prepare_file(good, write_file(tag + "good", noise(90'000)));
    ASSERT_TRUE(prep.has_value());
    failing.push_back(std::move(std::get<std::unique_ptr<Prepared>>(*prep)));
    // The copy is made while the good item is still in the list; changing its node leaves two
    // items that differ in nothing else.
    failing.push_back(std::make_unique<Prepared>(*failing[0]));
    failing[1]->revision.node_id = 999'999;
    const base::Bytes kept = failing[0]->bytes;
    // The valid item comes first, so this also covers a batch that fails at a later item.
    ASSERT_FALSE(commit_loose(idx(), store(), failing).has_value());
    EXPECT_EQ(failing[0]->bytes, kept);
    // The item is moved out only here, after its bytes were found unchanged. Committing and
    // reading it back shows that the failed batch does not block a second try.
    auto alone = commit_one(idx(), store(), std::move(failing[0]));
    ASSERT_TRUE(alone.has_value()) << outcome(alone);
    EXPECT_EQ(materialized(idx(), store(), std::get<Captured>(*alone).revision_id, spool_),
              noise(90'000));
  }
}

}  // namespace
}  // namespace kestrin::capture::testing
