// The export file reader: one crafted file per rule it enforces, passwords,
// entries produced and extracted, crafted chains of links, and round trips.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <functional>

#include "base/random.h"
#include "base/time.h"
#include "pack/detail.h"
#include "pack/pack.h"
#include "pack/tests/craft.h"
#include "pack/tests/reader_fixtures.h"
#include "pack/tests/test_files.h"

namespace kestrin_pack {
namespace {

using testing::Crafter;
using testing::file_entry;
using testing::folder_index;
using testing::ScratchDir;

using namespace reader_fixtures;

TEST(ReaderRules, EachCraftedFileFailsWithItsReason) {
  for (const Fixture& fx : fixtures()) {
    SCOPED_TRACE(fx.name);
    auto opened = open_bytes(fx.bytes(), fx.password);
    if (!fx.read_entry) {
      ASSERT_FALSE(opened.has_value());
      EXPECT_EQ(opened.error(), fx.expected) << opened.error().message();
      continue;
    }
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    DiscardSink sink;
    auto read = opened->read_to(0, sink);
    if (read) read = opened->read_to(opened->index().entries.size() - 1, sink);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), fx.expected) << read.error().message();
  }
}

TEST(ReaderRules, WhatTheRulesAllow) {
  // Upper-case hex, the same path with different versions, a piece of 0
  // bytes inside a delta, a sealed file's reader given a password of any
  // length, and a password given for a file without one.
  const std::string base = std::string(200, 'a');
  const std::string version = std::string(199, 'a') + "b";
  Bytes delta(ZSTD_compressBound(version.size()));
  {
    detail::CCtxPtr cctx(ZSTD_createCCtx());
    delta.resize(ZSTD_compress_usingDict(cctx.get(), delta.data(), delta.size(), version.data(),
                                         version.size(), base.data(), base.size(), 3));
  }
  Crafter c;
  c.group(base + std::string(kestrin::base::as_text(delta)));
  Entry cur = file_entry("Doc.txt", base, Chunks{{{0, 0, 200}}});
  for (char& ch : cur.h) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  Entry v1 = file_entry("doc.TXT", version, Delta{0, {{0, 200, 0}, {0, 200, delta.size()}}});
  v1.rev = 1;
  Entry v2 = file_entry("DOC.txt", base, Same{0});
  v2.rev = 2;
  Bytes file = c.finish(folder_index({cur, v1, v2}));
  auto r = open_bytes(file, "short");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_FALSE(r->sealed());
  auto got = r->read_vec(1);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(std::string(kestrin::base::as_text(*got)), version);
  EXPECT_TRUE(r->read_vec(2).has_value());
}

TEST(ReaderRules, PieceChecksOfTheWalk) {
  auto r = open_bytes(good_file());
  ASSERT_TRUE(r.has_value());
  const ByteFn ignore = [](ByteView) -> Result<void> { return {}; };
  const std::vector<Chunk> group = {{1, 0, 1}};
  const std::vector<Chunk> overflow = {{0, 5, UINT64_MAX}};
  const std::vector<Chunk> outside = {{0, 5, 7}};
  EXPECT_EQ(r->pieces(group, ignore).error(), Error::damaged(reason::kGroupNumber));
  EXPECT_EQ(r->pieces(overflow, ignore).error(), Error::damaged(reason::kLength));
  EXPECT_EQ(r->pieces(outside, ignore).error(), Error::damaged(reason::kPieceOutside));
  std::string got;
  const std::vector<Chunk> two = {{0, 6, 5}, {0, 0, 5}};
  ASSERT_TRUE(r->pieces(two, [&](ByteView b) -> Result<void> {
                 got += kestrin::base::as_text(b);
                 return {};
               }).has_value());
  EXPECT_EQ(got, "worldhello");
}

// Links are resolved when the file is opened: a long chain of `Same`
// entries reads without one step per link.
TEST(ReaderChains, SameChainsResolveToTheEntryWithTheBytes) {
  std::vector<Entry> entries{file_entry("f0", kHello, Chunks{{{0, 0, 11}}})};
  constexpr std::uint64_t kLinks = 100'000;
  for (std::uint64_t i = 1; i <= kLinks; ++i) {
    entries.push_back(file_entry("f" + std::to_string(i), kHello, Same{i - 1}));
  }
  auto r = open_bytes(one_group(std::move(entries)));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  auto got = r->read_vec(kLinks);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(std::string(kestrin::base::as_text(*got)), kHello);
}

