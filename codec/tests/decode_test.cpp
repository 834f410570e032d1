// Damaged and hostile containers: each is refused with its own reason, and
// the destination never sees a byte of a container that fails.

#include <zstd.h>

#include <functional>

#include "codec/detail.h"
#include "codec/tests/helpers.h"

namespace kestrin_codec::test {
namespace {

// The first two parts of make_sample have exactly this length, so chunk borders fall where
// compressible and random content meet, and each frame holds one kind of content.
constexpr std::size_t kSmallChunk = 4096;

// A container with a compressed, a stored and again a compressed frame.
struct Sample {
  Bytes content;
  Bytes container;
  std::vector<FrameInfo> frames;
};

Sample make_sample() {
  Sample s;
  s.content = semi_compressible(kSmallChunk);
  kestrin::base::append(s.content, random_bytes(kSmallChunk));
  kestrin::base::append(s.content, semi_compressible(1000, 2));
  s.container = encode_full_bytes(s.content, {.chunk_size = kSmallChunk, .level = 3});
  s.frames = frames_of(s.container);
  return s;
}

Bytes zstd_frame(ByteView data, bool pledge = true) {
  ZSTD_CCtx* c = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, 3);
  // A single ZSTD_e_end call that brings the whole input lets zstd record the content size by
  // itself, so the flag has to be cleared to leave it out. The frame then carries a window
  // descriptor, which with_window needs.
  if (!pledge) ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 0);
  Bytes out(ZSTD_compressBound(data.size()));
  ZSTD_inBuffer in{data.data(), data.size(), 0};
  ZSTD_outBuffer o{out.data(), out.size(), 0};
  // Streaming without a pledged size leaves the content size out of the frame.
  std::size_t r = ZSTD_compressStream2(c, &o, &in, ZSTD_e_end);
  ZSTD_freeCCtx(c);
  // Zero means that the frame is complete and flushed, which the room from ZSTD_compressBound
  // allows in one call. The context is already freed, but `r` is a plain number.
  EXPECT_EQ(r, 0u);
  out.resize(o.pos);
  return out;
}

// The same frame declaring a window of 2^log bytes; only possible for a
// frame that states no content size (it then carries a window descriptor).
Bytes with_window(Bytes frame, int log) {
  // The descriptor byte follows the 4-byte magic number. Its top three bits are the content size
  // flag and the single-segment flag; with all of them zero, byte 5 is the window descriptor.
  EXPECT_EQ(frame[4] & 0xE0, 0) << "frame has no window descriptor";
  // The upper five bits are an exponent and the lower three a mantissa, here zero, for a window of
  // 2^(10 + exponent) bytes: log 27 gives 17 << 3 = 0x88, log 12 gives 0x10, which is 4,096 bytes.
  // `log` must be 10 or more.
  frame[5] = static_cast<std::uint8_t>((log - 10) << 3);
  return frame;
}

// A full container of one zstd frame that claims `raw_len` bytes.
Bytes one_frame_container(ByteView frame, std::uint32_t raw_len, ByteView content) {
  Bytes c;
  Header h;
  h.content_hash = kestrin::base::blake3(content);
  // The same `raw_len` goes into both the container header and the frame header, whatever the zstd
  // frame really yields, and the hash is that of `content`. A caller can thus make the frame alone
  // wrong while the rest agrees.
  h.raw_size = raw_len;
  h.write(c);
  c.push_back(kFrameZstd);
  kestrin::base::append_le32(c, raw_len);
  kestrin::base::append_le32(c, static_cast<std::uint32_t>(frame.size()));
  kestrin::base::append(c, frame);
  return c;
}

void set_le32(Bytes& c, std::size_t at, std::uint32_t v) { kestrin::base::store_le32(&c[at], v); }

// Keeps only a hash and a count of what it is given, like the capture's
// proof of an encoding.
class MeasuringSink final : public Sink {
 public:
  std::expected<void, IoError> write(ByteView data) override {
    hasher.update(data);
    count += data.size();
    return {};
  }
  // Tells the decoder that nothing written here is kept, so frames may arrive before the whole
  // container is verified. A sink that keeps its data must not answer true, or a refused container
  // could leave bytes behind.
  bool measures_only() const override { return true; }
  kestrin::base::Blake3 hasher;
  std::uint64_t count = 0;
};

