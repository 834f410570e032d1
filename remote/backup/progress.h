#pragma once
// The progress record of one backup job: written by the job's thread, read
// at any time by whoever asks the job slot for status. The phase and error
// words change together under a lock; the counters are independent atomics.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "remote/backup/error.h"

namespace kestrin_remote::backup {

struct Counters {
  std::mutex lock;
  bool broken = false;  // guarded by lock: a thread failed while it held it
  std::string_view phase = "scanning";
  std::optional<BackupError> error;

  std::atomic<std::uint64_t> files_done{0};
  std::atomic<std::uint64_t> files_total{0};
  std::atomic<std::uint64_t> bytes_done{0};
  std::atomic<std::uint64_t> bytes_total{0};
  std::atomic<std::uint64_t> bytes_sent{0};
  std::atomic<std::uint64_t> started{0};
  std::atomic<std::uint64_t> buffered{0};
  std::atomic<std::uint64_t> peak_buffered{0};
};

// What a reader sees. The current buffered bytes are not part of it.
struct ProgressSnapshot {
  std::string_view phase;
  std::uint64_t files_done = 0;
  std::uint64_t files_total = 0;
  std::uint64_t bytes_done = 0;
  std::uint64_t bytes_total = 0;
  std::uint64_t bytes_sent = 0;
  std::uint64_t peak_buffered = 0;
  std::uint64_t started = 0;
  std::optional<std::string> error;
};

// A shared handle: copies share one record.
class Progress {
 public:
  Progress();

  // Holds the record's lock; when it is released while an exception is on
  // its way out, the lock is marked broken for good.
  class Hold {
   public:
    explicit Hold(Counters& c);
    ~Hold();
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    Counters& counters() { return c_; }

   private:
    Counters& c_;
    std::unique_lock<std::mutex> guard_;
    int exceptions_;
  };

  // Zeroes the counters (not the buffered bytes) and restarts the clock, then
  // sets the phase and clears the error.
  void begin(std::string_view phase);
  void phase(std::string_view phase);
  void finish_ok();
  void finish_error(const BackupError& e);
  template <class T>
  void finish(const Result<T>& result) {
    if (result) {
      finish_ok();
    } else {
      finish_error(result.error());
    }
  }
  ProgressSnapshot snapshot() const;

  // Accounts `n` bytes of buffers held now, raising the peak when passed.
  void hold_buffer(std::uint64_t n);
  void release_buffer(std::uint64_t n);

  Counters& counters() const { return *c_; }

 private:
  std::shared_ptr<Counters> c_;
};

}  // namespace kestrin_remote::backup
