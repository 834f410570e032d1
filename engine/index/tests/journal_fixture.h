#pragma once
// A small vault for the journal tests: an index and an object store in a
// temporary folder, optionally with a content cipher, files and nodes to
// capture, a crash seam, and a check that the vault is sound.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/blake3.h"
#include "base/random.h"
#include "engine/crypto/crypto.h"
#include "engine/index/index.h"
#include "engine/index/journal.h"
#include "engine/index/tests/index_fixture.h"
#include "engine/storage/pack.h"
#include "engine/storage/store.h"
#include "engine/storage/tests/store_fixture.h"

namespace kestrin::journal::testing {

namespace fs = std::filesystem;
using index::testing::column_texts;
using index::testing::kVaultId;
using index::testing::one_text;

inline base::Bytes bytes(std::string_view s) { return base::to_bytes(s); }

inline base::Bytes hash_of(base::ByteView data) {
  const auto h = base::blake3(data);
  return base::Bytes(h.bytes.begin(), h.bytes.end());
}

// Stops a capture with Error::InjectedCrash at one point.
class CrashAt : public CrashSeam {
 public:
  explicit CrashAt(After point) : point_(point) {}
  Result<void> reached(After point) override {
    if (point == point_) return std::unexpected(Error(Error::InjectedCrash));
    return {};
  }

