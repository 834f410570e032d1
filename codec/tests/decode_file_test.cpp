// Decoding into a staging file: content of many frames comes out byte-exact,
// and a damaged container is refused with the reason the decoder that stages
// its output gives, the earliest damage first.

#include <unistd.h>

#include <algorithm>
#include <functional>

#include "codec/detail.h"
#include "codec/tests/helpers.h"

namespace kestrin_codec::test {
namespace {

// The damage cases name frames by index up to 40, so a larger chunk would need more content: the
// 13,400,000 bytes of sample_content make 52 chunks of this size, the last one short.
constexpr std::size_t kChunk = 256u << 10;

// About 12 MiB in 256 KiB chunks: compressed and stored frames alternate
// in runs, so the frames differ in size and in decoding cost.
Bytes sample_content() {
  Bytes content;
  // Each round of three adds 900,000 + 900,000 + 700,000 bytes. Five rounds give 12,500,000, still
  // below 12 MiB (12,582,912), so one more compressible piece ends the loop at 13,400,000. The
  // index is also the seed, which makes the pieces differ from one another.
  for (std::uint64_t i = 0; content.size() < (12u << 20); ++i) {
    kestrin::base::append(content,
                          i % 3 == 2 ? random_bytes(700000, i) : semi_compressible(900000, i));
  }
  return content;
}

Bytes file_bytes(const fs::path& p) {
  auto bytes = kestrin::base::read_file(p, 1u << 30);
  EXPECT_TRUE(bytes);
  return bytes ? std::move(*bytes) : Bytes();
}

// A new, empty output file for a decoder, open for writing only. O_EXCL makes the open fail when
// "staged" already exists in the folder, and nothing here deletes it, so a test must remove the
// path before it builds another Staging in the same folder.
struct Staging {
  explicit Staging(const TempDir& dir) : path(dir.path() / "staged") {
    auto f = kestrin::base::open_fd(path, O_WRONLY | O_CREAT | O_EXCL, 0600);
    EXPECT_TRUE(f);
    if (f) fd = std::move(*f);
  }
  fs::path path;
  UniqueFd fd;
};

// Checks that each piece it is told of follows the one before it and is in
// the file already.
struct Watcher final : WriteWatch {
  // Needs a descriptor of its own because the one in Staging cannot read. The file must therefore
  // exist already, and `content`, kept by reference, must outlive the watcher.
  Watcher(const fs::path& path, const Bytes& content) : fd(open_read(path)), content(content) {}
  void written(std::uint64_t offset, std::uint64_t length) override {
    EXPECT_EQ(offset, next);
    // Moves on even after a mismatch, so one gap costs one failure: pieces at 0..100 and 200..300
    // fail once, and the next is expected at 300.
    next = offset + length;
    // Leaves the function on failure, before std::equal could read past the end of `content`.
    ASSERT_LE(next, content.size());
    Bytes back(static_cast<std::size_t>(length));
    // Reading back during the call proves that the bytes were written before the watcher was told,
    // which a look at the finished file could not show.
    EXPECT_EQ(::pread(fd.get(), back.data(), back.size(), static_cast<off_t>(offset)),
              static_cast<ssize_t>(length));
    EXPECT_TRUE(std::equal(back.begin(), back.end(),
                           content.begin() + static_cast<std::ptrdiff_t>(offset)));
    ++calls;
  }
  UniqueFd fd;
  const Bytes& content;
  std::uint64_t next = 0;
  std::size_t calls = 0;
};

// The content encoded as a delta against the file at `base_path`; empty
// when it cannot be.
Bytes delta_of(const Bytes& content, const fs::path& base_path) {
  auto base = prepare_base(open_read(base_path), 1u << 30);
  EXPECT_TRUE(base);
  Bytes delta;
  // The test of `base` comes first so that a failed prepare_base is not dereferenced. An encoding
  // error records no failure here; the callers notice it by asserting that the delta is not empty.
  if (!base ||
      !encode_inner(Source::memory(content), delta, {.chunk_size = kChunk, .level = 1}, &*base)) {
    return {};
  }
  return delta;
}

TEST(DecodeFileTest, LargeFullAndDeltaContainersDecodeExactly) {
  TempDir dir;
  const Bytes content = sample_content();
  const Bytes full = encode_full_bytes(content, {.chunk_size = kChunk, .level = 1});
  ASSERT_GT(frames_of(full).size(), 40u);

  Bytes base_content = content;
  // The base is the first 9 MiB of the content with 5,000 bytes overwritten, so the delta has to
  // cover long matches, a changed stretch near the start and 3,962,816 bytes beyond the end of the
  // base.
  base_content.resize(9u << 20);
  std::fill_n(base_content.begin() + 4096, 5000, 0x5A);
  const fs::path base_path = write_temp(dir.path(), "base", base_content);
  const Bytes delta = delta_of(content, base_path);
  ASSERT_FALSE(delta.empty());

  for (bool is_delta : {false, true}) {
    SCOPED_TRACE(is_delta ? "delta" : "full");
    Staging out(dir);
    auto r = is_delta ? decode_delta_to_file_with_limits(open_read(base_path), delta, out.fd.get(),
                                                         limits_for(content.size()))
                      : decode_to_file_with_limits(full, out.fd.get(), limits_for(content.size()));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->raw_size, content.size());
    EXPECT_EQ(r->content_hash, kestrin::base::blake3(content));
    EXPECT_EQ(r->container_len, is_delta ? delta.size() : full.size());
    EXPECT_EQ(r->codec_id, is_delta ? kCodecDelta : kCodecFull);
    EXPECT_TRUE(file_bytes(out.path) == content);
    fs::remove(out.path);
  }

