#pragma once
// Speed tests of a shared folder: the network test between two devices over
// a trusted link, and the disk test in the shared folder itself.
//
// Network test (A asks, B answers), after the session's hello:
//   A: bench_start {up: U, down: D}
//   B: bench_ready | refused | held {reason: "busy"}
//   A: U test bytes as file data frames
//   B: bench_got {n: U}
//   B: D test bytes as file data frames
//   A: bye
// The asking side times both directions. Every wait is bounded by the
// channel's own read and write time-outs.
//
// Errors are I/O errors; link and file-system errors pass through unchanged.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/io_error.h"
#include "sync/net/net.h"

namespace kestrin_sync::bench {

using kestrin::base::IoError;
using kestrin::base::IoKind;
using Duration = std::chrono::nanoseconds;

// Test bytes of one payload frame (the frame's plaintext less its kind byte).
inline constexpr std::size_t kPayloadChunk = net::kPieceSize;  // 65,518
// The most test bytes either direction of a network test may ask for.
inline constexpr std::uint64_t kMaxNetworkBytes = std::uint64_t{1} << 30;
// The disk test writes and reads in steps of this size.
inline constexpr std::size_t kDiskStep = std::size_t{1} << 20;
// The largest disk test file.
inline constexpr std::uint64_t kMaxDiskBytes = std::uint64_t{1} << 30;
// Space that must stay free beside the disk test file.
inline constexpr std::uint64_t kDiskReserve = std::uint64_t{1} << 30;
// Prefix and suffix of the disk test file's name.
inline constexpr std::string_view kTempPrefix = ".kssync-bench-";
inline constexpr std::string_view kTempSuffix = ".tmp";

// Fixed texts.
inline constexpr std::string_view kNoRandom = "no random source";
inline constexpr std::string_view kUnexpectedFrame = "unexpected frame in a speed test";
inline constexpr std::string_view kTooManyBytes = "more test bytes than asked for";
inline constexpr std::string_view kExpectedStart = "expected a speed test";
inline constexpr std::string_view kOlderPeer =
    "the other device runs an older Kestrin that cannot test the speed";
inline constexpr std::string_view kNotAccepted = "the other device did not accept the speed test";
inline constexpr std::string_view kPeerBusy =
    "the other device is running another speed test; try again shortly";
inline constexpr std::string_view kPeerPaused =
    "sharing of this folder is paused on the other device";
inline constexpr std::string_view kDifferentAmount = "the other device received a different amount";
inline constexpr std::string_view kExpectedReceipt = "expected the speed test's receipt";
inline constexpr std::string_view kNoFolder = "the shared folder is not on this computer";
inline constexpr std::string_view kNoSpace = "not enough free space on this disk for the test";
inline constexpr std::string_view kNoBypass = "the memory cache cannot be bypassed on this system";
inline constexpr std::string_view kSizeMismatch = "the test file read back at a different size";

// A stream of incompressible test bytes: keyed BLAKE3 over empty input, read
// as extendable output from position 0 on, under a fresh random key that is
// never stored or sent.
class Noise {
 public:
  static std::expected<Noise, IoError> create();
  Noise(Noise&&) noexcept;
  Noise& operator=(Noise&&) noexcept;
  ~Noise();

  // Fills `out` with the next bytes of the stream.
  void fill(std::span<std::uint8_t> out);

 private:
  struct State;
  explicit Noise(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Sends `n` test bytes as file data frames, all full but the last; nothing
// for 0 bytes.
std::expected<void, IoError> send_payload(net::Channel& channel, std::uint64_t n);
// Receives exactly `n` test bytes of file data frames.
std::expected<void, IoError> recv_payload(net::Channel& channel, std::uint64_t n);

struct NetworkTimes {
  Duration up{};
  Duration down{};
};

// The asking side: `up` bytes are sent to the other device, `down` bytes
// come back.
std::expected<NetworkTimes, IoError> client(net::Channel& channel, std::uint64_t up,
                                            std::uint64_t down);
// The answering side, once the hello has asked for a speed test. `allowed`:
// the other device belongs to the folder and the folder has not ended;
// `busy`: this device already answers another speed test. A refusal is not
// an error here.
std::expected<void, IoError> serve(net::Channel& channel, bool allowed, bool busy);

struct DiskTimes {
  Duration write{};
  Duration read{};
  std::uint64_t size = 0;
  // The read-back went through the system's memory cache.
  bool cached = false;
};

// Space available to unprivileged users on the volume of a folder.
using FreeSpace =
    std::function<std::expected<std::uint64_t, IoError>(const std::filesystem::path&)>;
std::expected<std::uint64_t, IoError> free_space(const std::filesystem::path& folder);

// The size a disk test asked for `requested` bytes writes: 1 MiB for 0,
// else at most 1 GiB, rounded up to whole MiB.
std::uint64_t disk_size(std::uint64_t requested);

// The disk test in the folder `root`. The test file is removed when the test
// ends, whatever the outcome.
std::expected<DiskTimes, IoError> disk(const std::filesystem::path& root, std::uint64_t requested,
                                       const FreeSpace& space = free_space);

// The timed read-back: reads `fd` to its end through `buf`; the read time,
// or "the test file read back at a different size" when the total is not
// `expected`.
std::expected<Duration, IoError> read_all(int fd, std::uint64_t expected,
                                          std::span<std::uint8_t> buf);

// A fresh name for the disk test file: the prefix, 16 lower-case hex digits
// and the suffix.
std::expected<std::string, IoError> temp_name();

// Deletes the file at its path when released; a failed deletion is ignored.
class Remove {
 public:
  explicit Remove(std::filesystem::path path) : path_(std::move(path)) {}
  Remove(const Remove&) = delete;
  Remove& operator=(const Remove&) = delete;
  ~Remove();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace kestrin_sync::bench
