/*
 * Checks how a raw payload is cut into frames and read back, over two connected channels. A
 * frame's first byte is its kind: 1 carries data and 3 ends the payload. Sending and receiving
 * share one thread here, so each test sends first and reads afterwards.
 */
#include "sync/transfer/frames.h"

#include <gtest/gtest.h>

#include "sync/transfer/tests/pair.h"

namespace kestrin_sync::transfer {
namespace {

using testing::channel_pair;
using testing::Peer;

// Frames (kind, length) as the receiving side sees them.
std::vector<std::pair<std::uint8_t, std::size_t>> frames_until_end(net::Channel& ch) {
  std::vector<std::pair<std::uint8_t, std::size_t>> out;
  while (true) {
    auto f = ch.recv();
    // Tested before the kind byte is read, since an empty frame has none.
    if (!f || f->empty()) return out;
    out.emplace_back((*f)[0], f->size() - 1);
    if ((*f)[0] == net::kFrameFileEnd) return out;
  }
}

TEST(RawPayload, CutIntoFullPiecesThenTheEndFrame) {
  auto pair = channel_pair();
  using F = std::vector<std::pair<std::uint8_t, std::size_t>>;
  // A full piece holds 65518 bytes after the kind, so 65519 splits into 65518 and 1.
  const std::pair<std::size_t, F> cases[] = {
      {0, {{3, 0}}},
      {1, {{1, 1}, {3, 0}}},
      {65518, {{1, 65518}, {3, 0}}},
      {65519, {{1, 65518}, {1, 1}, {3, 0}}},
  };
  for (const auto& [size, frames] : cases) {
    const Bytes data = testing::random_bytes(size, 1);
    ASSERT_TRUE(send_raw(pair.server, data));
    EXPECT_EQ(frames_until_end(pair.asker), frames) << size;
    // And back through the reader.
    ASSERT_TRUE(send_raw(pair.server, data));
    auto got = recv_raw(pair.asker, size);
    ASSERT_TRUE(got) << size;
    EXPECT_EQ(*got, data);
  }
}

TEST(RawPayload, RefusesMoreThanAnnouncedAndStrangeFrames) {
  auto pair = channel_pair();
  struct Case {
    const char* name;
    std::vector<Bytes> frames;
    std::uint64_t largest;
  };
  // The limit of 10 leaves room in the last three cases, so the frame itself is refused, not its
  // size.
  const Case cases[] = {
      {"one byte over", {Bytes{1, 9, 9, 9}, Bytes{3}}, 2},
      {"empty frame", {Bytes{}}, 10},
      {"message frame inside", {Bytes{0, '{', '}'}}, 10},
      {"kind 7", {Bytes{7}}, 10},
  };
  for (const auto& c : cases) {
    for (const auto& f : c.frames) ASSERT_TRUE(pair.server.send(f));
    auto r = recv_raw(pair.asker, c.largest);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), "unexpected frame") << c.name;
    // A fresh link for the next case: the refused one holds unread frames.
    pair = channel_pair();
  }
}

TEST(FrameReader, SkipsEmptyDataFramesAndStopsAtTheEnd) {
  auto pair = channel_pair();
  ASSERT_TRUE(pair.server.send(Bytes{1}));
  ASSERT_TRUE(pair.server.send(Bytes{1, 'a', 'b'}));
  ASSERT_TRUE(pair.server.send(Bytes{3}));
  ASSERT_TRUE(pair.server.send(Bytes{1, 'z'}));  // not part of the body
  FrameReader reader(pair.asker);
  std::array<std::uint8_t, 1> one{};
  // The empty data frame must not surface as a read of 0, which means the end; this read gives
  // 'a'.
  EXPECT_EQ(*reader.read(one), 1u);
  EXPECT_EQ(*reader.read(one), 1u);
  EXPECT_EQ(one[0], 'b');
  EXPECT_EQ(*reader.read(one), 0u);
  // Reading past the end takes no further frame, so 'z' is still in the channel below.
  EXPECT_EQ(*reader.read(one), 0u);
  EXPECT_EQ(reader.received(), 2u);
  EXPECT_EQ((*pair.asker.recv())[1], 'z');
}

}  // namespace
}  // namespace kestrin_sync::transfer
