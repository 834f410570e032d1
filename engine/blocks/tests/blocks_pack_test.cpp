// Block packs: the file layout, roll-over, the compression rule, frame
// decoding limits, keys, read-back and the index rows.

#include <gtest/gtest.h>
#include <zstd.h>

#include "engine/blocks/blocks.h"
#include "engine/blocks/tests/blocks_fixture.h"

namespace kestrin::blocks {
namespace {

using testing::bytes_of;
using testing::pseudo_random;

// Exercises writing block packs, reading them back and indexing them. A PackWriter gathers blocks
// into an open frame, seal_frame closes that frame, flush_pack stores the sealed frames as a pack,
// and read_back checks the stored files. written() then describes the packs, and insert_frames
// turns that description into rows. Further tests hand wrong input straight to decode_frame,
// parse_key, read_pack and open_frame, and the encrypted fixture checks what a sealed frame
// records about itself.
base::Bytes filled(std::size_t n, std::uint8_t v) { return base::Bytes(n, v); }

class BlockPackTest : public testing::VaultTest {
 protected:
  // Adds blocks to a writer, each its own content; answers their ids.
  std::vector<BlockId> add_all(PackWriter& w, const std::vector<base::Bytes>& blocks) {
    std::vector<BlockId> ids;
    for (const base::Bytes& b : blocks) {
      ids.push_back(base::blake3(base::ByteView(b)));
      EXPECT_TRUE(w.add_block(ids.back(), b));
    }
    return ids;
  }
  // Reading goes through read_pack, so the bytes are checked against the hash in the key. On
  // failure the result is empty, which makes the size checks of the caller fail as well.
  base::Bytes pack_bytes(const WrittenPack& p) {
    auto b = read_pack(store_->backend(), p.key);
    EXPECT_TRUE(b.has_value()) << (b ? "" : b.error().message());
    return b.value_or(base::Bytes{});
  }
};

TEST_F(BlockPackTest, LaysFramesOutOn4096ByteBoundaries) {
  // Compression is off so that stored lengths equal raw lengths and the offsets below can be
  // worked out by hand. Generation 7 comes back in the key.
  PackWriter w(*store_, 7, 3, false);
  const base::Bytes a = pseudo_random(1, 3000), b = pseudo_random(2, 2000),
                    c = pseudo_random(3, 100);
  add_all(w, {a, b});
  ASSERT_TRUE(w.seal_frame());
  add_all(w, {c});
  ASSERT_TRUE(w.seal_frame());
  ASSERT_TRUE(w.seal_frame());  // nothing open: no frame
  ASSERT_TRUE(w.flush_pack());
  ASSERT_TRUE(w.read_back());

  ASSERT_EQ(w.written().size(), 1u);
  const WrittenPack& p = w.written()[0];
  const base::Bytes bytes = pack_bytes(p);
  ASSERT_EQ(p.frames.size(), 2u);
  // The first frame follows the 4096-byte header. It holds 3000 + 2000 bytes and ends at 9096, so
  // the next frame starts at the following multiple of 4096, which is 12288.
  EXPECT_EQ(p.frames[0].offset, 4096u);
  EXPECT_EQ(p.frames[0].len, 5000u);
  EXPECT_EQ(p.frames[0].raw_len, 5000u);
  EXPECT_EQ(p.frames[0].kind, kFrameRaw);
  EXPECT_EQ(p.frames[0].blocks,
            (std::vector<FrameBlock>{{base::blake3(base::ByteView(a)), 0, 3000},
                                     {base::blake3(base::ByteView(b)), 3000, 2000}}));
  EXPECT_EQ(p.frames[1].offset, 12288u);
  EXPECT_EQ(bytes.size(), 12288u + 100u);  // nothing after the last frame
  // stored() counts the header and the padding between frames, not just block bytes.
  EXPECT_EQ(w.stored(), bytes.size());

  // The header is four letters and the bytes 1, 0, 0, 0, with zeros up to 4096.
  base::Bytes header = bytes_of("KSBK");
  header.insert(header.end(), {1, 0, 0, 0});
  header.resize(4096, 0);
  EXPECT_TRUE(std::equal(header.begin(), header.end(), bytes.begin()));
  EXPECT_TRUE(std::equal(a.begin(), a.end(), bytes.begin() + 4096));
  EXPECT_TRUE(
      std::all_of(bytes.begin() + 9096, bytes.begin() + 12288, [](auto x) { return x == 0; }));
  // The hash in the key covers the entire file, header and padding included, so it can only be
  // formed once the pack is complete.
  EXPECT_EQ(p.key, pack_key(7, base::blake3(base::ByteView(bytes))));
}

TEST_F(BlockPackTest, EmptyWriterStoresNothing) {
  // Each step has to succeed with nothing to do, and no file may appear, not even one holding a
  // bare header.
  PackWriter w(*store_, 1, 3, true);
  ASSERT_TRUE(w.seal_frame());
  ASSERT_TRUE(w.flush_pack());
  ASSERT_TRUE(w.read_back());
  EXPECT_TRUE(w.written().empty());
  EXPECT_TRUE(store_->backend().list("bpacks/").value().empty());
}

TEST_F(BlockPackTest, RollsOverBefore32MiB) {
  // 1 MiB blocks seal a 2 MiB frame every two blocks; fifteen frames fit in
  // one pack (4096 + 15 x 2 MiB), the sixteenth starts the next at 4096.
  PackWriter w(*store_, 3, 3, false);
  std::vector<base::Bytes> blocks;
  // The 33 blocks make sixteen full frames and one leftover block. A sixteenth frame in the first
  // pack would end at 4096 + 16 x 2 MiB, 4096 bytes past 32 MiB, so it moves to the second.
  for (int i = 0; i < 33; ++i) blocks.push_back(filled(1 << 20, static_cast<std::uint8_t>(i)));
  add_all(w, blocks);
  // The last block fills only half a frame, so nothing seals it until this call; flush_pack would
  // leave it out.
  ASSERT_TRUE(w.seal_frame());
  ASSERT_TRUE(w.flush_pack());
  ASSERT_TRUE(w.read_back());
  ASSERT_EQ(w.written().size(), 2u);
  EXPECT_EQ(w.written()[0].frames.size(), 15u);
  EXPECT_EQ(pack_bytes(w.written()[0]).size(), 4096u + 15u * 2097152u);
  ASSERT_EQ(w.written()[1].frames.size(), 2u);
  EXPECT_EQ(w.written()[1].frames[0].offset, 4096u);
  EXPECT_EQ(w.written()[1].frames[1].raw_len, 1u << 20);  // the last block sealed alone
  EXPECT_EQ(w.stored(), pack_bytes(w.written()[0]).size() + pack_bytes(w.written()[1]).size());
}

TEST_F(BlockPackTest, AFrameAloneMayMakeAPackLonger) {
  PackWriter w(*store_, 3, 3, false);
  // One block of 33 MiB exceeds both the frame and the pack size. It is not split: add_block seals
  // it as a single frame, which is why no seal_frame call is needed, and the pack grows to hold
  // it.
  base::Bytes big = pseudo_random(9, 33 << 20);
  ASSERT_TRUE(w.add_block(base::blake3(base::ByteView(big)), big));
  ASSERT_TRUE(w.flush_pack());
  ASSERT_EQ(w.written().size(), 1u);
  EXPECT_EQ(w.written()[0].frames.size(), 1u);
  EXPECT_EQ(w.stored(), 4096u + big.size());
}

// Frames are compressed only when zstd saves more than 3 %.
TEST_F(BlockPackTest, CompressesOnlyWhenItSavesMoreThanThreePercent) {
  const std::size_t raw = 2097152;
  // The random part hardly compresses and the zero padding almost vanishes. With 98 % random the
  // saving is near 2 % and the frame should stay raw; with 95 % it is near 5 % and the frame
  // should be compressed.
  for (std::size_t random_bytes : {raw, raw * 98 / 100, raw * 95 / 100, std::size_t{0}}) {
    base::Bytes frame = pseudo_random(5, random_bytes);
    frame.resize(raw, 0);
    base::Bytes out(ZSTD_compressBound(raw));
    const std::size_t n = ZSTD_compress(out.data(), out.size(), frame.data(), raw, 3);
    ASSERT_FALSE(ZSTD_isError(n));
    // The expected kind comes from what zstd really produced, in whole numbers to avoid rounding.
    // The comparison is strict, so for 2097152 bytes a result of 2034237 is compressed and 2034238
    // stays raw.
    const std::int64_t want = n * 100 < raw * 97 ? kFrameZstd : kFrameRaw;

    for (bool compress : {true, false}) {
      PackWriter w(*store_, 11, 3, compress);
      ASSERT_TRUE(w.add_block(base::blake3(base::ByteView(frame)), frame));  // sealed at 2 MiB
      ASSERT_TRUE(w.flush_pack());
      ASSERT_TRUE(w.read_back());
      const NewFrame& f = w.written().at(0).frames.at(0);
      // A writer with compression off keeps the frame raw however much zstd would save.
      EXPECT_EQ(f.kind, compress ? want : kFrameRaw) << random_bytes << " -> " << n;
      EXPECT_EQ(f.len, f.kind == kFrameZstd ? n : raw);
      EXPECT_EQ(f.raw_len, raw);
    }
  }
}

TEST(BlockFrames, DecodeRefusesBeyondItsLimits) {
  const base::Bytes raw = pseudo_random(4, 1000);
  base::Bytes z(ZSTD_compressBound(raw.size()));
  // The inner call runs first and writes into the full-size buffer; the resize then trims it to
  // the compressed length.
  z.resize(ZSTD_compress(z.data(), z.size(), raw.data(), raw.size(), 3));
  struct Case {
    base::Bytes bytes;
    std::int64_t kind;
    std::uint64_t raw_len;
    const char* error;  // null: decodes to `raw`
  };
  // The claimed raw length bounds the output. Claiming 1001 decompresses to 1000 bytes and is seen
  // as a difference, but claiming 999 leaves too little room, so decompression itself fails. The
  // size limit is tested before the kind, hence kind 2 with 8388609 reports the size.
  const Case cases[] = {
      {raw, 0, 1000, nullptr},
      {z, 1, 1000, nullptr},
      {raw, 0, 999, "frame size differs from the index"},
      {z, 1, 1001, "frame size differs from the index"},
      {z, 1, 999, "frame does not decompress"},
      {raw, 1, 1000, "frame does not decompress"},
      {raw, 2, 1000, "unknown frame kind"},
      {raw, -1, 1000, "unknown frame kind"},
      {raw, 2, 8388609, "frame is larger than allowed"},  // before the kind
      {raw, 0, 8388609, "frame is larger than allowed"},
  };
  for (const Case& c : cases) {
    auto r = decode_frame(c.bytes, c.kind, c.raw_len);
    if (!c.error) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, raw);
    } else {
      ASSERT_FALSE(r) << c.kind << " " << c.raw_len;
      EXPECT_EQ(r.error().reason(), c.error) << c.kind << " " << c.raw_len;
    }
  }
  // The limit of 8388608 is inclusive; one byte more is refused in the table above.
  const base::Bytes max(8388608, 7);
  EXPECT_TRUE(decode_frame(max, 0, 8388608));
}