// A file of versions: the first stored whole, each later one a delta on the
// entry that `base_of` names (a `Same` link of the version before it after
// every `links_every` deltas, when given), all in one group.
struct Versions {
  std::vector<std::string> contents;  // of each entry
  std::vector<Entry> entries;
  Bytes file;
};
Versions chain_of_versions(int deltas, int links_every) {
  Versions v;
  std::string group = "version 0 of the file, with some words to share between versions";
  v.contents.push_back(group);
  v.entries.push_back(file_entry("f", group, Chunks{{{0, 0, group.size()}}}));
  detail::CCtxPtr cctx(ZSTD_createCCtx());
  std::int64_t rev = 0;
  for (int k = 1; k <= deltas; ++k) {
    if (links_every > 0 && k > 1 && (k - 1) % links_every == 0) {
      const std::uint64_t of = v.entries.size() - 1;
      Entry same = file_entry("f", v.contents.back(), Same{of});
      same.rev = ++rev;
      v.contents.push_back(v.contents.back());
      v.entries.push_back(same);
    }
    const std::string& base = v.contents.back();
    const std::string next = base + " and change " + std::to_string(k);
    Bytes delta(ZSTD_compressBound(next.size()));
    delta.resize(ZSTD_compress_usingDict(cctx.get(), delta.data(), delta.size(), next.data(),
                                         next.size(), base.data(), base.size(), 3));
    Entry d = file_entry("f", next, Delta{v.entries.size() - 1, {{0, group.size(), delta.size()}}});
    d.rev = ++rev;
    group += kestrin::base::as_text(delta);
    v.contents.push_back(next);
    v.entries.push_back(d);
  }
  Crafter c;
  c.group(group);
  v.file = c.finish(folder_index(v.entries));
  return v;
}

// The depth rule counts deltas only: a `Same` is no delta, so a delta on a
// `Same` of a depth-8 delta has depth 1 and the file is valid. Rebuilding
// it takes nine deltas, which the reader applies one after the other.
TEST(ReaderChains, ADeltaOnASameOfADepthEightDeltaReads) {
  const Versions v = chain_of_versions(9, 8);
  ASSERT_TRUE(std::holds_alternative<Same>(v.entries[9].src));
  auto r = open_bytes(v.file);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // Backwards, so that no entry finds its base already rebuilt.
  for (std::uint64_t i = v.entries.size(); i-- > 0;) {
    auto got = r->read_vec(i);
    ASSERT_TRUE(got.has_value()) << i << ": " << got.error().message();
    EXPECT_EQ(kestrin::base::as_text(*got), v.contents[i]) << i;
  }
  // Nine deltas straight after each other stay refused.
  const Versions deep = chain_of_versions(9, 0);
  auto refused = open_bytes(deep.file);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), Error::damaged(reason::kEntryMalformed));
}

// What the depth rule leaves unbounded, the reader bounds: a chain of
// deltas and links opens, and every entry up to kMaxDecodeChain deltas
// deep reads, the next one does not, whatever was read before.
TEST(ReaderChains, TheDecodeChainThroughLinksIsBounded) {
  const Versions v = chain_of_versions(kMaxDecodeChain + 1, 8);
  auto r = open_bytes(v.file);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  const std::uint64_t last = v.entries.size() - 1;
  for (const bool in_order : {false, true}) {
    auto fresh = open_bytes(v.file);
    ASSERT_TRUE(fresh.has_value());
    if (in_order) {
      for (std::uint64_t i = 0; i < last; ++i) ASSERT_TRUE(fresh->read_vec(i).has_value()) << i;
    }
    auto deepest = fresh->read_vec(last - 1);
    ASSERT_TRUE(deepest.has_value()) << deepest.error().message();
    EXPECT_EQ(kestrin::base::as_text(*deepest), v.contents[last - 1]);
    auto beyond = fresh->read_vec(last);
    ASSERT_FALSE(beyond.has_value());
    EXPECT_EQ(beyond.error(), Error::damaged(reason::kNotRebuilt));
  }
}

TEST(Reader, NeedsPassword) {
  MemoryInput plain(good_file());
  EXPECT_EQ(needs_password(plain), false);
  MemoryInput sealed(sealed_good_file());
  EXPECT_EQ(needs_password(sealed), true);
  MemoryInput tiny(Bytes(10, 0));
  EXPECT_EQ(needs_password(tiny).error(), Error::damaged(reason::kNotAPack));
}

