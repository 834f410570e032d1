#pragma once
// The progress line of a long scan: files walked, files captured, bytes and
// rate, rewritten in place on standard error while that is a terminal, and
// nothing at all when it is not (a log file or a pipe gets only the result).

#include <cstdint>
#include <functional>
#include <string>

#include "cli/lib.h"

namespace kestrin_cli {

// "walked 1234 files, captured 56 files, 7.8 MiB at 1.2 MiB/s".
std::string format_progress(std::uint64_t walked, std::uint64_t captured, std::uint64_t bytes,
                            std::int64_t elapsed_ms);

// Bytes as a person reads them: "512 B", "1.5 KiB", "7.8 MiB", "2.0 GiB".
std::string human_bytes(std::uint64_t bytes);

class Progress {
 public:
  // `clock` answers milliseconds of a steady clock (tests pass their own).
  Progress(Writer& err, bool terminal, std::function<std::int64_t()> clock = {});
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;
  ~Progress() { finish(); }

  // Files looked at by the walk so far (counted across folders by the
  // caller); `now` shows it even when the line was rewritten just before.
  void walked(std::uint64_t files, bool now = false);
  // Totals captured so far.
  void captured(std::uint64_t files, std::uint64_t bytes);
  // Clears the line, so that what follows starts on a clean one.
  void finish();

 private:
  void show(bool force);

  Writer& err_;
  bool terminal_;
  std::function<std::int64_t()> clock_;
  std::int64_t started_ms_ = 0;
  std::int64_t shown_ms_ = 0;
  bool shown_ = false;
  std::uint64_t walked_ = 0;
  std::uint64_t captured_ = 0;
  std::uint64_t bytes_ = 0;
};

}  // namespace kestrin_cli
