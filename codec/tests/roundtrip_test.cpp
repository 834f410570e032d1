// Encoding and decoding full and delta containers, from files and memory.

#include <zstd.h>

#include <barrier>
#include <thread>

#include "codec/detail.h"
#include "codec/tests/helpers.h"

namespace kestrin_codec::test {
namespace {

// At 4 MiB a chunk, content of kChunk + 1 bytes splits into one full chunk and a second chunk of a
// single byte.
constexpr std::size_t kChunk = 4u << 20;

// The engine's variant of a source revision: the base with edits spread
// through it, a piece cut out and a piece appended.
Bytes edited(const Bytes& base, std::size_t size) {
  // Takes at most the base's own length, so a longer variant gets its remaining bytes from the
  // appended piece below.
  Bytes out(base.begin(), base.begin() + static_cast<std::ptrdiff_t>(std::min(size, base.size())));
  // XOR with a non-zero value changes the byte it touches. A 4 MiB copy gets 42 such edits, at 17,
  // 100020, 200023 and so on, while a copy of 17 bytes or fewer gets none.
  for (std::size_t at = 17; at < out.size(); at += 100003) out[at] ^= 0x5A;
  // Dropping 200 bytes moves everything behind them 200 places down, so those bytes no longer sit
  // at the offset they have in the base. Copies of 5000 bytes or fewer stay whole, which keeps the
  // erased range inside the buffer.
  if (out.size() > 5000) out.erase(out.begin() + 1000, out.begin() + 1200);
  // Fills up to the requested size. With size equal to a base of more than 5000 bytes, that is the
  // 200 bytes just cut; with a 5000-byte base and size 400000 it is 395000.
  Bytes more = semi_compressible(size > out.size() ? size - out.size() : 0, 99);
  kestrin::base::append(out, more);
  out.resize(size);
  return out;
}

// The container together with the encoder's own account of it. The summary keeps its default
// values when encoding failed.
struct RoundTrip {
  Bytes container;
  CodecSummary encoded;
};

// Encodes through files, the way a caller with descriptors would: content goes to "source" and a
// base, when given, to "base", both in dir. A null base_content selects a full container. Both
// files stay in dir afterwards, and the tests that list the directory count on those names.
RoundTrip encode_file(const TempDir& dir, const Bytes& content, const Bytes* base_content,
                      EncodeOptions options) {
  auto src = write_temp(dir.path(), "source", content);
  RoundTrip rt;
  // Result has to start out holding something; both branches below replace this placeholder error.
  Result<CodecSummary> r = std::unexpected(CodecError::invalid("unset"));
  if (base_content) {
    auto base = write_temp(dir.path(), "base", *base_content);
    r = encode_delta(open_read(base), open_read(src), rt.container, options, dir.path());
  } else {
    r = encode_inner(Source::file(open_read(src)), rt.container, options, nullptr, dir.path());
  }
  EXPECT_TRUE(r) << r.error().message();
  if (r) rt.encoded = *r;
  return rt;
}

// Decodes into a file in dir and returns the bytes read back from it. The limits come from
// expected, the size the caller knows the content to have. A null base_content selects the full
// decoder, and summary, when given, is filled on success only.
Bytes decode_to_file(const TempDir& dir, const Bytes& container, const Bytes* base_content,
                     std::uint64_t expected, CodecSummary* summary = nullptr) {
  auto out_path = dir.path() / "restored";
  auto fd = kestrin::base::open_fd(out_path, O_RDWR | O_CREAT | O_TRUNC, 0600);
  EXPECT_TRUE(fd);
  FdSink sink(fd->get());
  Result<CodecSummary> r = std::unexpected(CodecError::invalid("unset"));
  if (base_content) {
    auto base = write_temp(dir.path(), "base", *base_content);
    r = decode_delta_with_limits(open_read(base), container, sink, limits_for(expected),
                                 dir.path());
  } else {
    r = decode_with_limits(container, sink, limits_for(expected), dir.path());
  }
  EXPECT_TRUE(r) << r.error().message();
  if (r && summary) *summary = *r;
  // Our descriptor is let go before the file is read back through its path.
  fd->reset();
  auto data = kestrin::base::read_file(out_path);
  // The restored file must not stay behind: callers list dir afterwards and accept no names but
  // "source" and "base".
  fs::remove(out_path);
  return data ? *data : Bytes{};
}

TEST(RoundTripTest, FullAndDeltaAtChunkBoundaries) {
  // Longer than the largest size tried below, so each delta content starts as a plain copy of the
  // base's front.
  const Bytes base = semi_compressible(kChunk + 4096, 3);
  for (bool delta : {false, true}) {
    // No chunk at all, one very short chunk, one exactly full chunk, and a full chunk followed by
    // a single byte.
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, kChunk, kChunk + 1}) {
      SCOPED_TRACE((delta ? "delta " : "full ") + std::to_string(size));
      TempDir dir;
      const Bytes content = delta ? edited(base, size) : semi_compressible(size, 5);
      auto rt =
          encode_file(dir, content, delta ? &base : nullptr, {.chunk_size = kChunk, .level = 3});
      EXPECT_EQ(rt.encoded.raw_size, size);
      EXPECT_EQ(rt.encoded.container_len, rt.container.size());
      EXPECT_EQ(rt.encoded.content_hash, kestrin::base::blake3(content));
      EXPECT_EQ(rt.encoded.codec_id, delta ? kCodecDelta : kCodecFull);

      auto frames = frames_of(rt.container);
      // Division rounded up: 0 bytes give 0 frames, 1 byte and kChunk bytes give 1, and kChunk + 1
      // gives 8388608 / 4194304 = 2.
      EXPECT_EQ(frames.size(), (size + kChunk - 1) / kChunk);
      if (size == kChunk + 1) {
        EXPECT_EQ(frames[0].type, kFrameZstd);
        EXPECT_EQ(frames[1].type, kFrameStored);  // a 1-byte chunk never shrinks
        EXPECT_EQ(frames[1].raw_len, 1u);
      }
      CodecSummary decoded;
      EXPECT_EQ(decode_to_file(dir, rt.container, delta ? &base : nullptr, size, &decoded),
                content);
      // The decoder works its summary out while decoding; it has to agree with what the encoder
      // reported for the same container.
      EXPECT_EQ(decoded.container_len, rt.container.size());
      EXPECT_EQ(decoded.content_hash, rt.encoded.content_hash);
      EXPECT_EQ(decoded.codec_id, rt.encoded.codec_id);
      // Only the files the test made remain: every spool is gone.
      for (const auto& name : dir.names()) EXPECT_TRUE(name == "source" || name == "base") << name;
    }
  }
}