struct DamageCase {
  const char* name;
  // Changes the container (and may change the limits' expected size).
  std::function<void(const Sample&, Bytes&, Limits&)> damage;
  CodecError::Kind kind;
  const char* text;
};

TEST(DecodeTest, EachDamageIsRefusedWithItsReasonAndWritesNothing) {
  const Sample s = make_sample();
  // The cases below are written for this order of frames. Should the encoder choose other types,
  // the test stops here instead of failing in confusing ways further down.
  ASSERT_EQ(s.frames.size(), 3u);
  ASSERT_EQ(s.frames[0].type, kFrameZstd);
  ASSERT_EQ(s.frames[1].type, kFrameStored);
  const auto& f0 = s.frames[0];
  const auto& f1 = s.frames[1];
  const auto& f2 = s.frames[2];
  const DamageCase cases[] = {
      {"ends after the first frame", [&](const Sample&, Bytes& c, Limits&) { c.resize(f1.offset); },
       CodecError::Corrupt, "truncated input"},
      {"ends inside a frame header",
       [&](const Sample&, Bytes& c, Limits&) { c.resize(f1.offset + 5); }, CodecError::Corrupt,
       "truncated input"},
      {"ends inside stored bytes",
       [&](const Sample&, Bytes& c, Limits&) { c.resize(c.size() - 1); }, CodecError::Corrupt,
       "truncated input"},
      {"frames add up to more than the raw size",
       [&](const Sample&, Bytes& c, Limits& l) {
         // Both numbers are lowered, since a raw size that differs from the expected one is
         // refused for that reason instead. The frames hold 4,096 + 4,096 + 1,000 = 9,192 bytes
         // against 9,191 declared, so the third one goes over.
         kestrin::base::store_le64(&c[15], s.content.size() - 1);
         l.expected_raw_size = s.content.size() - 1;
       },
       CodecError::Corrupt, "frames exceed declared raw size"},
      {"one byte after the last frame", [&](const Sample&, Bytes& c, Limits&) { c.push_back(0); },
       CodecError::Corrupt, "trailing data"},
      {"zero raw length", [&](const Sample&, Bytes& c, Limits&) { set_le32(c, f1.offset + 1, 0); },
       CodecError::Invalid, "zero-length frame"},
      {"zero stored length",
       [&](const Sample&, Bytes& c, Limits&) { set_le32(c, f0.offset + 5, 0); },
       CodecError::Invalid, "zero-length frame"},
      {"frame above the frame limit",
       [&](const Sample&, Bytes&, Limits& l) { l.frame_limit = kSmallChunk - 1; },
       CodecError::Limit, "frame length"},
      {"stored length above the frame limit",
       [&](const Sample&, Bytes& c, Limits&) { set_le32(c, f1.offset + 5, (64u << 20) + 1); },
       CodecError::Limit, "frame length"},
      {"zstd frame marked stored",
       [&](const Sample&, Bytes& c, Limits&) { c[f0.offset] = kFrameStored; }, CodecError::Invalid,
       "stored length mismatch"},
      {"stored frame marked zstd",
       [&](const Sample&, Bytes& c, Limits&) { c[f1.offset] = kFrameZstd; }, CodecError::Invalid,
       "noncanonical expanded zstd frame"},
      {"reserved frame type 2", [&](const Sample&, Bytes& c, Limits&) { c[f2.offset] = 2; },
       CodecError::Unsupported, "codec params carrier reserved for a future codec"},
      {"frame type 7", [&](const Sample&, Bytes& c, Limits&) { c[f2.offset] = 7; },
       CodecError::Unsupported, "frame type"},
      {"garbage in a zstd frame",
       [&](const Sample&, Bytes& c, Limits&) { std::fill_n(&c[f0.offset + 9], 8, 0xEE); },
       CodecError::Corrupt, "invalid zstd frame or excessive window"},
      {"zstd frame needs a larger window than allowed",
       [&](const Sample&, Bytes&, Limits& l) { l.window_log = 10; }, CodecError::Corrupt,
       "invalid zstd frame or excessive window"},
      {"content byte flipped in a stored frame",
       [&](const Sample&, Bytes& c, Limits&) { c[f1.offset + 9 + 100] ^= 1; }, CodecError::Corrupt,
       "original BLAKE3 mismatch"},
      {"content hash flipped", [&](const Sample&, Bytes& c, Limits&) { c[30] ^= 0x80; },
       CodecError::Corrupt, "original BLAKE3 mismatch"},
      {"raw size not the revision's",
       [&](const Sample&, Bytes&, Limits& l) { l.expected_raw_size = s.content.size() + 1; },
       CodecError::Corrupt, "raw size differs from the expected revision size"},
      {"delta given to the full decoder",
       [&](const Sample&, Bytes& c, Limits&) {
         c[6] = 2;
         c[14] = 1;
         // Moves the frames back by 32 bytes as well, so that the container has the longer header
         // of a delta and not just its marks in bytes 6 and 14.
         c.insert(c.begin() + kFullHeaderLen, 32, 0);
       },
       CodecError::Invalid, "delta requires decode_delta"},
  };
  for (const auto& dc : cases) {
    SCOPED_TRACE(dc.name);
    Bytes c = s.container;
    Limits limits = limits_for(s.content.size());
    dc.damage(s, c, limits);
    Bytes got;
    BytesSink sink(got);
    EXPECT_CODEC_ERROR(decode_with_limits(c, sink, limits), dc.kind, dc.text);
    // Frames ahead of the damage may have decoded well, yet none of their bytes may reach a sink
    // that keeps them.
    EXPECT_TRUE(got.empty());
    // A sink that only measures may see frames early, but the verdict is the same.
    MeasuringSink measuring;
    EXPECT_CODEC_ERROR(decode_with_limits(c, measuring, limits), dc.kind, dc.text);
  }
}

