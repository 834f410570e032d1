#pragma once
// Where a program writes its lines: a descriptor, or a text in memory.

#include <expected>
#include <string>
#include <string_view>

#include "base/io_error.h"

namespace kestrin::base {

// Where a command writes its lines.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual std::expected<void, IoError> write(std::string_view text) = 0;
};

// Standard output or standard error: every write goes straight to the
// descriptor, so a line is out (or its failure known) when `write` returns.
class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  std::expected<void, IoError> write(std::string_view text) override;

 private:
  int fd_;
};

// Collects the text in memory (tests drive the front with these).
class StringWriter final : public Writer {
 public:
  std::expected<void, IoError> write(std::string_view text) override {
    text_.append(text);
    return {};
  }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// Writes one line of a long-running program's log: the Unix time in whole
// seconds (0 before 1970), a blank and the message. A failed write is not
// reported: the log is best effort.
void write_stamped(Writer& out, std::string_view message);

}  // namespace kestrin::base