TEST(BlockPackKeys, ParseOnlyTheCanonicalSpelling) {
  const base::Hash32 id = base::blake3(bytes_of("pack"));
  const std::string key = pack_key(42, id);
  // The generation is padded to twenty digits, as many as UINT64_MAX has, so that keys sorted as
  // text are also in order of generation.
  EXPECT_EQ(key, "bpacks/00000000000000000042/" + id.hex() + ".b");
  auto parsed = parse_key(key);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->first, 42u);
  EXPECT_EQ(parsed->second, id);
  EXPECT_EQ(parse_key(pack_key(UINT64_MAX, id))->first, UINT64_MAX);

  std::string upper = id.hex();
  for (char& ch : upper) ch = static_cast<char>(std::toupper(ch));
  // In turn: nineteen digits, upper-case hex, no suffix, a generation of 2^64 that overflows,
  // another directory, a hash two digits short, and a name that is no hash. The last is wrapped in
  // std::string because the braced list needs a single element type.
  for (const std::string& bad :
       {"bpacks/0000000000000000042/" + id.hex() + ".b",
        "bpacks/00000000000000000042/" + upper + ".b", "bpacks/00000000000000000042/" + id.hex(),
        "bpacks/18446744073709551616/" + id.hex() + ".b",
        "packs/00000000000000000042/" + id.hex() + ".b",
        "bpacks/00000000000000000042/" + id.hex().substr(2) + ".b",
        std::string("bpacks/00000000000000000042/x.b")}) {
    EXPECT_FALSE(parse_key(bad)) << bad;
  }
}