TEST(DecodeTest, AMeasuringSinkGetsTheContentInOrderWithoutAnySpool) {
  const TempDir spool;
  // Above the size that a verified sink would have staged in a spool file.
  Bytes content = random_bytes((64u << 20) + 4097);
  // Makes a quarter of the third 4 MiB chunk, which starts at 8 MiB, compressible, so that one
  // chunk differs from its random neighbours. The temporary vector lives until the end of this
  // statement, which keeps its iterator valid.
  std::copy_n(semi_compressible(1 << 20).begin(), 1 << 20, content.begin() + (8 << 20));
  const Bytes container =
      encode_full_bytes(content, {.chunk_size = 4u << 20, .level = 1}, spool.path());
  ASSERT_FALSE(container.empty());
  ASSERT_GT(frames_of(container).size(), 16u);
  MeasuringSink sink;
  auto r = decode_with_limits(container, sink, limits_for(content.size()), spool.path());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(sink.count, content.size());
  // The hash depends on the order of the bytes, so this also catches frames that arrive complete
  // but out of turn.
  EXPECT_EQ(sink.hasher.finalize(), kestrin::base::blake3(content));
  EXPECT_EQ(r->content_hash, kestrin::base::blake3(content));
  // Encoder and decoder were both given this folder, so a file left behind by either of them shows
  // here.
  EXPECT_TRUE(spool.names().empty());
}