 private:
  After point_;
};

class JournalTest : public index::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    index_path_ = dir_ / "index.sqlite";
    auto made = index::Index::create(index_path_, kVaultId);
    ASSERT_TRUE(made.has_value()) << made.error().message();
    index_.emplace(std::move(*made));
    auto backend = fsbackend::FsBackend::create(dir_ / "vault");
    ASSERT_TRUE(backend.has_value()) << backend.error().message();
    store_.emplace(std::move(*backend));
    root_ = index_->add_root(bytes("root"), index::kPlatformBytes, false, false).value();
  }
  void TearDown() override {
    index_.reset();
    TempDirTest::TearDown();
  }

  // Gives the store a content key; captures made afterwards are sealed.
  void encrypt() {
    crypto::Key key;
    base::random_bytes(key.span());
    cipher_ = std::make_shared<const crypto::ContentCipher>(std::string(kVaultId),
                                                            std::as_const(key).span());
    store_ = store_->with_content(cipher_);
  }
  bool sealed() const { return cipher_ != nullptr; }

  // What a crashed process leaves: the connection is dropped and the index
  // opened afresh, as the next writable open does.
  void reopen() {
    index_.reset();
    auto opened = index::Index::open(index_path_);
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    index_.emplace(std::move(*opened));
  }

  sqlite::Connection& conn() { return index_->connection(); }
  index::Index& idx() { return *index_; }
  const store::ObjectStore& store() const { return *store_; }

  std::int64_t node(std::string_view name) {
    auto id =
        index_->upsert_node({root_, std::nullopt, bytes(name), bytes(name), index::kNodeFile});
    EXPECT_TRUE(id.has_value()) << id.error().message();
    return id.value_or(-1);
  }

  // A prepared capture of `content` as revision (node, seq): sealed when the
  // vault has a content key, with the journal's own fields left empty.
  PendingCapture pending(std::int64_t node_id, std::int64_t seq, std::string_view content,
                         std::uint64_t generation = 7) {
    PendingCapture p;
    p.revision = index::RevisionInput{.node_id = node_id,
                                      .seq = seq,
                                      .captured_ns = 1000 + seq,
                                      .mtime_ns = 500 + seq,
                                      .size = static_cast<std::int64_t>(content.size()),
                                      .blake3 = hash_of(bytes(content)),
                                      .object_id = {},
                                      .base_rev = std::nullopt,
                                      .chain_depth = 0,
                                      .codec = index::kCodecFull,
                                      .level = 3,
                                      .crypto = index::kCryptoPlain,
                                      .stored_size = 0,
                                      .state = index::kStateCommitted,
                                      .pinned = false,
                                      .meta = std::nullopt};
    p.bytes = bytes(content);
    if (cipher_) {
      auto s = cipher_->seal(p.bytes, bytes("{}"));
      EXPECT_TRUE(s.has_value());
      p.bytes = std::move(*s);
      p.revision.crypto = index::kCryptoSealed;
    }
    p.generation = generation;
    p.created_ns = 2000 + seq;
    return p;
  }

  // The next sequence number of a node, as the capture module plans it.
  std::int64_t next_seq(std::int64_t node_id) {
    auto revs = index_->revisions_for(node_id);
    EXPECT_TRUE(revs.has_value());
    return revs && !revs->empty() ? revs->back().seq + 1 : 1;
  }

  std::int64_t count(std::string_view sql) { return std::stoll(one_text(conn(), sql)); }
  std::int64_t journal_rows() { return count("SELECT count(*) FROM journal"); }
  std::int64_t attempts(std::int64_t node_id, std::int64_t seq) {
    return count("SELECT attempts FROM journal WHERE node_id = " + std::to_string(node_id) +
                 " AND seq = " + std::to_string(seq));
  }
  std::int64_t synchronous() { return count("PRAGMA synchronous"); }

  std::optional<index::Revision> revision_at(std::int64_t node_id, std::int64_t seq) {
    auto revs = index_->revisions_for(node_id);
    EXPECT_TRUE(revs.has_value());
    for (auto& r : revs.value_or(std::vector<index::Revision>{}))
      if (r.seq == seq) return r;
    return std::nullopt;
  }

  // The content a revision holds, opened when sealed; none when it can't be read.
  std::optional<std::string> content_of(const index::Revision& rev) {
    auto id = store::ObjectId::from_hex(base::to_hex(rev.object_id));
    if (!id) return std::nullopt;
    auto placed = index_->packed(rev.id);
    if (!placed) return std::nullopt;
    auto stored = *placed ? pack::read_entry(store(), (*placed)->pack, (*placed)->offset, *id)
                          : store().get_object(*id);
    if (!stored || static_cast<std::int64_t>(stored->size()) != rev.stored_size)
      return std::nullopt;
    if (rev.crypto == index::kCryptoPlain) return std::string(base::as_text(*stored));
    if (!cipher_) return std::nullopt;
    auto opened = cipher_->open(*stored);
    if (!opened) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(opened->data()), opened->size());
  }

  // Every revision is committed, readable, the bytes it names, and a loose
  // one has its commit marker; nothing half-written lies in the vault: no
  // temporary, no unmarked object, no bad marker, no pack that nothing names.
  void expect_sound() {
    auto revs = index_->all_revisions();
    ASSERT_TRUE(revs.has_value());
    auto listing = store().list();
    ASSERT_TRUE(listing.has_value());
    for (const auto& rev : *revs) {
      SCOPED_TRACE("revision " + std::to_string(rev.node_id) + "/" + std::to_string(rev.seq));
      EXPECT_EQ(rev.state, index::kStateCommitted);
      auto content = content_of(rev);
      ASSERT_TRUE(content.has_value());
      EXPECT_EQ(hash_of(bytes(*content)), rev.blake3);
      if (!index_->packed(rev.id).value()) {
        const bool marked =
            std::any_of(listing->markers.begin(), listing->markers.end(), [&](const auto& m) {
              const auto& c = m.second;
              return base::Bytes(c.object_id.bytes.begin(), c.object_id.bytes.end()) ==
                         rev.object_id &&
                     c.node_id == rev.node_id && c.seq == rev.seq &&
                     static_cast<std::int64_t>(c.stored_size) == rev.stored_size;
            });
        EXPECT_TRUE(marked) << "loose revision without its commit marker";
      }
    }
    // An object without marker must be one that a journal intent is about
    // to make a revision.
    for (const store::ObjectId& id : listing->unmarked_objects) {
      EXPECT_NE(one_text(conn(), "SELECT count(*) FROM journal WHERE hex(object_id) = upper('" +
                                     id.to_hex() + "')"),
                "0")
          << "object " << id.to_hex() << " is named by nothing";
    }
    EXPECT_TRUE(listing->bad_markers.empty());
    auto packs = pack::list(store());
    ASSERT_TRUE(packs.has_value());
    for (const auto& [generation, key] : packs->packs) {
      const std::string named =
          one_text(conn(), "SELECT (SELECT count(*) FROM packed WHERE pack = '" + key +
                               "') + (SELECT count(*) FROM journal WHERE pack = '" + key + "')");
      EXPECT_NE(named, "0") << key << " is named by nothing";
    }
    std::vector<std::string> temporaries;
    for (const auto& e : fs::recursive_directory_iterator(dir_ / "vault"))
      if (e.path().filename().string().starts_with(".tmp-")) temporaries.push_back(e.path());
    EXPECT_TRUE(temporaries.empty()) << temporaries.front();
  }

  fs::path index_path_;
  std::optional<index::Index> index_;
  std::optional<store::ObjectStore> store_;
  std::shared_ptr<const crypto::ContentCipher> cipher_;
  std::int64_t root_ = 0;
};

}  // namespace kestrin::journal::testing