TEST_F(BlockPackTest, MaxGenerationSkipsForeignNames) {
  // With no packs the answer is 0, not an error.
  EXPECT_EQ(max_generation(store_->backend()).value(), 0u);
  const base::Hash32 id = base::blake3(bytes_of("p"));
  ASSERT_TRUE(store_->backend().write_new(pack_key(5, id), bytes_of("x")));
  ASSERT_TRUE(store_->backend().write_new(pack_key(12, id), bytes_of("x")));
  // The generation 99 is readable here, but the name after it is no hash, so the whole key is
  // skipped and 12 remains the maximum.
  ASSERT_TRUE(store_->backend().write_new("bpacks/00000000000000000099/zz.b", bytes_of("x")));
  ASSERT_TRUE(store_->backend().write_new("bpacks/junk", bytes_of("x")));
  EXPECT_EQ(max_generation(store_->backend()).value(), 12u);
}

TEST_F(BlockPackTest, ReadPackChecksKeyPresenceAndBytes) {
  const base::Bytes content = bytes_of("KSBK-anything");
  const std::string key = pack_key(1, base::blake3(base::ByteView(content)));
  auto missing = read_pack(store_->backend(), key);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(Error::ObjectMissing));
  // The error carries the hash taken from the key, so a caller can tell which pack is gone.
  EXPECT_EQ(missing.error().text(), base::blake3(base::ByteView(content)).hex());

  ASSERT_TRUE(store_->backend().write_new(key, bytes_of("KSBK-something else")));
  EXPECT_EQ(testing::damage_reason(read_pack(store_->backend(), key)),
            "block pack bytes do not match their key");
  // No such file exists either, yet the key is what gets reported: its spelling is checked before
  // the backend is asked.
  EXPECT_EQ(testing::damage_reason(read_pack(store_->backend(), "bpacks/1/x.b")),
            "not a block pack key");
}