TEST(Reader, SealedFileOpensWithItsPassword) {
  auto sealed = sealed_good_file(SealedCraft::cheap(2));
  auto none = open_bytes(sealed);
  EXPECT_EQ(none.error().message(), "this file is protected by a password");
  // Without a password the trailer is never looked at.
  Bytes no_trailer = sealed;
  no_trailer.resize(60);
  EXPECT_EQ(open_bytes(no_trailer).error(), Error(Error::NeedsPassword));
  auto r = open_bytes(sealed, kPassword);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->sealed());
  auto got = r->read_vec(0);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(std::string(kestrin::base::as_text(*got)), kHello);
}

TEST(Reader, EntryNumbersOutOfRange) {
  ScratchDir dir;
  auto r = open_bytes(good_file());
  ASSERT_TRUE(r.has_value());
  DiscardSink sink;
  const Error refused = Error::refused(reason::kEntryNumber);
  EXPECT_EQ(r->read_to(1, sink).error(), refused);
  EXPECT_EQ(r->read_vec(1).error(), refused);
  EXPECT_EQ(r->extract(1, dir.path(), false).error(), refused);
}

TEST(Reader, LargeEntriesStreamButDoNotFitInMemory) {
  VectorSink out;
  Options o;
  o.kind = "folder";
  o.app = "test";
  o.level = 1;
  auto w = Writer::create(out, std::move(o));
  ASSERT_TRUE(w.has_value());
  const Bytes big(70'000'000, 'z');
  ASSERT_TRUE(w->add_bytes("big", 0, big, std::nullopt).has_value());
  ASSERT_TRUE(w->add_bytes("copy", 0, big, std::nullopt).has_value());
  ASSERT_TRUE(w->finish(0, nullptr).has_value());
  auto r = Reader::open(std::make_unique<MemoryInput>(std::move(out.data())), std::nullopt);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->read_vec(0).error(), Error::refused(reason::kTooLargeForMemory));
  DiscardSink sink;
  ASSERT_TRUE(r->read_to(0, sink).has_value());
  ASSERT_TRUE(r->read_to(1, sink).has_value());  // a `Same` of it streams too
  EXPECT_EQ(sink.written(), 2 * big.size());
}

TEST(Reader, AChangedGroupSpoilsOnlyTheEntriesInIt) {
  for (bool sealed : {false, true}) {
    SCOPED_TRACE(sealed);
    Bytes file;
    {
      auto h = SealedCraft::cheap();
      std::optional<SealedCraft> s;
      Crafter plain;
      Crafter& c = sealed ? s.emplace(h).crafter : plain;
      c.group("group zero").group("group one!");
      file = c.finish(folder_index({file_entry("a", "group zero", Chunks{{{0, 0, 10}}}),
                                    file_entry("b", "group one!", Chunks{{{1, 0, 10}}})}));
    }
    file[kHeaderSize + kRecordHeadSize + 3] ^= 0x20;
    auto r = open_bytes(file, kPassword);
    ASSERT_TRUE(r.has_value());
    DiscardSink sink;
    EXPECT_EQ(r->read_to(0, sink).error(),
              sealed ? Error(Error::WrongPassword) : Error::damaged(reason::kPartChanged));
    EXPECT_TRUE(r->read_to(1, sink).has_value());
  }
}