TEST(RoundTripTest, JustOver64MiBFullAndDeltaStageThroughSpoolsThatAreRemoved) {
  // With 4 MiB chunks this makes 17 of them, the last holding one byte.
  const std::size_t size = (64u << 20) + 1;
  const Bytes base = semi_compressible(size, 11);
  const Bytes content = edited(base, size);
  for (bool delta : {false, true}) {
    SCOPED_TRACE(delta ? "delta" : "full");
    TempDir dir;
    auto rt =
        encode_file(dir, content, delta ? &base : nullptr, {.chunk_size = kChunk, .level = 1});
    // A twentieth of the content is 3355443 bytes, less than a single chunk stored as it is, so a
    // delta that failed to use its base for even one stored chunk would show here.
    if (delta) {
      // The reference prefix makes the edited revision cost a fraction of it.
      EXPECT_LT(rt.container.size(), size / 20);
    }
    EXPECT_TRUE(decode_to_file(dir, rt.container, delta ? &base : nullptr, size) == content);
    for (const auto& name : dir.names()) EXPECT_TRUE(name == "source" || name == "base") << name;
  }
}

TEST(RoundTripTest, MemoryAndFileSourcesGiveTheSameContainer) {
  TempDir dir;
  // Five chunks of at most 65536 bytes, the last one 37856 bytes long, so the comparison covers
  // several full chunks and a short tail.
  const Bytes content = semi_compressible(300000, 21);
  const EncodeOptions options{.chunk_size = 65536, .level = 5};
  auto from_file = encode_file(dir, content, nullptr, options);
  Bytes from_memory = encode_full_bytes(content, options);
  EXPECT_EQ(from_memory, from_file.container);
}

TEST(RoundTripTest, ABodyFramedInMemoryGivesTheSpooledContainer) {
  // Sizes around the chunk boundaries, stored and compressed frames alike,
  // and enough chunks for several to be compressed side by side.
  struct Case {
    std::size_t size;
    bool compress;
  };
  // One byte below, at and above a chunk; 21 chunks with a 7-byte tail; five chunks stored with
  // compression off; and empty content, which has no chunks.
  const Case cases[] = {{1, true},     {65535, true},          {65536, true},
                        {65537, true}, {20 * 65536 + 7, true}, {300000, false},
                        {0, true}};
  for (const Case& c : cases) {
    TempDir dir;
    const Bytes content = semi_compressible(c.size, 7);
    const EncodeOptions options{.chunk_size = 65536, .level = 3, .compress = c.compress};
    Bytes spooled;
    // This container is the reference for the two encodings that follow. It goes into an empty
    // output, so it can be compared whole.
    ASSERT_TRUE(encode_inner(Source::memory(content), spooled, options, nullptr, dir.path()))
        << c.size;
    Bytes in_memory = {0xee};  // what the caller already holds stays in front
    auto summary = encode_in_memory(content, in_memory, options);
    ASSERT_TRUE(summary) << c.size;
    // The reported length covers the container alone: in_memory itself is one byte longer because
    // of the byte in front.
    EXPECT_EQ(summary->container_len, spooled.size()) << c.size;
    EXPECT_EQ(in_memory.front(), 0xee);
    EXPECT_TRUE(Bytes(in_memory.begin() + 1, in_memory.end()) == spooled) << c.size;
    // A file source gives the same container behind what the output held.
    Bytes after = {0x11, 0x22, 0x33};
    ASSERT_TRUE(encode_inner(Source::file(open_read(write_temp(dir.path(), "source", content))),
                             after, options, nullptr, dir.path()))
        << c.size;
    EXPECT_TRUE(Bytes(after.begin(), after.begin() + 3) == Bytes({0x11, 0x22, 0x33})) << c.size;
    EXPECT_TRUE(Bytes(after.begin() + 3, after.end()) == spooled) << c.size;
  }
}