// Held blocks stay where their holder keeps them until their frame is in a
// pack; a frame that would hold a third holder copies what it held, so the
// first holders may be reused at once, on one thread or several.
TEST_F(BlockPackTest, HeldBlocksAreCopiedOnceAFrameSpansThreeHolders) {
  for (unsigned threads : {1u, 4u}) {
    PackWriter w(*store_, 3, 3, true, threads);
    std::vector<std::shared_ptr<base::Bytes>> holders;
    std::vector<base::Bytes> expected;
    for (std::uint64_t k = 0; k < 3; ++k) {
      holders.push_back(std::make_shared<base::Bytes>(pseudo_random(10 + k, 5000)));
      expected.push_back(*holders.back());
      const base::ByteView held(*holders.back());
      ASSERT_TRUE(w.add_held_block(base::blake3(held), held, holders.back()));
    }
    // A count of 1 means that only this test's vector still owns the bytes. The third block made
    // the frame copy the first two, while the third holder is still shared with the writer.
    EXPECT_EQ(holders[0].use_count(), 1);
    EXPECT_EQ(holders[1].use_count(), 1);
    EXPECT_GT(holders[2].use_count(), 1);
    // If the frame still looked at the first two holders, these zeros would end up in the pack and
    // the comparison below would fail.
    std::fill(holders[0]->begin(), holders[0]->end(), 0);
    std::fill(holders[1]->begin(), holders[1]->end(), 0);
    ASSERT_TRUE(w.seal_frame());
    ASSERT_TRUE(w.flush_pack());
    EXPECT_EQ(holders[2].use_count(), 1);
    ASSERT_TRUE(w.read_back());
    ASSERT_EQ(w.written().size(), 1u);
    // The only frame starts at 4096, and its raw length is 3 x 5000 bytes.
    auto raw =
        open_frame(*store_, *slice(pack_bytes(w.written()[0]), 4096, w.written()[0].frames[0].len),
                   w.written()[0].frames[0].kind, 15000);
    ASSERT_TRUE(raw);
    base::Bytes all;
    for (const base::Bytes& e : expected) base::append(all, e);
    EXPECT_EQ(*raw, all) << threads;
    // The next round packs the same blocks in the same generation, so this pack is removed first.
    w.discard();
  }
}

