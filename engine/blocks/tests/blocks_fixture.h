/*
 * Builds a throwaway vault in a temporary folder and fills it with revisions that can be restored
 * and compared. `make_vault` sets up the store, the cipher if wanted, and then the index with its
 * root and first node, which the helpers rely on. The helpers encode or pack the content, write it
 * to the store, and then insert the rows that point at it, while `expect_restores` takes the way
 * back. Pack-writing helpers share `generation_` and raise it before use. Many helpers record a
 * failure and go on with an empty or zero value, so the first failure reported is the one to read.
 */
#pragma once
// A small vault for block and restore tests: a key space, an object store
// (plain or encrypted), an index with one file node, and helpers that store
// revisions the way captures do.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/blake3.h"
#include "base/bytes.h"
#include "base/file.h"
#include "codec/codec.h"
#include "engine/blocks/blocks.h"
#include "engine/blocks/tests/sealed_record.h"
#include "engine/crypto/crypto.h"
#include "engine/index/index.h"
#include "engine/index/sqlite.h"
#include "engine/restore/restore.h"
#include "engine/storage/fsbackend.h"
#include "engine/storage/pack.h"
#include "engine/storage/store.h"
#include "engine/storage/tests/store_fixture.h"

namespace kestrin::testing {

namespace fs = std::filesystem;

// The index and the content cipher are both created with this id.
inline constexpr std::string_view kTestVaultId = "0f8fad5b-d9cb-469f-a165-70867728950e";

// The xorshift64* byte stream from a non-zero state: every 64-bit output
// gives 8 bytes, low byte first.
inline base::Bytes xorshift_bytes(std::uint64_t state, std::size_t n) {
  base::Bytes out;
  out.reserve(n);
  std::uint64_t s = state;
  while (out.size() < n) {
    // Each step only mixes the state with itself, so a zero state would stay zero and the whole
    // stream would be zero bytes.
    s ^= s >> 12;
    s ^= s << 25;
    s ^= s >> 27;
    const std::uint64_t r = s * 0x2545F4914F6CDD1Dull;
    // The second condition cuts the last word short: for n = 10 the first output gives 8 bytes and
    // the second only its 2 lowest.
    for (int k = 0; k < 8 && out.size() < n; ++k)
      out.push_back(static_cast<std::uint8_t>(r >> (8 * k)));
  }
  return out;
}

// A deterministic byte stream, different for every seed.
inline base::Bytes pseudo_random(std::uint64_t seed, std::size_t n) {
  // Adding 1 gives seed 0 the state 1 and not the forbidden zero. The multiplier is odd, so
  // different seeds give different states even when the product wraps.
  return xorshift_bytes(seed * 0x9E3779B97F4A7C15ull + 1, n);
}

inline base::Bytes bytes_of(std::string_view s) { return base::to_bytes(s); }

inline base::Bytes read_all(const fs::path& p) {
  // An unreadable file gives empty bytes after the recorded failure, so a comparison with empty
  // content would still match.
  auto b = base::read_file(p);
  EXPECT_TRUE(b.has_value()) << p;
  return b ? *b : base::Bytes{};
}

inline void write_whole(const fs::path& p, base::ByteView data) {
  // `O_TRUNC` matters where a name is used again, as in `add_delta`: without it a shorter content
  // would keep the tail of the longer one before it.
  auto fd = base::open_fd(p, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_TRUE(fd.has_value()) << p;
  ASSERT_TRUE(base::write_all(fd->get(), data).has_value());
}

// Names in `folder` that begin with `prefix`.
inline std::vector<std::string> names_with(const fs::path& folder, std::string_view prefix) {
  std::vector<std::string> out;
  // With the error code, a folder that cannot be opened gives an empty list instead of an
  // exception. The names come in no fixed order.
  std::error_code ec;
  for (auto& e : fs::directory_iterator(folder, ec)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(prefix)) out.push_back(name);
  }
  return out;
}

class VaultTest : public ::testing::Test {
 protected:
  // Plain unless a test switches encryption on before SetUp's end.
  void SetUp() override { make_vault(false); }

  void make_vault(bool encrypted) {
    std::string templ = (fs::temp_directory_path() / "kestrin-vault-XXXXXX").string();
    // `mkdtemp` replaces the X's inside `templ`, so the string names the real folder only after
    // this call.
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    dir_ = templ;
    vault_ = dir_ / "vault";
    work_ = dir_ / "work";
    fs::create_directories(vault_);
    fs::create_directories(work_);
    auto backend = fsbackend::FsBackend::create(vault_);
    ASSERT_TRUE(backend.has_value());
    store_ = std::make_unique<store::ObjectStore>(std::move(*backend));
    if (encrypted) {
      std::array<std::uint8_t, 32> key{};
      // The same key for every encrypted vault: 1, 8, 15 and so on up to 218, so no value wraps in
      // its byte.
      for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
      cipher_ = std::make_shared<crypto::ContentCipher>(std::string(kTestVaultId), key);
      *store_ = store_->with_content(cipher_);
    }
    auto idx = index::Index::create(vault_ / "index.sqlite", kTestVaultId);
    ASSERT_TRUE(idx.has_value()) << idx.error().message();
    index_ = std::make_unique<index::Index>(std::move(*idx));
    auto root = index_->add_root(bytes_of("root"), index::kPlatformBytes, false, false);
    ASSERT_TRUE(root.has_value());
    root_ = *root;
    // Must follow `root_`, which `add_node` puts into the node.
    node_ = add_node("file");
  }

