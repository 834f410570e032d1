// The engine's codec entry points: the level check, the codec failure
// texts, full and delta encodings that decode back, and the sampling test
// that decides whether compressing pays.

#include "engine/capture/revision_codec.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/blake3.h"
#include "base/file.h"
#include "base/random.h"

namespace kestrin::codec {
namespace {

namespace fs = std::filesystem;

// The fixture gives each test a folder of its own, which also serves as spool folder, with helpers
// to write inputs and open them as owned descriptors. The encoders take those descriptors over and
// fill a byte buffer, which the tests decode again and compare with the input. The sampling tests
// work on what is read from a file and on the verdict about it. The folder is removed after each
// test, so a file left behind by the code must be looked for inside the test.
class CodecTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kestrin-codec-test-" + std::to_string(base::random_u64()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path write(const std::string& name, base::ByteView data) {
    fs::path p = dir_ / name;
    EXPECT_TRUE(base::replace_file(p, data).has_value());
    return p;
  }
  base::UniqueFd open(const fs::path& p) {
    auto fd = base::open_fd(p, O_RDONLY);
    // ASSERT_TRUE returns from a void function and cannot be used in one that returns a value, so
    // a failed open is only recorded here.
    EXPECT_TRUE(fd.has_value());
    return std::move(*fd);
  }
  // The system reuses descriptor numbers, so this has to be asked before another file is opened.
  // Otherwise a closed number could look open again.
  static bool closed(int fd) { return ::fcntl(fd, F_GETFD) == -1 && errno == EBADF; }

  fs::path dir_;
};

base::Bytes counting(std::size_t n) {
  // Each 4-byte word holds its own offset, so any misplaced piece shows.
  base::Bytes out(n);
  // The word index i / 4 is written with its low byte first. Bytes 1028 to 1031, for example, hold
  // 1, 1, 0, 0, which is 257.
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>((i / 4) >> (8 * (i % 4)));
  return out;
}

base::Bytes decode_full(base::ByteView container, std::uint64_t size) {
  base::Bytes out;
  kestrin_codec::BytesSink sink(out);
  // The expected size goes in as a limit, so a container that would give more than that fails
  // instead of filling the buffer.
  kestrin_codec::Limits limits{size, 0, 64ull << 30, 64u << 20, 30};
  auto r = kestrin_codec::decode_with_limits(container, sink, limits);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return out;
}

TEST_F(CodecTest, LevelOutsideOneToTwentyTwoIsRefusedAndTheFileClosed) {
  const auto p = write("f", base::to_bytes("some content"));
  // 0 and 23 are the nearest values outside the range, and -1 shows that a negative level is not
  // taken either.
  for (std::int32_t level : {0, 23, -1}) {
    auto fd = open(p);
    // The number is noted before the move, because afterwards the UniqueFd no longer gives it.
    const int raw = fd.get();
    base::Bytes out;
    auto r = encode_full(std::move(fd), out, level, true);
    ASSERT_FALSE(r.has_value()) << level;
    EXPECT_EQ(r.error().message(), "object or marker is damaged: compression level out of range");
    // The encoder owns the descriptor from the call on, so it must close it on an early refusal
    // too, and for a delta both of them.
    EXPECT_TRUE(closed(raw));
    EXPECT_TRUE(out.empty());

    auto base_fd = open(p);
    auto src_fd = open(p);
    const int raw_base = base_fd.get(), raw_src = src_fd.get();
    auto d = encode_delta(std::move(base_fd), std::move(src_fd), out, level);
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().message(), "object or marker is damaged: compression level out of range");
    EXPECT_TRUE(closed(raw_base) && closed(raw_src));
  }
  // Both ends of the range belong to it and must encode without an error.
  for (std::int32_t level : {1, 22}) {
    base::Bytes out;
    auto r = encode_full(open(p), out, level, true);
    ASSERT_TRUE(r.has_value()) << level;
  }
}

TEST_F(CodecTest, FullAndDeltaEncodingsDecodeBackAndReportTheirInput) {
  base::Bytes old_content = counting(300'000);
  base::Bytes new_content = old_content;
  // The inverted byte always differs from the old one. With 5000 bytes added at the end, the new
  // content is 305'000 bytes long, so the delta has to deal with a change inside as well as with
  // growth.
  new_content[1000] ^= 0xff;
  new_content.insert(new_content.end(), 5000, 7);
  const auto old_path = write("old", old_content);
  const auto new_path = write("new", new_content);

  for (bool compress : {true, false}) {
    base::Bytes out;
    auto full = encode_full(open(new_path), out, 3, compress, dir_);
    ASSERT_TRUE(full.has_value());
    EXPECT_EQ(full->codec, 1u);
    EXPECT_EQ(full->raw_size, new_content.size());
    EXPECT_EQ(full->content_hash, base::blake3(new_content));
    EXPECT_EQ(full->container_len, out.size());
    // One comparison checks both directions: with compression the container must be shorter than
    // the content, and without it the container may not be.
    EXPECT_EQ(out.size() < new_content.size(), compress);
    EXPECT_EQ(decode_full(out, new_content.size()), new_content);
  }

  base::Bytes delta;
  auto d = encode_delta(open(old_path), open(new_path), delta, 3, dir_);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->codec, 2u);
  EXPECT_EQ(d->content_hash, base::blake3(new_content));
  EXPECT_LT(delta.size(), 2000u);  // the base carries nearly everything
  base::Bytes back;
  kestrin_codec::BytesSink sink(back);
  kestrin_codec::Limits limits{new_content.size(), 0, 64ull << 30, 64u << 20, 30};
  // A delta means nothing without its base, so decoding has to be given the very file that
  // encode_delta was given first.
  ASSERT_TRUE(kestrin_codec::decode_delta_with_limits(open(old_path), delta, sink, limits));
  EXPECT_EQ(back, new_content);
}

