/*
 * Serves framed requests from one descriptor and answers them on another, strictly in turn.
 * `serve` checks the magic and the length before it makes room for the body, calls the handler and
 * gives its answer to `write_response`. That function sends the output in chunks, then a zero
 * length, the status and the message. Running out of memory is answered like other failures, but
 * the loop ends after it.
 */
#include "capped_worker/child.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "base/file.h"
#include "base/utf8.h"

namespace capped_worker::child {

namespace {

std::expected<void, IoError> write_u64(int out, std::uint64_t v) {
  std::uint8_t b[8];
  kestrin::base::store_le64(b, v);
  return kestrin::base::write_all(out, b);
}

// The longest prefix of at most `limit` bytes that ends at a character edge.
std::string_view cut_utf8(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  // `text[n]` is the first byte left out; while it is a continuation byte, the cut lies inside a
  // character. With limit 4, "abc€" (3 + 3 bytes) steps back from 4 to 3 and gives "abc".
  std::size_t n = limit;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return text.substr(0, n);
}

}  // namespace

std::expected<void, IoError> write_response(int out, const Answer& answer) {
  if (auto w = kestrin::base::write_all(out, kestrin::base::as_bytes(protocol::kResponseMagic)); !w)
    return w;
  const std::size_t chunk = static_cast<std::size_t>(protocol::kMaxChunk);
  // 150000 bytes go out as 65536, 65536 and 18928. No chunk has length 0, which is kept for the
  // end mark; an empty output sends the end mark alone.
  for (std::size_t at = 0; at < answer.output.size(); at += chunk) {
    const std::size_t n = std::min(chunk, answer.output.size() - at);
    if (auto w = write_u64(out, n); !w) return w;
    if (auto w = kestrin::base::write_all(out, ByteView(answer.output.data() + at, n)); !w)
      return w;
  }
  if (auto w = write_u64(out, 0); !w) return w;
  const std::uint8_t status = answer.status;
  if (auto w = kestrin::base::write_all(out, ByteView(&status, 1)); !w) return w;
  // The message must be UTF-8 text; anything else is made so.
  std::string text;
  // The message of an Ok answer is dropped, but its length, 0, is still written, so each frame has
  // the same shape.
  if (answer.status != protocol::Ok) {
    text = kestrin::base::is_valid_utf8(answer.message) ? answer.message
                                                        : kestrin::base::lossy_utf8(answer.message);
  }
  // The cut comes after the repair: replacing bad bytes can lengthen the text, and finding a
  // character edge needs valid UTF-8.
  const std::string_view message = cut_utf8(text, static_cast<std::size_t>(protocol::kMaxMessage));
  if (auto w = write_u64(out, message.size()); !w) return w;
  return kestrin::base::write_all(out, kestrin::base::as_bytes(message));
}

End serve(int in, int out, std::uint64_t max_input,
          const std::function<Answer(ByteView request)>& handle) {
  for (;;) {
    std::uint8_t magic[8];
    auto n = kestrin::base::read_full(in, magic);
    if (!n) return End::Io;
    // Only an end exactly between two frames is clean; 1 to 7 bytes of magic count as a bad frame.
    if (*n == 0) return End::Closed;
    if (*n != sizeof magic ||
        std::memcmp(magic, protocol::kRequestMagic.data(), sizeof magic) != 0) {
      return End::BadFrame;
    }
    auto length = protocol::read_u64(in);
    if (!length) return End::Io;
    if (*length > max_input) return End::TooLarge;

    Answer answer;
    {
      // The inner scope releases the request's buffer before the response is written.
      SecretBytes request;
      try {
        request.resize(static_cast<std::size_t>(*length));
      } catch (const std::bad_alloc&) {
        // The body stays unread in the pipe, so the next read would take it for a frame. The
        // return after the response prevents that.
        answer.status = protocol::OutOfMemory;
        answer.message = "request allocation failed";
      }
      if (answer.status == protocol::Ok) {
        if (auto r = protocol::read_exact(in, request); !r) return End::Io;
        try {
          answer = handle(ByteView(request.data(), request.size()));
        } catch (const std::bad_alloc&) {
          // The whole answer is replaced, so no partial output goes out with the failure. Other
          // exceptions leave `serve`.
          answer = Answer{protocol::OutOfMemory, {}, "out of memory"};
        }
      }
    }
    if (auto w = write_response(out, answer); !w) return End::Io;
    // Out of memory ends the child: the runner starts a fresh one.
    if (answer.status == protocol::OutOfMemory) return End::Io;
  }
}

}  // namespace capped_worker::child
