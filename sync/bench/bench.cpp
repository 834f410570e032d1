/*
 * Measures how fast a link and a disk move data, using unpredictable bytes that Noise makes on the
 * fly. client and serve are the two ends of one fixed exchange: once the request is accepted, a
 * send_payload on one side is matched by a recv_payload for the same amount on the other, so a
 * change of order or amount must be made in both. disk writes a temporary file in whole steps,
 * syncs it, then times read_all over it, while a Remove object deletes the file on the way out.
 */
#include "sync/bench/bench.h"

#include <blake3.h>
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "base/bytes.h"
#include "base/file.h"
#include "base/random.h"
#include "base/secret.h"
#include "sync/msg/wire.h"

namespace kestrin_sync::bench {

namespace fs = std::filesystem;
using kestrin::base::UniqueFd;
using service::Msg;
using SteadyClock = std::chrono::steady_clock;

namespace {

IoError err(IoKind kind, std::string_view text) { return IoError::custom(kind, std::string(text)); }

Duration since(SteadyClock::time_point start) {
  return std::chrono::duration_cast<Duration>(SteadyClock::now() - start);
}

// Whether a failure while waiting for the answer to bench_start means the
// other side does not know the speed test: it dropped or reset the link, or
// what came back was not a message it could have meant.
bool looks_older(const IoError& e) {
  // A time-out is not in this list, so client reports a silent peer as a time-out and not as an
  // older one.
  return e.kind == IoKind::InvalidData || e.kind == IoKind::UnexpectedEof ||
         e.os_code == ECONNRESET || e.os_code == ECONNABORTED;
}

}  // namespace

// ---------------------------------------------------------------------------
// Test bytes

struct Noise::State {
  blake3_hasher hasher;
  std::uint64_t position = 0;
  // The hasher holds the key in its own state, so wiping the key array in create alone would leave
  // a copy behind in memory.
  ~State() { kestrin::base::wipe(&hasher, sizeof hasher); }
};

Noise::Noise(std::unique_ptr<State> state) : state_(std::move(state)) {}
// These members are defaulted here and not in the header because unique_ptr needs the complete
// State to destroy it.
Noise::Noise(Noise&&) noexcept = default;
Noise& Noise::operator=(Noise&&) noexcept = default;
Noise::~Noise() = default;

std::expected<Noise, IoError> Noise::create() {
  kestrin::base::SecretArray<BLAKE3_KEY_LEN> key;
  kestrin::base::random_bytes(key.span());
  auto state = std::make_unique<State>();
  blake3_hasher_init_keyed(&state->hasher, key.data());
  return Noise(std::move(state));
}

void Noise::fill(std::span<std::uint8_t> out) {
  // Seeking does not change the hasher, so the position has to be advanced by hand; without that,
  // every fill would repeat the same bytes. Two fills of 4096 give stream bytes 0 to 4095, then
  // 4096 to 8191.
  blake3_hasher_finalize_seek(&state_->hasher, state_->position, out.data(), out.size());
  state_->position += out.size();
}

// ---------------------------------------------------------------------------
// Payloads

std::expected<void, IoError> send_payload(net::Channel& channel, std::uint64_t n) {
  auto noise = Noise::create();
  if (!noise) return std::unexpected(noise.error());
  // One buffer serves all frames: byte 0 is the frame kind, the test bytes follow it.
  auto frame = std::make_unique<std::uint8_t[]>(1 + kPayloadChunk);
  while (n > 0) {
    // With n = 65,519 the loop sends 65,518 bytes and then 1.
    const std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(n, kPayloadChunk));
    frame[0] = net::kFrameData;
    noise->fill({frame.get() + 1, len});
    if (auto sent = channel.send({frame.get(), 1 + len}); !sent) return sent;
    n -= len;
  }
  return {};
}

std::expected<void, IoError> recv_payload(net::Channel& channel, std::uint64_t n) {
  std::uint64_t total = 0;
  kestrin::base::Bytes frame;
  // For n = 0 nothing is read, which matches send_payload sending nothing; a read here would take
  // the next message of the exchange instead.
  while (total < n) {
    if (auto got = channel.recv(frame); !got) return got;
    // The empty check has to come first, as frame[0] does not exist in an empty frame.
    if (frame.empty() || frame[0] != net::kFrameData) {
      return std::unexpected(err(IoKind::InvalidData, kUnexpectedFrame));
    }
    total += frame.size() - 1;
  }
  // Frames are counted whole, so the last one can overshoot. With n = 65,520, frames of 65,518 and
  // 12 test bytes give 65,530 and are refused.
  if (total > n) return std::unexpected(err(IoKind::InvalidData, kTooManyBytes));
  return {};
}

// ---------------------------------------------------------------------------
// Network test

