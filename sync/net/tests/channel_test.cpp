// Encrypted frames on an established link: sizes, counters, the wire
// counter, `readable`, and the framing of message text into pieces.

#include <gtest/gtest.h>

#include <numeric>
#include <thread>

#include "sync/net/net.h"
#include "sync/net/tests/link_pair.h"

namespace kestrin_sync::net {
namespace {

using kestrin::base::as_bytes;

struct Pair {
  Channel a;
  Channel b;
};

Pair channels() {
  auto ends = testing::link_pair(testing::keypair(), testing::keypair(), kSessionTrusted,
                                 as_bytes("session"), nullptr, nullptr);
  EXPECT_TRUE(ends.dialler && ends.acceptor);
  return Pair{std::move(*ends.dialler), std::move(*ends.acceptor)};
}

Bytes text_of(std::size_t n) {
  Bytes t(n);
  for (std::size_t i = 0; i < n; ++i) t[i] = static_cast<std::uint8_t>('a' + i % 26);
  return t;
}

// The frames one message text becomes: (kind, plaintext length) in order,
// and the ciphertext bytes on the wire with their length fields.
TEST(MessageFraming, FrameSequencesAtThePieceBoundaries) {
  struct Case {
    std::size_t json;
    std::vector<std::pair<int, std::size_t>> frames;
  } cases[] = {
      {0, {{0, 1}}},
      {65518, {{0, 65519}}},
      {65519, {{2, 65519}, {0, 2}}},
      {131036, {{2, 65519}, {2, 65519}, {0, 1}}},
      {131037, {{2, 65519}, {2, 65519}, {0, 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    Pair p = channels();
    const Bytes text = text_of(c.json);
    std::thread w([&] { EXPECT_TRUE(send_message_text(p.a, text).has_value()); });
    std::vector<std::pair<int, std::size_t>> seen;
    Bytes joined;
    std::uint64_t wire = 0;
    for (std::size_t i = 0; i < c.frames.size(); ++i) {
      auto f = p.b.recv();
      ASSERT_TRUE(f.has_value());
      seen.emplace_back((*f)[0], f->size());
      joined.insert(joined.end(), f->begin() + 1, f->end());
      wire += f->size() + 16 + 2;
    }
    w.join();
    EXPECT_EQ(seen, c.frames);
    EXPECT_EQ(joined, text);
    EXPECT_EQ(p.a.sent(), wire);
    EXPECT_EQ(p.b.received(), wire);
  }
}

TEST(MessageFraming, LongTextsArriveWhole) {
  for (std::size_t n :
       {std::size_t{65518}, std::size_t{65519}, std::size_t{131036}, std::size_t{300000}}) {
    SCOPED_TRACE(n);
    Pair p = channels();
    const Bytes text = text_of(n);
    std::thread w([&] { EXPECT_TRUE(send_message_text(p.a, text).has_value()); });
    auto got = recv_message_text(p.b);
    w.join();
    ASSERT_TRUE(got.has_value()) << got.error().text;
    EXPECT_EQ(*got, text);
  }
}

// A bounded read takes a text of up to its bound, and refuses a longer one
// at the frame that crosses the bound: the rest of the message is neither
// waited for nor gathered (here it never comes).
TEST(MessageFraming, BoundedReadRefusesAtTheFrameThatCrossesTheBound) {
  const struct {
    std::size_t most;
    std::size_t text;  // bytes of the message's text
    bool whole;        // the message ends; else only its full pieces are sent
    bool taken;
  } cases[] = {
      {100, 100, true, true},
      {100, 101, true, false},
      {65536, 65536, true, true},
      {65536, 65537, true, false},
      {65536, 3 * kPieceSize, false, false},
      {kPieceSize, 2 * kPieceSize, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.most << " " << c.text);
    Pair p = channels();
    ASSERT_TRUE(p.b.stream().set_read_timeout(Millis(20000)));
    const Bytes text = text_of(c.text);
    std::thread w([&] {
      if (c.whole) {
        (void)send_message_text(p.a, text);
      } else {
        for (std::size_t at = 0; at + kPieceSize <= text.size(); at += kPieceSize) {
          if (!p.a.send(kFramePiece, ByteView(text).subspan(at, kPieceSize))) return;
        }
      }
    });
    auto got = recv_message_text(p.b, c.most);
    p.b.stream().close();
    w.join();
    if (c.taken) {
      ASSERT_TRUE(got.has_value()) << got.error().text;
      EXPECT_EQ(*got, text);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().kind, IoKind::InvalidData);
      EXPECT_EQ(got.error().text, kMessageTooLong);
    }
  }
}

TEST(MessageFraming, ShortPiecesAreGathered) {
  Pair p = channels();
  ASSERT_TRUE(p.a.send(kFramePiece, as_bytes("{\"t\":")));
  ASSERT_TRUE(p.a.send(kFramePiece, as_bytes("")));
  ASSERT_TRUE(p.a.send(kFrameMessage, as_bytes("\"bye\"}")));
  auto got = recv_message_text(p.b);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(kestrin::base::as_text(*got), "{\"t\":\"bye\"}");
}

TEST(MessageFraming, FramesThatAreNoMessageAreRefused) {
  for (Bytes frame : {Bytes{}, Bytes{1, 'x'}, Bytes{3}, Bytes{4, '{', '}'}, Bytes{255}}) {
    SCOPED_TRACE(frame.empty() ? -1 : frame[0]);
    Pair p = channels();
    ASSERT_TRUE(p.a.send(kFramePiece, as_bytes("{")));
    ASSERT_TRUE(p.a.send(frame));
    auto got = recv_message_text(p.b);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, IoKind::InvalidData);
    EXPECT_EQ(got.error().text, "unexpected frame");
  }
}

// However small its pieces, a peer cannot make a reader gather without end:
// no more pieces are taken than full ones would need to reach the limit.
TEST(MessageFraming, PieceCountIsBounded) {
  for (std::size_t pieces : {kMaxPieces, kMaxPieces + 1}) {
    SCOPED_TRACE(pieces);
    Pair p = channels();
    std::thread w([&] {
      for (std::size_t i = 0; i < pieces; ++i) {
        if (!p.a.send(kFramePiece, {})) return;
      }
      (void)p.a.send(kFrameMessage, as_bytes("{}"));
    });
    auto got = recv_message_text(p.b);
    p.b.stream().close();
    w.join();
    if (pieces == kMaxPieces) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(kestrin::base::as_text(*got), "{}");
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text, "unexpected frame");
    }
  }
  // Full pieces up to the 256 MiB limit stay within the count.
  EXPECT_GE(kMaxPieces * kPieceSize, kAssemblyLimit);
}

TEST(Frames, SizesAndErrors) {
  Pair p = channels();
  auto big = p.a.send(Bytes(65520));
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().kind, IoKind::InvalidData);
  EXPECT_EQ(p.a.sent(), 0u);
  ASSERT_TRUE(p.a.send(Bytes(65519, 0xEE)));
  auto got = p.b.recv();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->size(), 65519u);
  EXPECT_EQ(p.a.sent(), 65537u);  // length field FF FF and 65,535 bytes
}

