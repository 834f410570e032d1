// The header layout, its reader's refusals and the decoder limits.

#include <functional>

#include "codec/tests/helpers.h"

namespace kestrin_codec::test {
namespace {

using kestrin::base::Reader;

// Builds the header by hand rather than through Header::write, so the tests pin the byte layout
// itself. Integers are little-endian: magic at 0, format version at 4, codec id at 6, codec
// version at 10, kind at 14, eight bytes of raw size at 15. These 23 bytes plus the 32-byte
// content hash make 55. The index writes in the tests below rely on these offsets.
Bytes empty_full_header() {
  Bytes expected = {'K', 'S', 'C', '1', 1, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  kestrin::base::append(expected, kestrin::base::blake3(ByteView{}).view());
  return expected;
}

TEST(ContainerTest, EmptyFullContainerIsExactly55KnownBytes) {
  Bytes out = {0xAA};  // the container is appended after what out holds
  auto r = encode_inner(Source::memory({}), out, {}, nullptr);
  ASSERT_TRUE(r) << r.error().message();
  Bytes expected = {0xAA};
  kestrin::base::append(expected, empty_full_header());
  EXPECT_EQ(out, expected);
  // The length counts just the appended container, so it is 55 although out now holds 56 bytes.
  EXPECT_EQ(r->container_len, 55u);
  EXPECT_EQ(r->raw_size, 0u);
  EXPECT_EQ(r->codec_id, kCodecFull);

  Bytes sink_bytes;
  BytesSink sink(sink_bytes);
  // subspan(1) steps over the 0xAA byte, since the magic must be the first thing the decoder sees.
  auto d = decode_with_limits(ByteView(out).subspan(1), sink, limits_for(0));
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->container_len, 55u);
  EXPECT_TRUE(sink_bytes.empty());
}

TEST(ContainerTest, DeltaHeaderDiffersOnlyInIdKindAndBaseHash) {
  TempDir dir;
  const Bytes base_content = semi_compressible(1000);
  auto base = prepare_base(open_read(write_temp(dir.path(), "base", base_content)), 1 << 20);
  ASSERT_TRUE(base);
  Bytes out;
  // The content is empty, so no frame follows the header and the whole output can be compared: 55
  // bytes plus the 32-byte base hash give 87.
  auto r = encode_inner(Source::memory({}), out, {}, &*base);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(out.size(), 87u);
  EXPECT_EQ(r->codec_id, kCodecDelta);
  Bytes expected = empty_full_header();
  // Offsets 6 and 14 are the low byte of the codec id and the kind byte. Both must change
  // together, as the reader refuses a header in which they disagree.
  expected[6] = 2;
  expected[14] = 1;
  kestrin::base::append(expected, kestrin::base::blake3(base_content).view());
  EXPECT_EQ(out, expected);

  // Reading and writing back must reproduce the same bytes, and nothing may remain unread, which
  // shows that the reader also consumed the base hash.
  Reader in(out);
  auto h = Header::read(in, limits_for(0));
  ASSERT_TRUE(h);
  EXPECT_EQ(in.remaining(), 0u);
  EXPECT_EQ(h->base_hash, kestrin::base::blake3(base_content));
  Bytes again;
  h->write(again);
  EXPECT_EQ(again, out);
}

// One refusal: mutate edits a fresh copy of a valid header, limits adjusts the matching decoder
// limits, and the read must then fail with this kind and text.
struct HeaderCase {
  const char* name;
  std::function<void(Bytes&)> mutate;
  std::function<void(Limits&)> limits;
  CodecError::Kind kind;
  const char* text;
};

TEST(ContainerTest, HeaderReaderRefusesEachBrokenField) {
  auto none = [](Limits&) {};
  const HeaderCase cases[] = {
      {"magic", [](Bytes& h) { h[3] = '2'; }, none, CodecError::Invalid, "bad magic"},
      // The version is judged before the (also wrong) codec id.
      {"format version",
       [](Bytes& h) {
         h[4] = 2;
         h[6] = 9;
       },
       none, CodecError::Unsupported, "format version"},
      {"codec id 3", [](Bytes& h) { h[6] = 3; }, none, CodecError::Unsupported, "codec id"},
      {"codec id 0", [](Bytes& h) { h[6] = 0; }, none, CodecError::Unsupported, "codec id"},
      {"codec version", [](Bytes& h) { h[10] = 2; }, none, CodecError::Unsupported,
       "codec version"},
      {"id 2 kind 0", [](Bytes& h) { h[6] = 2; }, none, CodecError::Invalid,
       "codec id and kind disagree"},
      {"id 1 kind 1", [](Bytes& h) { h[14] = 1; }, none, CodecError::Invalid,
       "codec id and kind disagree"},
      {"kind 2", [](Bytes& h) { h[14] = 2; }, none, CodecError::Invalid,
       "codec id and kind disagree"},
      {"raw size one more", [](Bytes& h) { h[15] = 101; },
       [](Limits& l) { l.max_raw_size = UINT64_MAX; }, CodecError::Corrupt,
       "raw size differs from the expected revision size"},
      {"raw size one less", [](Bytes& h) { h[15] = 99; }, none, CodecError::Corrupt,
       "raw size differs from the expected revision size"},
      {"over max without expectation", [](Bytes&) {},
       [](Limits& l) {
         // With no expected size the cap alone decides: the header declares 100, one more than 99.
         // The kind is then Limit, not Corrupt as for a size mismatch.
         l.expected_raw_size.reset();
         l.max_raw_size = 99;
       },
       CodecError::Limit, "raw size"},
  };
  Bytes valid = encode_full_bytes(semi_compressible(100));
  Bytes header(valid.begin(), valid.begin() + kFullHeaderLen);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes h = header;
    c.mutate(h);
    // The expected size matches the header's 100 bytes, so a refusal comes from the case's own
    // change and not from the starting point.
    Limits limits = limits_for(100);
    c.limits(limits);
    Reader in(h);
    EXPECT_CODEC_ERROR(Header::read(in, limits), c.kind, c.text);
  }
  // The same header within a raw-size cap, without an expected size, is read.
  Limits capped = limits_for(0);
  // The expectation of 0 would refuse this header, so it is dropped. A declared size of 100 under
  // a cap of 100 passes, so the cap is inclusive.
  capped.expected_raw_size.reset();
  capped.max_raw_size = 100;
  Reader in(header);
  EXPECT_TRUE(Header::read(in, capped));
}

TEST(ContainerTest, HeaderCutAnywhereIsTruncated) {
  Bytes full = encode_full_bytes({});
  TempDir dir;
  auto base = prepare_base(open_read(write_temp(dir.path(), "b", semi_compressible(10))), 100);
  ASSERT_TRUE(base);
  Bytes delta;
  ASSERT_TRUE(encode_inner(Source::memory({}), delta, {}, &*base));
  for (const Bytes* c : {&full, &delta}) {
    // Both containers are header only, so each proper prefix, from 0 bytes up to 54 or 86, ends
    // inside the header. The complete length is left out because it would be read successfully.
    for (std::size_t n = 0; n < c->size(); ++n) {
      SCOPED_TRACE(n);
      Reader in(ByteView(*c).first(n));
      EXPECT_CODEC_ERROR(Header::read(in, limits_for(0)), CodecError::Corrupt, "truncated input");
    }
  }
}

TEST(ContainerTest, LimitsAreCheckedBeforeAnyInput) {
  // The cases sit on the edges of both ranges: 67108864 is 64 MiB and accepted, one more is
  // refused, and window logs 10 and 30 pass while 9 and 31 do not.
  struct Case {
    std::uint32_t frame_limit;
    std::uint32_t window_log;
    const char* text;  // null: accepted
  } cases[] = {
      {0, 30, "frame limit must be in 1..=64 MiB"},
      {67108865, 30, "frame limit must be in 1..=64 MiB"},
      {0, 9, "frame limit must be in 1..=64 MiB"},  // the frame limit is judged first
      {1024, 9, "window log must be in 10..=30"},
      {1024, 31, "window log must be in 10..=30"},
      {67108864, 10, nullptr},
      {1, 30, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.frame_limit) + "/" + std::to_string(c.window_log));
    Limits l = limits_for(0);
    l.frame_limit = c.frame_limit;
    l.window_log = c.window_log;
    if (!c.text) {
      EXPECT_TRUE(l.validate());
      continue;
    }
    EXPECT_CODEC_ERROR(l.validate(), CodecError::Limit, c.text);
    // A decoder refuses them even for input that is no container at all.
    Bytes sink_bytes;
    BytesSink sink(sink_bytes);
    // The input has no valid magic, so getting a Limit error shows the limits were judged before
    // the header.
    EXPECT_CODEC_ERROR(decode_with_limits(kestrin::base::as_bytes("junk"), sink, l),
                       CodecError::Limit, c.text);
    EXPECT_CODEC_ERROR(
        decode_delta_with_limits(UniqueFd(), kestrin::base::as_bytes("junk"), sink, l),
        CodecError::Limit, c.text);
  }
}