TEST(RoundTripTest, ALargeFilesBodyFramedInPlaceGivesTheSpooledContainer) {
  // A body framed straight into the output, after room for its header:
  // that room follows whatever the output held already, and the container
  // is the one a spooled body gives, full and delta alike.
  TempDir dir;
  // Nine chunks of 4 MiB, the last one 5 bytes long.
  const std::size_t size = (32u << 20) + 5;
  const Bytes base = semi_compressible(size, 31);
  const Bytes content = edited(base, size);
  const EncodeOptions options{.chunk_size = kChunk, .level = 1};
  const fs::path source = write_temp(dir.path(), "source", content);
  const fs::path base_file = write_temp(dir.path(), "base", base);
  for (bool delta : {false, true}) {
    SCOPED_TRACE(delta ? "delta" : "full");
    Bytes spooled;
    Bytes in_place = {0x11, 0x22, 0x33};
    if (delta) {
      // One prepared base serves both encodings below. It is passed by pointer, so the first
      // encoding leaves it in place for the second.
      auto prepared = prepare_base(open_read(base_file), kMaxBaseSize);
      ASSERT_TRUE(prepared);
      ASSERT_TRUE(encode_inner(Source::memory(content), spooled, options, &*prepared, dir.path()));
      ASSERT_TRUE(
          encode_inner(Source::file(open_read(source)), in_place, options, &*prepared, dir.path()));
    } else {
      ASSERT_TRUE(encode_inner(Source::memory(content), spooled, options, nullptr, dir.path()));
      ASSERT_TRUE(
          encode_inner(Source::file(open_read(source)), in_place, options, nullptr, dir.path()));
    }
    // Checked with ASSERT because the slices below start three bytes in and need an output at
    // least that long.
    ASSERT_EQ(in_place.size(), spooled.size() + 3);
    EXPECT_TRUE(Bytes(in_place.begin(), in_place.begin() + 3) == Bytes({0x11, 0x22, 0x33}));
    EXPECT_TRUE(Bytes(in_place.begin() + 3, in_place.end()) == spooled);
    EXPECT_TRUE(decode_to_file(dir, spooled, delta ? &base : nullptr, size) == content);
  }
}

TEST(RoundTripTest, EncodingsSideBySideGiveTheContainersOfOneAlone) {
  // Encodings that run at once share the process's compression lanes, so
  // most get fewer than one alone: every container must still be the one
  // an encoding alone gives, in full and as a delta, from memory and from a
  // file, and decode to its content.
  TempDir dir;
  constexpr std::size_t kPiece = 1u << 20;
  // Thirteen chunks of 1 MiB, the last one 5 bytes long, so a single encoding has work for several
  // lanes.
  const Bytes base = semi_compressible(12 * kPiece + 5, 41);
  struct Case {
    Bytes content;
    bool delta;
    bool compress;
  };
  std::vector<Case> cases;
  // Each size gives three full cases: compressible content, random content, and compressible
  // content with compression off. With the two deltas added below there are 20 cases.
  for (std::size_t size :
       {std::size_t{0}, std::size_t{1}, kPiece - 1, kPiece, kPiece + 1, 12 * kPiece + 5}) {
    cases.push_back({semi_compressible(size, size + 1), false, true});
    cases.push_back({random_bytes(size, size + 2), false, true});
    cases.push_back({semi_compressible(size, size + 3), false, false});
  }
  cases.push_back({edited(base, base.size()), true, true});
  cases.push_back({edited(base, 3 * kPiece + 1), true, true});
  // Prepared once and then shared by the delta encodings, including those that run at the same
  // time on different threads.
  auto prepared = prepare_base(open_read(write_temp(dir.path(), "base", base)), kMaxBaseSize);
  ASSERT_TRUE(prepared);

  // Runs on many threads at once, so it only reads cases and prepared and keeps its output local.
  // The source file's name carries the case number; during the parallel part each case is encoded
  // from a file by one thread, so no two threads write the same path.
  auto encode = [&](std::size_t i, bool from_file) -> Bytes {
    const Case& c = cases[i];
    const EncodeOptions options{.chunk_size = kPiece, .level = 3, .compress = c.compress};
    Source source = Source::memory(c.content);
    if (from_file)
      source =
          Source::file(open_read(write_temp(dir.path(), "source" + std::to_string(i), c.content)));
    Bytes out;
    auto r =
        encode_inner(std::move(source), out, options, c.delta ? &*prepared : nullptr, dir.path());
    // EXPECT rather than ASSERT: a failed ASSERT returns from the function without a value, which
    // does not compile in a lambda that returns Bytes.
    EXPECT_TRUE(r) << i;
    return out;
  };
  // The references are made one after another, before any thread starts, so nothing competes with
  // them for lanes.
  std::vector<Bytes> alone(cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) alone[i] = encode(i, false);

  // Every case at once, each on its own thread, from memory and from a file.
  std::vector<Bytes> together(2 * cases.size());
  // Expects one arrival per thread, 40 for 20 cases. No encoding begins until the last thread has
  // arrived, which makes them overlap rather than run off one by one as they are created.
  std::barrier start(static_cast<std::ptrdiff_t>(together.size()));
  {
    // The enclosing block matters: leaving it destroys the jthreads, which joins them, so every
    // element of together is written before the loop below reads it.
    std::vector<std::jthread> threads;
    for (std::size_t k = 0; k < together.size(); ++k) {
      threads.emplace_back([&, k] {
        start.arrive_and_wait();
        // The lower half of the indexes encodes from memory, the upper half from a file. With 20
        // cases, k = 3 is case 3 from memory and k = 23 is case 3 from its file.
        together[k] = encode(k % cases.size(), k >= cases.size());
      });
    }
  }
  for (std::size_t k = 0; k < together.size(); ++k) {
    const std::size_t i = k % cases.size();
    SCOPED_TRACE("case " + std::to_string(i) + (k >= cases.size() ? " from a file" : ""));
    EXPECT_TRUE(together[k] == alone[i]);
    EXPECT_TRUE(decode_to_file(dir, together[k], cases[i].delta ? &base : nullptr,
                               cases[i].content.size()) == cases[i].content);
  }
}

TEST(RoundTripTest, DeltaUsesTheBaseTailAsReference) {
  TempDir dir;
  // Random and smaller than kChunk, so the content is a single chunk and whatever the delta saves
  // has to come from the base, not from repeats within the content.
  const Bytes base = random_bytes(1 << 20);
  const Bytes content = edited(base, base.size());
  auto delta = encode_file(dir, content, &base, {.chunk_size = kChunk, .level = 3});
  Bytes full = encode_full_bytes(content, {.chunk_size = kChunk, .level = 3});
  // Random content does not compress alone, but nearly vanishes against its base.
  EXPECT_GT(full.size(), content.size());
  // A fiftieth is 20971 bytes of a 1 MiB content. The differences come to 11 changed bytes, a
  // 200-byte cut and 200 bytes at the end, far below that.
  EXPECT_LT(delta.container.size(), content.size() / 50);
  EXPECT_EQ(decode_to_file(dir, delta.container, &base, content.size()), content);
}

