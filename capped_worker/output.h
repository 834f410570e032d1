#pragma once
// Reading the child's response frame. The output is gathered in an unnamed
// in-memory file, chunk by chunk, and taken into this process's memory once
// at its final size.

#include <cstdint>
#include <expected>
#include <variant>

#include "base/bytes.h"
#include "base/file.h"
#include "base/io_error.h"
#include "capped_worker/error.h"

namespace capped_worker::output {

using kestrin::base::Bytes;
using kestrin::base::UniqueFd;

// The output of a successful response: its length and the file that holds it.
class Output {
 public:
  Output(std::uint64_t length, UniqueFd file) : length_(length), file_(std::move(file)) {}
  std::uint64_t length() const { return length_; }
  // The whole output in memory. When the buffer cannot be had, fails with
  // OutOfMemory ("parent output allocation failed").
  std::expected<Bytes, IoError> into_bytes() &&;

 private:
  std::uint64_t length_;
  UniqueFd file_;
};

// One response: the output, or the failure the worker reported (status 1:
// Failed, 2: MemoryLimit, 3: Io).
using Response = std::variant<Output, WorkerError>;

// Reads one response frame from `fd`. Violations of the format fail with
// InvalidData; a stream that ends early with UnexpectedEof.
std::expected<Response, IoError> receive(int fd);

}  // namespace capped_worker::output