std::expected<NetworkTimes, IoError> client(net::Channel& channel, std::uint64_t up,
                                            std::uint64_t down) {
  if (auto sent = service::send(channel, Msg::BenchStart{up, down}); !sent) {
    return std::unexpected(sent.error());
  }
  auto answer = service::recv(channel);
  if (!answer) {
    // Only the first answer is read this way. Once the peer has said it is ready it knows the
    // test, so later link errors are returned unchanged.
    if (looks_older(answer.error())) return std::unexpected(err(IoKind::Unsupported, kOlderPeer));
    return std::unexpected(answer.error());
  }
  if (answer->holds<Msg::Refused>()) {
    return std::unexpected(err(IoKind::PermissionDenied, kNotAccepted));
  }
  if (const auto* held = answer->get_if<Msg::Held>()) {
    // Only the exact word "busy" means another test is running; every other reason is reported as
    // a paused folder.
    if (held->reason == "busy") return std::unexpected(err(IoKind::WouldBlock, kPeerBusy));
    return std::unexpected(err(IoKind::Other, kPeerPaused));
  }
  if (!answer->holds<Msg::BenchReady>()) {
    return std::unexpected(err(IoKind::Unsupported, kOlderPeer));
  }

  NetworkTimes times;
  const auto up_start = SteadyClock::now();
  if (auto sent = send_payload(channel, up); !sent) return std::unexpected(sent.error());
  auto receipt = service::recv(channel);
  if (!receipt) return std::unexpected(receipt.error());
  const auto* got = receipt->get_if<Msg::BenchGot>();
  if (got == nullptr) return std::unexpected(err(IoKind::InvalidData, kExpectedReceipt));
  if (got->n != up) return std::unexpected(err(IoKind::InvalidData, kDifferentAmount));
  // The upload time ends at the receipt, not when the last send returns, because a send can return
  // while bytes still wait in local buffers. The time therefore includes the receipt's way back.
  times.up = since(up_start);

  // The answering side starts its payload right after the receipt without a further request, so
  // the clock starts as soon as the receipt is checked.
  const auto down_start = SteadyClock::now();
  if (auto received = recv_payload(channel, down); !received) {
    return std::unexpected(received.error());
  }
  times.down = since(down_start);
  (void)service::send(channel, Msg::Bye{});
  return times;
}

std::expected<void, IoError> serve(net::Channel& channel, bool allowed, bool busy) {
  auto first = service::recv(channel);
  if (!first) return std::unexpected(first.error());
  const auto* start = first->get_if<Msg::BenchStart>();
  if (start == nullptr) return std::unexpected(err(IoKind::InvalidData, kExpectedStart));
  const std::uint64_t up = start->up;
  const std::uint64_t down = start->down;

  // Both limits are inclusive: exactly 1 GiB is accepted, one byte more is refused. The check
  // comes before any payload, so an oversized request costs no transfer.
  const bool refuse = !allowed || up > kMaxNetworkBytes || down > kMaxNetworkBytes;
  if (refuse || busy) {
    // A refusal wins over busy, so a device that is not allowed does not learn that another test
    // is running.
    const Msg answer = refuse ? Msg(Msg::Refused{}) : Msg(Msg::Held{"busy"});
    if (auto sent = service::send(channel, answer); !sent) return sent;
    // Let the asking side read the answer before the link goes; whatever it
    // sends next (or its leaving) ends the exchange.
    (void)service::recv(channel);
    return {};
  }

  if (auto sent = service::send(channel, Msg::BenchReady{}); !sent) return sent;
  if (auto received = recv_payload(channel, up); !received) return received;
  if (auto sent = service::send(channel, Msg::BenchGot{up}); !sent) return sent;
  // After the last payload the closing message is awaited, but its result is dropped: the test is
  // complete by then even if the link goes.
  if (auto sent = send_payload(channel, down); !sent) return sent;
  (void)service::recv(channel);
  return {};
}

// ---------------------------------------------------------------------------
// Disk test

Remove::~Remove() {
  // The error_code form keeps a failed removal from throwing out of the destructor. A file that
  // was never created is no error either.
  std::error_code ec;
  fs::remove(path_, ec);
}

std::expected<std::string, IoError> temp_name() {
  std::array<std::uint8_t, 8> bytes{};
  kestrin::base::random_bytes(bytes);
  std::string name(kTempPrefix);
  name += kestrin::base::to_hex(bytes);
  name += kTempSuffix;
  return name;
}

std::expected<std::uint64_t, IoError> free_space(const fs::path& folder) {
  struct statvfs st {};
  if (::statvfs(folder.c_str(), &st) != 0) {
    return std::unexpected(IoError::last().context("statvfs " + folder.string()));
  }
  // The product of two 64-bit values can exceed 64 bits, so it is formed in 128 bits and capped at
  // UINT64_MAX instead of wrapping to a small number.
  const unsigned __int128 bytes =
      static_cast<unsigned __int128>(st.f_bavail) * static_cast<unsigned __int128>(st.f_frsize);
  return bytes > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(bytes);
}

