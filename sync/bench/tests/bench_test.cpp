/*
 * Checks the speed tests against a real pair of linked channels and a real temporary folder.
 * Network tests drive one end in the test body and run the other end in a Peer thread, whose
 * destructor joins; results set by that thread are therefore read only after the block that holds
 * the Peer has closed. Some tests pair client with serve, others replace one side with a script to
 * force a particular answer. The disk tests pass in a made-up amount of free space where the
 * outcome depends on it and look for leftover files afterwards.
 */
#include "sync/bench/bench.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include "sync/msg/wire.h"
#include "sync/net/tests/link_pair.h"
#include "testing/temp_dir.h"

namespace kestrin_sync::bench {
namespace {

namespace fs = std::filesystem;
using kestrin::base::as_bytes;
using kestrin::base::Bytes;
using service::Msg;

constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

struct Pair {
  net::Channel a;  // the asking side
  net::Channel b;  // the answering side
};

// Both ends get the same read and write time-out, so a side left waiting fails after 5 seconds by
// default instead of hanging the run.
Pair channels(net::Millis io = net::Millis{5000}) {
  auto ends = net::testing::link_pair(net::testing::keypair(), net::testing::keypair(),
                                      net::kSessionTrusted, as_bytes("speed"), nullptr, nullptr);
  // ADD_FAILURE only records the problem and lets the code go on. Without both ends there is no
  // Pair to return, hence the abort.
  if (!ends.dialler || !ends.acceptor) {
    ADD_FAILURE() << "no link: "
                  << (ends.dialler ? ends.acceptor.error() : ends.dialler.error()).text;
    std::abort();
  }
  Pair p{std::move(*ends.dialler), std::move(*ends.acceptor)};
  // Every wait of these tests ends well within a test's time.
  for (net::Channel* c : {&p.a, &p.b}) {
    EXPECT_TRUE(c->stream().set_read_timeout(io));
    EXPECT_TRUE(c->stream().set_write_timeout(io));
  }
  return p;
}

// Runs `peer` on the other end of the link while the test drives its own.
class Peer {
 public:
  // The thread starts at once and keeps a reference to the channel, so the Pair, and everything
  // the body captures by reference, must outlive the Peer.
  Peer(net::Channel& channel, std::function<void(net::Channel&)> body)
      : thread_([&channel, body = std::move(body)] { body(channel); }) {}
  // Blocks until the body returns. A body that still waits for a message holds the test here until
  // it gets one, the link closes or the time-out strikes.
  ~Peer() { thread_.join(); }

