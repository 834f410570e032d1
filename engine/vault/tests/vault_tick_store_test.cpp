// The capture tick's stored content: one thread's bytes under a capture on
// many, content too large for a pack, a file that cannot be sealed, and a
// capture cut short after storing its object.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <set>

#include "base/random.h"
#include "engine/blocks/blocks.h"
#include "engine/capture/capture.h"
#include "engine/core/manifest.h"
#include "engine/index/journal.h"
#include "engine/vault/tests/vault_capture_fixture.h"
#include "engine/vault/tests/vault_tick_support.h"

namespace kestrin::vault::testing {
namespace {

// Every file under the vault's object folders, by name below the vault.
std::map<std::string, std::string> stored_objects(const fs::path& vault) {
  std::map<std::string, std::string> out;
  for (const char* sub : {"objects", "commits", "packs", "bpacks"}) {
    if (!fs::exists(vault / sub)) continue;
    for (const auto& e : fs::recursive_directory_iterator(vault / sub)) {
      if (!e.is_regular_file()) continue;
      auto bytes = base::read_file(e.path());
      EXPECT_TRUE(bytes.has_value()) << e.path();
      out[fs::relative(e.path(), vault).string()] =
          bytes ? std::string(base::as_text(*bytes)) : std::string();
    }
  }
  return out;
}

TEST_F(CaptureVaultTest, ACaptureOnManyThreadsStoresTheBytesOfOneThread) {
  // Small files of every kind, files of several chunks that go in a wave,
  // one above the wave's file limit that goes in a wave of its own, one
  // above the block threshold (with a stretch it repeats), and a second pass
  // of edits that become deltas (the large one's too, and one of a stretch
  // rewritten in place) and a stretch rewritten in the middle of the block
  // file.
  const fs::path docs = this->docs();
  std::mt19937_64 rng(29);
  auto noise = [&](std::size_t n) {
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(rng());
    return s;
  };
  auto text = [&](std::size_t n) {
    std::string s;
    while (s.size() < n) s += "line " + std::to_string(rng() % 1000) + " of a text file\n";
    s.resize(n);
    return s;
  };
  for (int i = 0; i < 120; ++i) {
    const std::size_t n = 1 + static_cast<std::size_t>(rng() % 40'000);
    write(docs / ("d" + std::to_string(i % 7)) / ("f" + std::to_string(i)),
          i % 2 ? text(n) : noise(n));
  }
  write(docs / "big" / "a.log", text(9u << 20));
  write(docs / "big" / "b.bin", noise(6u << 20) + text(5u << 20));
  write(docs / "big" / "c.log", text(18u << 20));
  const std::string noisy = noise(12u << 20);
  const fs::path blocky =
      write(docs / "big" / "d.bin",
            noisy + text(6u << 20) + noisy.substr(0, 2u << 20) + noise(14u << 20));
  // A file rewritten in place in one stretch: a delta of copies around it.
  const fs::path in_place = write(docs / "big" / "e.bin", noise(7u << 20));
  std::map<fs::path, std::string> originals;
  for (const fs::path& p :
       {docs / "d1" / "f1", docs / "big" / "a.log", docs / "big" / "c.log", blocky, in_place})
    originals[p] = std::string(base::as_text(*base::read_file(p)));
  const std::string small_edit = text(50'000);
  const std::string large_edit = text(9u << 20);
  std::string block_edit = originals[blocky];
  block_edit.replace(block_edit.size() / 2, 1u << 20, noise(1u << 20));
  std::string rewritten = originals[in_place];
  rewritten.replace((3u << 20) + 1000, 200'000, noise(200'000));

  auto run = [&](unsigned threads) {
    for (const auto& [path, content] : originals) write(path, content);
    fs::remove_all(vault_dir());
    for (const auto& e : fs::directory_iterator(backup_dir())) fs::remove_all(e.path());
    { Vault made = vault_with_docs(false); }
    manifest::Manifest m = stored_manifest();
    std::erase_if(m.extra, [](const json::Member& e) { return e.key == "blocks"; });
    blocks::Params params;
    params.threshold = 20u << 20;
    m.extra.push_back({"blocks", params.to_value()});
    EXPECT_TRUE(manifest::write_atomic(vault_dir() / manifest::FILE_NAME, m).has_value());
    Vault v = open();
    v.set_wave_threads(threads);
    // A tick that runs past its time budget leaves the rest of its files to
    // the next one, and a pack holds what one tick stored: both runs must
    // split the work alike for their bytes to match, whatever the load.
    v.set_tick_budget(std::numeric_limits<std::int64_t>::max());
    std::int64_t now = kT0;
    EXPECT_EQ(total(capture_docs(v, now)).failed, 0u);
    EXPECT_EQ(v.history(blocky)->back().codec, index::kCodecBlocks);
    write(docs / "d1" / "f1", small_edit);
    write(docs / "big" / "a.log", large_edit);
    write(docs / "big" / "c.log", originals[docs / "big" / "c.log"] + small_edit);
    write(blocky, block_edit);
    write(in_place, rewritten);
    EXPECT_TRUE(v.reconcile(docs, now).has_value());
    EXPECT_EQ(total(settle(v, now)).failed, 0u);
    EXPECT_EQ(content_of(v, v.history(blocky)->back().id), block_edit);
    const index::Revision edited = v.history(in_place)->back();
    EXPECT_EQ(edited.codec, index::kCodecDelta);
    EXPECT_LT(edited.stored_size, 220'000);
    EXPECT_TRUE(content_of(v, edited.id) == rewritten);
    return stored_objects(vault_dir());
  };
  const auto one = run(1);
  const auto many = run(6);
  ASSERT_GT(one.size(), 2u);
  EXPECT_EQ(one.size(), many.size());
  for (const auto& [name, bytes] : one) {
    auto it = many.find(name);
    ASSERT_NE(it, many.end()) << name << " is missing from the capture on many threads";
    EXPECT_TRUE(it->second == bytes) << name << " differs";
  }
}

TEST_F(CaptureVaultTest, ContentThatOutgrowsAPackWhenSealedIsStoredAlone) {
  Vault v = vault_with_docs(true);
  const fs::path docs = this->docs();
  // Its container fits a pack entry; sealed with its record it does not.
  const fs::path big = write(docs / "nearly.bin", noise(65'400));
  for (int i = 0; i < 3; ++i) write(docs / ("small" + std::to_string(i)), text(100, i));
  std::int64_t now = kT0;
  TickReport r = total(capture_docs(v, now));
  EXPECT_EQ(r.failed, 0u);
  EXPECT_EQ(r.revisions.size(), 4u);
  const index::Revision rev = v.history(big)->back();
  EXPECT_GT(rev.stored_size, 65'536);
  EXPECT_FALSE(v.index().packed(rev.id).value().has_value());
  EXPECT_EQ(count(v, "SELECT count(*) FROM packed"), 3);
  EXPECT_EQ(content_of(v, rev.id).size(), 65'400u);
}

TEST_F(CaptureVaultTest, AFileThatCannotBeSealedFailsAloneNotItsBatch) {
  Vault v = vault_with_docs(true);
  const fs::path docs = this->docs();
  write(docs / "sub" / "unsealable.txt", "its folders go round in a circle");
  for (int i = 0; i < 3; ++i) write(docs / ("small" + std::to_string(i)), text(100, i));
  std::int64_t now = kT0;
  EXPECT_EQ(v.reconcile(docs, now).value(), 4u);
  // The file's folder made the file's own child: its record, which names
  // every folder up to the protected one, would never end.
  auto looped = v.index().connection().execute(
      "UPDATE nodes SET parent_id = (SELECT id FROM nodes WHERE parent_id IS NOT NULL) "
      "WHERE kind = ?1",
      index::kNodeFolder);
  ASSERT_TRUE(looped.has_value() && *looped == 1);
  TickReport r = total(settle(v, now));
  EXPECT_EQ(r.revisions.size(), 3u);
  EXPECT_EQ(r.failed, 1u);
  EXPECT_EQ(r.failed_by["too_large"], 1u);
  EXPECT_EQ(count(v, "SELECT count(*) FROM packed"), 3);
}

struct InterruptedCase {
  const char* name;
  bool encrypt;
  std::size_t size;  // above 64 KiB the revision is stored alone, else in a batch
};

class InterruptedCaptureTest : public CaptureVaultTest,
                               public ::testing::WithParamInterface<InterruptedCase> {};

// A capture cut short after storing its object leaves an intent the journal
// later completes as that revision. The changed file then lands one
// revision further on, without a failure, and the files batched with it are
// captured as usual.
TEST_P(InterruptedCaptureTest, TheChangedFileLandsInTheNextRevision) {
  const InterruptedCase& c = GetParam();
  Vault v = vault_with_docs(c.encrypt);
  const fs::path docs = this->docs();
  const fs::path f = write(docs / "f.bin", noise(c.size));
  std::int64_t now = kT0;
  ASSERT_EQ(total(capture_docs(v, now)).revisions.size(), 1u);
  const std::int64_t node = node_of(v, f);

  const std::string interrupted = noise(c.size);
  write(f, interrupted);
  const capture::CaptureSettings settings{
      .spool = v.spool_dir(), .level = 3, .compress = true, .after_snapshot = {}};
  auto prep = capture::prepare(v.index(), v.store(), node, f, now, 77, settings);
  ASSERT_TRUE(prep.has_value()) << prep.error().message();
  auto& prepared = std::get<std::unique_ptr<capture::Prepared>>(*prep);
  ASSERT_TRUE(capture::protect_content(v.index(), v.store(), *prepared).has_value());
  StopAfterObjectStored stop;
  auto cut = journal::capture(v.index().connection(), v.store(), *prepared, &stop);
  ASSERT_FALSE(cut.has_value());
  ASSERT_TRUE(cut.error().is(Error::InjectedCrash));

  const std::string newest = noise(c.size);
  write(f, newest);
  for (int i = 0; i < 3; ++i) write(docs / ("small" + std::to_string(i)), text(100, i));
  ASSERT_TRUE(v.reconcile(docs, now).has_value());
  const TickReport r = total(settle(v, now));
  EXPECT_EQ(r.failed, 0u) << (r.failed_by.empty() ? "" : r.failed_by.begin()->first);
  EXPECT_EQ(r.requeued, 1u);

  auto history = v.history(f);
  ASSERT_TRUE(history.has_value());
  ASSERT_EQ(history->size(), 3u);
  EXPECT_EQ(content_of(v, (*history)[1].id), interrupted);
  EXPECT_EQ(content_of(v, (*history)[2].id), newest);
  for (int i = 0; i < 3; ++i) {
    auto h = v.history(docs / ("small" + std::to_string(i)));
    ASSERT_TRUE(h.has_value());
    EXPECT_EQ(h->size(), 1u);
  }
  EXPECT_EQ(count(v, "SELECT count(*) FROM journal"), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, InterruptedCaptureTest,
                         ::testing::Values(InterruptedCase{"plain_batched", false, 2'000},
                                           InterruptedCase{"sealed_batched", true, 2'000},
                                           InterruptedCase{"plain_alone", false, 100'000},
                                           InterruptedCase{"sealed_alone", true, 100'000}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestrin::vault::testing