TEST(RoundTripTest, ABaseInMemoryGivesTheContainerOfTheBaseFile) {
  // Small and multi-chunk content, a base shorter and longer than the
  // content, an empty base and an empty source.
  struct Case {
    std::size_t base;
    std::size_t content;
  };
  const Case cases[] = {
      {300000, 300000}, {20 * 65536 + 7, 9 * 65536}, {5000, 400000}, {0, 70000}, {70000, 0}};
  for (const Case& c : cases) {
    TempDir dir;
    const Bytes base = semi_compressible(c.base, 3);
    // The base's length decides what the content shares with it: a 5000-byte base gives its bytes
    // with one of them changed and nothing cut, followed by 395000 new ones; an empty base leaves
    // the content entirely new.
    const Bytes content = edited(base, c.content);
    const EncodeOptions options{.chunk_size = 65536, .level = 3};
    auto from_file = encode_file(dir, content, &base, options);
    // A base held in memory travels with its BLAKE3 hash, which the caller computes.
    const MemoryBase held{base, kestrin::base::blake3(base)};
    Bytes from_memory = {0xee};
    auto r = encode_delta_against(Source::memory(content), from_memory, options, held, dir.path());
    // Two layers to test: the outer result says whether encoding failed, the inner one whether a
    // container was produced or the encoding gave up. No bound is passed here, so it must produce
    // one.
    ASSERT_TRUE(r && *r) << c.base << " " << c.content;
    EXPECT_EQ((*r)->container_len, from_file.container.size());
    EXPECT_TRUE(Bytes(from_memory.begin() + 1, from_memory.end()) == from_file.container)
        << c.base << " " << c.content;

    Bytes got;
    BytesSink sink(got);
    // The container decoded here came from the base file, which shows that either form of base can
    // decode what the other encoded.
    auto decoded = decode_delta_against(held, from_file.container, sink, limits_for(c.content));
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_TRUE(got == content);
  }
}

TEST(RoundTripTest, ADeltaGivesUpOnceItCannotBeShorterThanItsRival) {
  TempDir dir;
  const Bytes base = random_bytes(10 * 65536, 5);
  const EncodeOptions options{.chunk_size = 65536, .level = 3};
  const MemoryBase held{base, kestrin::base::blake3(base)};
  // Close to its base the delta is tiny; unrelated content makes it long.
  for (const Bytes& content : {edited(base, base.size()), random_bytes(base.size(), 11)}) {
    // Encoded without a bound first, to learn the exact length that the bounds below are set
    // around.
    Bytes whole;
    auto full = encode_delta_against(Source::memory(content), whole, options, held);
    ASSERT_TRUE(full && *full);
    const std::uint64_t len = whole.size();
    // A bound of the container's own length: not shorter, so abandoned, and
    // a bound one byte longer lets it finish, unchanged.
    for (const std::uint64_t bound : {len, len + 1}) {
      // The bound is an atomic, so another thread could lower it during the encoding; here it
      // keeps one value throughout, which makes the outcome predictable.
      std::atomic<std::uint64_t> give_up_at{bound};
      Bytes out = {0xee};
      auto r = encode_delta_against(Source::memory(content), out, options, held, {}, &give_up_at);
      ASSERT_TRUE(r);
      if (bound == len) {
        // Giving up is not an error: r holds a value, but an empty one, and the output is back to
        // the byte it held before the call.
        EXPECT_FALSE(*r);
        EXPECT_EQ(out, Bytes{0xee});
      } else {
        ASSERT_TRUE(*r);
        EXPECT_TRUE(Bytes(out.begin() + 1, out.end()) == whole);
      }
    }
  }
  // A bound the first round of chunks already passes stops there.
  const Bytes unrelated = random_bytes(base.size(), 12);
  // Random content unrelated to the base takes about 65536 bytes per chunk, so 100 bytes are
  // exceeded as soon as any chunk is done.
  std::atomic<std::uint64_t> tiny{100};
  Bytes out;
  auto r = encode_delta_against(Source::memory(unrelated), out, options, held, {}, &tiny);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_TRUE(out.empty());
}