  void TearDown() override {
    // The index goes before its folder is deleted, so that the database is not still in use.
    // `generation_` and `cipher_` keep their values if a test calls `SetUp` again.
    index_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::int64_t add_node(std::string_view name) {
    auto n = index_->upsert_node(
        index::NodeInput{root_, std::nullopt, bytes_of(name), bytes_of(name), index::kNodeFile});
    EXPECT_TRUE(n.has_value());
    return n.value_or(0);
  }

  // Const helpers can still write to the database through this, as `insert` does.
  sqlite::Connection& conn() const { return index_->connection(); }

  std::int64_t count(std::string_view sql) const {
    auto st = conn().prepare(sql);
    EXPECT_TRUE(st.has_value()) << sql;
    // A failed query and one without a row both give -1, which no `count(*)` can equal.
    if (!st || !st->step().value_or(false)) return -1;
    return st->get_int(0).value_or(-1);
  }

  // The revision row that a stored container becomes.
  index::RevisionInput row_for(std::int64_t node, std::int64_t seq, base::ByteView content,
                               base::ByteView stored, std::int64_t codec,
                               std::optional<std::int64_t> base_rev, std::int64_t depth) const {
    // Two different hashes: this one is over the restored content, the next over the bytes as
    // stored, so for a sealed container the object id is that of the sealed form.
    const base::Hash32 h = base::blake3(content);
    const base::Hash32 oid = base::blake3(stored);
    return index::RevisionInput{
        .node_id = node,
        .seq = seq,
        .captured_ns = 1000 + seq,
        .mtime_ns = 2000 + seq,
        .size = static_cast<std::int64_t>(content.size()),
        .blake3 = base::Bytes(h.bytes.begin(), h.bytes.end()),
        .object_id = base::Bytes(oid.bytes.begin(), oid.bytes.end()),
        .base_rev = base_rev,
        .chain_depth = depth,
        .codec = codec,
        .level = 3,
        .crypto = cipher_ ? index::kCryptoSealed : index::kCryptoPlain,
        .stored_size = static_cast<std::int64_t>(stored.size()),
        .state = index::kStateCommitted,
        .pinned = false,
        .meta = std::nullopt,
    };
  }

  // A container sealed when the vault encrypts, else as it is.
  base::Bytes stored_form(const base::Bytes& container, std::int64_t node, std::int64_t seq,
                          base::ByteView content, std::int64_t codec) const {
    // The record is built from the node, seq, content and codec that the callers also put into the
    // revision row; keep the two the same.
    if (!cipher_) return container;
    auto sealed = cipher_->seal(container, sealed_record(node, seq, content, codec));
    EXPECT_TRUE(sealed.has_value());
    return sealed.value_or(base::Bytes{});
  }

  std::int64_t insert(const index::RevisionInput& row) const {
    auto id = index::insert_revision_on(conn(), row);
    EXPECT_TRUE(id.has_value()) << (id ? "" : id.error().message());
    return id.value_or(0);
  }

  // A full revision stored as a loose object (or as an entry of a new
  // small-object pack).
  std::int64_t add_full(std::int64_t node, std::int64_t seq, base::ByteView content,
                        bool packed = false) {
    base::Bytes container;
    auto enc = kestrin_codec::encode_inner(kestrin_codec::Source::memory(content), container,
                                           kestrin_codec::EncodeOptions{}, nullptr);
    EXPECT_TRUE(enc.has_value());
    return store_container(node, seq, content,
                           stored_form(container, node, seq, content, index::kCodecFull),
                           index::kCodecFull, std::nullopt, 0, packed);
  }

  // A delta revision of `content` against `base_content`, on revision `base`.
  std::int64_t add_delta(std::int64_t node, std::int64_t seq, base::ByteView base_content,
                         base::ByteView content, std::int64_t base, std::int64_t depth) {
    // The encoder takes open files, so both contents go through the work folder under fixed names
    // that the next call overwrites. `base_content` must be what revision `base` holds, which is
    // not checked here.
    const fs::path bp = work_ / "delta-base";
    const fs::path np = work_ / "delta-new";
    write_whole(bp, base_content);
    write_whole(np, content);
    auto bf = base::open_fd(bp, O_RDONLY);
    auto nf = base::open_fd(np, O_RDONLY);
    base::Bytes container;
    auto enc = kestrin_codec::encode_delta(std::move(*bf), std::move(*nf), container,
                                           kestrin_codec::EncodeOptions{});
    EXPECT_TRUE(enc.has_value()) << (enc ? "" : enc.error().message());
    return store_container(node, seq, content,
                           stored_form(container, node, seq, content, index::kCodecDelta),
                           index::kCodecDelta, base, depth, false);
  }

  std::int64_t store_container(std::int64_t node, std::int64_t seq, base::ByteView content,
                               const base::Bytes& stored, std::int64_t codec,
                               std::optional<std::int64_t> base, std::int64_t depth, bool packed) {
    const index::RevisionInput row = row_for(node, seq, content, stored, codec, base, depth);
    if (!packed) {
      // The object is written before its row, so the index does not name bytes that the store
      // lacks.
      EXPECT_TRUE(store_->put_object(stored).has_value());
      return insert(row);
    }
    const store::ObjectId oid = store::ObjectId::of(stored);
    const pack::PackEntry entry{stored, oid, node, seq};
    // A pack of one entry. The `packed` row below can only be added after the revision, whose id
    // it needs, and takes its offset from the written layout.
    auto written = pack::write(*store_, ++generation_, std::span(&entry, 1));
    EXPECT_TRUE(written.has_value());
    const std::int64_t id = insert(row);
    EXPECT_TRUE(conn().execute("INSERT INTO packed(rev_id, pack, pack_offset) VALUES (?1, ?2, ?3)",
                               id, written->key, written->layout[0].offset));
    return id;
  }

  // A block revision of `node` listing pieces[order[0]], pieces[order[1]],
  // ...; the pieces are stored `per_frame` to a frame in one new
  // pack. The row's size is off by `size_adjust`. Answers the revision id and
  // sets `content` to what it holds.
  std::int64_t add_blocks(std::int64_t node, std::int64_t seq,
                          const std::vector<base::Bytes>& pieces,
                          const std::vector<std::size_t>& order, base::Bytes& content,
                          std::size_t per_frame = 2, std::int64_t size_adjust = 0) {
    blocks::PackWriter w(*store_, ++generation_, 3, true);
    std::vector<blocks::BlockId> ids;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      ids.push_back(base::blake3(base::ByteView(pieces[i])));
      EXPECT_TRUE(w.add_block(ids.back(), pieces[i]));
      // Seals after every full group: five pieces at two to a frame seal after the second and
      // fourth, and the call after the loop closes the frame with the fifth.
      if ((i + 1) % per_frame == 0) {
        EXPECT_TRUE(w.seal_frame());
      }
    }
    EXPECT_TRUE(w.seal_frame());
    EXPECT_TRUE(w.flush_pack());
    EXPECT_TRUE(blocks::insert_frames(conn(), w.written()));
    std::vector<blocks::Entry> list;
    content.clear();
    // `order` may repeat a piece or leave one out, but every index must be below `pieces.size()`.
    // A piece left out is still stored in the pack, with no list naming it.
    for (std::size_t i : order) {
      list.push_back(blocks::Entry{ids[i], static_cast<std::uint32_t>(pieces[i].size())});
      base::append(content, pieces[i]);
    }
    base::Bytes segment_ids;
    for (const blocks::Segment& s : blocks::segments(list)) {
      base::append(segment_ids, s.id.bytes);
      // A segment's id follows from its entries, so revisions with the same block list share the
      // row, and the second insert must not fail.
      EXPECT_TRUE(
          conn().execute("INSERT OR IGNORE INTO block_segments(id, entries) VALUES (?1, ?2)",
                         s.id.bytes, s.entries));
    }
    // The segment ids stand in for the stored bytes, so the object id is the hash of the block
    // list. The stored size this gives is replaced below by what the pack writer stored.
    index::RevisionInput row =
        row_for(node, seq, content, segment_ids, index::kCodecBlocks, std::nullopt, 0);
    // A non-zero adjustment makes the row claim a size that its blocks do not add up to.
    row.size += size_adjust;
    row.stored_size = static_cast<std::int64_t>(w.stored());
    const std::int64_t id = insert(row);
    EXPECT_TRUE(conn().execute("INSERT INTO block_revisions(rev_id, segments) VALUES (?1, ?2)", id,
                               segment_ids));
    return id;
  }

  // Restores the revision into the work folder and compares it with `content`.
  void expect_restores(std::int64_t rev, const base::Bytes& content) {
    const fs::path out = work_ / ("restored-" + std::to_string(rev));
    auto r = restore::restore(*index_, *store_, rev, out, false);
    // Ends only this helper, not the calling test, which goes on with its next check.
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(read_all(out), content);
    fs::remove(out);
  }

  fs::path dir_, vault_, work_;
  std::unique_ptr<store::ObjectStore> store_;
  // Null in a plain vault. `row_for` and `stored_form` test it to mark rows as sealed and to seal
  // containers.
  std::shared_ptr<const crypto::ContentCipher> cipher_;
  std::unique_ptr<index::Index> index_;
  std::int64_t root_ = 0;
  std::int64_t node_ = 0;
  // The last pack generation given out. Helpers raise it first, so the first pack gets 1.
  std::uint64_t generation_ = 0;
};

class EncryptedVaultTest : public VaultTest {
 protected:
  void SetUp() override { make_vault(true); }
};

}  // namespace kestrin::testing