std::uint64_t disk_size(std::uint64_t requested) {
  if (requested == 0) return kDiskStep;
  const std::uint64_t n = std::min(requested, kMaxDiskBytes);
  // Rounds up: 1,048,577 + 1,048,575 = 2,097,152, which is 2 steps. The cap is applied first so
  // that the sum cannot overflow for huge requests, and since the cap is itself whole steps,
  // rounding never exceeds it.
  return (n + kDiskStep - 1) / kDiskStep * kDiskStep;
}

std::expected<Duration, IoError> read_all(int fd, std::uint64_t expected,
                                          std::span<std::uint8_t> buf) {
  const auto start = SteadyClock::now();
  std::uint64_t total = 0;
  for (;;) {
    const ssize_t got = ::read(fd, buf.data(), buf.size());
    if (got < 0) {
      // A signal arriving before any data was read is no failure; the read is simply tried again.
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last().context("read"));
    }
    if (got == 0) break;
    total += static_cast<std::uint64_t>(got);
  }
  if (total != expected) return std::unexpected(err(IoKind::InvalidData, kSizeMismatch));
  return since(start);
}

namespace {

struct AlignedFree {
  // Memory from aligned_alloc must go back through free; the default delete would be undefined
  // behaviour.
  void operator()(std::uint8_t* p) const { std::free(p); }
};

// Opens the test file so that its reads bypass the memory cache. Where the
// file system refuses direct reads (tmpfs and a few others) that is not an
// error of the test: the caller reads through the cache instead.
std::expected<UniqueFd, IoError> open_uncached(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECT);
  if (fd >= 0) return UniqueFd(fd);
  if (errno == EINVAL || errno == EOPNOTSUPP) {
    // This kind is the signal to disk to fall back to cached reads; all other open errors end the
    // test.
    return std::unexpected(err(IoKind::Unsupported, kNoBypass));
  }
  return std::unexpected(IoError::last().context("open " + path.string()));
}

}  // namespace

std::expected<DiskTimes, IoError> disk(const fs::path& root, std::uint64_t requested,
                                       const FreeSpace& space) {
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return std::unexpected(err(IoKind::NotFound, kNoFolder));
  DiskTimes times;
  times.size = disk_size(requested);

  auto available = space(root);
  if (!available) return std::unexpected(available.error());
  // The sum cannot overflow, as disk_size returns at most 1 GiB.
  if (*available < times.size + kDiskReserve) {
    return std::unexpected(err(IoKind::StorageFull, kNoSpace));
  }

  auto name = temp_name();
  if (!name) return std::unexpected(name.error());
  // Set up before the file exists, so every later return removes whatever was written. The
  // descriptors live in inner blocks and are closed before this runs.
  const Remove guard(root / *name);
  const fs::path& path = guard.path();

  auto noise = Noise::create();
  if (!noise) return std::unexpected(noise.error());
  // Aligned for direct reads; zero-filled as it starts.
  std::unique_ptr<std::uint8_t, AlignedFree> buf(
      static_cast<std::uint8_t*>(std::aligned_alloc(4096, kDiskStep)));
  if (!buf) return std::unexpected(err(IoKind::OutOfMemory, "out of memory"));
  std::memset(buf.get(), 0, kDiskStep);
  const std::span<std::uint8_t> step(buf.get(), kDiskStep);

  {
    const auto start = SteadyClock::now();
    // O_EXCL makes an existing file of this name an error instead of writing over it.
    auto file = kestrin::base::open_fd(path, O_RDWR | O_CREAT | O_EXCL, 0666);
    if (!file) return std::unexpected(file.error());
    // The division is exact because disk_size returns whole steps. That also keeps the length of
    // the later direct reads aligned.
    for (std::uint64_t i = 0; i < times.size / kDiskStep; ++i) {
      noise->fill(step);
      if (auto w = kestrin::base::write_all(file->get(), step); !w) {
        return std::unexpected(w.error());
      }
    }
    // Without the sync the time would mostly show how fast memory takes the data. It has to stay
    // before the clock is read.
    if (auto s = kestrin::base::sync_fd(file->get()); !s) return std::unexpected(s.error());
    // release gives up ownership first, so the descriptor is not closed a second time by its
    // owner. On Linux it is already gone after EINTR, so that result counts as closed.
    if (::close(file->release()) != 0 && errno != EINTR) {
      return std::unexpected(IoError::last().context("close " + path.string()));
    }
    times.write = since(start);
  }

  {
    auto file = open_uncached(path);
    if (!file) {
      if (file.error().kind != IoKind::Unsupported) return std::unexpected(file.error());
      times.cached = true;
      file = kestrin::base::open_fd(path, O_RDONLY);
      if (!file) return std::unexpected(file.error());
    }
    auto read = read_all(file->get(), times.size, step);
    if (!read) return std::unexpected(read.error());
    times.read = *read;
  }
  return times;
}

}  // namespace kestrin_sync::bench
