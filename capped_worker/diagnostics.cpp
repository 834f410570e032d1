#include "capped_worker/diagnostics.h"

#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "capped_worker/os/unix.h"

namespace capped_worker::diagnostics {

bool is_memory_failure_line(std::string_view line) {
  constexpr std::string_view head = "memory allocation of ";
  constexpr std::string_view tail = " bytes failed";
  if (line.size() <= head.size() + tail.size()) return false;
  if (!line.starts_with(head) || !line.ends_with(tail)) return false;
  std::string_view digits = line.substr(head.size(), line.size() - head.size() - tail.size());
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool LineScanner::feed(std::span<const std::uint8_t> bytes) {
  bool found = false;
  for (std::uint8_t b : bytes) {
    if (b == '\n') {
      if (!overlong_) {
        std::string_view line(line_, len_);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (is_memory_failure_line(line)) found = true;
      }
      len_ = 0;
      overlong_ = false;
    } else if (len_ < kMaxLine) {
      line_[len_++] = static_cast<char>(b);
    } else {
      overlong_ = true;
    }
  }
  return found;
}

std::expected<Diagnostics, IoError> Diagnostics::start(UniqueFd stderr_pipe) {
  Diagnostics d;
  d.memory_failure_ = std::make_shared<std::atomic<bool>>(false);
  d.closed_ = std::make_shared<std::atomic<bool>>(false);
  try {
    std::thread([pipe = std::move(stderr_pipe), memory = d.memory_failure_,
                 closed = d.closed_]() mutable {
      os::unix::name_this_thread("capped-worker-stderr");
      LineScanner scanner;
      std::uint8_t buf[4096];
      for (;;) {
        ssize_t n = ::read(pipe.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (scanner.feed(std::span(buf, static_cast<std::size_t>(n)))) memory->store(true);
      }
      pipe.reset();
      closed->store(true);
    }).detach();
  } catch (const std::system_error& e) {
    return std::unexpected(IoError::from_errno(e.code().value()));
  }
  return d;
}

}  // namespace capped_worker::diagnostics
