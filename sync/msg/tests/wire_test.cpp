// Peer messages over a real channel on loopback TCP.

#include "sync/msg/wire.h"

#include <gtest/gtest.h>

#include <thread>

#include "sync/msg/tests/samples.h"
#include "sync/net/tests/link_pair.h"

namespace kestrin_sync::service {
namespace {

using kestrin::base::as_bytes;
using kestrin::base::IoKind;

// Both ends live in one process: `a` is the dialling side and `b` the accepting one. Each may be
// used by one thread at a time, so the tests write on `a` and read on `b`.
struct Pair {
  net::Channel a;
  net::Channel b;
};

Pair channels() {
  auto ends = net::testing::link_pair(net::testing::keypair(), net::testing::keypair(),
                                      net::kSessionTrusted, as_bytes("session"), nullptr, nullptr);
  if (!ends.dialler || !ends.acceptor) {
    ADD_FAILURE() << "no link: "
                  << (ends.dialler ? ends.acceptor.error() : ends.dialler.error()).text;
    // A Pair cannot exist without two finished channels, and a function that returns a value
    // cannot use ASSERT, so a failed link stops the whole test program.
    std::abort();
  }
  return Pair{std::move(*ends.dialler), std::move(*ends.acceptor)};
}

TEST(MessageWire, EveryVariantCrossesTheChannel) {
  Pair p = channels();
  const auto samples = testing::every_variant();
  // One side writes every message while the other reads them in order.
  std::thread writer([&] {
    for (const auto& w : samples) ASSERT_TRUE(send(p.a, w.msg)) << w.msg.name();
  });
  for (const auto& w : samples) {
    auto got = recv(p.b);
    ASSERT_TRUE(got) << w.msg.name() << ": " << got.error().text;
    EXPECT_EQ(*got, w.msg) << w.msg.name();
  }
  writer.join();
}

TEST(MessageWire, ALongIndexArrivesWhole) {
  Pair p = channels();
  Msg::Index index;
  index.v = 8;
  // Well over two pieces of text.
  for (int i = 0; i < 2000; ++i) {
    index.files.push_back({"folder/file-" + std::to_string(i) + ".txt", std::string(64, 'c'),
                           static_cast<std::uint64_t>(i) * 1000, 1700000000 + i});
  }
  const Msg sent(index);
  // Two full pieces hold 2 * 65,518 = 131,036 bytes, so a longer text needs at least two piece
  // frames before the closing message frame.
  ASSERT_GT(sent.to_json().size(), 2 * net::kPieceSize);
  // Sent from a second thread because a blocking write of this size could fill the socket buffers
  // while nobody reads.
  std::thread writer([&] { ASSERT_TRUE(send(p.a, sent)); });
  auto got = recv(p.b);
  // Joined before the first ASSERT on this thread, which may return early: destroying a thread
  // that is still joinable would end the program. It also makes the writer's byte count final
  // before it is compared.
  writer.join();
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(*got, sent);
  // Both sides agree on the bytes that crossed.
  EXPECT_EQ(p.a.sent(), p.b.received());
}

TEST(MessageWire, WhatIsNoMessageIsRefused) {
  struct Case {
    std::uint8_t kind;
    const char* body;
    IoKind error_kind;
    const char* error;
  };
  // The first three cases pass the framing and fail in the JSON reader; the last two fail on the
  // kind byte, before their body is looked at. Column 11 is the closing quote of `nope` in
  // {"t":"nope"}. The empty body still travels as a one-byte frame, so the reader gets an empty
  // text.
  const Case cases[] = {
      {net::kFrameMessage, R"({"t":"nope"})", IoKind::InvalidData,
       "unknown variant `nope`, expected one of `hello`, `bench_start`, `bench_ready`, "
       "`bench_got`, `created`, `offers`, `pair_hello`, `pair_answer`, `index`, `get_manifest`, "
       "`manifest`, `get_blocks`, `get_groups`, `groups`, `get_group_blocks`, `group`, `block`, "
       "`get_words`, `words`, `bye`, `get`, `file`, `missing`, `turn`, `done`, `join`, "
       "`accepted`, `refused`, `ended`, `left`, `held` at line 1 column 11"},
      {net::kFrameMessage, R"({"t":"block","i":3})", IoKind::InvalidData, "missing field `z`"},
      {net::kFrameMessage, "", IoKind::InvalidData, "EOF while parsing a value at line 1 column 0"},
      {net::kFrameData, "raw", IoKind::InvalidData, "unexpected frame"},
      {net::kFrameFileEnd, "", IoKind::InvalidData, "unexpected frame"},
  };
  for (const auto& c : cases) {
    Pair p = channels();
    ASSERT_TRUE(p.a.send(c.kind, as_bytes(c.body)));
    auto got = recv(p.b);
    ASSERT_FALSE(got) << c.body;
    EXPECT_EQ(got.error().kind, c.error_kind) << c.body;
    EXPECT_EQ(got.error().text, c.error) << c.body;
  }
}

TEST(MessageWire, ThePeersEndOfStreamComesBackAsItIs) {
  Pair p = channels();
  // No frame has been sent, so `b` meets the end while it waits for a frame's length. The kind
  // must not turn into InvalidData on the way up.
  p.a.stream().close();
  auto got = recv(p.b);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, IoKind::UnexpectedEof);
}

}  // namespace
}  // namespace kestrin_sync::service