// Producing entries side by side gives, entry by entry, what producing them
// one at a time gives: the same bytes and the same failures, on good files
// over many groups and on every crafted file whose damage shows when read.
std::vector<std::pair<std::string, Bytes>> files_for_read_many() {
  std::vector<std::pair<std::string, Bytes>> files;
  for (const Fixture& fx : fixtures()) {
    if (fx.read_entry && !fx.password) files.emplace_back(fx.name, fx.bytes());
  }
  {
    // A writer's file over many small groups: folders, a file across
    // groups, copies, empty files, a version stored as a delta and a `Same`
    // of it.
    VectorSink out;
    Options o;
    o.kind = "folder";
    o.level = 3;
    o.chunk_size = kMinChunkSize;
    auto w = Writer::create(out, std::move(o));
    std::string text;
    for (int i = 0; i < 2000; ++i) text += "line " + std::to_string(i * 7919 % 1000) + "\n";
    std::string edited = text;
    edited.replace(100, 4, "LINE");
    (void)w->add_dir("d", 1);
    for (int i = 0; i < 12; ++i) {
      const std::string content = text.substr(static_cast<std::size_t>(i) * 997, 3000);
      (void)w->add_bytes("d/f" + std::to_string(i), 2, kestrin::base::as_bytes(content),
                         std::nullopt);
    }
    const std::uint64_t whole =
        *w->add_bytes("d/whole", 3, kestrin::base::as_bytes(text), std::nullopt);
    (void)w->add_bytes("d/copy", 4, kestrin::base::as_bytes(text), std::nullopt);
    (void)w->add_bytes("d/empty", 5, ByteView(), std::nullopt);
    (void)w->add_bytes("d/empty2", 6, ByteView(), std::nullopt);
    const std::uint64_t v = *w->add_version("d/whole", 7, kestrin::base::as_bytes(edited), 1, whole,
                                            kestrin::base::as_bytes(text));
    EXPECT_TRUE(std::holds_alternative<Delta>(w->entries()[v].src));
    (void)w->add_bytes("d/edited", 8, kestrin::base::as_bytes(edited), std::nullopt);
    EXPECT_TRUE(w->finish(9, nullptr).has_value());
    files.emplace_back("written over many groups", out.data());
    // The same with one group changed on disk.
    Bytes changed = out.data();
    auto r = open_bytes(changed);
    EXPECT_TRUE(r.has_value());
    if (r && r->index().records.size() > 3) {
      changed[r->index().records[3] + kRecordHeadSize + 5] ^= 1;
      files.emplace_back("one group changed", std::move(changed));
    }
  }
  return files;
}

TEST(ReadMany, GivesWhatReadToGivesEntryByEntry) {
  for (const auto& [name, bytes] : files_for_read_many()) {
    SCOPED_TRACE(name);
    auto one = open_bytes(bytes);
    auto many = open_bytes(bytes);
    ASSERT_TRUE(one.has_value() && many.has_value());
    const std::size_t count = one->index().entries.size();
    std::vector<VectorSink> sinks(count + 1);
    std::vector<Reader::Job> jobs;
    // Every entry, in reverse order, and one number past the end.
    for (std::size_t i = count + 1; i-- > 0;) jobs.push_back(Reader::Job{i, &sinks[i], nullptr});
    const auto results = many->read_many(jobs, 4);
    ASSERT_EQ(results.size(), jobs.size());
    for (std::size_t k = 0; k < jobs.size(); ++k) {
      const std::uint64_t i = jobs[k].entry;
      SCOPED_TRACE(i);
      VectorSink expected;
      const auto want = one->read_to(i, expected);
      ASSERT_EQ(results[k].has_value(), want.has_value());
      if (!want) {
        EXPECT_EQ(results[k].error(), want.error()) << results[k].error().message();
      } else {
        EXPECT_EQ(sinks[i].data(), expected.data());
      }
    }
  }
}

// A reader that keeps its entries in temporary files accepts and refuses
// the same files, lists the same entries and produces the same bytes and
// failures, entry by entry and many at once, as one that keeps them in
// memory; its files have no name in the folder.
TEST(Spilled, ReadsAsTheReaderInMemory) {
  ScratchDir spill;
  std::vector<std::pair<std::string, Bytes>> files = files_for_read_many();
  for (const Fixture& fx : fixtures()) files.emplace_back(fx.name, fx.bytes());
  files.emplace_back("delta on a same of a depth-8 delta", chain_of_versions(9, 8).file);
  files.emplace_back("decode chain too long", chain_of_versions(kMaxDecodeChain + 1, 8).file);
  for (const auto& [name, bytes] : files) {
    SCOPED_TRACE(name);
    auto memory = open_bytes(bytes);
    auto spilled = Reader::open_spilled(std::make_unique<MemoryInput>(bytes), std::nullopt,
                                        spill.path());
    ASSERT_EQ(spilled.has_value(), memory.has_value());
    if (!memory) {
      EXPECT_EQ(spilled.error(), memory.error()) << spilled.error().message();
      continue;
    }
    const auto& entries = memory->index().entries;
    ASSERT_EQ(spilled->entry_count(), entries.size());
    EXPECT_TRUE(spilled->index().entries.empty());
    std::vector<VectorSink> sinks(entries.size());
    std::vector<Reader::Job> jobs;
    for (std::uint64_t i = 0; i < entries.size(); ++i) {
      SCOPED_TRACE(i);
      auto e = spilled->entry(i);
      ASSERT_TRUE(e.has_value());
      EXPECT_EQ(*e, entries[i]);
      jobs.push_back(Reader::Job{i, &sinks[i], nullptr});
    }
    // Backwards one by one, so that no delta finds its base rebuilt; then
    // all at once on a fresh reader.
    for (std::uint64_t i = entries.size(); i-- > 0;) {
      SCOPED_TRACE(i);
      VectorSink want;
      VectorSink got;
      const auto w = memory->read_to(i, want);
      const auto g = spilled->read_to(i, got);
      ASSERT_EQ(g.has_value(), w.has_value());
      if (w) {
        EXPECT_EQ(got.data(), want.data());
      } else {
        EXPECT_EQ(g.error(), w.error()) << g.error().message();
      }
    }
    auto fresh = Reader::open_spilled(std::make_unique<MemoryInput>(bytes), std::nullopt,
                                      spill.path());
    ASSERT_TRUE(fresh.has_value());
    const auto results = fresh->read_many(jobs, 4);
    for (std::uint64_t i = 0; i < entries.size(); ++i) {
      SCOPED_TRACE(i);
      VectorSink want;
      const auto w = memory->read_to(i, want);
      ASSERT_EQ(results[i].has_value(), w.has_value());
      if (w) {
        EXPECT_EQ(sinks[i].data(), want.data());
      }
    }
    EXPECT_EQ(fresh->entry(entries.size()).error(), Error::refused(reason::kEntryNumber));
  }
  EXPECT_TRUE(fs::is_empty(spill.path()));
}

