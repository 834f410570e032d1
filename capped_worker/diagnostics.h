#pragma once
// The child's standard error, drained for its whole life by one thread that
// looks out for the memory-failure line and nothing else.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string_view>

#include "base/file.h"
#include "base/io_error.h"

namespace capped_worker::diagnostics {

using kestrin::base::IoError;
using kestrin::base::UniqueFd;

// True for exactly "memory allocation of <digits> bytes failed".
bool is_memory_failure_line(std::string_view line);

// Splits a byte stream into lines and tests each one. A line longer than
// 256 bytes is ignored; a carriage return before the line feed is dropped.
class LineScanner {
 public:
  static constexpr std::size_t kMaxLine = 256;
  // True when a memory-failure line ended within these bytes.
  bool feed(std::span<const std::uint8_t> bytes);

 private:
  char line_[kMaxLine];
  std::size_t len_ = 0;
  bool overlong_ = false;
};

class Diagnostics {
 public:
  // Starts the detached thread "capped-worker-stderr" that owns the pipe.
  static std::expected<Diagnostics, IoError> start(UniqueFd stderr_pipe);

  // The child wrote the memory-failure line (since the flag was last cleared).
  bool memory_failure() const { return memory_failure_->load(); }
  void clear_memory_failure() { memory_failure_->store(false); }
  // The child's standard error has ended (or failed).
  bool closed() const { return closed_->load(); }

 private:
  Diagnostics() = default;
  std::shared_ptr<std::atomic<bool>> memory_failure_;
  std::shared_ptr<std::atomic<bool>> closed_;
};

}  // namespace capped_worker::diagnostics
