// Encrypted frames of an established link, and the framing of message text
// into them.

#include <algorithm>
#include <cstring>
#include <vector>

#include "sync/net/net.h"

namespace kestrin_sync::net {

namespace {

IoError unexpected_frame() {
  return IoError::custom(IoKind::InvalidData, std::string(kUnexpectedFrame));
}

}  // namespace

Channel::Channel(Stream stream, noise::Transport transport, PublicKey remote, std::string code)
    : stream_(std::move(stream)),
      transport_(std::move(transport)),
      remote_key_(remote),
      code_(std::move(code)),
      out_(std::make_unique_for_overwrite<std::uint8_t[]>(2 + kMaxRawFrame)) {}

void Channel::count_sent(std::uint64_t n) {
  sent_ += n;
  if (wire_) wire_->sent.fetch_add(n, std::memory_order_relaxed);
}

std::expected<void, IoError> Channel::seal_and_write(std::size_t plain_len) {
  std::uint8_t* frame = out_.get();
  if (auto r = transport_.send.encrypt({}, frame + 2, plain_len, frame + 2); !r) {
    return std::unexpected(noise_err(r.error()));
  }
  return write_sealed(plain_len + noise::kTagLen);
}

std::expected<void, IoError> Channel::write_sealed(std::size_t ct_len) {
  std::uint8_t* frame = out_.get();
  frame[0] = static_cast<std::uint8_t>(ct_len >> 8);
  frame[1] = static_cast<std::uint8_t>(ct_len);
  if (auto r = stream_.write_all(ByteView(frame, 2 + ct_len)); !r) return r;
  count_sent(ct_len + 2);
  return {};
}

std::expected<void, IoError> Channel::send(ByteView plaintext) {
  if (plaintext.size() > kMaxPlaintext) {
    return std::unexpected(noise_err(noise::Error{noise::ErrorKind::MessageTooLong}));
  }
  if (!plaintext.empty()) std::memcpy(out_.get() + 2, plaintext.data(), plaintext.size());
  return seal_and_write(plaintext.size());
}

std::expected<void, IoError> Channel::send(std::uint8_t kind, ByteView body) {
  if (body.size() > kMaxPlaintext - 1) {
    return std::unexpected(noise_err(noise::Error{noise::ErrorKind::MessageTooLong}));
  }
  // Sealed straight from the caller's bytes behind the kind byte: a file's
  // bytes are not copied on their way out.
  if (auto r = transport_.send.encrypt_after({}, ByteView(&kind, 1), body.data(), body.size(),
                                             out_.get() + 2);
      !r) {
    return std::unexpected(noise_err(r.error()));
  }
  return write_sealed(1 + body.size() + noise::kTagLen);
}

std::expected<void, IoError> Channel::send_frames(std::span<const Frame> frames,
                                                  std::span<const std::size_t> ends,
                                                  const std::function<void(std::size_t)>& written) {
  // Bytes of sealed frames written with one call, at most; and the size
  // from which a write's frames are sealed side by side, by up to four
  // threads (one frame takes tens of microseconds to seal).
  constexpr std::size_t kBatch = std::size_t{1} << 20;
  constexpr std::size_t kSideBySide = std::size_t{128} << 10;
  constexpr unsigned kLanes = 4;
  constexpr std::size_t kFrameCost = 2 + 1 + noise::kTagLen;
  for (const Frame& f : frames) {
    if (f.body.size() > kMaxPlaintext - 1) {
      return std::unexpected(noise_err(noise::Error{noise::ErrorKind::MessageTooLong}));
    }
  }
  if (!batch_) {
    batch_ = std::make_unique_for_overwrite<std::uint8_t[]>(kBatch);
    batch_room_ = kBatch;
  }
  std::vector<noise::CipherState::Sealing> seal;
  std::vector<std::size_t> at_frame;  // where each frame of a write starts in batch_
  std::size_t group = 0;
  std::size_t first = 0;
  while (first < frames.size()) {
    // As many frames as fit one write (always at least one).
    seal.clear();
    at_frame.clear();
    std::size_t bytes = 0;
    std::size_t end = first;
    while (end < frames.size() &&
           (end == first || bytes + kFrameCost + frames[end].body.size() <= batch_room_)) {
      const Frame& f = frames[end];
      std::uint8_t* at = batch_.get() + bytes;
      const std::size_t ct_len = 1 + f.body.size() + noise::kTagLen;
      at[0] = static_cast<std::uint8_t>(ct_len >> 8);
      at[1] = static_cast<std::uint8_t>(ct_len);
      seal.push_back({ByteView(&f.kind, 1), f.body, at + 2});
      at_frame.push_back(bytes);
      bytes += 2 + ct_len;
      ++end;
    }
    const unsigned lanes = bytes >= kSideBySide ? kLanes : 1;
    if (auto r = transport_.send.encrypt_many(seal, lanes); !r) {
      return std::unexpected(noise_err(r.error()));
    }
    // Written up to the end of each group that ends in it, `written`
    // told of each, then the rest.
    std::size_t from = 0;
    auto write_to = [&](std::size_t to) -> std::expected<void, IoError> {
      if (to == from) return {};
      if (auto r = stream_.write_all(ByteView(batch_.get() + from, to - from)); !r) return r;
      count_sent(to - from);
      from = to;
      return {};
    };
    for (; group < ends.size() && ends[group] <= end; ++group) {
      const std::size_t to = ends[group] == end ? bytes : at_frame[ends[group] - first];
      if (auto r = write_to(to); !r) return r;
      if (written) written(group);
    }
    if (auto r = write_to(bytes); !r) return r;
    first = end;
  }
  return {};
}

std::expected<ByteView, IoError> Channel::read_frame() {
  auto head = stream_.read_view(2);
  if (!head) return std::unexpected(head.error());
  const std::size_t len = static_cast<std::size_t>((*head)[0]) << 8 | (*head)[1];
  const bool first = received_ == 0;
  auto ct = stream_.read_view(len);
  if (!ct) return std::unexpected(ct.error());
  // Counted before it is opened: a frame that fails to decrypt still crossed
  // the wire.
  received_ += len + 2;
  if (wire_) wire_->received.fetch_add(len + 2, std::memory_order_relaxed);
  if (len == 0 && first) {
    return std::unexpected(IoError::custom(IoKind::PermissionDenied, std::string(kKeyRefused)));
  }
  if (len < noise::kTagLen) {
    return std::unexpected(noise_err(noise::Error{noise::ErrorKind::Decrypt}));
  }
  return *ct;
}

std::expected<void, IoError> Channel::recv(Bytes& out) {
  auto ct = read_frame();
  if (!ct) return std::unexpected(ct.error());
  const std::size_t len = ct->size();
  out.resize(len - noise::kTagLen);
  if (auto r = transport_.recv.decrypt({}, ct->data(), len, out.data()); !r) {
    out.clear();
    return std::unexpected(noise_err(r.error()));
  }
  return {};
}

std::expected<std::size_t, IoError> Channel::recv_into(std::uint8_t& kind,
                                                       std::span<std::uint8_t> room) {
  auto ct = read_frame();
  if (!ct) return std::unexpected(ct.error());
  const std::size_t len = ct->size();
  if (len == noise::kTagLen) {
    // An empty frame is opened all the same: a forged one fails as such.
    std::uint8_t none = 0;
    if (auto r = transport_.recv.decrypt({}, ct->data(), len, &none); !r) {
      return std::unexpected(noise_err(r.error()));
    }
    return std::unexpected(unexpected_frame());
  }
  const std::size_t body = len - noise::kTagLen - 1;
  if (body > room.size()) {
    // Opened all the same, as `recv` would, so that the nonces stay in
    // step; then refused.
    Bytes whole(len - noise::kTagLen);
    if (auto r = transport_.recv.decrypt({}, ct->data(), len, whole.data()); !r) {
      return std::unexpected(noise_err(r.error()));
    }
    return std::unexpected(unexpected_frame());
  }
  if (auto r = transport_.recv.decrypt_after({}, ct->data(), len, std::span(&kind, 1), room.data());
      !r) {
    return std::unexpected(noise_err(r.error()));
  }
  return body;
}

std::expected<Bytes, IoError> Channel::recv() {
  Bytes out;
  if (auto r = recv(out); !r) return std::unexpected(r.error());
  return out;
}

std::expected<bool, IoError> Channel::readable(Millis wait, Millis then) {
  const Millis w = std::max(wait, Millis(1));
  if (auto r = stream_.set_read_timeout(w); !r) return std::unexpected(r.error());
  auto seen = stream_.peek(w);
  if (auto r = stream_.set_read_timeout(then); !r) return std::unexpected(r.error());
  return seen;
}

void Channel::attach_wire(std::shared_ptr<WireCount> wire) {
  if (wire) {
    wire->sent.fetch_add(sent_, std::memory_order_relaxed);
    wire->received.fetch_add(received_, std::memory_order_relaxed);
  }
  wire_ = std::move(wire);
}

std::expected<void, IoError> send_message_text(Channel& channel, ByteView text) {
  if (text.size() <= kPieceSize) return channel.send(kFrameMessage, text);
  // Whole pieces, then the rest in a message frame; when nothing is left
  // that frame is the kind byte alone.
  const std::size_t pieces = text.size() / kPieceSize;
  for (std::size_t i = 0; i < pieces; ++i) {
    if (auto r = channel.send(kFramePiece, text.subspan(i * kPieceSize, kPieceSize)); !r) return r;
  }
  return channel.send(kFrameMessage, text.subspan(pieces * kPieceSize));
}

std::expected<Bytes, IoError> recv_message_text(Channel& channel, std::size_t most) {
  Bytes text;
  Bytes frame;
  std::size_t pieces = 0;
  for (;;) {
    if (auto r = channel.recv(frame); !r) return std::unexpected(r.error());
    if (frame.empty()) return std::unexpected(unexpected_frame());
    const std::uint8_t kind = frame[0];
    if (kind != kFrameMessage && kind != kFramePiece) return std::unexpected(unexpected_frame());
    if (kind == kFramePiece && (text.size() >= kAssemblyLimit || pieces >= kMaxPieces)) {
      return std::unexpected(unexpected_frame());
    }
    const std::size_t need = text.size() + frame.size() - 1;
    if (need > most) {
      return std::unexpected(IoError::custom(IoKind::InvalidData, std::string(kMessageTooLong)));
    }
    if (need > text.capacity()) {
      // Grows by doubling, but never beyond what the limit lets a message
      // reach, so a text near the limit does not reserve twice its size.
      constexpr std::size_t kMost = kAssemblyLimit + 2 * kPieceSize;
      text.reserve(std::min(std::max(need, 2 * text.capacity()), kMost));
    }
    text.insert(text.end(), frame.begin() + 1, frame.end());
    if (kind == kFrameMessage) return text;
    ++pieces;
  }
}

}  // namespace kestrin_sync::net