TEST(ReadMany, ThenRunsOnlyForCheckedContentAndItsFailureCounts) {
  auto r = open_bytes(one_group({file_entry("good", kHello, Chunks{{{0, 0, 11}}}),
                                 file_entry("bad", "hello worlD", Chunks{{{0, 0, 11}}}),
                                 file_entry("late", kHello, Same{0})}));
  ASSERT_TRUE(r.has_value());
  std::vector<DiscardSink> sinks(3);
  std::atomic<int> ran{0};
  const Error refusal = Error::io_other("then failed");
  std::vector<Reader::Job> jobs = {{0, &sinks[0],
                                    [&]() -> Result<void> {
                                      ++ran;
                                      return {};
                                    }},
                                   {1, &sinks[1],
                                    [&]() -> Result<void> {
                                      ++ran;
                                      return {};
                                    }},
                                   {2, &sinks[2], [&]() -> Result<void> {
                                      ++ran;
                                      return std::unexpected(refusal);
                                    }}};
  const auto results = r->read_many(jobs, 3);
  EXPECT_TRUE(results[0].has_value());
  EXPECT_EQ(results[1].error(), Error::damaged(reason::kContentMismatch));
  EXPECT_EQ(results[2].error(), refusal);
  EXPECT_EQ(ran.load(), 2);
}

std::int64_t mtime_ns(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return -1;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

bool has_temp(const fs::path& folder) {
  for (const auto& e : fs::directory_iterator(folder)) {
    if (e.path().filename().string().starts_with(".kspack-")) return true;
  }
  return false;
}

TEST(Extract, WritesCheckedFilesWithTheirTimes) {
  ScratchDir dir;
  Entry d = dir_entry("sub");
  Entry a = file_entry("sub/a.txt", kHello, Chunks{{{0, 0, 11}}});
  a.m = 1'234'567'890'123'456'789;
  Entry b = file_entry("b", kHello, Same{1});
  b.m = -1;
  Entry bad = file_entry("bad", "hello worlD", Chunks{{{0, 0, 11}}});
  auto r = open_bytes(one_group({d, a, b, bad}));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  const fs::path dest = dir / "out";

  ASSERT_EQ(*r->extract(0, dest, false), dest / "sub");
  ASSERT_EQ(*r->extract(0, dest, false), dest / "sub");  // an existing folder is fine
  ASSERT_EQ(*r->extract(1, dest, false), dest / "sub" / "a.txt");
  EXPECT_EQ(dir.read("out/sub/a.txt"), kHello);
  EXPECT_EQ(mtime_ns(dest / "sub" / "a.txt"), a.m);
  const std::int64_t before = kestrin::base::now_ns() - 5'000'000'000;
  ASSERT_TRUE(r->extract(2, dest, false).has_value());
  EXPECT_GT(mtime_ns(dest / "b"), before);

  // Nothing is overwritten without being asked to.
  dir.write("out/sub/a.txt", "mine");
  auto kept = r->extract(1, dest, false);
  ASSERT_FALSE(kept.has_value());
  EXPECT_EQ(kept.error().kind(), Error::Io);
  EXPECT_EQ(kept.error().io_error().kind, kestrin::base::IoKind::AlreadyExists);
  EXPECT_EQ(kept.error().message(), "a file with this name is already there");
  EXPECT_EQ(dir.read("out/sub/a.txt"), "mine");
  ASSERT_TRUE(r->extract(1, dest, true).has_value());
  EXPECT_EQ(dir.read("out/sub/a.txt"), kHello);

  // A content that fails its check leaves neither the file nor a temporary.
  auto failed = r->extract(3, dest, false);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), Error::damaged(reason::kContentMismatch));
  EXPECT_FALSE(fs::exists(dest / "bad"));
  EXPECT_FALSE(has_temp(dest));
  EXPECT_FALSE(has_temp(dest / "sub"));
}

