#pragma once
// The worker child's side of the pipe format (see protocol.h): requests are
// read from standard input one frame at a time and each is answered with
// exactly one response frame on standard output.

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/io_error.h"
#include "base/secret.h"
#include "capped_worker/protocol.h"

namespace capped_worker::child {

using kestrin::base::ByteView;
using kestrin::base::IoError;
using kestrin::base::SecretBytes;

// One answer: the output of a successful request (status Ok), or a failure
// status with its message. Requests and outputs may carry secrets, so both
// travel in buffers that are wiped when released.
struct Answer {
  protocol::Status status = protocol::Ok;
  SecretBytes output;
  std::string message;
};

// Why serving ended.
enum class End {
  Closed,    // the input ended cleanly before a frame
  TooLarge,  // a request longer than the limit was announced
  BadFrame,  // the input held something that is no request frame
  Io,        // reading or writing a pipe failed
};

// Writes one response frame: the output in chunks of at most 64 KiB, the
// end mark, the status and the message (cut to 8 KiB at a character edge).
std::expected<void, IoError> write_response(int out, const Answer& answer);

// Serves requests until the input ends or fails. Each request's bytes, at
// most `max_input` of them, are handed to `handle`; its answer is written
// before the next frame is read. A request over the limit is not read.
End serve(int in, int out, std::uint64_t max_input,
          const std::function<Answer(ByteView request)>& handle);

}  // namespace capped_worker::child
