// Reading a staging file back while it is written: what it answers is the
// file as it stands, whatever the writer meant to put there, so a file that
// differs from the content is caught.

#include "engine/restore/read_back.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "testing/temp_dir.h"

namespace kestrin::restore {
namespace {

constexpr std::size_t kMiB = 1u << 20;

base::Bytes content_of(std::size_t size) {
  base::Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>((i * 7919) >> 9);
  return out;
}

enum class Outcome {
  Same,     // the content's length and hash
  Differs,  // another length or hash
  Fails,    // a piece reported cannot be read back
};

struct Case {
  const char* name;
  std::size_t size;
  // The pieces as the writer reports them: (offset, length).
  std::vector<std::pair<std::uint64_t, std::uint64_t>> pieces;
  // What happens to the file before the pieces are reported.
  std::function<void(base::Bytes&)> change;
  Outcome outcome;
};

TEST(ReadBackTest, AnswersTheFileAsItStands) {
  const std::size_t big = 20 * kMiB + 3;
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> uneven = {
      {0, 3 * kMiB + 5},
      {3 * kMiB + 5, 9 * kMiB},
      {12 * kMiB + 5, 1},
      {12 * kMiB + 6, 8 * kMiB - 3}};
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> whole = {{0, big}};
  const Case cases[] = {
      {"uneven pieces", big, uneven, nullptr, Outcome::Same},
      {"one report for all", big, whole, nullptr, Outcome::Same},
      {"out of order",
       big,
       {{3 * kMiB + 5, big - 3 * kMiB - 5}, {0, 3 * kMiB + 5}},
       nullptr,
       Outcome::Same},
      {"empty", 0, {}, nullptr, Outcome::Same},
      {"a byte flipped", big, uneven, [](base::Bytes& b) { b[17 * kMiB + 1] ^= 0x10; },
       Outcome::Differs},
      {"a byte flipped, out of order",
       big,
       {{3 * kMiB + 5, big - 3 * kMiB - 5}, {0, 3 * kMiB + 5}},
       [](base::Bytes& b) { b[5] ^= 1; },
       Outcome::Differs},
      {"longer than reported", big, uneven, [](base::Bytes& b) { b.push_back(0); },
       Outcome::Differs},
      {"shorter than reported", big, whole, [](base::Bytes& b) { b.pop_back(); }, Outcome::Fails},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir("readback");
    const base::Bytes content = content_of(c.size);
    base::Bytes on_disk = content;
    if (c.change) c.change(on_disk);
    const auto path = dir / "staged";
    ASSERT_TRUE(base::replace_file(path, on_disk, {.sync_folder = false}));
    auto in = base::open_fd(path, O_RDONLY);
    ASSERT_TRUE(in);
    auto back = ReadBack::open(std::move(*in), path);
    ASSERT_TRUE(back);
    for (const auto& [at, length] : c.pieces) back->written(at, length);
    auto got = back->finish();
    if (c.outcome == Outcome::Fails) {
      EXPECT_FALSE(got);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    const bool same = got->first == static_cast<std::int64_t>(content.size()) &&
                      got->second == base::blake3(content);
    EXPECT_EQ(same, c.outcome == Outcome::Same);
  }
}

TEST(ReadBackTest, AFileThatCannotBeReadIsAnError) {
  testing::TempDir dir("readback");
  const auto path = dir / "staged";
  ASSERT_TRUE(base::replace_file(path, content_of(kMiB), {.sync_folder = false}));
  auto out = base::open_fd(path, O_WRONLY);  // not open for reading
  ASSERT_TRUE(out);
  auto back = ReadBack::open(std::move(*out), path);
  ASSERT_TRUE(back);
  back->written(0, kMiB);
  auto got = back->finish();
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().message().find(path.string()), std::string::npos) << got.error().message();
}

}  // namespace
}  // namespace kestrin::restore
