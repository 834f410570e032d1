#include "sync/transfer/frames.h"

#include <algorithm>

namespace kestrin_sync::transfer {

namespace {
std::unexpected<IoError> unexpected_frame() {
  return std::unexpected(IoError::custom(IoKind::InvalidData, "unexpected frame"));
}
}  // namespace

Result<void> FrameWriter::write_all(ByteView bytes) {
  while (!bytes.empty()) {
    if (buf_.empty() && bytes.size() >= kDataPiece) {
      // A whole frame's bytes go out as they are, without the buffer.
      if (auto r = channel_.send(net::kFrameData, bytes.first(kDataPiece)); !r) return r;
      written_ += kDataPiece;
      bytes = bytes.subspan(kDataPiece);
      continue;
    }
    const std::size_t take = std::min(bytes.size(), kDataPiece - buf_.size());
    buf_.insert(buf_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
    bytes = bytes.subspan(take);
    if (buf_.size() == kDataPiece) {
      if (auto r = flush(); !r) return r;
    }
  }
  return {};
}

Result<void> FrameWriter::flush() {
  if (buf_.empty()) return {};
  if (auto r = channel_.send(net::kFrameData, buf_); !r) return r;
  written_ += buf_.size();
  buf_.clear();
  return {};
}

Result<void> FrameWriter::end() { return channel_.send(net::kFrameFileEnd, ByteView{}); }

Result<std::size_t> FrameReader::read(std::span<std::uint8_t> out) {
  while (pos_ >= frame_.size()) {
    if (finished_) return 0;
    if (auto r = channel_.recv(frame_); !r) return std::unexpected(r.error());
    if (frame_.empty()) return unexpected_frame();
    if (frame_[0] == net::kFrameData) {
      pos_ = 1;
      received_ += frame_.size() - 1;
    } else if (frame_[0] == net::kFrameFileEnd) {
      finished_ = true;
      frame_.clear();
      pos_ = 0;
    } else {
      return unexpected_frame();
    }
  }
  const std::size_t n = std::min(out.size(), frame_.size() - pos_);
  std::copy_n(frame_.begin() + static_cast<std::ptrdiff_t>(pos_), n, out.begin());
  pos_ += n;
  return n;
}

Result<void> send_raw(net::Channel& channel, ByteView bytes) {
  while (!bytes.empty()) {
    const std::size_t take = std::min(bytes.size(), kDataPiece);
    if (auto r = channel.send(net::kFrameData, bytes.first(take)); !r) return r;
    bytes = bytes.subspan(take);
  }
  return channel.send(net::kFrameFileEnd, ByteView{});
}

Result<Bytes> recv_raw(net::Channel& channel, std::uint64_t largest) {
  return recv_raw(channel, largest, Bytes{});
}

Result<Bytes> recv_raw(net::Channel& channel, std::uint64_t largest, Bytes room) {
  Bytes out = std::move(room);
  out.clear();
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(largest, std::uint64_t{16} << 20)));
  // Kept from call to call: a block fetch receives thousands of payloads.
  thread_local Bytes frame;
  while (true) {
    if (auto r = channel.recv(frame); !r) return std::unexpected(r.error());
    if (frame.empty()) return unexpected_frame();
    if (frame[0] == net::kFrameFileEnd) return out;
    if (frame[0] != net::kFrameData) return unexpected_frame();
    if (frame.size() - 1 > largest - out.size()) return unexpected_frame();
    out.insert(out.end(), frame.begin() + 1, frame.end());
  }
}

}  // namespace kestrin_sync::transfer
