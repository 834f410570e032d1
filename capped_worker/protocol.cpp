/*
 * Reads fixed-size pieces and writes request frames over plain file descriptors, handing failures
 * up as `IoError`. `read_u64` rests on `read_exact`, which turns a short read into an error.
 * `write_request` sends a 16-byte head and then copies the input through one fixed buffer, so
 * memory use does not grow with the input.
 */
#include "capped_worker/protocol.h"

#include <array>
#include <memory>

#include "base/bytes.h"
#include "base/file.h"
#include "base/secret.h"

namespace capped_worker::protocol {

using kestrin::base::IoKind;

std::expected<void, IoError> read_exact(int fd, std::span<std::uint8_t> out) {
  auto n = kestrin::base::read_full(fd, out);
  if (!n) return std::unexpected(n.error());
  if (*n != out.size()) {
    return std::unexpected(IoError::custom(IoKind::UnexpectedEof, "failed to fill whole buffer"));
  }
  return {};
}

std::expected<std::uint64_t, IoError> read_u64(int fd) {
  std::uint8_t b[8];
  if (auto r = read_exact(fd, b); !r) return std::unexpected(r.error());
  return kestrin::base::load_le64(b);
}

std::expected<void, IoError> write_request(int out, int spool, std::uint64_t input_len) {
  std::uint8_t head[16];
  for (std::size_t i = 0; i < kRequestMagic.size(); ++i) {
    head[i] = static_cast<std::uint8_t>(kRequestMagic[i]);
  }
  // The magic is 8 characters and fills `head[0..7]`, so the length must start at offset 8.
  kestrin::base::store_le64(head + 8, input_len);
  if (auto w = kestrin::base::write_all(out, head); !w) return std::unexpected(w.error());

  // The request may carry passwords: the staging buffer is wiped on the way out.
  struct Wiped {
    std::array<std::uint8_t, 65'536> bytes;
    ~Wiped() { kestrin::base::wipe(bytes.data(), bytes.size()); }
  };
  auto buf = std::make_unique<Wiped>();
  std::uint64_t left = input_len;
  while (left > 0) {
    std::size_t want =
        left < buf->bytes.size() ? static_cast<std::size_t>(left) : buf->bytes.size();
    auto n = kestrin::base::read_full(spool, std::span(buf->bytes.data(), want));
    if (!n) return std::unexpected(n.error());
    // A short but nonzero read is still sent, and the next round, which reads nothing, fails. By
    // then the head and part of the input are already out, so `out` is left in the middle of a
    // frame.
    if (*n == 0) {
      return std::unexpected(
          IoError::custom(IoKind::UnexpectedEof, "input shorter than input_len"));
    }
    if (auto w = kestrin::base::write_all(out, std::span(buf->bytes.data(), *n)); !w) {
      return std::unexpected(w.error());
    }
    left -= *n;
  }
  return {};
}

}  // namespace capped_worker::protocol
