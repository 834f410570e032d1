/*
 * Decodes one response frame from the worker's pipe and later turns its payload into a byte
 * buffer. `receive` checks the magic, spools length-prefixed chunks into an in-memory file until a
 * zero length, then reads a status byte and a message. That status comes after the payload, so
 * output is held back until the frame has been read whole. A success yields an `Output` owning the
 * file, which `into_bytes` consumes.
 */
#include "capped_worker/output.h"

#include <unistd.h>

#include <array>
#include <memory>
#include <new>
#include <string>

#include "base/secret.h"
#include "base/utf8.h"
#include "capped_worker/os/unix.h"
#include "capped_worker/protocol.h"

namespace capped_worker::output {

using kestrin::base::IoKind;

namespace {

std::unexpected<IoError> invalid(const char* text) {
  return std::unexpected(IoError::custom(IoKind::InvalidData, text));
}

}  // namespace

std::expected<Bytes, IoError> Output::into_bytes() && {
  Bytes out;
  try {
    // Checked before the cast to `size_t`, which could otherwise cut the length short. Reserving
    // here keeps allocation failure inside the `try`; the later resize fits the reserved capacity.
    if (length_ > out.max_size()) throw std::bad_alloc();
    out.reserve(static_cast<std::size_t>(length_));
  } catch (const std::exception&) {
    return std::unexpected(IoError::custom(IoKind::OutOfMemory, "parent output allocation failed"));
  }
  out.resize(static_cast<std::size_t>(length_));
  if (auto r = kestrin::base::pread_exact(file_.get(), out, 0); !r) {
    return std::unexpected(r.error());
  }
  file_.reset();
  return out;
}

std::expected<Response, IoError> receive(int fd) {
  std::uint8_t magic[8];
  if (auto r = protocol::read_exact(fd, magic); !r) return std::unexpected(r.error());
  if (kestrin::base::as_text(magic) != protocol::kResponseMagic) {
    return invalid("invalid protocol magic");
  }

  auto file = os::unix::anonymous_file("capped-worker-output");
  if (!file) return std::unexpected(file.error());

  // The destructor clears the chunk buffer on every return path, early errors included.
  struct Wiped {
    std::array<std::uint8_t, protocol::kMaxChunk> bytes;
    ~Wiped() { kestrin::base::wipe(bytes.data(), bytes.size()); }
  };
  auto buf = std::make_unique<Wiped>();
  std::uint64_t total = 0;
  for (;;) {
    auto len = protocol::read_u64(fd);
    if (!len) return std::unexpected(len.error());
    // An empty output is just this zero length, leaving `total` at 0.
    if (*len == 0) break;
    if (*len > protocol::kMaxChunk) return invalid("response chunk exceeds protocol maximum");
    if (*len > UINT64_MAX - total) return invalid("response length overflow");
    auto chunk = std::span(buf->bytes.data(), static_cast<std::size_t>(*len));
    if (auto r = protocol::read_exact(fd, chunk); !r) return std::unexpected(r.error());
    if (auto w = kestrin::base::write_all(file->get(), chunk); !w)
      return std::unexpected(w.error());
    total += *len;
  }

  std::uint8_t status = 0;
  if (auto r = protocol::read_exact(fd, std::span(&status, 1)); !r) {
    return std::unexpected(r.error());
  }
  auto msg_len = protocol::read_u64(fd);
  if (!msg_len) return std::unexpected(msg_len.error());
  // Bounded before the string is allocated, since the length comes from the child.
  if (*msg_len > protocol::kMaxMessage) return invalid("oversized error message");
  std::string message(static_cast<std::size_t>(*msg_len), '\0');
  if (auto r = protocol::read_exact(
          fd, std::span(reinterpret_cast<std::uint8_t*>(message.data()), message.size()));
      !r) {
    return std::unexpected(r.error());
  }
  if (!kestrin::base::is_valid_utf8(message)) return invalid("non-UTF-8 error message");

  switch (status) {
    case protocol::Ok:
      // Success must carry an empty message; otherwise the frame is rejected below like an unknown
      // status.
      if (!message.empty()) break;
      if (::lseek(file->get(), 0, SEEK_SET) < 0) return std::unexpected(IoError::last());
      return Response(Output(total, std::move(*file)));
    case protocol::Failed:
      return Response(WorkerError::failed(std::move(message)));
    case protocol::OutOfMemory:
      // The message has been read and validated, but is dropped here.
      return Response(WorkerError::memory_limit());
    case protocol::IoFailed:
      return Response(WorkerError::io(IoError::custom(IoKind::Other, std::move(message))));
    default:
      break;
  }
  return invalid("invalid response status");
}

}  // namespace capped_worker::output