TEST(CodecErrors, CodecFailuresBecomeEngineErrors) {
  using kestrin_codec::CodecError;
  struct Case {
    CodecError error;
    const char* text;
  };
  // The detail "x" does not appear in the engine's texts. An unsupported container is reported
  // with the same words as an invalid one, so the message cannot tell the two apart.
  const Case cases[] = {
      {CodecError::invalid("x"), "object or marker is damaged: codec container invalid"},
      {CodecError::corrupt("x"), "object or marker is damaged: codec container corrupt"},
      {CodecError::limit("x"),
       "object or marker is damaged: codec container exceeds the indexed size"},
      {CodecError::unsupported("x"), "object or marker is damaged: codec container invalid"},
  };
  for (const Case& c : cases) EXPECT_EQ(from_codec(c.error).message(), c.text);
  const Error io = from_codec(CodecError::io(base::IoError::from_errno(ENOSPC)));
  // A system error must not turn into damage: it keeps its own kind and number, so a full disk can
  // still be told from a bad container.
  ASSERT_TRUE(io.is(Error::Io));
  EXPECT_EQ(io.io_error()->os_code, ENOSPC);
}

TEST_F(CodecTest, SmallFilesAreSampledWholeAndLargerOnesInThreePieces) {
  // 786'432 is three times 262'144, the length of one piece, and the largest size that is still
  // read whole.
  const base::Bytes exact = counting(786'432);
  auto whole = detail::sample(open(write("exact", exact)).get());
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(*whole, exact);

  // With one byte more the pieces start at 0, 262'144 and 524'289. The last one ends with the
  // file, so byte 524'288 is left out and the sample keeps its length of 786'432.
  const base::Bytes larger = counting(786'433);
  auto pieces = detail::sample(open(write("larger", larger)).get());
  ASSERT_TRUE(pieces.has_value());
  base::Bytes expected;
  expected.insert(expected.end(), larger.begin(), larger.begin() + 262'144);            // 0..262143
  expected.insert(expected.end(), larger.begin() + 262'144, larger.begin() + 524'288);  // ..524287
  expected.insert(expected.end(), larger.begin() + 524'289, larger.end());              // ..786432
  EXPECT_EQ(*pieces, expected);
}

TEST_F(CodecTest, UnopenableEmptyAndIncompressibleFilesAreNotWorthCompressing) {
  // A file that cannot be opened gives a plain no and not an error, so the caller has no failure
  // to handle here.
  EXPECT_FALSE(worth_compressing(dir_ / "missing"));
  EXPECT_FALSE(worth_compressing(write("empty", {})));
  base::Bytes noise(100'000);
  base::random_bytes(noise);
  EXPECT_FALSE(worth_compressing(write("noise", noise), dir_));
  EXPECT_TRUE(worth_compressing(write("text", base::Bytes(100'000, 'a')), dir_));
  // Nothing of the trial is left behind in the spool folder.
  for (const auto& e : fs::directory_iterator(dir_)) {
    // The files written by this test have no extension, so a name with one can only come from the
    // trial encoding.
    EXPECT_EQ(e.path().extension(), "") << e.path();
  }
}

// The trial container of a sample, as the sampling test builds it.
std::uint64_t trial_length(base::ByteView sample) {
  base::Bytes out;
  // These settings have to match those of the sampling test. With others the lengths would differ,
  // and the boundary found here would not be the one sample_pays uses.
  auto r = kestrin_codec::encode_inner(kestrin_codec::Source::memory(sample), out,
                                       {kChunkSize, 1, true}, nullptr);
  EXPECT_TRUE(r.has_value());
  return out.size();
}

TEST(CodecSampling, ContainerOfExactlyNinetySixPercentPaysAndOneByteMoreDoesNot) {
  // Random bytes followed by zeros: the share of random bytes sets the
  // ratio. Search for samples that land exactly on the boundary and just
  // above it.
  base::Bytes noise(4000);
  // The noise is new on each run, so the lengths that hit the boundary differ as well and have to
  // be searched for.
  base::random_bytes(noise);
  bool found_equal = false, found_above = false;
  for (std::size_t random_len = 1200; random_len < 2400 && !(found_equal && found_above);
       random_len += 7) {
    // Only lengths divisible by 25 can have a container of exactly 96 %.
    for (std::size_t zeros = (25 - random_len % 25) % 25; zeros < 400; zeros += 25) {
      // 96 % is 24/25, so the limit is a whole number of bytes only for sizes divisible by 25. For
      // 1207 random bytes the zeros start at 18, which gives 1225 bytes and a limit of 1176.
      base::Bytes sample(noise.begin(), noise.begin() + random_len);
      sample.insert(sample.end(), zeros, 0);
      // Multiplying both sides avoids division and rounding. One container byte counts 100 here,
      // so limit + 100 is exactly one byte too many: for 1225 bytes the limit is 117'600, reached
      // by 1176 bytes and passed by 1177.
      const std::uint64_t c = trial_length(sample) * 100;
      const std::uint64_t limit = sample.size() * 96;
      if (c == limit) {
        EXPECT_TRUE(detail::sample_pays(sample)) << random_len << "+" << zeros;
        found_equal = true;
      } else if (c > limit && c <= limit + 100) {
        EXPECT_FALSE(detail::sample_pays(sample)) << random_len << "+" << zeros;
        found_above = true;
      }
    }
  }
  // Without these two checks a search that found no sample on the boundary would pass without
  // having tested anything.
  EXPECT_TRUE(found_equal);
  EXPECT_TRUE(found_above);
}

}  // namespace
}  // namespace kestrin::codec
