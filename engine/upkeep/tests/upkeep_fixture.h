#pragma once
// Revisions stored as real revision containers, so that eviction and
// compaction tests can restore what is left and compare it byte for byte.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "codec/codec.h"
#include "engine/index/tests/journal_fixture.h"
#include "engine/restore/restore.h"

namespace kestrin::upkeep::testing {

namespace fs = std::filesystem;
using journal::testing::one_text;

// Container bytes add this much to the content: the full header and one
// stored frame header.
inline constexpr std::size_t kContainerOverhead =
    kestrin_codec::kFullHeaderLen + kestrin_codec::kFrameHeaderLen;

class UpkeepTest : public journal::testing::JournalTest {
 protected:
  // A capture of `content` stored as a container without compression (its
  // length is the content's plus kContainerOverhead); a delta against
  // `base` when given. Remembered for `expect_restores`.
  journal::PendingCapture stored(std::int64_t node_id, std::int64_t seq, std::string_view content,
                                 std::uint64_t generation,
                                 std::optional<std::pair<std::int64_t, std::string>> base = {}) {
    journal::PendingCapture p = pending(node_id, seq, content, generation);
    const kestrin_codec::EncodeOptions options{
        .chunk_size = 4u << 20, .level = 3, .compress = false};
    std::optional<kestrin_codec::PreparedBase> prepared;
    if (base) {
      const base::ByteView b = base::as_bytes(base->second);
      prepared = kestrin_codec::PreparedBase{base::Bytes(b.begin(), b.end()), base::blake3(b)};
      p.revision.base_rev = base->first;
      p.revision.codec = index::kCodecDelta;
      p.revision.chain_depth = idx().revision(base->first).value()->chain_depth + 1;
    }
    base::Bytes container;
    auto made = kestrin_codec::encode_inner(kestrin_codec::Source::memory(base::as_bytes(content)),
                                            container, options, prepared ? &*prepared : nullptr);
    EXPECT_TRUE(made.has_value()) << (made ? "" : made.error().message());
    p.bytes = std::move(container);
    return p;
  }
  void remember(std::int64_t rev, std::string_view content) { expected_[rev] = content; }
  void forget(std::int64_t rev) { expected_.erase(rev); }

  // Every remembered revision restores to exactly its content, and every
  // revision the index holds is remembered.
  void expect_restores() {
    auto revs = idx().all_revisions();
    ASSERT_TRUE(revs.has_value());
    EXPECT_EQ(revs->size(), expected_.size());
    const fs::path out = dir_ / "restored";
    fs::create_directories(out);
    for (const auto& [rev, content] : expected_) {
      SCOPED_TRACE("revision " + std::to_string(rev));
      const fs::path target = out / std::to_string(++restores_);
      auto r = restore::restore(idx(), store(), rev, target, false);
      ASSERT_TRUE(r.has_value()) << r.error().message();
      auto back = base::read_file(target);
      ASSERT_TRUE(back.has_value());
      EXPECT_TRUE(base::as_text(*back) == content) << "restored bytes differ";
    }
  }
  // No pack lies in the vault that neither a `packed` nor a `journal` row
  // names, and no temporary file is left.
  void expect_no_leftovers() {
    auto packs = pack::list(store());
    ASSERT_TRUE(packs.has_value());
    for (const auto& [generation, key] : packs->packs) {
      EXPECT_NE(
          one_text(conn(), "SELECT (SELECT count(*) FROM packed WHERE pack = '" + key +
                               "') + (SELECT count(*) FROM journal WHERE pack = '" + key + "')"),
          "0")
          << key << " is named by nothing";
    }
    for (const auto& e : fs::recursive_directory_iterator(dir_ / "vault"))
      EXPECT_FALSE(e.path().filename().string().starts_with(".tmp-")) << e.path();
  }

  std::map<std::int64_t, std::string> expected_;  // by revision id
  int restores_ = 0;
};

}  // namespace kestrin::upkeep::testing