  // Straight into memory, a delta against a base held there already.
  const MemoryBase in_memory{base_content, kestrin::base::blake3(base_content)};
  for (bool is_delta : {false, true}) {
    SCOPED_TRACE(is_delta ? "delta in memory" : "full in memory");
    Bytes room(content.size(), 0xEE);
    auto r = decode_in_memory(is_delta ? delta : full, room, limits_for(content.size()),
                              is_delta ? &in_memory : nullptr);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->content_hash, kestrin::base::blake3(content));
    EXPECT_TRUE(room == content);
  }
  Bytes room(content.size());
  // A base must be passed exactly when the container is a delta: one too many and one missing are
  // both refused as Invalid.
  EXPECT_CODEC_ERROR(decode_in_memory(full, room, limits_for(content.size()), &in_memory),
                     CodecError::Invalid, "full container requires decode");
  EXPECT_CODEC_ERROR(decode_in_memory(delta, room, limits_for(content.size())), CodecError::Invalid,
                     "delta requires decode_delta");
  // The bytes are the right base and just the hash stated beside them is wrong, so the refusal
  // shows that the decoder goes by the stated hash.
  const MemoryBase wrong{base_content, kestrin::base::blake3(content)};
  EXPECT_CODEC_ERROR(decode_in_memory(delta, room, limits_for(content.size()), &wrong),
                     CodecError::Corrupt, "base BLAKE3 mismatch");
  room.pop_back();
  Limits any_size = limits_for(content.size());
  // With no expected size in the limits, the raw size is held against the room itself: 13,400,000
  // bytes do not fit the 13,399,999 left after pop_back.
  any_size.expected_raw_size.reset();
  EXPECT_CODEC_ERROR(decode_in_memory(full, room, any_size), CodecError::Corrupt,
                     "raw size differs from the expected revision size");

  // An empty container leaves the file empty.
  Staging out(dir);
  const Bytes empty = encode_full_bytes({});
  ASSERT_TRUE(decode_to_file_with_limits(empty, out.fd.get(), limits_for(0)));
  EXPECT_EQ(fs::file_size(out.path), 0u);
}

TEST(DecodeFileTest, EveryPieceIsToldOfInOrderOnceItIsInTheFile) {
  TempDir dir;
  const Bytes content = sample_content();
  const Bytes full = encode_full_bytes(content, {.chunk_size = kChunk, .level = 1});
  // A delta against the first half of the content.
  const fs::path base_path =
      write_temp(dir.path(), "base", Bytes(content.begin(), content.begin() + content.size() / 2));
  const Bytes delta = delta_of(content, base_path);
  ASSERT_FALSE(delta.empty());
  for (bool is_delta : {false, true}) {
    SCOPED_TRACE(is_delta ? "delta" : "full");
    Staging out(dir);
    Watcher watch(out.path, content);
    auto r =
        is_delta
            ? decode_delta_to_file_with_limits(open_read(base_path), delta, out.fd.get(),
                                               limits_for(content.size()), nullptr, &watch)
            : decode_to_file_with_limits(full, out.fd.get(), limits_for(content.size()), &watch);
    ASSERT_TRUE(r) << r.error().message();
    // The watcher compared each offset with the end of the piece before, so reaching the full size
    // here means that no part was left out, the end included.
    EXPECT_EQ(watch.next, content.size());
    EXPECT_GT(watch.calls, 1u);
    fs::remove(out.path);
  }
}

