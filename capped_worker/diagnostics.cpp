/*
 * Drains a child's standard error on a detached thread and keeps two findings: whether a
 * memory-failure line came, and the last line with text in it. Each block read goes first through
 * a `LineScanner` owned by the thread, which may set the flag, and then into the `LastLine` under
 * the mutex. The flags and the tail are held by shared pointers, so the thread can go on after the
 * `Diagnostics` object is gone.
 */
#include "capped_worker/diagnostics.h"

#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "base/utf8.h"
#include "capped_worker/os/unix.h"

namespace capped_worker::diagnostics {

bool is_memory_failure_line(std::string_view line) {
  constexpr std::string_view head = "memory allocation of ";
  constexpr std::string_view tail = " bytes failed";
  // `<=` asks for at least one digit and keeps head and tail from overlapping, so the length
  // computed below cannot wrap around.
  if (line.size() <= head.size() + tail.size()) return false;
  if (!line.starts_with(head) || !line.ends_with(tail)) return false;
  std::string_view digits = line.substr(head.size(), line.size() - head.size() - tail.size());
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool LineScanner::feed(std::span<const std::uint8_t> bytes) {
  // A match does not end the loop: the rest of the block must still be fed, or the next call would
  // start with a wrong line state.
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
      // A line of exactly 256 bytes is still tested; the 257th byte rules it out, however its
      // beginning reads.
      overlong_ = true;
    }
  }
  return found;
}

void LastLine::feed(std::span<const std::uint8_t> bytes) {
  for (std::uint8_t b : bytes) {
    if (b == '\n') {
      // A blank line leaves `done_` as it is. Otherwise the swap hands over the line without
      // copying, and the old text is cleared below.
      if (open_.find_first_not_of(" \t\r\f\v") != std::string::npos) {
        done_.swap(open_);
        done_cut_ = open_cut_;
      }
      open_.clear();
      open_cut_ = false;
    } else if (open_.size() < kMaxKept) {
      open_.push_back(static_cast<char>(b));
    } else {
      open_cut_ = true;
    }
  }
}

std::string LastLine::text() const {
  std::string open = shown(open_, open_cut_);
  // After "foo\nba" this gives "ba"; after "foo\n" and some spaces the open line shows as empty,
  // so "foo" is given.
  return open.empty() ? shown(done_, done_cut_) : open;
}

std::string LastLine::shown(const std::string& line, bool cut) {
  std::string_view kept(line);
  // In a cut line the last kept byte is not the line's end, so a carriage return there is not part
  // of a line break.
  if (!cut && kept.ends_with('\r')) kept.remove_suffix(1);
  if (cut) {
    // The cut may have split a character: what is left of it goes too.
    while (!kept.empty() && (static_cast<unsigned char>(kept.back()) & 0xC0) == 0x80) {
      kept.remove_suffix(1);
    }
    // The continuation bytes are gone by now, so a lead byte at the end has lost its character: a
    // cut after E2 82 removes both.
    if (!kept.empty() && (static_cast<unsigned char>(kept.back()) & 0xC0) == 0xC0) {
      kept.remove_suffix(1);
    }
  }
  // This has to come first: the two-byte test below relies on well-formed UTF-8.
  const std::string text = kestrin::base::lossy_utf8(kept);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x20 || b == 0x7F) {
      out += b == '\t' ? " " : "\uFFFD";
    } else if (b == 0xC2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      out += "\uFFFD";  // U+0080 to U+009F
      // These characters take two bytes, C2 80 to C2 9F; skipping the second yields one
      // replacement for each.
      ++i;
    } else {
      out.push_back(static_cast<char>(b));
    }
  }
  const std::size_t first = out.find_first_not_of(' ');
  if (first == std::string::npos) return {};
  out = out.substr(first, out.find_last_not_of(' ') - first + 1);
  if (cut) out += "...";
  return out;
}

std::string Diagnostics::last_line() const {
  std::lock_guard lock(tail_->mutex);
  return tail_->line.text();
}

std::expected<Diagnostics, IoError> Diagnostics::start(UniqueFd stderr_pipe) {
  Diagnostics d;
  d.memory_failure_ = std::make_shared<std::atomic<bool>>(false);
  d.closed_ = std::make_shared<std::atomic<bool>>(false);
  d.tail_ = std::make_shared<Tail>();
  try {
    std::thread([pipe = std::move(stderr_pipe), memory = d.memory_failure_, closed = d.closed_,
                 tail = d.tail_]() mutable {
      os::unix::name_this_thread("capped-worker-stderr");
      LineScanner scanner;
      std::uint8_t buf[4096];
      for (;;) {
        ssize_t n = ::read(pipe.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // End of stream and a read error both end the draining; only an interrupted read is tried
        // again.
        if (n <= 0) break;
        const std::span<const std::uint8_t> got(buf, static_cast<std::size_t>(n));
        if (scanner.feed(got)) memory->store(true);
        // The lock is taken after the read, so `last_line` never waits for a silent child.
        std::lock_guard lock(tail->mutex);
        tail->line.feed(got);
      }
      pipe.reset();
      // Set last, so a caller that sees `closed()` also finds the flag and the last line complete.
      closed->store(true);
    }).detach();
  } catch (const std::system_error& e) {
    return std::unexpected(IoError::from_errno(e.code().value()));
  }
  return d;
}

}  // namespace capped_worker::diagnostics
