#include "sync/transfer/frames.h"

#include <algorithm>
#include <vector>

namespace kestrin_sync::transfer {

namespace {
std::unexpected<IoError> unexpected_frame() {
  return std::unexpected(IoError::custom(IoKind::InvalidData, "unexpected frame"));
}
}  // namespace

Result<void> FrameWriter::write_all(ByteView bytes) {
  while (!bytes.empty()) {
    if (buf_.empty() && bytes.size() >= kDataPiece) {
      // Whole frames' bytes go out as they are, without the buffer, sealed
      // and written together.
      const std::size_t whole = bytes.size() / kDataPiece;
      std::vector<net::Channel::Frame> frames(whole);
      for (std::size_t k = 0; k < whole; ++k) {
        frames[k] = {net::kFrameData, bytes.subspan(k * kDataPiece, kDataPiece)};
      }
      if (auto r = channel_.send_frames(frames); !r) return r;
      written_ += whole * kDataPiece;
      bytes = bytes.subspan(whole * kDataPiece);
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

void raw_frames(ByteView bytes, std::vector<net::Channel::Frame>& frames) {
  while (!bytes.empty()) {
    const std::size_t take = std::min(bytes.size(), kDataPiece);
    frames.push_back({net::kFrameData, bytes.first(take)});
    bytes = bytes.subspan(take);
  }
  frames.push_back({net::kFrameFileEnd, ByteView{}});
}

Result<void> send_raw(net::Channel& channel, ByteView bytes) {
  std::vector<net::Channel::Frame> frames;
  raw_frames(bytes, frames);
  return channel.send_frames(frames);
}

Result<Bytes> recv_raw(net::Channel& channel, std::uint64_t largest) {
  return recv_raw(channel, largest, Bytes{});
}

Result<Bytes> recv_raw(net::Channel& channel, std::uint64_t largest, Bytes room) {
  // Each frame's body is opened straight into its place in `out`, which is
  // given room for the whole payload up front (at most 16 MiB, growing past
  // that only as frames come): a block is neither copied nor zero-filled
  // twice on its way in. A buffer handed in keeps its size, so only what
  // it lacks is zero-filled.
  Bytes out = std::move(room);
  const auto first =
      static_cast<std::size_t>(std::min<std::uint64_t>(largest, std::uint64_t{16} << 20));
  // One too small is not grown (which would copy its old contents along).
  if (out.capacity() < first) out.clear();
  if (out.size() < first) out.resize(first);
  std::size_t at = 0;
  while (true) {
    std::uint8_t kind = 0;
    const std::uint64_t left = largest - at;
    if (out.size() - at < kDataPiece && out.size() - at < left) {
      out.resize(at + static_cast<std::size_t>(std::min<std::uint64_t>(left, kDataPiece)));
    }
    const std::size_t fits =
        static_cast<std::size_t>(std::min<std::uint64_t>(out.size() - at, left));
    auto n = channel.recv_into(kind, std::span(out.data() + at, fits));
    if (!n) return std::unexpected(n.error());
    if (kind == net::kFrameFileEnd) {
      out.resize(at);
      return out;
    }
    if (kind != net::kFrameData) return unexpected_frame();
    at += *n;
  }
}

}  // namespace kestrin_sync::transfer