TEST(Frames, ATamperedFrameFailsAndIsStillCounted) {
  auto ends = testing::link_pair(testing::keypair(), testing::keypair(), kSessionTrusted,
                                 as_bytes("session"), nullptr, nullptr);
  ASSERT_TRUE(ends.dialler && ends.acceptor);
  // A forged frame written straight onto the dialler's socket.
  const Bytes forged = {0,  20, 1,  2,  3,  4,  5,  6,  7,  8,  9,
                        10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
  ASSERT_TRUE(ends.dialler->stream().write_all(forged));
  auto got = ends.acceptor->recv();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, IoKind::InvalidData);
  EXPECT_EQ(ends.acceptor->received(), 22u);
}

// Frames sent together arrive as the same frames sent one by one would:
// in order, each opened with the next nonce, whether sealed in turn or side
// by side, in one write or several; and plain sends go on after them.
TEST(Frames, SentTogetherTheyArriveAsSentOneByOne) {
  Pair p = channels();
  auto body = [](std::size_t n, std::uint8_t seed) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7 + (i >> 9));
    return b;
  };
  std::vector<Bytes> bodies;
  std::vector<std::vector<Channel::Frame>> batches(3);
  std::vector<std::uint8_t> kinds;
  // A few small frames, sealed in turn.
  for (std::size_t n : {0u, 1u, 300u}) {
    bodies.push_back(body(n, static_cast<std::uint8_t>(bodies.size())));
    kinds.push_back(static_cast<std::uint8_t>(n == 0 ? kFrameFileEnd : kFrameData));
  }
  // Over 2 MiB of full and odd frames, sealed side by side and written in
  // three calls.
  for (std::size_t k = 0; k < 40; ++k) {
    bodies.push_back(body(k % 5 == 4 ? 1000 + k : kPieceSize, static_cast<std::uint8_t>(k)));
    kinds.push_back(static_cast<std::uint8_t>(k % 5 == 4 ? kFrameMessage : kFrameData));
  }
  // One frame alone.
  bodies.push_back(body(kPieceSize, 9));
  kinds.push_back(kFrameData);
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    batches[i < 3 ? 0 : i < 43 ? 1 : 2].push_back({kinds[i], bodies[i]});
  }
  // The long batch goes in groups of three frames (the last of one), some
  // across the end of a write: each is told in order, once, when written.
  std::vector<std::size_t> ends;
  for (std::size_t e = 3; e < batches[1].size(); e += 3) ends.push_back(e);
  ends.push_back(batches[1].size());
  std::vector<std::size_t> told;
  std::thread w([&] {
    for (std::size_t b = 0; b < batches.size(); ++b) {
      if (b == 1) {
        EXPECT_TRUE(p.a.send_frames(batches[b], ends, [&](std::size_t g) { told.push_back(g); }));
      } else {
        EXPECT_TRUE(p.a.send_frames(batches[b]));
      }
      EXPECT_TRUE(p.a.send(kFrameMessage, as_bytes("between")));
    }
  });
  std::uint64_t wire = 0;
  Bytes room(kPieceSize);
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    SCOPED_TRACE(i);
    // Half the frames opened straight into a buffer of the caller's.
    if (i % 2 == 0) {
      std::uint8_t kind = 0;
      auto n = p.b.recv_into(kind, room);
      ASSERT_TRUE(n) << n.error().message();
      EXPECT_EQ(kind, kinds[i]);
      EXPECT_EQ(Bytes(room.begin(), room.begin() + static_cast<std::ptrdiff_t>(*n)), bodies[i]);
    } else {
      auto f = p.b.recv();
      ASSERT_TRUE(f);
      ASSERT_FALSE(f->empty());
      EXPECT_EQ((*f)[0], kinds[i]);
      EXPECT_EQ(Bytes(f->begin() + 1, f->end()), bodies[i]);
    }
    wire += 2 + 1 + bodies[i].size() + 16;
    if (i == 2 || i == 42 || i == 43) {
      auto between = p.b.recv();
      ASSERT_TRUE(between);
      EXPECT_EQ(between->size(), 8u);
      wire += 2 + 8 + 16;
    }
  }
  w.join();
  std::vector<std::size_t> in_order(ends.size());
  std::iota(in_order.begin(), in_order.end(), std::size_t{0});
  EXPECT_EQ(told, in_order);
  EXPECT_EQ(p.a.sent(), wire);
  EXPECT_EQ(p.b.received(), wire);

  // A body too long is refused before anything goes.
  const Bytes long_body(kPieceSize + 1);
  const Channel::Frame bad[] = {{kFrameData, bodies[0]}, {kFrameData, long_body}};
  auto r = p.a.send_frames(bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoKind::InvalidData);
  EXPECT_EQ(p.a.sent(), wire);
}