TEST(DecodeTest, HandMadeZstdFramesMustYieldExactlyTheirRawLength) {
  const Bytes text = semi_compressible(5000);
  // A view into `text`, which must outlive it. The containers below claim 4,000 bytes and carry
  // the hash of this view, so in the failing cases the zstd frame alone is at fault.
  const ByteView first = ByteView(text).first(4000);
  // Two valid zstd frames of 2,000 bytes add up to the 4,000 claimed and to the right content.
  // They are still refused, because a container frame must hold a single zstd frame.
  Bytes two_frames = zstd_frame(ByteView(text).first(2000));
  kestrin::base::append(two_frames, zstd_frame(ByteView(text).subspan(2000, 2000)));
  Bytes cut = zstd_frame(first);
  cut.resize(cut.size() - 3);
  // The rows that decode have to fill in `kind` too, but the loop does not look at it when `text`
  // is null.
  struct Case {
    const char* name;
    Bytes frame;
    CodecError::Kind kind;
    const char* text;  // null: decodes
  } cases[] = {
      {"one byte more", zstd_frame(ByteView(text).first(4001)), CodecError::Corrupt,
       "zstd frame exceeds declared length"},
      {"one byte fewer", zstd_frame(ByteView(text).first(3999)), CodecError::Corrupt,
       "zstd length mismatch or trailing payload"},
      {"one byte more, size unstated", zstd_frame(ByteView(text).first(4001), false),
       CodecError::Corrupt, "zstd frame exceeds declared length"},
      {"one byte fewer, size unstated", zstd_frame(ByteView(text).first(3999), false),
       CodecError::Corrupt, "zstd length mismatch or trailing payload"},
      {"a second zstd frame behind the first", two_frames, CodecError::Corrupt,
       "zstd length mismatch or trailing payload"},
      {"cut short", cut, CodecError::Corrupt, "truncated zstd frame"},
      // Frames that declare a window far beyond what their length can use.
      {"oversized window", with_window(zstd_frame(first, false), 27), CodecError::Corrupt,
       "invalid zstd frame or excessive window"},
      {"exact", zstd_frame(first), CodecError::Corrupt, nullptr},
      {"exact, size unstated", with_window(zstd_frame(first, false), 12), CodecError::Corrupt,
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes container = one_frame_container(c.frame, 4000, first);
    Bytes got;
    BytesSink sink(got);
    // These limits allow windows up to 2^30, so the row with a window of 2^27 is refused by a
    // bound that follows from the length of the frame and not by window_log.
    auto r = decode_with_limits(container, sink, limits_for(4000));
    if (!c.text) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_TRUE(std::equal(got.begin(), got.end(), first.begin(), first.end()));
      continue;
    }
    EXPECT_CODEC_ERROR(r, c.kind, c.text);
    EXPECT_TRUE(got.empty());
  }
}

// Any one byte changed anywhere either makes the decode fail, with nothing
// written, or (in the few bytes zstd does not depend on) still decodes the
// original content exactly.
TEST(DecodeTest, EveryFlippedByteFailsCleanlyOrDecodesTheOriginal) {
  const Sample s = make_sample();
  TempDir dir;
  const Bytes base_content = semi_compressible(3000, 8);
  auto base_path = write_temp(dir.path(), "base", base_content);
  auto base = prepare_base(open_read(base_path), 1 << 20);
  ASSERT_TRUE(base);
  Bytes delta;
  ASSERT_TRUE(encode_inner(Source::memory(s.content), delta, {.chunk_size = kSmallChunk}, &*base));

  for (bool is_delta : {false, true}) {
    const Bytes& original = is_delta ? delta : s.container;
    std::size_t failures = 0;
    for (std::size_t at = 0; at < original.size(); ++at) {
      for (std::uint8_t mask : {0x01, 0x80}) {
        Bytes c = original;
        c[at] ^= mask;
        Bytes got;
        BytesSink sink(got);
        auto r = is_delta ? decode_delta_with_limits(open_read(base_path), c, sink,
                                                     limits_for(s.content.size()))
                          : decode_with_limits(c, sink, limits_for(s.content.size()));
        if (r) {
          EXPECT_EQ(got, s.content) << "byte " << at;
        } else {
          ++failures;
          EXPECT_TRUE(got.empty()) << "byte " << at << ": " << r.error().message();
        }
      }
    }
    // Almost every change must be caught.
    EXPECT_GT(failures, original.size() * 2 * 9 / 10);
  }
}

// A base file, a source revision and the delta container between them.
struct DeltaCase {
  Bytes base_content;
  Bytes content;
  fs::path base_path;
  Bytes delta;
};

DeltaCase make_delta(const TempDir& dir, std::size_t base_size, std::size_t size,
                     std::uint64_t seed, EncodeOptions options = {}) {
  // Both contents come from the same seed, and semi_compressible with a larger size just continues
  // the output of the smaller one. The shorter content is therefore a prefix of the longer: with
  // sizes 20,000 and 30,000 the base equals the first 20,000 bytes of the content.
  DeltaCase d{semi_compressible(base_size, seed), semi_compressible(size, seed), {}, {}};
  d.base_path = write_temp(dir.path(), "base", d.base_content);
  auto src_path = write_temp(dir.path(), "source", d.content);
  auto r = encode_delta(open_read(d.base_path), open_read(src_path), d.delta, options, dir.path());
  EXPECT_TRUE(r) << r.error().message();
  return d;
}

