// Capture of one file: unchanged detection, full and delta encodings and
// the chain limit, the snapshot and its checks, sealing with the metadata
// record, commits and read-back.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/random.h"
#include "engine/capture/tests/capture_fixture.h"
#include "engine/restore/restore.h"

namespace kestrin::capture::testing {
namespace {

using journal::testing::bytes;

// Text-like content that compresses and deltas well.
std::string text(std::size_t n, unsigned salt = 0) {
  std::string s;
  s.reserve(n);
  for (std::size_t i = 0; s.size() < n; ++i)
    s += "line " + std::to_string(i * 7 + salt) + " of the file\n";
  s.resize(n);
  return s;
}

// Bytes that do not compress: their encoding stays above the packed limit.
std::string noise(std::size_t n) {
  std::string s(n, '\0');
  std::uint64_t x = 0x9e3779b97f4a7c15ull ^ n;
  for (char& c : s) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  return s;
}

std::string materialized(index::Index& idx, const store::ObjectStore& store, std::int64_t id,
                         const fs::path& spool) {
  restore::Spool sp(spool);
  auto m = restore::materialize_revision(idx, store, id, sp);
  EXPECT_TRUE(m.has_value()) << outcome(m);
  if (!m) return "<failed>";
  auto content = base::read_file(m->first);
  return content ? std::string(base::as_text(*content)) : "<unreadable>";
}

TEST_F(FileCaptureTest, UnchangedMeansSameHashAndSizeAsTheNewestCommittedRevision) {
  const std::int64_t n = node("f");
  const fs::path p = write_file("f", "first");
  auto r1 = capture_file(n, p);
  ASSERT_TRUE(r1);

  // Only the modification time changed.
  struct timeval times[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(::utimes(p.c_str(), times), 0);
  auto same = prepare_file(n, p);
  ASSERT_TRUE(same.has_value()) << outcome(same);
  ASSERT_TRUE(std::holds_alternative<Unchanged>(*same));
  EXPECT_EQ(std::get<Unchanged>(*same).revision_id, r1->id);

  // Back to the first content after a second one: that is a change.
  write_file("f", "second");
  auto r2 = capture_file(n, p);
  ASSERT_TRUE(r2);
  write_file("f", "first");
  auto r3 = capture_file(n, p);
  ASSERT_TRUE(r3);
  EXPECT_EQ(r3->seq, 3);

  // A newest revision that is not committed is passed over.
  write_file("f", "second");
  auto r4 = capture_file(n, p);
  ASSERT_TRUE(r4);
  ASSERT_TRUE(conn().execute("UPDATE revisions SET state = 2 WHERE id = ?1", r4->id));
  auto older = prepare_file(n, p);
  ASSERT_TRUE(older.has_value());
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<Prepared>>(*older));
  EXPECT_EQ(std::get<std::unique_ptr<Prepared>>(*older)->revision.seq, 5);
  write_file("f", "first");
  auto back = prepare_file(n, p);
  ASSERT_TRUE(back.has_value());
  ASSERT_TRUE(std::holds_alternative<Unchanged>(*back));
  EXPECT_EQ(std::get<Unchanged>(*back).revision_id, r3->id);
  expect_spool_empty();
}

TEST_F(FileCaptureTest, AnEmptyFileIsCapturedOnceWithTheHashOfNothing) {
  const std::int64_t n = node("empty");
  const fs::path p = write_file("empty", "");
  auto r = capture_file(n, p);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size, 0);
  EXPECT_EQ(r->blake3, journal::testing::hash_of({}));
  auto again = prepare_file(n, p);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(std::holds_alternative<Unchanged>(*again));
}

TEST_F(FileCaptureTest, DeltasChainUpToEightDeepThenAFullRevisionStarts) {
  const std::int64_t n = node("doc");
  std::string content = text(300'000);
  const fs::path p = write_file("doc", content);
  std::vector<std::pair<std::int64_t, std::int64_t>> shape;  // codec, chain_depth
  std::optional<index::Revision> last;
  for (int i = 0; i < 11; ++i) {
    content[static_cast<std::size_t>(i) * 997] = static_cast<char>('A' + i);
    write_file("doc", content);
    last = capture_file(n, p);
    ASSERT_TRUE(last) << i;
    shape.emplace_back(last->codec, last->chain_depth);
    if (last->codec == index::kCodecDelta) {
      EXPECT_LT(last->stored_size, 2000) << "a small edit is a small delta";
    }
  }
  const std::vector<std::pair<std::int64_t, std::int64_t>> expected = {
      {1, 0}, {2, 1}, {2, 2}, {2, 3}, {2, 4}, {2, 5}, {2, 6}, {2, 7}, {2, 8}, {1, 0}, {2, 1}};
  EXPECT_EQ(shape, expected);
  // The deepest delta rebuilds to what the file held.
  auto deepest = revision_at(n, 9);
  ASSERT_TRUE(deepest);
  std::string at9 = text(300'000);
  for (int i = 0; i < 9; ++i) at9[static_cast<std::size_t>(i) * 997] = static_cast<char>('A' + i);
  EXPECT_EQ(materialized(idx(), store(), deepest->id, spool_), at9);
  EXPECT_EQ(materialized(idx(), store(), last->id, spool_), content);
  expect_spool_empty();
}

// Past one chunk the full and the delta encoding are made side by side, and
// the one that finishes first cuts the other short: the shorter one is kept
// all the same, whichever it is.
TEST_F(FileCaptureTest, TheShorterOfTheFullAndTheDeltaEncodingIsKept) {
  const std::int64_t n = node("big");
  const std::string first = noise(9u << 20);
  const fs::path p = write_file("big", first);
  ASSERT_TRUE(capture_file(n, p));
  std::string rewritten = first;
  rewritten.replace(rewritten.size() / 2, 65536, text(65536, 3));
  struct Case {
    const char* name;
    std::string content;
    std::int64_t codec;
    std::int64_t most_stored;
  };
  const Case cases[] = {
      {"rewritten in the middle", rewritten, index::kCodecDelta, 40'000},
      {"other noise", noise((9u << 20) + 1), index::kCodecFull, 10'000'000},
      {"text", text(9u << 20), index::kCodecFull, 2'000'000},
  };
  for (const Case& c : cases) {
    write_file("big", c.content);
    auto r = capture_file(n, p);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->codec, c.codec) << c.name;
    EXPECT_LT(r->stored_size, c.most_stored) << c.name;
    EXPECT_TRUE(materialized(idx(), store(), r->id, spool_) == c.content) << c.name;
  }
  expect_spool_empty();
}

TEST_F(FileCaptureTest, AnEncryptedVaultStoresEveryRevisionInFull) {
  encrypt();
  const std::int64_t n = node("doc");
  std::string content = text(200'000);
  const fs::path p = write_file("doc", content);
  for (int i = 0; i < 3; ++i) {
    content[static_cast<std::size_t>(i)] = 'x';
    write_file("doc", content);
    auto r = capture_file(n, p);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->codec, index::kCodecFull);
    EXPECT_EQ(r->chain_depth, 0);
    EXPECT_EQ(r->crypto, index::kCryptoSealed);
    // A sealed newest revision can never be a base: no index needed.
    auto planned = plan(idx(), n);
    ASSERT_TRUE(planned.has_value());
    ASSERT_TRUE(planned->has_value());
    EXPECT_EQ((*planned)->next_seq, r->seq + 1);
  }
  EXPECT_EQ(materialized(idx(), store(), revision_at(n, 3)->id, spool_), content);
}

TEST_F(FileCaptureTest, PlanSendsPossibleDeltasToTheVaultThread) {
  const std::int64_t n = node("f");
  auto empty = plan(idx(), n);
  ASSERT_TRUE(empty.has_value() && empty->has_value());
  EXPECT_FALSE((*empty)->previous.has_value());
  EXPECT_EQ((*empty)->next_seq, 1);

  auto rev = capture_file(n, write_file("f", "content"));
  ASSERT_TRUE(rev);
  struct Case {
    std::int64_t depth;
    bool detached;
  };
  for (const Case c : {Case{0, false}, Case{7, false}, Case{8, true}}) {
    ASSERT_TRUE(
        conn().execute("UPDATE revisions SET chain_depth = ?1 WHERE id = ?2", c.depth, rev->id));
    auto p = plan(idx(), n);
    ASSERT_TRUE(p.has_value());
    ASSERT_EQ(p->has_value(), c.detached) << c.depth;
    if (c.detached) {
      EXPECT_EQ((*p)->previous->id, rev->id);
      EXPECT_EQ((*p)->previous->blake3, rev->blake3);
      EXPECT_EQ((*p)->next_seq, 2);
    }
  }
}

TEST_F(FileCaptureTest, AFileThatChangesDuringTheSnapshotIsNotStored) {
  const std::int64_t n = node("f");
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> change;
  };
  const Case cases[] = {
      {"appended",
       [](const fs::path& p) {
         auto fd = base::open_fd(p, O_WRONLY | O_APPEND);
         ASSERT_TRUE(fd.has_value());
         ASSERT_TRUE(base::write_all(fd->get(), bytes("more")).has_value());
       }},
      {"touched",
       [](const fs::path& p) {
         static long when = 12345;
         ++when;
         struct timeval times[2] = {{when, 0}, {when, 0}};
         ASSERT_EQ(::utimes(p.c_str(), times), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path p = write_file("f", text(100'000));
    settings_.after_snapshot = [&] { c.change(p); };
    auto prep = prepare_file(n, p);
    ASSERT_FALSE(prep.has_value());
    EXPECT_EQ(prep.error().kind(), Error::SourceChanged);
    // The detached road checks the same.
    auto fd = base::open_fd(p, O_RDONLY);
    ASSERT_TRUE(fd.has_value());
    auto detached = prepare_detached_opened(DetachedPlan{}, n, std::move(*fd), now_, 1, settings_);
    ASSERT_FALSE(detached.has_value());
    EXPECT_EQ(detached.error().kind(), Error::SourceChanged);
    expect_spool_empty();
  }
  EXPECT_TRUE(idx().revisions_for(n)->empty());
}

TEST_F(FileCaptureTest, ALargeFileWithoutABaseIsEncodedAsItIsRead) {
  // Too large for memory and with nothing to become a delta of: the detached
  // road encodes the file itself, and must come to the very revision the
  // road through a private copy makes, or refuse a file that changed.
  const std::int64_t n = node("f");
  const std::string content = text(kMemorySnapshot + 100'000);
  const fs::path p = write_file("f", content);
  auto copied = prepare_file(n, p);
  ASSERT_TRUE(copied.has_value()) << copied.error().message();
  const auto& want = std::get<std::unique_ptr<Prepared>>(*copied);
  auto fd = base::open_fd(p, O_RDONLY);
  ASSERT_TRUE(fd.has_value());
  auto direct = prepare_detached_opened(DetachedPlan{}, n, std::move(*fd), now_, 1, settings_);
  ASSERT_TRUE(direct.has_value()) << direct.error().message();
  const auto& got = std::get<std::unique_ptr<Prepared>>(*direct);
  EXPECT_TRUE(got->bytes == want->bytes);
  EXPECT_EQ(got->snapshot_blake3, base::blake3(bytes(content)));
  EXPECT_EQ(got->revision.blake3, want->revision.blake3);
  EXPECT_EQ(got->size, content.size());

  // A previous revision of the same content makes it unchanged.
  DetachedPlan same;
  same.previous =
      DetachedPlan::Previous{want->revision.blake3, 41, static_cast<std::int64_t>(content.size())};
  fd = base::open_fd(p, O_RDONLY);
  ASSERT_TRUE(fd.has_value());
  auto unchanged = prepare_detached_opened(same, n, std::move(*fd), now_, 1, settings_);
  ASSERT_TRUE(unchanged.has_value());
  EXPECT_EQ(std::get<Unchanged>(*unchanged), Unchanged{41});

  for (const bool append : {true, false}) {
    SCOPED_TRACE(append ? "appended" : "touched");
    write_file("f", content);
    settings_.after_snapshot = [&] {
      if (append) {
        auto w = base::open_fd(p, O_WRONLY | O_APPEND);
        ASSERT_TRUE(w.has_value());
        ASSERT_TRUE(base::write_all(w->get(), bytes("more")).has_value());
      } else {
        struct timeval times[2] = {{777, 0}, {777, 0}};
        ASSERT_EQ(::utimes(p.c_str(), times), 0);
      }
    };
    fd = base::open_fd(p, O_RDONLY);
    ASSERT_TRUE(fd.has_value());
    auto changed = prepare_detached_opened(DetachedPlan{}, n, std::move(*fd), now_, 1, settings_);
    ASSERT_FALSE(changed.has_value());
    EXPECT_EQ(changed.error().kind(), Error::SourceChanged);
    expect_spool_empty();
  }
}

TEST_F(FileCaptureTest, TheSnapshotIsAPrivateFileInTheSpool) {
  // Only a snapshot too large to be held in memory is written to the spool.
  const std::int64_t n = node("f");
  const fs::path p = write_file("f", std::string(kMemorySnapshot + 1, 's'));
  ::chmod(p.c_str(), 0644);
  int seen = 0;
  settings_.after_snapshot = [&] {
    for (const auto& e : fs::directory_iterator(spool_)) {
      struct stat st {};
      ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u) << e.path();
      EXPECT_TRUE(e.path().filename().string().starts_with(".kestrin-restore-"));
      ++seen;
    }
  };
  ASSERT_TRUE(prepare_file(n, p).has_value());
  EXPECT_EQ(seen, 1);
  expect_spool_empty();
}

TEST_F(FileCaptureTest, ASnapshotHeldInMemoryIsNotAlsoWrittenToTheSpool) {
  const std::int64_t n = node("f");
  for (const std::size_t size : {std::size_t{13}, std::size_t{kMemorySnapshot}}) {
    const fs::path p = write_file("f", std::string(size, 'm'));
    int seen = -1;
    settings_.after_snapshot = [&] {
      seen = static_cast<int>(std::distance(fs::directory_iterator(spool_), {}));
    };
    auto prep = prepare_file(n, p);
    ASSERT_TRUE(prep.has_value()) << size;
    EXPECT_EQ(seen, 0) << size;
    expect_spool_empty();
  }
}

TEST_F(FileCaptureTest, OnlyRegularFilesAreCaptured) {
  const std::int64_t n = node("f");
  const fs::path target = write_file("target", "x");
  fs::create_symlink(target, src_ / "link");
  fs::create_directory(src_ / "folder");
  struct Case {
    const char* name;
    Error::Kind kind;
  };
  for (const Case c : {Case{"link", Error::InvalidPath}, Case{"folder", Error::InvalidPath},
                       Case{"missing", Error::Io}}) {
    auto prep = prepare_file(n, src_ / c.name);
    ASSERT_FALSE(prep.has_value()) << c.name;
    EXPECT_EQ(prep.error().kind(), c.kind) << c.name;
  }
  auto missing = facts(src_ / "missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().io_error()->kind, base::IoKind::NotFound);
}

TEST_F(FileCaptureTest, AnEncodingThatDoesNotReproduceTheSnapshotIsRefused) {
  const fs::path p = write_file("f", "what the file holds");
  auto fd = base::open_fd(p, O_RDONLY);
  ASSERT_TRUE(fd.has_value());
  Candidate c;
  auto stats = codec::encode_full(std::move(*fd), c.container, 3, true);
  ASSERT_TRUE(stats.has_value());
  c.stats = *stats;
  const base::Hash32 other = base::blake3(std::string_view("what the file held"));
  auto r = finish(std::move(c), node("f"), 1, 0, 19, other, now_, 1, settings_);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "object or marker is damaged: encoding does not reproduce the snapshot");

  Candidate broken;
  broken.container = bytes("KSC1 but not really");
  auto bad = finish(std::move(broken), node("g"), 1, 0, 19, other, now_, 1, settings_);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), Error::Damaged);
}

// ---- sealing, commit and read-back ------------------------------------------------

std::string repeated(int value, int count) {
  std::string s = "[";
  for (int i = 0; i < count; ++i) s += (i ? "," : "") + std::to_string(value);
  return s + "]";
}

TEST_F(FileCaptureTest, MetadataRecordIsCompactJsonInItsKeyOrder) {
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
  p.revision.mtime_ns = -5;
  p.revision.meta = base::Bytes{255};
  struct Case {
    std::optional<std::int64_t> base;
    std::string base_text;
  };
  for (const Case& c :
       {Case{*base_id, repeated(9, 32)}, Case{999, "null"}, Case{std::nullopt, "null"}}) {
    p.revision.base_rev = c.base;
    auto record = metadata_record(idx(), p);
    ASSERT_TRUE(record.has_value()) << outcome(record);
    const std::string expected =
        "{\"version\":1,\"components\":[{\"id\":" + std::to_string(*folder) +
        ",\"name_os\":[1,2],\"lookup_key\":[3],\"kind\":2},{\"id\":" + std::to_string(*file) +
        ",\"name_os\":[4],\"lookup_key\":[5,6],\"kind\":1}],\"root_os\":[114,111,111,116],"
        "\"seq\":3,\"size\":10,\"blake3\":" +
        repeated(7, 32) + ",\"base_object_id\":" + c.base_text +
        ",\"codec\":2,\"level\":3,\"captured_ns\":100,\"mtime_ns\":-5,\"meta\":[255]}";
    EXPECT_EQ(std::string(record->begin(), record->end()), expected);
  }
  p.revision.meta.reset();
  auto without_meta = metadata_record(idx(), p);
  ASSERT_TRUE(without_meta.has_value());
  EXPECT_TRUE(std::string(without_meta->begin(), without_meta->end()).ends_with(",\"meta\":null}"));
}

TEST_F(FileCaptureTest, ARecordHoldsAtMostSixtyFourNames) {
  encrypt();
  // A chain of 65 nodes; its 64th node is a file 64 names deep.
  const std::vector<std::int64_t> chain = folder_chain(65);
  ASSERT_EQ(chain.size(), 65u);
  const fs::path p = write_file("f", "deep content");
  for (const auto& [depth, sealable] : {std::pair{64, true}, std::pair{65, false}}) {
    auto prep = prepare_file(chain[static_cast<std::size_t>(depth) - 1], p);
    ASSERT_TRUE(prep.has_value());
    auto& prepared = std::get<std::unique_ptr<Prepared>>(*prep);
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

TEST_F(FileCaptureTest, SealingsOfManyAnswerEachAsSealingAloneDoes) {
  encrypt();
  const std::vector<std::int64_t> chain = folder_chain(65);
  ASSERT_EQ(chain.size(), 65u);
  const fs::path p = write_file("f", text(3000));
  // Many, each depth more than once.
  std::vector<std::size_t> depths = {0, 64, 63, 5};
  for (std::size_t at = 0; at < 140; ++at) depths.push_back(at % 65);
  std::vector<std::unique_ptr<Prepared>> owned;
  for (const std::size_t at : depths) {
    auto prep = prepare_file(chain[at], p);
    ASSERT_TRUE(prep.has_value());
    owned.push_back(std::move(std::get<std::unique_ptr<Prepared>>(*prep)));
  }
  // One sealed already: nothing more is sealed into it.
  ASSERT_TRUE(protect_content(idx(), store(), *owned[3]).has_value());
  std::vector<const Prepared*> items;
  for (const auto& o : owned) items.push_back(o.get());

  const std::vector<Result<Sealing>> many = sealings(idx(), store(), items);
  ASSERT_EQ(many.size(), items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    SCOPED_TRACE(i);
    const Result<Sealing> one = sealing(idx(), store(), *items[i]);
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
  EXPECT_FALSE(many[1].has_value()) << "65 names deep";
  EXPECT_FALSE(many[4 + 64].has_value()) << "65 names deep";
  EXPECT_FALSE(many[3]->record.has_value()) << "sealed already";
}

TEST_F(FileCaptureTest, SealedCommitsCarryTheirRecordAndReadBack) {
  encrypt();
  const std::int64_t n = node("f");
  const fs::path p = write_file("f", text(5000));
  auto prep = prepare_file(n, p);
  ASSERT_TRUE(prep.has_value());
  auto prepared = std::move(std::get<std::unique_ptr<Prepared>>(*prep));
  const base::Bytes plain = prepared->bytes;
  auto record = metadata_record(idx(), *prepared);
  ASSERT_TRUE(record.has_value());

  auto done = commit_one(idx(), store(), std::make_unique<Prepared>(*prepared));
  ASSERT_TRUE(done.has_value()) << outcome(done);
  const Captured c = std::get<Captured>(*done);
  auto rev = idx().revision(c.revision_id).value();
  ASSERT_TRUE(rev);
  EXPECT_EQ(rev->crypto, index::kCryptoSealed);
  EXPECT_EQ(c.stored_size, static_cast<std::uint64_t>(rev->stored_size));
  EXPECT_EQ(c.size, 5000u);
  auto stored = store().get_object(*store::ObjectId::from_hex(base::to_hex(rev->object_id)));
  ASSERT_TRUE(stored.has_value());
  auto opened = cipher_->open_with_metadata(*stored);
  ASSERT_TRUE(opened.has_value());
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

TEST_F(FileCaptureTest, ReadBackRefusesARowThatIsNotTheCapture) {
  const std::int64_t n = node("f");
  auto prep = prepare_file(n, write_file("f", "content"));
  ASSERT_TRUE(prep.has_value());
  auto& prepared = std::get<std::unique_ptr<Prepared>>(*prep);
  auto id = journal::capture(conn(), store(), *prepared);
  ASSERT_TRUE(id.has_value());
  ASSERT_TRUE(read_back(idx(), store(), *id, *prepared).has_value());

  auto missing = read_back(idx(), store(), *id + 100, *prepared);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(),
            "object or marker is damaged: captured revision is missing from the index");

  Prepared other = *prepared;
  other.snapshot_blake3.bytes[0] ^= 1;
  auto differs = read_back(idx(), store(), *id, other);
  ASSERT_FALSE(differs.has_value());
  EXPECT_EQ(differs.error().message(),
            "object or marker is damaged: index row differs from the capture");
}

TEST_F(FileCaptureTest, BatchesCommitInOnePackInOrder) {
  auto none = commit_batch(idx(), store(), {}, 9);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(pack::list(store())->packs.empty());
  EXPECT_EQ(journal_rows(), 0);

  for (bool sealed : {false, true}) {
    SCOPED_TRACE(sealed ? "sealed" : "plain");
    if (sealed) encrypt();
    std::vector<std::unique_ptr<Prepared>> batch;
    std::vector<std::int64_t> nodes;
    for (int i = 0; i < 3; ++i) {
      const std::string name = std::string(sealed ? "s" : "p") + std::to_string(i);
      nodes.push_back(node(name));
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
      if (!pack) pack = placed->pack;
      EXPECT_EQ(placed->pack, *pack);
      EXPECT_EQ(c.stored_size, static_cast<std::uint64_t>(rev->stored_size));
      EXPECT_EQ(materialized(idx(), store(), c.revision_id, spool_),
                text(1000, static_cast<unsigned>(i)));
    }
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
    failing.push_back(std::make_unique<Prepared>(*failing[0]));
    failing[1]->revision.node_id = 999'999;
    const base::Bytes kept = failing[0]->bytes;
    ASSERT_FALSE(commit_loose(idx(), store(), failing).has_value());
    EXPECT_EQ(failing[0]->bytes, kept);
    auto alone = commit_one(idx(), store(), std::move(failing[0]));
    ASSERT_TRUE(alone.has_value()) << outcome(alone);
    EXPECT_EQ(materialized(idx(), store(), std::get<Captured>(*alone).revision_id, spool_),
              noise(90'000));
  }
}

}  // namespace
}  // namespace kestrin::capture::testing