// Opening into a caller's buffer refuses a body larger than it, and a frame
// with nothing in it, as frames that do not belong there; both are opened
// all the same, so the frame after them still opens.
TEST(Frames, OpenedIntoABufferTheyMustFit) {
  Pair p = channels();
  ASSERT_TRUE(p.a.send(kFrameData, Bytes(101, 1)));
  ASSERT_TRUE(p.a.send(ByteView{}));
  ASSERT_TRUE(p.a.send(kFrameData, Bytes(100, 2)));
  Bytes room(100);
  std::uint8_t kind = 0;
  for (int i = 0; i < 2; ++i) {
    auto n = p.b.recv_into(kind, room);
    ASSERT_FALSE(n) << i;
    EXPECT_EQ(n.error().message(), kUnexpectedFrame) << i;
  }
  auto n = p.b.recv_into(kind, room);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 100u);
  EXPECT_EQ(kind, kFrameData);
  EXPECT_EQ(room, Bytes(100, 2));
}

TEST(Counters, EveryFrameAddsItsCiphertextAndLengthField) {
  Pair p = channels();
  ASSERT_TRUE(p.a.send(Bytes(100)));
  ASSERT_TRUE(p.b.recv());
  EXPECT_EQ(p.a.sent(), 118u);
  EXPECT_EQ(p.b.received(), 118u);

  auto wire = std::make_shared<WireCount>();
  wire->sent = 1000;
  p.a.attach_wire(wire);
  EXPECT_EQ(wire->sent, 1118u);
  ASSERT_TRUE(p.a.send(kFrameData, Bytes(10)));
  ASSERT_TRUE(p.b.recv());
  EXPECT_EQ(wire->sent, 1118u + 29);
  EXPECT_EQ(p.a.sent(), 118u + 29);

  // A second counter takes over; the first keeps what it had.
  auto next = std::make_shared<WireCount>();
  p.a.attach_wire(next);
  ASSERT_TRUE(p.b.send(kFrameFileEnd, {}));
  ASSERT_TRUE(p.a.recv());
  EXPECT_EQ(next->sent, 147u);
  EXPECT_EQ(next->received, 19u);
  EXPECT_EQ(wire->sent, 1147u);
  EXPECT_EQ(wire->received, 0u);
  EXPECT_EQ(wire.use_count(), 1);
}

