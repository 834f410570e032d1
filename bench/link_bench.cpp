// Throughput of one device link: 1 GiB of file data frames from one process
// to another over loopback, and the rate of whole handshakes (dial, hello,
// XX handshake, transport switch). Also the AEAD rate of the sealing alone on
// one core, the figure the link is measured against. Driven by
// link_bench.sh, which prints `openssl speed` beside it.
//
//   link_bench [GiB to send, default 1] [handshakes, default 1000]

#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "sync/net/net.h"

using namespace kestrin_sync::net;
namespace noise = kestrin_sync::noise;
using BenchClock = std::chrono::steady_clock;

namespace {

double seconds_since(BenchClock::time_point t) {
  return std::chrono::duration<double>(BenchClock::now() - t).count();
}

// CPU seconds this process has used, user and system.
double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

[[noreturn]] void die(const char* what, const IoError& e) {
  std::fprintf(stderr, "link_bench: %s: %s\n", what, e.text.c_str());
  std::exit(1);
}

UniqueFd listen_loopback(std::uint16_t& port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&in), sizeof in) != 0 ||
      ::listen(fd.get(), 64) != 0) {
    std::perror("listen");
    std::exit(1);
  }
  socklen_t len = sizeof in;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&in), &len);
  port = ntohs(in.sin_port);
  return fd;
}

// The receiving process: takes links one after another; on each, reads
// frames until a file end frame and answers with a message frame holding
// the data bytes it counted and the CPU seconds it spent on them.
[[noreturn]] void serve(int listener, const KeyPair& keys) {
  Bytes frame;
  for (;;) {
    Stream s(UniqueFd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)));
    auto hello = accept_hello(s);
    if (!hello) continue;
    auto ch = accept(std::move(s), keys.private_key, hello->kind, hello->body, nullptr);
    if (!ch) continue;
    std::uint64_t bytes = 0;
    const double cpu_start = cpu_seconds();
    for (;;) {
      if (!ch->recv(frame)) break;
      if (frame.empty()) break;
      if (frame[0] == kFrameFileEnd) {
        const std::string answer =
            std::to_string(bytes) + " " + std::to_string(cpu_seconds() - cpu_start);
        (void)ch->send(kFrameMessage, kestrin::base::as_bytes(answer));
        break;
      }
      bytes += frame.size() - 1;
    }
  }
}

double aead_rate(std::size_t total) {
  auto kp = noise::generate_keypair();
  noise::CipherState cs(kp->private_key.span());
  std::vector<std::uint8_t> buf(kMaxRawFrame);
  const auto start = BenchClock::now();
  for (std::size_t done = 0; done < total; done += kMaxPlaintext) {
    (void)cs.encrypt({}, buf.data(), kMaxPlaintext, buf.data());
  }
  return static_cast<double>(total) / seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
  const double gib = argc > 1 ? std::atof(argv[1]) : 1.0;
  const int handshakes = argc > 2 ? std::atoi(argv[2]) : 1000;
  const auto total = static_cast<std::uint64_t>(gib * (1ull << 30));

  std::printf("seal only, one core, 65,519-byte frames: %.0f MB/s\n", aead_rate(total) / 1e6);

  const KeyPair server = *generate_keypair();
  const KeyPair client = *generate_keypair();
  std::uint16_t port = 0;
  UniqueFd listener = listen_loopback(port);
  const pid_t child = ::fork();
  if (child == 0) serve(listener.get(), server);
  listener.reset();
  const SocketAddr addr = SocketAddr::v4({127, 0, 0, 1}, port);

  // Throughput: 1 GiB in file data frames of the largest size.
  {
    auto s = dial({&addr, 1});
    if (!s) die("dial", s.error());
    auto ch = connect(std::move(*s), client.private_key, kSessionTrusted,
                      kestrin::base::as_bytes("session"), nullptr);
    if (!ch) die("connect", ch.error());
    std::vector<std::uint8_t> data(kPieceSize, 0x5A);
    const auto start = BenchClock::now();
    const double cpu_start = cpu_seconds();
    std::uint64_t sent = 0;
    while (sent < total) {
      const std::size_t n =
          static_cast<std::size_t>(std::min<std::uint64_t>(kPieceSize, total - sent));
      if (auto r = ch->send(kFrameData, {data.data(), n}); !r) die("send", r.error());
      sent += n;
    }
    if (auto r = ch->send(kFrameFileEnd, {}); !r) die("send", r.error());
    auto answer = ch->recv();
    if (!answer) die("recv", answer.error());
    const double secs = seconds_since(start);
    const double cpu_sender = cpu_seconds() - cpu_start;
    const std::string text(answer->begin() + 1, answer->end());
    const std::string got = text.substr(0, text.find(' '));
    const double cpu_receiver = std::atof(text.substr(got.size()).c_str());
    if (got != std::to_string(sent)) {
      std::fprintf(stderr, "link_bench: receiver counted %s of %llu bytes\n", got.c_str(),
                   static_cast<unsigned long long>(sent));
      return 1;
    }
    std::printf(
        "link throughput, %.2f GiB of data frames between two processes: %.2f s, %.0f MB/s "
        "(%.0f MB/s on the wire)\n",
        gib, secs, static_cast<double>(sent) / secs / 1e6,
        static_cast<double>(ch->sent()) / secs / 1e6);
    // Per CPU second of each side: what the link would do with a core to
    // itself on each end, whatever else the machine is running.
    std::printf("per CPU second: sender %.0f MB/s (%.2f s), receiver %.0f MB/s (%.2f s)\n",
                static_cast<double>(sent) / cpu_sender / 1e6, cpu_sender,
                static_cast<double>(sent) / cpu_receiver / 1e6, cpu_receiver);
  }

  // Handshakes: each a fresh TCP connection, hello, three messages, and one
  // frame each way to be sure both sides finished.
  {
    const auto start = BenchClock::now();
    for (int i = 0; i < handshakes; ++i) {
      auto s = dial({&addr, 1});
      if (!s) die("dial", s.error());
      auto ch = connect(std::move(*s), client.private_key, kSessionTrusted,
                        kestrin::base::as_bytes("session"), nullptr);
      if (!ch) die("connect", ch.error());
      if (auto r = ch->send(kFrameFileEnd, {}); !r) die("send", r.error());
      if (auto r = ch->recv(); !r) die("recv", r.error());
    }
    const double secs = seconds_since(start);
    std::printf("handshakes: %d in %.2f s, %.0f per second\n", handshakes, secs, handshakes / secs);
  }

  ::kill(child, SIGTERM);
  ::waitpid(child, nullptr, 0);
  return 0;
}