TEST_F(BlockPackTest, ReadBackCatchesADamagedPack) {
  PackWriter w(*store_, 2, 3, false);
  add_all(w, {pseudo_random(1, 5000)});
  ASSERT_TRUE(w.flush_pack());  // an open frame is not flushed
  EXPECT_TRUE(w.written().empty());
  ASSERT_TRUE(w.seal_frame());
  ASSERT_TRUE(w.flush_pack());
  const fs::path file = store_->backend().path_of(w.written()[0].key).value();
  base::Bytes bytes = testing::read_all(file);
  // The frame covers bytes 4096 to 9096, so this flips one bit inside the block and leaves the
  // file length unchanged.
  bytes[5000] ^= 1;
  fs::remove(file);
  testing::write_whole(file, bytes);
  EXPECT_EQ(testing::damage_reason(w.read_back()), "block pack bytes do not match their key");
  w.discard();
  // discard removes the file by its key, even though its bytes no longer match that key.
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(BlockPackTest, InsertFramesKeepsTheFirstCopyOfABlock) {
  const base::Bytes a = pseudo_random(1, 100), b = pseudo_random(2, 200);
  PackWriter first(*store_, 1, 3, false);
  const auto ids = add_all(first, {a});
  ASSERT_TRUE(first.seal_frame());
  ASSERT_TRUE(first.flush_pack());
  PackWriter second(*store_, 2, 3, false);
  // Here block a lies behind b, at 200. Its row must still point to the first pack at 0, although
  // the second frame gets a row of its own.
  add_all(second, {b, a});
  ASSERT_TRUE(second.seal_frame());
  ASSERT_TRUE(second.flush_pack());
  ASSERT_TRUE(insert_frames(conn(), first.written()));
  ASSERT_TRUE(insert_frames(conn(), second.written()));

  EXPECT_EQ(count("SELECT count(*) FROM block_frames"), 2);
  auto st = conn().prepare(
      "SELECT f.pack, b.at FROM blocks b JOIN block_frames f ON b.frame = f.id WHERE b.id = ?1");
  ASSERT_TRUE(st->bind_all(ids[0].bytes));
  ASSERT_TRUE(st->step().value());
  EXPECT_EQ(st->get_text(0).value(), first.written()[0].key);
  EXPECT_EQ(st->get_int(1).value(), 0);

  // A repeated frame id gives one entry. Frame 2 holds b and a, 200 + 100 = 300 bytes, stored raw.
  auto frames = frame_rows(conn(), std::vector<std::int64_t>{1, 2, 1});
  ASSERT_TRUE(frames);
  EXPECT_EQ(frames->size(), 2u);
  EXPECT_EQ(frames->at(2), (FrameRow{second.written()[0].key, 4096, 300, 300, 0}));
  // One unknown id fails the whole request; there is no partial answer.
  EXPECT_EQ(frame_rows(conn(), std::vector<std::int64_t>{3}).error().message(),
            "revision cannot be restored: a block frame is missing");
  ASSERT_TRUE(conn().execute("UPDATE block_frames SET raw_len = -1 WHERE id = 2"));
  EXPECT_EQ(frame_rows(conn(), std::vector<std::int64_t>{2}).error().message(),
            "invalid index: negative frame field");
}

class EncryptedPackTest : public testing::EncryptedVaultTest {};

TEST_F(EncryptedPackTest, FramesAreSealedWithTheirKindAndLength) {
  const base::Bytes block(100000, 'z');  // compresses well
  PackWriter w(*store_, 1, 3, true);
  ASSERT_TRUE(w.add_block(base::blake3(base::ByteView(block)), block));
  ASSERT_TRUE(w.seal_frame());
  ASSERT_TRUE(w.flush_pack());
  ASSERT_TRUE(w.read_back());
  const NewFrame& f = w.written()[0].frames[0];
  EXPECT_EQ(f.kind, kFrameZstd);
  const base::Bytes bytes = read_pack(store_->backend(), w.written()[0].key).value();
  const base::ByteView stored = slice(bytes, f.offset, f.len).value();
  EXPECT_EQ(base::as_text(stored.first(4)), "KSE1");
  // open_frame takes the kind and raw length from the caller and compares them with those sealed
  // inside the frame. An index row that was changed is therefore noticed, as the next two checks
  // show.
  EXPECT_EQ(open_frame(*store_, stored, kFrameZstd, f.raw_len).value(), block);

  // The index says raw, the sealed metadata says zstd.
  EXPECT_EQ(testing::damage_reason(open_frame(*store_, stored, kFrameRaw, f.raw_len)),
            "block frame metadata differs from the index");
  EXPECT_EQ(testing::damage_reason(open_frame(*store_, stored, kFrameZstd, f.raw_len + 1)),
            "block frame metadata differs from the index");
  // A plain store cannot read it as a frame.
  const store::ObjectStore plain(store_->backend());
  EXPECT_FALSE(open_frame(plain, stored, kFrameZstd, f.raw_len));
}

}  // namespace
}  // namespace kestrin::blocks
