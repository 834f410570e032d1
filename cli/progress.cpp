/*
 * Running totals reported by the caller are stored and drawn as one terminal line that overwrites
 * itself. Both update methods store their numbers first and then go through the same throttled
 * draw, so a skipped draw loses nothing: the next one shows the latest totals. Clearing the line
 * also resets the throttle, so an update after that draws at once.
 */
#include "cli/progress.h"

#include <chrono>
#include <cstdio>

namespace kestrin_cli {

namespace {

// Rewriting the line more often than this only costs time.
constexpr std::int64_t kShowEveryMs = 200;

std::int64_t steady_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

std::string human_bytes(std::uint64_t bytes) {
  static constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  if (bytes < 1024) return std::to_string(bytes) + " B";
  double value = static_cast<double>(bytes);
  std::size_t unit = 0;
  // The bound on unit keeps the index inside the table. For 1536 bytes one division leaves 1.5 at
  // index 1, which prints "1.5 KiB".
  while (value >= 1024.0 && unit + 1 < std::size(kUnits)) {
    value /= 1024.0;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
  return text;
}

std::string format_progress(std::uint64_t walked, std::uint64_t captured, std::uint64_t bytes,
                            std::int64_t elapsed_ms) {
  std::string line = "walked " + std::to_string(walked) + " files, captured " +
                     std::to_string(captured) + " files, " + human_bytes(bytes);
  // No rate is shown at zero elapsed time, which would divide by zero. 3145728 bytes in 2000 ms
  // give 1572864 a second, shown as "1.5 MiB/s".
  if (elapsed_ms > 0) {
    const auto rate = static_cast<std::uint64_t>(static_cast<double>(bytes) * 1000.0 /
                                                 static_cast<double>(elapsed_ms));
    line += " at " + human_bytes(rate) + "/s";
  }
  return line;
}

Progress::Progress(Writer& err, bool terminal, std::function<std::int64_t()> clock)
    : err_(err), terminal_(terminal), clock_(clock ? std::move(clock) : steady_ms) {
  started_ms_ = clock_();
}

void Progress::walked(std::uint64_t files, bool now) {
  walked_ = files;
  show(now);
}

void Progress::captured(std::uint64_t files, std::uint64_t bytes) {
  captured_ = files;
  bytes_ = bytes;
  show(false);
}

void Progress::show(bool force) {
  if (!terminal_) return;
  const std::int64_t now = clock_();
  // The first draw skips the wait because shown_ is still false. A forced draw restarts the
  // interval too.
  if (!force && shown_ && now - shown_ms_ < kShowEveryMs) return;
  shown_ms_ = now;
  shown_ = true;
  // Back to the start of the line, the new text, the rest of the old one erased.
  (void)err_.write("\r" + format_progress(walked_, captured_, bytes_, now - started_ms_) +
                   "\x1b[K");
}

void Progress::finish() {
  // Makes a second call harmless, which matters because the destructor calls this as well.
  if (!shown_) return;
  shown_ = false;
  (void)err_.write("\r\x1b[K");
}

}  // namespace kestrin_cli
