// The frame reader against arbitrary input. The first byte picks the mode:
//   even: the rest is a list of plaintexts (2-byte length, masked to the
//         largest frame, then the bytes) that a real channel seals and sends;
//         the reader gathers one message text, which must be exactly the
//         frames' bodies up to the first message frame.
//   odd:  the rest goes on the wire as it is, read as a link hello, raw
//         frames and encrypted frames.

#include <sys/socket.h>

#include <cstdlib>
#include <thread>
#include <vector>

#include "sync/net/net.h"
#include "sync/net/tests/link_pair.h"

using namespace kestrin_sync::net;
namespace noise = kestrin_sync::noise;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > 100000) return 0;
  auto ends = testing::channel_pair();
  Channel& a = ends.dialler;
  Channel& b = ends.acceptor;
  (void)b.stream().set_read_timeout(Millis(2000));
  (void)a.stream().set_write_timeout(Millis(2000));
  const ByteView input(data + 1, size - 1);

  if (data[0] % 2 == 1) {
    std::thread writer([&] {
      (void)a.stream().write_all(input);
      a.stream().close();
    });
    Stream& s = b.stream();
    auto hello = accept_hello(s);
    if (hello && hello->body.size() > kMaxHelloBody) std::abort();
    (void)read_raw(s);
    (void)recv_message_text(b);
    s.close();
    writer.join();
    return 0;
  }

  // Seal the listed plaintexts and work out what the reader must make of them.
  std::vector<ByteView> frames;
  for (std::size_t at = 0; at + 2 <= input.size();) {
    std::size_t n =
        (static_cast<std::size_t>(input[at]) << 8 | input[at + 1]) % (kMaxPlaintext + 1);
    at += 2;
    n = std::min(n, input.size() - at);
    frames.push_back(input.subspan(at, n));
    at += n;
  }
  std::thread writer([&] {
    for (ByteView f : frames) {
      if (!a.send(f)) break;  // the reader has stopped
    }
    a.stream().close();
  });

  Bytes expect;
  std::optional<std::size_t> ends_at;  // frames the reader takes for a message
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const ByteView f = frames[i];
    if (f.empty() || (f[0] != kFrameMessage && f[0] != kFramePiece)) break;
    if (f[0] == kFramePiece && i == kMaxPieces) break;
    expect.insert(expect.end(), f.begin() + 1, f.end());
    if (f[0] == kFrameMessage) {
      ends_at = i + 1;
      break;
    }
  }
  auto got = recv_message_text(b);
  b.stream().close();
  writer.join();
  if (got.has_value() != ends_at.has_value()) std::abort();
  if (got) {
    if (*got != expect) std::abort();
    std::uint64_t wire = 0;
    for (std::size_t i = 0; i < *ends_at; ++i) wire += frames[i].size() + noise::kTagLen + 2;
    if (b.received() != wire) std::abort();
  }
  return 0;
}