TEST(DecodeTest, WrongBaseIsRefusedBeforeAnyFrameIsRead) {
  TempDir dir;
  const auto [base_content, content, base_path, delta] =
      make_delta(dir, 20000, 30000, 4, {.chunk_size = 8192});

  Bytes other_base = base_content;
  // The length stays at 20,000 bytes, so it cannot be the size that gives the wrong base away.
  other_base.back() ^= 1;
  auto other_path = write_temp(dir.path(), "other", other_base);
  // Frames that are garbage as well: the base is judged first.
  Bytes broken = delta;
  // Keeps the delta header whole and cuts the first frame header after 3 bytes. With the right
  // base this would be a truncated input, so the error text tells which check came first.
  broken.resize(kDeltaHeaderLen + 3);
  const Bytes* containers[] = {&delta, &broken};
  for (const Bytes* c : containers) {
    Bytes got;
    BytesSink sink(got);
    EXPECT_CODEC_ERROR(
        decode_delta_with_limits(open_read(other_path), *c, sink, limits_for(content.size())),
        CodecError::Corrupt, "base BLAKE3 mismatch");
    EXPECT_TRUE(got.empty());
  }
  // The right base decodes it.
  Bytes got;
  BytesSink sink(got);
  ASSERT_TRUE(
      decode_delta_with_limits(open_read(base_path), delta, sink, limits_for(content.size())));
  EXPECT_EQ(got, content);
}

TEST(DecodeTest, FullContainerToDeltaDecoderLeavesTheBaseUnread) {
  Bytes full = encode_full_bytes(semi_compressible(100));
  Bytes got;
  BytesSink sink(got);
  // No base file at all: reading it would fail with an I/O error.
  EXPECT_CODEC_ERROR(decode_delta_with_limits(UniqueFd(), full, sink, limits_for(100)),
                     CodecError::Invalid, "full container requires decode");
  EXPECT_TRUE(got.empty());
}

TEST(DecodeTest, BaseSizeLimitIsInclusive) {
  TempDir dir;
  const auto [base_content, content, base_path, delta] = make_delta(dir, 5000, 6000, 6);
  Limits limits = limits_for(content.size());
  Bytes got;
  BytesSink sink(got);
  // One below the 5,000 bytes of the base; further down the limit is exactly 5,000 and the decode
  // must pass. prepare_base has to apply the same bound when called directly.
  limits.max_base_size = base_content.size() - 1;
  EXPECT_CODEC_ERROR(decode_delta_with_limits(open_read(base_path), delta, sink, limits),
                     CodecError::Limit, "base size");
  EXPECT_CODEC_ERROR(prepare_base(open_read(base_path), base_content.size() - 1), CodecError::Limit,
                     "base size");
  EXPECT_TRUE(got.empty());
  limits.max_base_size = base_content.size();
  ASSERT_TRUE(decode_delta_with_limits(open_read(base_path), delta, sink, limits));
  EXPECT_EQ(got, content);
}

// A base longer than the retained tail (1 GiB in use; a few KiB here) lends
// only its tail as prefix, while its hash covers every byte.
TEST(DecodeTest, LongBaseKeepsItsTailAndHashesAll) {
  TempDir dir;
  const Bytes content = semi_compressible(3 * 65536 + 100, 12);
  const fs::path p = write_temp(dir.path(), "base", content);
  // The base is 196,708 bytes long and its last 65,543 are kept, from offset 131,165 on. Neither
  // length is a multiple of 64 KiB, so the tail cannot come out right just because it starts on a
  // block border.
  auto base = detail::prepare_base_keeping(open_read(p), content.size(), 65536 + 7);
  ASSERT_TRUE(base) << base.error().message();
  EXPECT_TRUE(
      std::equal(base->tail.begin(), base->tail.end(), content.end() - (65536 + 7), content.end()));
  EXPECT_EQ(base->hash, kestrin::base::blake3(content));

  Bytes head_changed = content;
  // Byte 0 lies far ahead of the kept tail, so both tails agree and the hash alone can show the
  // change.
  head_changed[0] ^= 1;
  auto other = detail::prepare_base_keeping(
      open_read(write_temp(dir.path(), "other", head_changed)), content.size(), 65536 + 7);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->tail, base->tail);
  EXPECT_NE(other->hash, base->hash);
}

}  // namespace
}  // namespace kestrin_codec::test
