#pragma once
// The child's standard error, drained for its whole life by one thread that
// looks out for the memory-failure line and keeps the last line, so that a
// child that dies can be named with what it said last.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <span>
#include <string>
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

// The last line of a byte stream, in bounded memory whatever the stream
// holds: of each line only its first 512 bytes are kept. A line that is
// still open when asked for (the stream ended without a line feed) counts as
// the last; blank lines do not replace the one before them.
class LastLine {
 public:
  static constexpr std::size_t kMaxKept = 512;
  void feed(std::span<const std::uint8_t> bytes);
  // The line as a text to show: ill-formed UTF-8 and control characters
  // replaced by U+FFFD, spaces around it dropped, a cut line ending in
  // "..."; empty when nothing but blank lines came.
  std::string text() const;

 private:
  static std::string shown(const std::string& line, bool cut);
  std::string done_;
  bool done_cut_ = false;
  std::string open_;
  bool open_cut_ = false;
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
  // The last line the child wrote on its standard error so far (see
  // `LastLine::text`), over its whole life.
  std::string last_line() const;

 private:
  struct Tail {
    std::mutex mutex;
    LastLine line;
  };
  Diagnostics() = default;
  std::shared_ptr<std::atomic<bool>> memory_failure_;
  std::shared_ptr<std::atomic<bool>> closed_;
  std::shared_ptr<Tail> tail_;
};

}  // namespace capped_worker::diagnostics