TEST(Readable, WaitsAtLeastOneMillisecondAndSetsTheReadTimeout) {
  Pair p = channels();
  const auto start = Clock::now();
  auto r = p.b.readable(Millis(0), Millis(60000));
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(*r);
  EXPECT_GE(Clock::now() - start, Millis(1));
  EXPECT_EQ(p.b.stream().read_timeout(), Millis(60000));

  ASSERT_TRUE(p.a.send(Bytes{1, 2, 3}));
  const auto t0 = Clock::now();
  r = p.b.readable(Millis(3000), Millis(200));
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(*r);
  EXPECT_LT(Clock::now() - t0, Millis(1000));
  EXPECT_EQ(p.b.stream().read_timeout(), Millis(200));
  // Nothing was consumed.
  auto got = p.b.recv();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, (Bytes{1, 2, 3}));

  // The end of the stream counts as readable.
  p.a.stream().close();
  r = p.b.readable(Millis(3000), Millis(60000));
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(*r);
}

TEST(Readable, AReadAfterItWaitsOnlyTheNewTimeout) {
  Pair p = channels();
  ASSERT_TRUE(p.b.readable(Millis(1), Millis(150)).has_value());
  const auto start = Clock::now();
  auto got = p.b.recv();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, IoKind::TimedOut);
  EXPECT_LT(Clock::now() - start, Millis(2000));
}

}  // namespace
}  // namespace kestrin_sync::net
