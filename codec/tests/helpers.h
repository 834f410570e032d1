/*
 * Prepares input for the codec tests and checks what comes of it: seeded generators make content,
 * encode_full_bytes turns it into a container, frames_of finds the frames so that a test can
 * damage chosen bytes, and EXPECT_CODEC_ERROR compares the refusal. The same size and seed give
 * the same bytes in every run. Helpers that touch files or encode record a failure and still
 * return, so the caller goes on with an empty or partial result. EXPECT_CODEC_ERROR contains an
 * ASSERT, so it fits functions that return void and leaves them on an unexpected success.
 */
#pragma once
// Shared pieces of the codec tests: a private temporary folder, content
// generators and a few container inspectors.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "base/file.h"
#include "base/random.h"
#include "codec/codec.h"
#include "testing/temp_dir.h"

namespace kestrin_codec::test {

namespace fs = std::filesystem;

using TempDir = kestrin::testing::TempDir;

// Deterministic content that compresses to roughly half: words from a small
// vocabulary mixed with runs of pseudo-random bytes.
inline Bytes semi_compressible(std::size_t size, std::uint64_t seed = 1) {
  static const char* const words[] = {"kestrin ", "revision ", "vault ", "frame ", "delta ",
                                      "chunk ",   "zstd ",     "base ",  "the ",   "of "};
  Bytes out;
  out.reserve(size);
  // The + 1 gives seed 0 a usable state: the shifts and xors below would turn a zero state into
  // zero forever.
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  auto next = [&x] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  // The size is tested before each byte, so the last word or run is cut to fit and the result has
  // exactly `size` bytes.
  while (out.size() < size) {
    std::uint64_t r = next();
    if (r % 4 == 0) {
      for (int i = 0; i < 12 && out.size() < size; ++i)
        out.push_back(static_cast<std::uint8_t>(next()));
    } else {
      for (const char* w = words[r % 10]; *w && out.size() < size; ++w)
        out.push_back(static_cast<std::uint8_t>(*w));
    }
  }
  return out;
}

inline Bytes random_bytes(std::size_t size, std::uint64_t seed = 7) {
  Bytes out(size);
  std::uint64_t x = seed * 0xD1B54A32D192ED03ull + 3;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return out;
}

inline fs::path write_temp(const fs::path& dir, const std::string& name, ByteView data) {
  fs::path p = dir / name;
  auto w = kestrin::base::replace_file(p, data, {.mode = 0600, .sync_folder = false});
  EXPECT_TRUE(w) << (w ? "" : w.error().message());
  return p;
}

inline UniqueFd open_read(const fs::path& p) {
  auto fd = kestrin::base::open_fd(p, O_RDONLY);
  EXPECT_TRUE(fd);
  return fd ? std::move(*fd) : UniqueFd();
}

inline Bytes encode_full_bytes(ByteView content, EncodeOptions options = {},
                               const fs::path& spool_dir = {}) {
  Bytes out;
  auto r = encode_inner(Source::memory(content), out, options, nullptr, spool_dir);
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  return out;
}

inline Limits limits_for(std::uint64_t expected) {
  Limits l;
  l.expected_raw_size = expected;
  l.max_raw_size = 1ull << 30;
  l.max_base_size = 64ull << 30;
  // The damage cases write (64u << 20) + 1 to go over this by one, so the two must change
  // together.
  l.frame_limit = 64u << 20;
  l.window_log = 30;
  return l;
}

struct FrameInfo {
  std::size_t offset;  // of the frame header in the container
  std::uint8_t type;
  std::uint32_t raw_len;
  std::uint32_t stored_len;
};

// The frames of a well-formed container, in order.
inline std::vector<FrameInfo> frames_of(const Bytes& c) {
  std::vector<FrameInfo> out;
  std::size_t at =
      c.size() >= kFullHeaderLen && c[14] == kKindDelta ? kDeltaHeaderLen : kFullHeaderLen;
  // Follows the stored lengths without checking that the payload is there, so it must be given the
  // container before any damage.
  while (at + kFrameHeaderLen <= c.size()) {
    FrameInfo f{at, c[at], kestrin::base::load_le32(&c[at + 1]),
                kestrin::base::load_le32(&c[at + 5])};
    out.push_back(f);
    at += kFrameHeaderLen + f.stored_len;
  }
  return out;
}

// Checks a decode failure's kind and exact text.
#define EXPECT_CODEC_ERROR(result, want_kind, want_text)                       \
  do {                                                                         \
    const auto& r_ = (result);                                                 \
    ASSERT_FALSE(r_) << "decoded although " << (want_text) << " was expected"; \
    EXPECT_EQ(r_.error().kind(), (want_kind)) << r_.error().message();         \
    EXPECT_EQ(r_.error().message(), std::string(want_text));                   \
  } while (0)

}  // namespace kestrin_codec::test