// A frame is a type byte, a 32-bit raw length, a 32-bit stored length and then the payload.
TEST(ContainerTest, FrameLengthsDecideCanonicalForm) {
  // 01 / raw 10 / stored 10 is a non-canonical zstd frame; type 0 with the
  // same lengths is a valid stored frame.
  const Bytes content = kestrin::base::to_bytes("0123456789");
  Bytes c;
  Header h;
  h.content_hash = kestrin::base::blake3(content);
  h.raw_size = 10;
  h.write(c);
  c.push_back(kFrameZstd);
  kestrin::base::append_le32(c, 10);
  kestrin::base::append_le32(c, 10);
  kestrin::base::append(c, content);
  Bytes got;
  BytesSink sink(got);
  // The payload is plain digits, yet the error names the lengths: a zstd frame has to be smaller
  // than its raw data, and 10 is not below 10.
  EXPECT_CODEC_ERROR(decode_with_limits(c, sink, limits_for(10)), CodecError::Invalid,
                     "noncanonical expanded zstd frame");
  // The first byte after the header is the frame type, so this changes nothing else. The sink is
  // reused, so the comparison with content also shows that the refused decode wrote nothing to it.
  c[kFullHeaderLen] = kFrameStored;
  auto d = decode_with_limits(c, sink, limits_for(10));
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(got, content);
  EXPECT_EQ(d->container_len, c.size());
}

}  // namespace
}  // namespace kestrin_codec::test