// A copy frame decoded after a prefix gives the stretch it names, whatever
// its length (one match or many blocks, a last block cut short) and its
// distance (offset codes change at powers of two); a distance beyond the
// prefix is refused by the decoder.
TEST(RoundTripTest, ACopyFrameGivesTheStretchOfThePrefixItNames) {
  const Bytes prefix = random_bytes((1u << 20) + 123, 21);
  const std::uint64_t whole = prefix.size();
  struct Case {
    std::uint64_t len;
    std::uint64_t distance;
  };
  // The values sit on edges of the zstd format. Match lengths of 35, 131 and 65539 each begin a
  // new length code. A distance is coded with 3 added, so 4093 becomes 4096, the start of a new
  // offset code. Blocks hold at most 131072 bytes, so 131073, 131074 and 131075 leave 1, 2 and 3
  // bytes for a last block, around the shortest possible match of 3.
  const Case cases[] = {
      {16, 16},
      {34, 1000},
      {35, 1000},
      {130, 4093},
      {131, 4094},
      {65539, 65539},
      {131072, whole},
      {131073, 131073},
      {131074, 200000},
      {131075, 1u << 19},
      {262146, whole - 5},
      {(1u << 20) + 123, whole},
      {300000, 300000},
      {1000, (1u << 20) - 3},
  };
  // Distance counts back from the end of the prefix, where the decoded content begins: a distance
  // of whole starts at the prefix's first byte, 1000 starts 1000 bytes before its end. No case has
  // len greater than distance, so the view stays inside the prefix.
  auto stretch = [&](std::uint64_t len, std::uint64_t distance) {
    const auto from = prefix.data() + (whole - distance);
    return ByteView(from, len);
  };
  for (const Case& c : cases) {
    detail::CCtxPtr cctx;
    detail::Buffer room;
    auto len = detail::copy_frame(cctx, room, stretch(c.len, c.distance), whole, c.distance);
    ASSERT_TRUE(len && *len) << c.len << " " << c.distance;
    // A few bytes for each 128 KiB.
    EXPECT_LE(**len, 32 + 16 * (c.len / 131072 + 1)) << c.len << " " << c.distance;
    const ByteView frame(room.data(), **len);
    detail::DCtxPtr ctx;
    detail::Buffer got;
    auto r = detail::decompress(ctx, got, frame, c.len, prefix, 30);
    ASSERT_TRUE(r) << c.len << " " << c.distance << ": " << r.error().message();
    const ByteView want = stretch(c.len, c.distance);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin(), want.end()))
        << c.len << " " << c.distance;
    // zstd's own decoder agrees.
    Bytes direct(c.len);
    ZSTD_DCtx* d = ZSTD_createDCtx();
    // The prefix has to be set before the call that decodes, and it applies to that one frame
    // only. zstd refers to the bytes rather than copying them, so prefix must outlive the call.
    ZSTD_DCtx_refPrefix(d, prefix.data(), prefix.size());
    const std::size_t n =
        ZSTD_decompressDCtx(d, direct.data(), direct.size(), frame.data(), frame.size());
    // Freed before the ASSERT, which would leave the function early and skip it.
    ZSTD_freeDCtx(d);
    ASSERT_FALSE(ZSTD_isError(n)) << ZSTD_getErrorName(n);
    EXPECT_TRUE(std::equal(direct.begin(), direct.end(), got.begin()));
  }
  detail::CCtxPtr cctx;
  detail::Buffer room;
  const Bytes hundred(100, 7);
  // One byte further back than the prefix reaches. copy_frame builds the frame all the same; the
  // refusal comes from decompress below.
  auto beyond = detail::copy_frame(cctx, room, hundred, whole, whole + 1);
  ASSERT_TRUE(beyond && *beyond);
  detail::DCtxPtr ctx;
  detail::Buffer got;
  EXPECT_CODEC_ERROR(detail::decompress(ctx, got, ByteView(room.data(), **beyond), 100, prefix, 30),
                     CodecError::Corrupt, "invalid zstd frame or excessive window");
  // Two bytes are shorter than zstd's shortest match, and a distance of 0 names no earlier byte,
  // so neither has a copy frame and the outer result is false.
  EXPECT_FALSE(detail::copy_frame(cctx, room, ByteView(hundred.data(), 2), whole, 20));
  EXPECT_FALSE(detail::copy_frame(cctx, room, hundred, whole, 0));
}

