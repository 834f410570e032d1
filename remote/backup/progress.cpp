/*
 * Keeps the shared record that a job updates and others copy out. Phase and error change under the
 * lock through Hold; once it is marked broken, later phase changes are dropped and a snapshot
 * reads "failed" with "local_io". The counters are loaded one by one outside the lock, so a
 * snapshot can mix moments.
 */
#include "remote/backup/progress.h"

#include <exception>

#include "remote/backup/scan.h"

namespace kestrin_remote::backup {

Progress::Progress() : c_(std::make_shared<Counters>()) { c_->started.store(now()); }

Progress::Hold::Hold(Counters& c)
    : c_(c), guard_(c.lock), exceptions_(std::uncaught_exceptions()) {}

Progress::Hold::~Hold() {
  // Comparing with the count from construction, not with zero, lets a Hold made during unwinding
  // end normally without breaking the record.
  if (std::uncaught_exceptions() > exceptions_) c_.broken = true;
}

void Progress::begin(std::string_view phase_word) {
  Counters& c = *c_;
  c.files_done.store(0);
  c.files_total.store(0);
  c.bytes_done.store(0);
  c.bytes_total.store(0);
  c.bytes_sent.store(0);
  c.peak_buffered.store(0);
  c.started.store(now());
  phase(phase_word);
}

void Progress::phase(std::string_view phase_word) {
  Hold h(*c_);
  if (c_->broken) return;
  c_->phase = phase_word;
  c_->error.reset();
}

void Progress::finish_ok() { phase("done"); }

void Progress::finish_error(const BackupError& e) {
  Hold h(*c_);
  if (c_->broken) return;
  c_->phase = "failed";
  c_->error = e;
}

ProgressSnapshot Progress::snapshot() const {
  ProgressSnapshot s;
  {
    Hold h(*c_);
    if (c_->broken) {
      s.phase = "failed";
      s.error = "local_io";
    } else {
      s.phase = c_->phase;
      if (c_->error) s.error = std::string(c_->error->word());
    }
  }
  const Counters& c = *c_;
  s.files_done = c.files_done.load();
  s.files_total = c.files_total.load();
  s.bytes_done = c.bytes_done.load();
  s.bytes_total = c.bytes_total.load();
  s.bytes_sent = c.bytes_sent.load();
  s.peak_buffered = c.peak_buffered.load();
  s.started = c.started.load();
  return s;
}

void Progress::hold_buffer(std::uint64_t n) {
  const std::uint64_t total = c_->buffered.fetch_add(n) + n;
  std::uint64_t peak = c_->peak_buffered.load();
  // A failed exchange reloads the peak, so the loop ends once this total is stored or another
  // thread has stored one at least as high.
  while (total > peak && !c_->peak_buffered.compare_exchange_weak(peak, total)) {
  }
}

void Progress::release_buffer(std::uint64_t n) { c_->buffered.fetch_sub(n); }

}  // namespace kestrin_remote::backup