struct DamageCase {
  const char* name;
  // Gets the frames of the undamaged container. Their offsets stay right because the cases edit
  // bytes in place or change just the end.
  std::function<void(const std::vector<FrameInfo>&, Bytes&)> damage;
  CodecError::Kind kind;
  const char* text;
};

// The first frame of the given type at or after frame `from`.
const FrameInfo& frame_of_type(const std::vector<FrameInfo>& frames, std::uint8_t type,
                               std::size_t from) {
  for (std::size_t i = from; i < frames.size(); ++i) {
    if (frames[i].type == type) return frames[i];
  }
  ADD_FAILURE() << "no frame of type " << int{type};
  return frames.back();
}

void spoil_zstd(const std::vector<FrameInfo>& f, Bytes& c, std::size_t from) {
  // The 9 skips the frame header: one type byte and two 32-bit lengths. The 8 bytes cover the
  // four-byte zstd magic number, so zstd refuses the frame whatever its content is.
  std::fill_n(&c[frame_of_type(f, kFrameZstd, from).offset + 9], 8, 0xEE);
}

TEST(DecodeFileTest, DamageIsRefusedAsFrameByFrameWithTheEarliestFirst) {
  const Bytes content = sample_content();
  const Bytes container = encode_full_bytes(content, {.chunk_size = kChunk, .level = 1});
  const std::vector<FrameInfo> frames = frames_of(container);
  ASSERT_GT(frames.size(), 40u);
  const DamageCase cases[] = {
      {"garbage in an early zstd frame", [](const auto& f, Bytes& c) { spoil_zstd(f, c, 2); },
       CodecError::Corrupt, "invalid zstd frame or excessive window"},
      {"garbage in the last zstd frame",
       [](const auto& f, Bytes& c) { spoil_zstd(f, c, f.size() - 3); }, CodecError::Corrupt,
       "invalid zstd frame or excessive window"},
      {"garbage in a zstd frame before a bad frame type",
       [](const auto& f, Bytes& c) {
         // Frame 3 must win although the bad type of frame 30 shows in its header without any
         // decompression; a decoder that reads headers ahead has to hold that verdict back.
         spoil_zstd(f, c, 3);
         c[f[30].offset] = 7;
       },
       CodecError::Corrupt, "invalid zstd frame or excessive window"},
      {"bad frame type before garbage in a zstd frame",
       [](const auto& f, Bytes& c) {
         c[f[3].offset] = 7;
         spoil_zstd(f, c, 30);
       },
       CodecError::Unsupported, "frame type"},
      {"garbage in a zstd frame before the container is cut short",
       [](const auto& f, Bytes& c) {
         spoil_zstd(f, c, 5);
         // Ends 3 bytes into the 9-byte header of frame 40, so the frames before it are whole and
         // the garbage comes first.
         c.resize(f[40].offset + 3);
       },
       CodecError::Corrupt, "invalid zstd frame or excessive window"},
      {"cut short inside a late frame",
       [](const auto& f, Bytes& c) { c.resize(f[40].offset + 20); }, CodecError::Corrupt,
       "truncated input"},
      {"a byte after the last frame", [](const auto&, Bytes& c) { c.push_back(0); },
       CodecError::Corrupt, "trailing data"},
      {"garbage in a zstd frame and a byte after the last frame",
       [](const auto& f, Bytes& c) {
         spoil_zstd(f, c, 10);
         c.push_back(0);
       },
       CodecError::Corrupt, "invalid zstd frame or excessive window"},
      {"a content byte flipped in a late stored frame",
       [](const auto& f, Bytes& c) {
         // Stored bytes are the content itself, so the frame still looks well formed after the
         // flip, and it is the hash over the whole content that notices.
         c[frame_of_type(f, kFrameStored, 30).offset + 9 + 1000] ^= 1;
       },
       CodecError::Corrupt, "original BLAKE3 mismatch"},
      {"a zstd frame marked stored",
       [](const auto& f, Bytes& c) { c[frame_of_type(f, kFrameZstd, 20).offset] = kFrameStored; },
       CodecError::Invalid, "stored length mismatch"},
      {"a stored length above the frame limit",
       [](const auto& f, Bytes& c) {
         // The stored length follows the type byte and the raw length. The new value is one above
         // frame_limit and also far more than the container holds, so the limit has to be tested
         // before truncation.
         kestrin::base::store_le32(&c[f[25].offset + 5], (64u << 20) + 1);
       },
       CodecError::Limit, "frame length"},
  };
  TempDir dir;
  for (const auto& dc : cases) {
    SCOPED_TRACE(dc.name);
    Bytes c = container;
    dc.damage(frames, c);
    Bytes got;
    BytesSink sink(got);
    // Three decoders get the same damage and must agree on kind and text. The macro returns from
    // the test on an unexpected success, and the later cases are then not run.
    EXPECT_CODEC_ERROR(decode_with_limits(c, sink, limits_for(content.size())), dc.kind, dc.text);
    Staging out(dir);
    EXPECT_CODEC_ERROR(decode_to_file_with_limits(c, out.fd.get(), limits_for(content.size())),
                       dc.kind, dc.text);
    fs::remove(out.path);
    Bytes room(content.size());
    EXPECT_CODEC_ERROR(decode_in_memory(c, room, limits_for(content.size())), dc.kind, dc.text);
  }
}