// Chunks that repeat the base at their own offset are stored as copies of
// it; the rest are compressed against the base as before. The container is
// the same from a file and from memory and decodes to the content.
TEST(RoundTripTest, ChunksThatRepeatTheBaseInPlaceBecomeCopies) {
  // 398216 bytes: with chunks of 65536, six full ones and a seventh of 5000 bytes.
  const Bytes base = semi_compressible(3 * 131072 + 5000, 31);
  // Replaces len bytes at offset at with noise and keeps the total length, so every other byte
  // stays at its offset in the base.
  auto rewritten = [&](std::size_t at, std::size_t len) {
    Bytes out = base;
    const Bytes noise = random_bytes(len, at + 1);
    std::copy(noise.begin(), noise.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
    return out;
  };
  Bytes appended = base;
  kestrin::base::append(appended, semi_compressible(70000, 32));
  const Bytes cut(base.begin(), base.end() - 4000);
  // The same bytes in a different order: the content begins with what the base holds from offset
  // 200000, so no chunk repeats the base at its own offset.
  Bytes swapped(base.begin() + 200000, base.end());
  swapped.insert(swapped.end(), base.begin(), base.begin() + 200000);
  struct Case {
    const char* name;
    Bytes content;
    std::uint64_t chunk;
    // Frames that copy the base; none to check where zstd's compression
    // against the base finds the same single match a copy frame states.
    std::optional<std::size_t> copies;
  };
  // The counts follow from the chunk grid. Bytes 200000 to 230000 lie within the fourth chunk of
  // 65536, leaving 6 of 7. Appending extends the seventh chunk past the base's end, so the first 6
  // remain. Cutting 4000 bytes leaves a last chunk of 1000 that still matches in place. Chunks of
  // 64 give 6222 copies, and the final 8 bytes do not count as one.
  const Case cases[] = {
      {"same", base, 65536, 7},
      {"rewritten in the middle", rewritten(200000, 30000), 65536, 6},
      {"appended", appended, 65536, 6},
      {"cut short", cut, 65536, 7},
      {"halves swapped", swapped, 65536, 0},
      {"chunks of 128 KiB and one byte", base, 131073, 4},
      {"chunks of 128 KiB and two bytes", base, 131074, 4},
      {"chunks of 128 KiB and three bytes", rewritten(10, 10), 131075, 3},
      {"shortest copied chunk", base, 64, base.size() / 64},
      {"chunks too short to copy", Bytes(base.begin(), base.begin() + 6300), 63, std::nullopt},
  };
  const MemoryBase held{base, kestrin::base::blake3(base)};
  for (const Case& c : cases) {
    TempDir dir;
    const EncodeOptions options{.chunk_size = c.chunk, .level = 3};
    auto from_file = encode_file(dir, c.content, &base, options);
    Bytes from_memory;
    auto r = encode_delta_against(Source::memory(c.content), from_memory, options, held);
    ASSERT_TRUE(r && *r) << c.name;
    EXPECT_TRUE(from_memory == from_file.container) << c.name;
    // Counts copies without help from the encoder: for each frame, the copy frame for that piece
    // is built afresh and compared byte for byte with what the container stores.
    std::size_t copies = 0;
    std::uint64_t at = 0;
    for (const FrameInfo& f : frames_of(from_memory)) {
      detail::CCtxPtr cctx;
      detail::Buffer room;
      // A frame that runs past the base's end cannot repeat it in place. The check also keeps the
      // distance below from going under zero.
      if (at + f.raw_len <= base.size()) {
        const ByteView piece(c.content.data() + at, f.raw_len);
        // The distance that leads from the content's start back to offset at in the base. For the
        // second chunk of 65536 that is 398216 - 65536 = 332680.
        auto len = detail::copy_frame(cctx, room, piece, base.size(), base.size() - at);
        const ByteView stored(from_memory.data() + f.offset + kFrameHeaderLen, f.stored_len);
        // Lengths are compared first, since std::equal reads as many bytes from room as stored
        // has.
        if (len && *len && **len == stored.size() &&
            std::equal(stored.begin(), stored.end(), room.begin()))
          ++copies;
      }
      // Advances by the raw length, as at is an offset in the content and not in the container.
      at += f.raw_len;
    }
    if (c.copies) {
      EXPECT_EQ(copies, *c.copies) << c.name;
    }
    Bytes got;
    BytesSink sink(got);
    auto decoded = decode_delta_against(held, from_memory, sink, limits_for(c.content.size()));
    ASSERT_TRUE(decoded) << c.name << ": " << decoded.error().message();
    EXPECT_TRUE(got == c.content) << c.name;
    EXPECT_EQ(decode_to_file(dir, from_memory, &base, c.content.size()), c.content) << c.name;
  }
}

// A frame of copies around other bytes decodes to the chunk: copies at the
// chunk's two ends and between bytes of either kind, from the far start of
// the prefix or near its end.
TEST(RoundTripTest, CopiesAroundOtherBytesDecodeToTheChunk) {
  const Bytes prefix = random_bytes(300000, 51);
  for (const std::uint64_t distance : {std::uint64_t{300000}, std::uint64_t{70000}}) {
    // Each run is an offset in the chunk and a length, in ascending order without overlap. The
    // first starts at 0 and the last ends at 30000, the chunk's end; the run of 3 is as short as a
    // zstd match can be. Together they cover 24003 bytes and leave 5997 of text.
    const std::vector<detail::CopyRun> runs = {{0, 5000}, {8000, 10000}, {20000, 3}, {21000, 9000}};
    const Bytes text = semi_compressible(30000, 52);
    Bytes chunk(text.begin(), text.end());
    chunk.resize(30000);
    // Where in the prefix the chunk's offset 0 maps to: 0 for a distance of 300000, and 230000 for
    // 70000. Each run is copied from start plus its own offset, so one distance serves them all.
    const std::size_t start = prefix.size() - distance;
    for (const auto& run : runs) {
      std::copy_n(prefix.begin() + static_cast<std::ptrdiff_t>(start + run.at), run.len,
                  chunk.begin() + static_cast<std::ptrdiff_t>(run.at));
    }
    detail::CCtxPtr ctx;
    detail::Buffer room;
    auto len = detail::compress_around_copies(ctx, room, chunk, 3, prefix.size(), runs, distance);
    ASSERT_TRUE(len && *len) << distance;
    detail::DCtxPtr dctx;
    detail::Buffer got;
    auto r = detail::decompress(dctx, got, ByteView(room.data(), **len), chunk.size(), prefix, 30);
    ASSERT_TRUE(r) << distance << ": " << r.error().message();
    EXPECT_TRUE(std::equal(got.begin(), got.end(), chunk.begin(), chunk.end())) << distance;
    // The text between the copies is compressed, the copies cost nearly nothing.
    EXPECT_LT(**len, 4000u) << distance;
  }
}

// A chunk edited in place is stored as copies around its edits when those
// do not come from elsewhere in the base; a stretch moved from elsewhere is
// left to compression against the prefix, which finds it.
TEST(RoundTripTest, EditedChunksAreCopiesAroundEditsThatAreNew) {
  // Random, so neither the base nor a stretch of it compresses by itself. It makes four chunks of
  // 262144 bytes and a fifth of 999.
  const Bytes base = random_bytes(4 * 262144 + 999, 40);
  // Overwrites in place without changing the length. The piece has to fit inside the target.
  auto put = [](Bytes& into, std::size_t at, const Bytes& what) {
    std::copy(what.begin(), what.end(), into.begin() + static_cast<std::ptrdiff_t>(at));
  };
  Bytes rewritten = base;
  put(rewritten, 300000, random_bytes(20000, 41));
  Bytes moved = base;
  // The stretch comes from the fourth chunk's range and lands in the second, so a copy at the
  // chunk's own offset cannot supply it.
  put(moved, 300000, Bytes(base.begin() + 900000, base.begin() + 920000));
  Bytes scattered = base;
  put(scattered, 270000, random_bytes(1000, 42));
  put(scattered, 400000, semi_compressible(100, 43));
  // 524188 + 100 = 524288, the exact end of the second chunk, so no copy follows this edit.
  put(scattered, 524188, random_bytes(100, 44));
  Bytes appended = base;
  kestrin::base::append(appended, random_bytes(30000, 45));
  struct Case {
    const char* name;
    Bytes content;
    std::size_t most;  // container bytes
  };
  // Each limit is the new content plus a small margin: 20000 random bytes rewritten against 22000,
  // 30000 appended against 32000, about 1200 scattered against 4000. The moved stretch is 20000
  // bytes long but has to fit in 3000, which it does only when it is found in the base.
  const Case cases[] = {
      {"a stretch rewritten", rewritten, 22000},
      {"a stretch moved from far in the base", moved, 3000},
      {"edits scattered over a chunk and at its end", scattered, 4000},
      {"appended past the base's end", appended, 32000},
  };
  const MemoryBase held{base, kestrin::base::blake3(base)};
  for (const Case& c : cases) {
    TempDir dir;
    const EncodeOptions options{.chunk_size = 262144, .level = 3};
    Bytes out;
    auto r = encode_delta_against(Source::memory(c.content), out, options, held);
    ASSERT_TRUE(r && *r) << c.name;
    EXPECT_LT(out.size(), c.most) << c.name;
    auto from_file = encode_file(dir, c.content, &base, options);
    EXPECT_TRUE(from_file.container == out) << c.name;
    Bytes got;
    BytesSink sink(got);
    auto decoded = decode_delta_against(held, out, sink, limits_for(c.content.size()));
    ASSERT_TRUE(decoded) << c.name << ": " << decoded.error().message();
    EXPECT_TRUE(got == c.content) << c.name;
  }
}

// A full encoding gives up the same way, against a delta that finished first.
TEST(RoundTripTest, AFullEncodingGivesUpOnceItIsLongerThanItsRival) {
  TempDir dir;
  const EncodeOptions options{.chunk_size = 65536, .level = 3};
  const Bytes content = semi_compressible(10 * 65536 + 9, 6);
  const fs::path src = write_temp(dir.path(), "source", content);
  Bytes whole;
  ASSERT_TRUE(encode_inner(Source::file(open_read(src)), whole, options, nullptr, dir.path()));
  const std::uint64_t len = whole.size();
  // A bound passed early on, one equal to the finished length, which also counts as giving up, and
  // one a byte longer, which lets the encoding finish.
  for (const std::uint64_t bound : {std::uint64_t{100}, len, len + 1}) {
    std::atomic<std::uint64_t> give_up_at{bound};
    Bytes out = {0xee};
    auto r = encode_full_until(Source::file(open_read(src)), out, options, give_up_at, dir.path());
    ASSERT_TRUE(r) << bound;
    if (bound <= len) {
      EXPECT_FALSE(*r) << bound;
      // The byte held beforehand is all that remains, whether the encoding gave up early or at the
      // end.
      EXPECT_EQ(out, Bytes{0xee});
    } else {
      ASSERT_TRUE(*r);
      EXPECT_TRUE(Bytes(out.begin() + 1, out.end()) == whole);
    }
  }
  // Neither abandoned nor finished encodings leave a temporary file beside the source.
  EXPECT_TRUE(dir.names() == std::vector<std::string>{"source"});
}

TEST(RoundTripTest, ABaseInMemoryIsCheckedLikeABaseFile) {
  TempDir dir;
  const Bytes base = semi_compressible(200000, 4);
  const Bytes content = edited(base, base.size());
  auto delta = encode_file(dir, content, &base, {.chunk_size = 65536, .level = 3});
  const Hash32 hash = kestrin::base::blake3(base);
  Bytes got;
  BytesSink sink(got);
  // The base's bytes stay right and one bit of the hash handed over with them changes; that alone
  // has to make the decoder refuse.
  Hash32 wrong = hash;
  wrong.bytes[0] ^= 1;
  EXPECT_CODEC_ERROR(
      decode_delta_against({base, wrong}, delta.container, sink, limits_for(content.size())),
      CodecError::Corrupt, "base BLAKE3 mismatch");
  Limits small = limits_for(content.size());
  // One byte below the base's real size, the tightest limit that must still refuse it.
  small.max_base_size = base.size() - 1;
  EXPECT_CODEC_ERROR(decode_delta_against({base, hash}, delta.container, sink, small),
                     CodecError::Limit, "base size");
  EXPECT_CODEC_ERROR(decode_delta_against({base, hash}, encode_full_bytes(content), sink,
                                          limits_for(content.size())),
                     CodecError::Invalid, "full container requires decode");
  // One sink served all three refused calls, so this shows that each failed before writing any
  // output.
  EXPECT_TRUE(got.empty());
}

TEST(RoundTripTest, IncompressibleChunksAreStoredAndCompressOffStoresAll) {
  // Three chunks of 65536 bytes and one of 3392, hence the four frames expected in both halves of
  // the test.
  const Bytes noise = random_bytes(200000);
  auto frames = frames_of(encode_full_bytes(noise, {.chunk_size = 65536, .level = 19}));
  ASSERT_EQ(frames.size(), 4u);
  for (const auto& f : frames) EXPECT_EQ(f.type, kFrameStored);

  // With compression off the level is never looked at.
  const Bytes text = semi_compressible(200000);
  Bytes stored = encode_full_bytes(text, {.chunk_size = 65536, .level = 1000, .compress = false});
  frames = frames_of(stored);
  ASSERT_EQ(frames.size(), 4u);
  for (const auto& f : frames) {
    EXPECT_EQ(f.type, kFrameStored);
    EXPECT_EQ(f.stored_len, f.raw_len);
  }
  Bytes got;
  BytesSink sink(got);
  ASSERT_TRUE(decode_with_limits(stored, sink, limits_for(text.size())));
  EXPECT_EQ(got, text);
}

// A chunk is kept as a zstd frame exactly when zstd makes it at least one
// byte shorter; found by growing a compressible head in front of noise.
TEST(RoundTripTest, ZstdFrameIsKeptUpToOneByteShorterThanTheChunk) {
  const std::size_t len = 256;
  bool saw_boundary = false;
  for (std::size_t zeros = 0; zeros < 40; ++zeros) {
    // The seed is the same in every round, so the chunks differ only in how many of their first
    // bytes are zero, and the compressed size moves in small steps.
    Bytes chunk = random_bytes(len, 40);
    std::fill_n(chunk.begin(), zeros, 0);
    // The frame exactly as the encoder makes it, measured on its own.
    ZSTD_CCtx* c = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, 3);
    ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, 10);
    ZSTD_CCtx_setPledgedSrcSize(c, len);
    // Room for the worst case, so a result longer than the chunk comes back as a size and not as
    // an error.
    Bytes bound(ZSTD_compressBound(len));
    std::size_t zsize = ZSTD_compress2(c, bound.data(), bound.size(), chunk.data(), len);
    ZSTD_freeCCtx(c);
    ASSERT_FALSE(ZSTD_isError(zsize));
    // Records whether some round hit exactly 255 bytes. Without such a round the test could pass
    // while the edge between the two frame types went untried.
    saw_boundary |= zsize == len - 1;

    auto frames = frames_of(encode_full_bytes(chunk, {.chunk_size = len, .level = 3}));
    ASSERT_EQ(frames.size(), 1u);
    SCOPED_TRACE("zstd size " + std::to_string(zsize));
    // With a chunk of 256 bytes, a zstd size of 255 is kept, while 256 saves nothing and the chunk
    // is stored.
    if (zsize <= len - 1) {
      EXPECT_EQ(frames[0].type, kFrameZstd);
      EXPECT_EQ(frames[0].stored_len, zsize);
    } else {
      EXPECT_EQ(frames[0].type, kFrameStored);
    }
  }
  EXPECT_TRUE(saw_boundary) << "no chunk compressed to exactly len - 1; widen the search";
}