// Plain and sealed: a written folder with versions reads back byte for byte,
// with its times and version numbers, and extracts.
TEST(RoundTrip, WriterToReader) {
  for (bool sealed : {false, true}) {
    SCOPED_TRACE(sealed);
    ScratchDir dir;
    const std::string report(150'000, 'r');
    std::string edited = report;
    edited.replace(70'000, 6, "edited");
    dir.write("src/docs/report.txt", report);
    dir.write("src/empty", "");
    VectorSink out;
    Options o;
    o.kind = "folder";
    o.app = "Kestrin 0.11.4";
    o.level = 3;
    o.chunk_size = 65'536;
    if (sealed) o.password = kestrin::base::SecretString(kPassword);
    auto w = Writer::create(out, std::move(o));
    ASSERT_TRUE(w.has_value());
    ASSERT_EQ(*w->add_dir("docs", 11), 0u);
    ASSERT_EQ(*w->add_file("docs/report.txt", 22, dir / "src/docs/report.txt", std::nullopt), 1u);
    ASSERT_EQ(*w->add_file("empty", 33, dir / "src/empty", std::nullopt), 2u);
    ASSERT_EQ(*w->add_version("docs/report.txt", 44, kestrin::base::as_bytes(edited), 1000, 1,
                              kestrin::base::as_bytes(report)),
              3u);
    ASSERT_EQ(*w->add_version("docs/report.txt", 55, kestrin::base::as_bytes(report), 900, 3,
                              kestrin::base::as_bytes(edited)),
              4u);
    auto summary = w->finish(77, kestrin::json::Object{{"versions", true}});
    ASSERT_TRUE(summary.has_value());
    EXPECT_EQ(summary->files, 4u);
    EXPECT_EQ(summary->folders, 1u);
    EXPECT_EQ(summary->deltas, 1u);
    EXPECT_EQ(summary->same, 1u);
    EXPECT_EQ(summary->size, out.data().size());
    const fs::path file = dir / "x.kspack";
    ASSERT_TRUE(kestrin::base::replace_file(file, out.data()).has_value());

    auto r =
        Reader::open_file(file, sealed ? std::optional<std::string_view>(kPassword) : std::nullopt);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    const auto& e = r->index().entries;
    ASSERT_EQ(e.size(), 5u);
    EXPECT_EQ(r->index().kind, "folder");
    EXPECT_EQ(r->index().created_ns, 77);
    EXPECT_EQ(kestrin::json::to_string(r->index().settings), "{\"versions\":true}");
    EXPECT_EQ(e[3].rev, 1000);
    EXPECT_EQ(e[4].rev, 900);
    EXPECT_FALSE(e[1].rev.has_value());
    const std::vector<std::string> want = {"", report, "", edited, report};
    for (std::size_t i = 1; i < e.size(); ++i) {
      auto got = r->read_vec(i);
      ASSERT_TRUE(got.has_value()) << i << got.error().message();
      EXPECT_EQ(std::string(kestrin::base::as_text(*got)), want[i]) << i;
    }
    const fs::path dest = dir / "dest";
    for (std::uint64_t i : {0, 1, 2}) ASSERT_TRUE(r->extract(i, dest, false).has_value());
    EXPECT_EQ(dir.read("dest/docs/report.txt"), report);
    EXPECT_EQ(dir.read("dest/empty"), "");
    EXPECT_EQ(mtime_ns(dest / "docs/report.txt"), 22);
    EXPECT_EQ(mtime_ns(dest / "empty"), 33);
  }
}

}  // namespace
}  // namespace kestrin_pack