 private:
  std::thread thread_;
};

// ---------------------------------------------------------------------------
// Test bytes

TEST(BenchNoise, StreamContinuesAcrossFillsAndDiffersPerNoise) {
  auto a = Noise::create();
  auto b = Noise::create();
  ASSERT_TRUE(a && b);
  // Two streams under their own fresh keys never agree.
  Bytes from_a(4096);
  Bytes from_b(4096);
  a->fill(from_a);
  b->fill(from_b);
  EXPECT_NE(from_a, from_b);

  // A stream read in pieces continues where it stopped: the next piece does
  // not repeat the start of the stream.
  Noise moved = std::move(*a);
  Bytes next(4096);
  // Filling through the moved-to object also shows that the stream position travels with the
  // state.
  moved.fill(next);
  EXPECT_NE(from_a, next);
  // Rules out a fill that leaves the buffer at its initial zeros.
  EXPECT_NE(next, Bytes(next.size(), 0));
}

TEST(BenchNoise, TempNameIsPrefixHexAndSuffix) {
  auto a = temp_name();
  auto b = temp_name();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  // The 16 is 8 random bytes written as two hex digits each.
  ASSERT_EQ(a->size(), kTempPrefix.size() + 16 + kTempSuffix.size());
  EXPECT_TRUE(a->starts_with(kTempPrefix));
  EXPECT_TRUE(a->ends_with(kTempSuffix));
  for (char ch : a->substr(kTempPrefix.size(), 16)) {
    EXPECT_TRUE((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f')) << *a;
  }
}

// ---------------------------------------------------------------------------
// Payloads

TEST(BenchPayload, FramesAreFullButTheLast) {
  struct Case {
    std::uint64_t n;
    std::vector<std::size_t> frames;  // frame sizes, kind byte included
  };
  // The sizes sit around the frame limit: 65,518 test bytes just fill one frame, and one more byte
  // needs a second frame of 2 bytes, kind byte and test byte.
  const std::vector<Case> cases = {
      {0, {}},
      {1, {2}},
      {65'518, {65'519}},
      {65'519, {65'519, 2}},
      {3 * 65'518 + 7, {65'519, 65'519, 65'519, 8}},
  };
  for (const auto& c : cases) {
    Pair p = channels();
    std::vector<std::size_t> sizes;
    Bytes last_body;
    {
      Peer peer(p.b, [&](net::Channel& ch) {
        // The payload, then one marker message closes it.
        for (;;) {
          auto f = ch.recv();
          ASSERT_TRUE(f);
          // The closing message travels in a frame of another kind, which ends the loop. For n = 0
          // it is the first frame to arrive, so the list stays empty.
          if ((*f)[0] != net::kFrameData) break;
          sizes.push_back(f->size());
          last_body.assign(f->begin() + 1, f->end());
        }
      });
      ASSERT_TRUE(send_payload(p.a, c.n));
      // Sent inside the block, because the Peer is joined at its end and would otherwise wait for
      // a frame until the time-out.
      ASSERT_TRUE(service::send(p.a, Msg::Bye{}));
    }
    EXPECT_EQ(sizes, c.frames) << c.n;
    // Test bytes are not a run of one value.
    if (last_body.size() > 4) {
      // A one-byte body trivially equals a run of its own first byte, and very short ones could do
      // so by chance, so only longer bodies are compared.
      EXPECT_NE(last_body, Bytes(last_body.size(), last_body[0]));
    }
  }
}

TEST(BenchPayload, ReceiverRefusesForeignFramesAndSurplus) {
  struct Case {
    const char* name;
    std::uint64_t expect;
    std::vector<Bytes> frames;
    std::string_view error;
  };
  // A data frame of the largest size, with 65,518 test bytes after the kind byte.
  const Bytes full = [] {
    Bytes b(1 + 65'518, 0xab);
    b[0] = net::kFrameData;
    return b;
  }();
  // In "ten over" the frames carry 65,518 + 12 = 65,530 test bytes against 65,520 asked for. In
  // "foreign after data" the first frame leaves 2 bytes missing, so the receiver has to read the
  // second one and meets the wrong kind.
  const std::vector<Case> cases = {
      {"kind 0", 10, {Bytes{0, 1, 2, 3}}, kUnexpectedFrame},
      {"file end", 10, {Bytes{net::kFrameFileEnd}}, kUnexpectedFrame},
      {"empty", 10, {Bytes{}}, kUnexpectedFrame},
      {"ten over", 65'520, {full, Bytes(1 + 12, net::kFrameData)}, kTooManyBytes},
      {"foreign after data", 65'520, {full, Bytes{0, 9}}, kUnexpectedFrame},
  };
  for (const auto& c : cases) {
    Pair p = channels();
    {
      Peer peer(p.a, [&](net::Channel& ch) {
        // A failed ASSERT in this lambda leaves only the lambda, not the test; the receiver's
        // checks below then report the case.
        for (const auto& f : c.frames) ASSERT_TRUE(ch.send(f)) << c.name;
      });
      auto got = recv_payload(p.b, c.expect);
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().kind, IoKind::InvalidData) << c.name;
      EXPECT_EQ(got.error().text, c.error) << c.name;
    }
  }
}

TEST(BenchPayload, ExactAmountAcrossFramesIsAccepted) {
  Pair p = channels();
  // 200,000 bytes travel as three full frames (196,554 bytes) and one with the remaining 3,446.
  Peer peer(p.a, [](net::Channel& ch) { ASSERT_TRUE(send_payload(ch, 200'000)); });
  EXPECT_TRUE(recv_payload(p.b, 200'000));
  EXPECT_TRUE(recv_payload(p.b, 0));  // nothing is read for nothing asked
}

// ---------------------------------------------------------------------------
// Network test, both sides

TEST(BenchNetwork, ClientAndServerCompleteATest) {
  Pair p = channels();
  // Two full frames and a short one, so the upload does not end on a frame boundary.
  const std::uint64_t up = 2 * 65'518 + 5;
  const std::uint64_t down = 300'000;
  std::expected<void, IoError> served;
  std::uint64_t b_received = 0;
  std::uint64_t b_sent = 0;
  std::expected<NetworkTimes, IoError> times;
  {
    Peer peer(p.b, [&](net::Channel& ch) {
      served = serve(ch, true, false);
      // The counters are read on the peer's thread once serve has returned, and compared only
      // after the join.
      b_received = ch.received();
      b_sent = ch.sent();
    });
    times = client(p.a, up, down);
  }
  ASSERT_TRUE(times) << times.error().text;
  ASSERT_TRUE(served) << served.error().text;
  EXPECT_GT(times->up.count(), 0);
  EXPECT_GT(times->down.count(), 0);
  // Each direction carried the test bytes asked of it, not more.
  EXPECT_GE(b_received, up);
  // The 4096 bytes of slack leave room for the messages and framing around the test bytes, yet are
  // far less than one additional full payload frame.
  EXPECT_LT(b_received, up + 4096);
  EXPECT_GE(b_sent, down);
  EXPECT_LT(b_sent, down + 4096);
}

// No data frame is sent in either direction, so this checks that both sides skip the payload steps
// and still meet at the receipt and the closing message.
TEST(BenchNetwork, ZeroBytesEachWayStillCompletes) {
  Pair p = channels();
  std::expected<void, IoError> served;
  std::expected<NetworkTimes, IoError> times;
  {
    Peer peer(p.b, [&](net::Channel& ch) { served = serve(ch, true, false); });
    times = client(p.a, 0, 0);
  }
  EXPECT_TRUE(times);
  EXPECT_TRUE(served);
}

// The answering side's reply to a request, seen by a scripted asking side.
TEST(BenchNetwork, ServeAnswersByPermissionBusyAndLimits) {
  struct Case {
    const char* name;
    bool allowed;
    bool busy;
    std::uint64_t up;
    std::uint64_t down;
    std::string_view answer;  // tag of the reply
  };
  // The cases with two reasons at once fix the precedence: lack of permission or too large an
  // amount is answered before busy. The last case shows that the limit itself is still allowed.
  const std::vector<Case> cases = {
      {"not allowed", false, false, 1, 1, "refused"},
      {"not allowed and busy", false, true, 1, 1, "refused"},
      {"busy", true, true, 1, 1, "held"},
      {"up over 1 GiB", true, false, kGiB + 1, 0, "refused"},
      {"down over 1 GiB", true, false, 0, kGiB + 1, "refused"},
      {"over 1 GiB and busy", true, true, kGiB + 1, 1, "refused"},
      {"exactly 1 GiB", true, false, kGiB, kGiB, "bench_ready"},
  };
  for (const auto& c : cases) {
    Pair p = channels();
    std::expected<void, IoError> served;
    {
      Peer peer(p.b, [&](net::Channel& ch) { served = serve(ch, c.allowed, c.busy); });
      // The request is written by hand and not through client, so the raw reply can be examined,
      // including amounts near the limit.
      ASSERT_TRUE(service::send(p.a, Msg::BenchStart{c.up, c.down}));
      auto answer = service::recv(p.a);
      ASSERT_TRUE(answer) << c.name;
      EXPECT_EQ(answer->tag(), c.answer) << c.name;
      if (const auto* held = answer->get_if<Msg::Held>()) {
        EXPECT_EQ(held->reason, "busy");
      }
      if (c.answer == "bench_ready") {
        // serve is now waiting for the upload; the closed link makes recv_payload fail, which is
        // why this case expects an error from serve.
        p.a.stream().close();  // walk away instead of sending a gigabyte
      } else {
        // Ends the wait that serve makes after a refusal; without a message it would last until
        // the time-out.
        ASSERT_TRUE(service::send(p.a, Msg::Bye{}));
      }
    }
    // A refusal is the end of a served test, not a failure of it; a link that
    // goes mid-test is.
    EXPECT_EQ(served.has_value(), c.answer != "bench_ready") << c.name;
  }
}

TEST(BenchNetwork, ServeAfterARefusalToleratesTheLinkGoing) {
  Pair p = channels();
  std::expected<void, IoError> served;
  {
    Peer peer(p.b, [&](net::Channel& ch) { served = serve(ch, false, false); });
    ASSERT_TRUE(service::send(p.a, Msg::BenchStart{1, 1}));
    auto answer = service::recv(p.a);
    ASSERT_TRUE(answer);
    p.a.stream().close();
  }
  // serve ignores the outcome of its last wait after a refusal, so a closed link there does not
  // turn the refusal into an error.
  EXPECT_TRUE(served);
}

TEST(BenchNetwork, ServeWantsBenchStartFirst) {
  Pair p = channels();
  std::expected<void, IoError> served;
  {
    Peer peer(p.b, [&](net::Channel& ch) { served = serve(ch, true, false); });
    // A valid message of the wrong type: it decodes, so the error must come from serve's own check
    // of the type.
    ASSERT_TRUE(service::send(p.a, Msg::Bye{}));
  }
  ASSERT_FALSE(served);
  EXPECT_EQ(served.error().kind, IoKind::InvalidData);
  EXPECT_EQ(served.error().text, kExpectedStart);
}

// What the asking side makes of each answer of a scripted answering side.
TEST(BenchNetwork, ClientReadsEveryAnswer) {
  struct Case {
    const char* name;
    std::function<void(net::Channel&)> peer;  // runs after bench_start was read
    IoKind kind;
    std::string_view text;
  };
  auto reply = [](Msg m) {
    // The message is captured by value because the returned function runs long after this call.
    // The receive after the reply keeps the peer's end in use until the client has sent something
    // or closed its link.
    return [m](net::Channel& ch) {
      ASSERT_TRUE(service::send(ch, m));
      (void)service::recv(ch);
    };
  };
  // Takes the upload, then answers with `m`.
  auto after_upload = [](std::uint64_t up, Msg m) {
    // `up` must equal the amount the client is told to send below, or the peer would wait for
    // bytes that never come or refuse the surplus.
    return [up, m](net::Channel& ch) {
      ASSERT_TRUE(service::send(ch, Msg::BenchReady{}));
      ASSERT_TRUE(recv_payload(ch, up));
      ASSERT_TRUE(service::send(ch, m));
    };
  };
  // "held Busy" differs from "held busy" only in a capital letter and shows that the reason is
  // compared exactly. The two receipt cases fail after the upload: one reports 99 bytes of 100,
  // the other sends a different message in place of the receipt.
  const std::vector<Case> cases = {
      {"refused", reply(Msg::Refused{}), IoKind::PermissionDenied, kNotAccepted},
      {"held busy", reply(Msg::Held{"busy"}), IoKind::WouldBlock, kPeerBusy},
      {"held paused", reply(Msg::Held{"paused"}), IoKind::Other, kPeerPaused},
      {"held Busy", reply(Msg::Held{"Busy"}), IoKind::Other, kPeerPaused},
      {"another message", reply(Msg::Bye{}), IoKind::Unsupported, kOlderPeer},
      {"link closed", [](net::Channel& ch) { ch.stream().close(); }, IoKind::Unsupported,
       kOlderPeer},
      {"not a message",
       [](net::Channel& ch) {
         // A message frame whose tag is unknown. The client cannot decode it and takes the peer
         // for an older one, as with a link that closes.
         ASSERT_TRUE(ch.send(net::kFrameMessage, as_bytes("{\"t\":\"no_such\"}")));
         (void)service::recv(ch);
       },
       IoKind::Unsupported, kOlderPeer},
      {"short receipt", after_upload(100, Msg::BenchGot{99}), IoKind::InvalidData,
       kDifferentAmount},
      {"no receipt", after_upload(100, Msg::Refused{}), IoKind::InvalidData, kExpectedReceipt},
  };
  for (const auto& c : cases) {
    Pair p = channels();
    std::expected<NetworkTimes, IoError> times;
    {
      Peer peer(p.b, [&](net::Channel& ch) {
        // The request is consumed here so that each script starts at the point where the answer is
        // due.
        auto start = service::recv(ch);
        ASSERT_TRUE(start) << c.name;
        ASSERT_TRUE(start->holds<Msg::BenchStart>()) << c.name;
        c.peer(ch);
      });
      times = client(p.a, 100, 100);
      p.a.stream().close();  // lets a peer still waiting for a message go
    }
    ASSERT_FALSE(times) << c.name;
    EXPECT_EQ(times.error().kind, c.kind) << c.name << ": " << times.error().text;
    EXPECT_EQ(times.error().text, c.text) << c.name;
  }
}

// A side that stops answering is given up on at the link's time-out.
TEST(BenchNetwork, SilentPeerEndsAtTheLinkTimeOut) {
  // Short, so that waiting for it twice costs little.
  const auto limit = net::Millis{300};
  {
    Pair p = channels(limit);
    const auto start = std::chrono::steady_clock::now();
    // The request itself can be sent, as the other end is open; it is the wait for the answer that
    // runs out.
    auto times = client(p.a, 10, 10);  // nobody answers bench_start
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(times);
    EXPECT_EQ(times.error().kind, IoKind::TimedOut) << times.error().text;
    // Ten times the limit, which leaves room for a slow machine but still catches a wait that
    // ignores the time-out.
    EXPECT_LT(took, std::chrono::seconds(3));
  }
  {
    // The asking side goes quiet halfway through its upload.
    Pair p = channels(limit);
    std::expected<void, IoError> served;
    {
      Peer peer(p.b, [&](net::Channel& ch) { served = serve(ch, true, false); });
      ASSERT_TRUE(service::send(p.a, Msg::BenchStart{200'000, 10}));
      ASSERT_TRUE(service::recv(p.a));
      // Half of the 200,000 announced bytes. serve stays in recv_payload waiting for the rest, and
      // the end of the block waits with it until the time-out.
      ASSERT_TRUE(send_payload(p.a, 100'000));
    }
    ASSERT_FALSE(served);
    EXPECT_EQ(served.error().kind, IoKind::TimedOut) << served.error().text;
  }
}

// ---------------------------------------------------------------------------
// Disk test

std::vector<std::string> bench_files(const kestrin::testing::TempDir& dir) {
  // Collects what a disk test left behind, recognised by the name prefix; an empty result means
  // that the file was removed.
  std::vector<std::string> out;
  for (const auto& name : dir.names()) {
    if (name.starts_with(kTempPrefix)) out.push_back(name);
  }
  return out;
}

// Stands in for the real query, so the outcome does not depend on how full the machine's disk is.
FreeSpace fixed_space(std::uint64_t n) {
  return [n](const fs::path&) -> std::expected<std::uint64_t, IoError> { return n; };
}

TEST(BenchDisk, SizeIsWholeMebibytesUpToOneGibibyte) {
  // One byte over a whole step adds a step, and everything past 1 GiB is cut to it. UINT64_MAX
  // would wrap if the rounding came before the cap.
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> cases = {
      {0, kMiB},        {1, kMiB},        {kMiB, kMiB},     {kMiB + 1, 2 * kMiB}, {kGiB, kGiB},
      {kGiB - 1, kGiB}, {kGiB + 1, kGiB}, {5 * kGiB, kGiB}, {UINT64_MAX, kGiB}};
  for (const auto& [asked, size] : cases) EXPECT_EQ(disk_size(asked), size) << asked;
}

TEST(BenchDisk, WritesReadsAndRemovesItsFile) {
  kestrin::testing::TempDir dir("bench");
  // Uses the real free space, so the volume of the temporary folder needs 1 GiB of reserve plus
  // the 2 MiB file.
  auto times = disk(dir.path(), kMiB + 1);
  ASSERT_TRUE(times) << times.error().text;
  EXPECT_EQ(times->size, 2 * kMiB);
  EXPECT_GT(times->write.count(), 0);
  EXPECT_GT(times->read.count(), 0);
  EXPECT_TRUE(bench_files(dir).empty());
}

TEST(BenchDisk, FreeSpaceMustCoverFileAndReserve) {
  kestrin::testing::TempDir dir("bench");
  // A request of 0 means a file of 1 MiB, so the need is 1 MiB plus the reserve. Exactly that much
  // passes and one byte less fails.
  EXPECT_TRUE(disk(dir.path(), 0, fixed_space(kMiB + kDiskReserve)));
  auto short_one = disk(dir.path(), 0, fixed_space(kMiB + kDiskReserve - 1));
  ASSERT_FALSE(short_one);
  EXPECT_EQ(short_one.error().kind, IoKind::StorageFull);
  EXPECT_EQ(short_one.error().text, kNoSpace);

  // An error from the query must come back unchanged and not be reported as a full disk.
  auto failing = disk(dir.path(), 0, [](const fs::path&) -> std::expected<std::uint64_t, IoError> {
    return std::unexpected(IoError::custom(IoKind::PermissionDenied, "statvfs refused"));
  });
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().text, "statvfs refused");
  EXPECT_TRUE(bench_files(dir).empty());
}

TEST(BenchDisk, FolderMustBeADirectoryHere) {
  kestrin::testing::TempDir dir("bench");
  ASSERT_TRUE(kestrin::base::create_file_new(dir / "file", as_bytes("x")));
  // A missing path and a plain file give the same error, since both fail the directory check.
  for (const fs::path& root : {dir / "missing", dir / "file"}) {
    auto times = disk(root, 0);
    ASSERT_FALSE(times) << root;
    EXPECT_EQ(times.error().kind, IoKind::NotFound);
    EXPECT_EQ(times.error().text, kNoFolder);
  }
}

// A write that fails halfway leaves nothing behind.
TEST(BenchDisk, FailedWriteRemovesThePartialFile) {
  kestrin::testing::TempDir dir("bench");
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // By default this signal would end the test process when the size limit is hit. Ignored, it lets
  // the write fail with an error that disk can return.
  auto* old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  // The first 1 MiB step fits, the second runs into the limit at 1.5 MiB, so a partial file exists
  // when the error occurs. Only the soft limit is lowered, which allows it to be raised again.
  small.rlim_cur = kMiB + kMiB / 2;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The result is kept and checked only after the limit and the signal handler are restored: an
  // ASSERT returns at once and would leave both changed for the tests that follow.
  auto times = disk(dir.path(), 3 * kMiB, fixed_space(UINT64_MAX));
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(times);
  EXPECT_EQ(times.error().kind, IoKind::Other) << times.error().text;  // EFBIG
  EXPECT_TRUE(bench_files(dir).empty());
}

TEST(BenchDisk, ReadAllChecksTheSize) {
  kestrin::testing::TempDir dir("bench");
  ASSERT_TRUE(kestrin::base::create_file_new(dir / "f", Bytes(3000, 7)));
  Bytes buf(1024);
  // One byte less and one byte more than the file holds, so a mismatch in either direction is
  // covered.
  for (const std::uint64_t expected : {2999u, 3001u}) {
    // Opened anew for each round, because read_all leaves the descriptor at the end of the file.
    auto fd = kestrin::base::open_fd(dir / "f", O_RDONLY);
    ASSERT_TRUE(fd);
    auto t = read_all(fd->get(), expected, buf);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().kind, IoKind::InvalidData);
    EXPECT_EQ(t.error().text, kSizeMismatch);
  }
  auto fd = kestrin::base::open_fd(dir / "f", O_RDONLY);
  ASSERT_TRUE(fd);
  // The buffer is smaller than the file and 3000 is no multiple of 1024, so the total has to be
  // summed over several reads, the last one short.
  EXPECT_TRUE(read_all(fd->get(), 3000, buf));
}

}  // namespace
}  // namespace kestrin_sync::bench