TEST(RoundTripTest, OptionChecksFailBeforeAnythingIsWritten) {
  struct Case {
    EncodeOptions options;
    CodecError::Kind kind;
    // When this is null the kind beside it is not looked at, so Io in those rows is just a filler.
    const char* text;  // null: accepted
  } cases[] = {
      {{.chunk_size = 0, .level = 3}, CodecError::Limit, "chunk size must be in 1..=64 MiB"},
      {{.chunk_size = (64u << 20) + 1, .level = 99},
       CodecError::Limit,
       "chunk size must be in 1..=64 MiB"},
      {{.chunk_size = 1024, .level = ZSTD_maxCLevel() + 1},
       CodecError::Unsupported,
       "zstd compression level"},
      {{.chunk_size = 1024, .level = ZSTD_minCLevel() - 1},
       CodecError::Unsupported,
       "zstd compression level"},
      {{.chunk_size = 1024, .level = ZSTD_maxCLevel()}, CodecError::Io, nullptr},
      {{.chunk_size = 1024, .level = ZSTD_minCLevel()}, CodecError::Io, nullptr},
      {{.chunk_size = 1, .level = 0}, CodecError::Io, nullptr},
      {{.chunk_size = 64u << 20, .level = 1}, CodecError::Io, nullptr},
      {{.chunk_size = 1024, .level = 1000, .compress = false}, CodecError::Io, nullptr},
  };
  const Bytes content = semi_compressible(3000);
  TempDir dir;
  auto base_path = write_temp(dir.path(), "base", content);
  auto src_path = write_temp(dir.path(), "source", content);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.options.chunk_size) + " level " +
                 std::to_string(c.options.level));
    // Both outputs start with content of their own, so a refused call that cleared or extended
    // them would be noticed.
    Bytes out = {1, 2, 3};
    auto r = encode_inner(Source::memory(content), out, c.options, nullptr);
    Bytes delta_out = {1, 2, 3};
    auto d =
        encode_delta(open_read(base_path), open_read(src_path), delta_out, c.options, dir.path());
    if (!c.text) {
      ASSERT_TRUE(r) << r.error().message();
      ASSERT_TRUE(d) << d.error().message();
      Bytes got;
      BytesSink sink(got);
      // The container begins behind the three bytes the output already held, so those are skipped
      // before decoding.
      ASSERT_TRUE(decode_with_limits(ByteView(out).subspan(3), sink, limits_for(content.size())));
      EXPECT_EQ(got, content);
      continue;
    }
    EXPECT_CODEC_ERROR(r, c.kind, c.text);
    EXPECT_CODEC_ERROR(d, c.kind, c.text);
    EXPECT_EQ(out, (Bytes{1, 2, 3}));
    EXPECT_EQ(delta_out, (Bytes{1, 2, 3}));
  }
}

TEST(RoundTripTest, SourceReadFailureIsIoAndLeavesOutUntouched) {
  TempDir dir;
  // A directory opens for reading without trouble but cannot be read as a file, so the failure
  // appears at the encoder's read and not at the open.
  auto folder = kestrin::base::open_fd(dir.path(), O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(folder);
  Bytes out = {9};
  auto r = encode_inner(Source::file(std::move(*folder)), out, {}, nullptr, dir.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CodecError::Io);
  // The pointer must be known to be set before the next line reads the kind through it.
  ASSERT_NE(r.error().io_error(), nullptr);
  EXPECT_EQ(r.error().io_error()->kind, kestrin::base::IoKind::IsADirectory);
  EXPECT_EQ(out, Bytes{9});
  // The failed encoding must not leave a temporary file in the directory it was given.
  EXPECT_TRUE(dir.names().empty());
}

}  // namespace
}  // namespace kestrin_codec::test
