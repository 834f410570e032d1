#pragma once
// File bytes on the device link. Every raw payload (a file body, a block, a
// group table, a group entry list) travels as file data frames (kind byte 1,
// then up to 65,518 bytes) closed by one file end frame (the byte 3 alone);
// an empty payload is the end frame alone.

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "base/io_error.h"
#include "sync/net/net.h"

namespace kestrin_sync::transfer {

using kestrin::base::Bytes;
using kestrin::base::ByteView;
using kestrin::base::IoError;
using kestrin::base::IoKind;
template <class T>
using Result = std::expected<T, IoError>;

// Body bytes in one full file data frame.
inline constexpr std::size_t kDataPiece = net::kPieceSize;  // 65,518

// Writes a byte stream as full file data frames.
class FrameWriter {
 public:
  explicit FrameWriter(net::Channel& channel) : channel_(channel) { buf_.reserve(kDataPiece); }
  // Takes all of `bytes`, sending each frame as it fills.
  Result<void> write_all(ByteView bytes);
  // Sends what is left as a last, shorter frame (nothing when empty).
  Result<void> flush();
  // Sends the file end frame.
  Result<void> end();
  std::uint64_t written() const { return written_; }

 private:
  net::Channel& channel_;
  Bytes buf_;
  std::uint64_t written_ = 0;
};

// Reads one body back as a byte stream, up to and including its end frame.
class FrameReader {
 public:
  explicit FrameReader(net::Channel& channel) : channel_(channel) {}
  // Up to out.size() bytes; 0 once the end frame has been read. An empty
  // frame or a kind other than 1 or 3 is "unexpected frame".
  Result<std::size_t> read(std::span<std::uint8_t> out);
  std::uint64_t received() const { return received_; }
  bool finished() const { return finished_; }

 private:
  net::Channel& channel_;
  Bytes frame_;
  std::size_t pos_ = 0;
  std::uint64_t received_ = 0;
  bool finished_ = false;
};

// Sends one raw payload.
Result<void> send_raw(net::Channel& channel, ByteView bytes);
// Adds the frames of one raw payload to `frames`, for a caller that sends
// several things with one `send_frames`; `bytes` must outlive them.
void raw_frames(ByteView bytes, std::vector<net::Channel::Frame>& frames);
// Receives one raw payload of at most `largest` bytes; a piece that would
// take it past that is "unexpected frame", refused before it is kept.
Result<Bytes> recv_raw(net::Channel& channel, std::uint64_t largest);
// The same into `room`'s storage (its contents are dropped).
Result<Bytes> recv_raw(net::Channel& channel, std::uint64_t largest, Bytes room);

}  // namespace kestrin_sync::transfer
