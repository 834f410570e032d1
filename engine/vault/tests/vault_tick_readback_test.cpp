// The capture tick's read-back and what follows from it: only a capture's
// own bytes are accepted, swapped rows are refused on restore, and files too
// deep for a sealed record are skipped.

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
#include "engine/index/journal.h"
#include "engine/vault/tests/vault_capture_fixture.h"
#include "engine/vault/tests/vault_tick_support.h"

namespace kestrin::vault::testing {
namespace {

// Puts another stored object under a revision's row as soon as the journal
// has indexed it.
class OtherObjectUnderTheRow : public journal::CrashSeam {
 public:
  OtherObjectUnderTheRow(sqlite::Connection& conn, std::int64_t node, std::int64_t seq,
                         base::Bytes object)
      : conn_(conn), node_(node), seq_(seq), object_(std::move(object)) {}
  Result<void> reached(journal::After point) override {
    if (point != journal::After::Finished) return {};
    auto r = conn_.execute("UPDATE revisions SET object_id = ?1 WHERE node_id = ?2 AND seq = ?3",
                           object_, node_, seq_);
    if (!r) return std::unexpected(r.error());
    return {};
  }

 private:
  sqlite::Connection& conn_;
  std::int64_t node_;
  std::int64_t seq_;
  base::Bytes object_;
};

// The read-back of a sealed capture takes only the bytes the journal was
// handed, or bytes an earlier attempt at the same capture stored (their
// sealed record names the revision); an intact object of another file under
// the row is damage.
TEST_F(CaptureVaultTest, ReadBackOfASealedCaptureAcceptsOnlyItsOwnBytes) {
  Vault v = vault_with_docs(true);
  const fs::path docs = this->docs();
  // Large enough to be stored as loose objects.
  const fs::path f = write(docs / "f.bin", noise(100'000));
  const fs::path g = write(docs / "g.bin", noise(100'000));
  std::int64_t now = kT0;
  ASSERT_EQ(total(capture_docs(v, now)).revisions.size(), 2u);
  const std::int64_t node = node_of(v, f);
  auto g_history = v.history(g);
  ASSERT_TRUE(g_history.has_value() && g_history->size() == 1u);
  const base::Bytes g_object = g_history->front().object_id;

  const capture::CaptureSettings settings{
      .spool = v.spool_dir(), .level = 3, .compress = true, .after_snapshot = {}};
  auto sealed_prepared = [&]() -> std::unique_ptr<capture::Prepared> {
    auto prep = capture::prepare(v.index(), v.store(), node, f, now, 77, settings);
    EXPECT_TRUE(prep.has_value()) << prep.error().message();
    if (!prep) return nullptr;
    auto prepared = std::move(std::get<std::unique_ptr<capture::Prepared>>(*prep));
    EXPECT_TRUE(capture::protect_content(v.index(), v.store(), *prepared).has_value());
    return prepared;
  };

  // Another file's object under the row: refused.
  write(f, noise(100'000));
  auto first = sealed_prepared();
  ASSERT_TRUE(first);
  OtherObjectUnderTheRow swap(v.index().connection(), node, first->revision.seq, g_object);
  auto id = journal::capture(v.index().connection(), v.store(), *first, &swap);
  ASSERT_TRUE(id.has_value()) << id.error().message();
  auto refused = capture::read_back(v.index(), v.store(), *id, *first);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "object or marker is damaged: index row differs from the capture");

  // An attempt cut short after storing its object, then the same content
  // sealed again: the journal completes the first attempt, and its bytes
  // are this capture's.
  write(f, noise(100'000));
  auto cut_short = sealed_prepared();
  ASSERT_TRUE(cut_short);
  StopAfterObjectStored stop;
  ASSERT_FALSE(journal::capture(v.index().connection(), v.store(), *cut_short, &stop).has_value());
  auto again = sealed_prepared();
  ASSERT_TRUE(again);
  ASSERT_EQ(again->revision.seq, cut_short->revision.seq);
  auto completed = journal::capture(v.index().connection(), v.store(), *again);
  ASSERT_TRUE(completed.has_value()) << completed.error().message();
  auto accepted = capture::read_back(v.index(), v.store(), *completed, *again);
  ASSERT_TRUE(accepted.has_value()) << accepted.error().message();
  EXPECT_TRUE(std::holds_alternative<capture::Captured>(*accepted));
}

// Gives each of two revision rows the other's stored object and what
// describes it (hash, sizes, codec, and where a packed one lies).
void swap_rows(const Vault& v, std::int64_t a, std::int64_t b) {
  auto ra = v.index().revision(a);
  auto rb = v.index().revision(b);
  ASSERT_TRUE(ra && *ra && rb && *rb);
  auto pa = v.index().packed(a);
  auto pb = v.index().packed(b);
  ASSERT_TRUE(pa && pb);
  sqlite::Connection& conn = v.index().connection();
  for (const auto& [id, from] : {std::pair{a, **rb}, std::pair{b, **ra}}) {
    auto r = conn.execute(
        "UPDATE revisions SET object_id = ?1, blake3 = ?2, size = ?3, stored_size = ?4, "
        "codec = ?5, level = ?6 WHERE id = ?7",
        from.object_id, from.blake3, from.size, from.stored_size, from.codec, from.level, id);
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }
  ASSERT_EQ(pa->has_value(), pb->has_value());
  if (*pa) {
    for (const auto& [id, at] : {std::pair{a, **pb}, std::pair{b, **pa}}) {
      auto r = conn.execute("UPDATE packed SET pack = ?1, pack_offset = ?2 WHERE rev_id = ?3",
                            at.pack, at.offset, id);
      ASSERT_TRUE(r.has_value()) << r.error().message();
    }
  }
}

struct SwappedCase {
  const char* name;
  bool encrypt;
  std::size_t size;  // above 64 KiB the revisions are loose objects, else packed
  const char* reason;
};

class SwappedRowsTest : public CaptureVaultTest,
                        public ::testing::WithParamInterface<SwappedCase> {};

// Two revisions' rows swapped in the index: restore refuses to hand out the
// other file's bytes as this one's, where the stored bytes say whose they are.
TEST_P(SwappedRowsTest, RestoreRefusesTheOtherFilesBytes) {
  const SwappedCase& c = GetParam();
  Vault v = vault_with_docs(c.encrypt);
  const fs::path a = write(docs() / "a.bin", noise(c.size));
  write(docs() / "b.bin", noise(c.size + 10));
  std::int64_t now = kT0;
  ASSERT_EQ(total(capture_docs(v, now)).revisions.size(), 2u);
  auto ha = v.history(a);
  auto hb = v.history(docs() / "b.bin");
  ASSERT_TRUE(ha && hb && ha->size() == 1u && hb->size() == 1u);
  swap_rows(v, ha->front().id, hb->front().id);

  const fs::path target = folder("out") / "a.bin";
  auto restored = v.restore(ha->front().id, target, false);
  ASSERT_FALSE(restored.has_value());
  EXPECT_TRUE(restored.error().is(Error::Damaged)) << restored.error().message();
  EXPECT_EQ(restored.error().reason(), c.reason);
  EXPECT_FALSE(fs::exists(target));
}

INSTANTIATE_TEST_SUITE_P(Cases, SwappedRowsTest,
                         ::testing::Values(SwappedCase{"sealed_loose", true, 100'000,
                                                       "sealed record names another revision"},
                                           SwappedCase{"sealed_packed", true, 2'000,
                                                       "pack entry belongs to another revision"},
                                           SwappedCase{"plain_packed", false, 2'000,
                                                       "pack entry belongs to another revision"}),
                         [](const auto& info) { return std::string(info.param.name); });

class DeepFileTest : public CaptureVaultTest, public ::testing::WithParamInterface<bool> {};

// A sealed record names every folder on the way to its file, at most 64
// names in all; an encrypted vault skips a file deeper than that, and says
// so once per reconcile instead of failing it at every tick.
TEST_P(DeepFileTest, FilesTooDeepForASealedRecordAreSkippedOnce) {
  const bool encrypt = GetParam();
  Vault v = vault_with_docs(encrypt);
  fs::path folder = docs();
  for (std::size_t i = 1; i < kMaxSealedNames; ++i) folder /= "d";
  const fs::path deepest = write(folder / "at64.txt", "64 names\n");
  const fs::path beyond = write(folder / "d" / "at65.txt", "65 names\n");

  std::int64_t now = kT0;
  for (int scan = 0; scan < 2; ++scan) {
    SCOPED_TRACE(scan);
    std::uint64_t failed = 0;
    std::uint64_t deep = 0;
    for (const TickReport& t : capture_docs(v, now)) {
      failed += t.failed;
      deep += t.skipped_deep;
    }
    EXPECT_EQ(failed, 0u);
    EXPECT_EQ(deep, encrypt ? 1u : 0u);
  }
  auto at64 = v.history(deepest);
  auto at65 = v.history(beyond);
  ASSERT_TRUE(at64 && at65);
  EXPECT_EQ(at64->size(), 1u);
  EXPECT_EQ(at65->size(), encrypt ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(Vaults, DeepFileTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "encrypted" : "plain"; });

}  // namespace
}  // namespace kestrin::vault::testing