TEST(DecodeFileTest, DeltaAgainstTheWrongBaseIsRefusedBeforeAnyFrame) {
  TempDir dir;
  const Bytes content = sample_content();
  Bytes base_content = semi_compressible(1u << 20, 3);
  const fs::path base_path = write_temp(dir.path(), "base", base_content);
  const Bytes delta = delta_of(content, base_path);
  ASSERT_FALSE(delta.empty());
  // The length stays the same and one bit of the last byte changes, so a check of the size or of
  // the beginning would not tell the two bases apart.
  base_content.back() ^= 1;
  const fs::path other = write_temp(dir.path(), "other", base_content);
  Staging out(dir);
  EXPECT_CODEC_ERROR(decode_delta_to_file_with_limits(open_read(other), delta, out.fd.get(),
                                                      limits_for(content.size())),
                     CodecError::Corrupt, "base BLAKE3 mismatch");
  EXPECT_EQ(fs::file_size(out.path), 0u);
  Limits small = limits_for(content.size());
  small.max_base_size = base_content.size() - 1;
  EXPECT_CODEC_ERROR(
      decode_delta_to_file_with_limits(open_read(base_path), delta, out.fd.get(), small),
      CodecError::Limit, "base size");
}

// One BaseMemory serves deltas whose bases grow and shrink: each decodes
// against its own base only, and a base with a byte changed is refused
// although the memory still holds the right one from the call before.
TEST(DecodeFileTest, DeltasSharingBaseMemoryEachUseTheirOwnBase) {
  TempDir dir;
  struct Step {
    std::size_t base_size;
    std::uint64_t seed;
  };
  // The sizes grow by a lot, grow by just 100 bytes, drop to 1 MiB and grow again, so the shared
  // memory is in turn too small, nearly right and far too large for the next base.
  const Step steps[] = {
      {3u << 20, 1}, {5u << 20, 2}, {(5u << 20) + 100, 3}, {1u << 20, 4}, {6u << 20, 5}};
  BaseMemory memory;
  int n = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(::testing::Message() << "base of " << step.base_size << " bytes");
    Bytes base_content = semi_compressible(step.base_size, step.seed);
    Bytes content = base_content;
    content.resize(step.base_size + 70000);
    std::fill_n(content.begin() + 1000, 3000, 0x11);
    std::fill_n(content.end() - 70000, 70000, 0x22);
    const fs::path base_path = write_temp(dir.path(), "base" + std::to_string(n++), base_content);
    const Bytes delta = delta_of(content, base_path);
    ASSERT_FALSE(delta.empty());
    Staging out(dir);
    auto r = decode_delta_to_file_with_limits(open_read(base_path), delta, out.fd.get(),
                                              limits_for(content.size()), &memory);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->content_hash, kestrin::base::blake3(content));
    EXPECT_TRUE(file_bytes(out.path) == content);
    fs::remove(out.path);

    // The changed base is as long as the one just used, so reusing the memory because the sizes
    // match would let it through.
    base_content[base_content.size() / 2] ^= 1;
    const fs::path changed = write_temp(dir.path(), "changed" + std::to_string(n), base_content);
    Staging refused(dir);
    EXPECT_CODEC_ERROR(decode_delta_to_file_with_limits(open_read(changed), delta, refused.fd.get(),
                                                        limits_for(content.size()), &memory),
                       CodecError::Corrupt, "base BLAKE3 mismatch");
    fs::remove(refused.path);
  }
}

}  // namespace
}  // namespace kestrin_codec::test
