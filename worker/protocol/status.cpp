/*
 * Works out the derived figures of the status records: remaining times, transfer rates and the
 * running sums of a maintenance job. Figures too large for 64 bits clamp instead of wrapping. A
 * job is built by recompress, takes in batches through apply, and ends with a complete batch or
 * with end_with.
 */
#include "worker/protocol/status.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/time.h"
#include "worker/protocol/record_tables.h"
#include "worker/protocol/status_fields.h"

namespace kestrin_worker::protocol {

namespace {
constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();
}  // namespace

std::optional<std::uint64_t> ProgressInfo::eta_secs_for(std::uint64_t pending,
                                                        std::uint64_t per_minute) {
  if (per_minute == 0) return std::nullopt;
  // pending × 60 does not fit 64 bits for very large backlogs; the quotient
  // is worked out in 128 bits and clamped.
  const unsigned __int128 seconds = static_cast<unsigned __int128>(pending) * 60;
  // Adding per_minute - 1 rounds up: 5 pending at 120 a minute give (300 + 119) / 120 = 3, not 2.
  const unsigned __int128 eta = (seconds + per_minute - 1) / per_minute;
  if (eta > kMaxU64) return kMaxU64;
  return static_cast<std::uint64_t>(eta);
}

JobInfo JobInfo::recompress(std::optional<std::string> folder) {
  JobInfo job;
  job.kind = "recompress";
  job.folder = std::move(folder);
  return job;
}

void JobInfo::apply(const Batch& batch) {
  using kestrin::base::saturating_add;
  total = batch.total;
  done = batch.done;
  rewritten = saturating_add(rewritten, batch.rewritten);
  failed = saturating_add(failed, batch.failed);
  // A batch that grew adds nothing; the unsigned difference would wrap to a huge saving.
  if (batch.bytes_before >= batch.bytes_after) {
    saved_bytes = saturating_add(saved_bytes, batch.bytes_before - batch.bytes_after);
  }
  if (batch.complete) {
    finished = true;
    // Drops a word left by end_with, so a completed job carries no error.
    error.reset();
  }
}

void JobInfo::end_with(std::string word) {
  // The first ending stands, so a late word cannot turn a completed job into a failed one.
  if (finished) return;
  finished = true;
  error = std::move(word);
}

std::uint64_t BackupJobInfo::rate_for(std::uint64_t bytes_done, std::int64_t elapsed_ns) {
  // The floor rules out division by zero or a negative time: 500 bytes in 0 ns count as 500000 per
  // second.
  const double secs = std::max(static_cast<double>(elapsed_ns) / 1e9, 0.001);
  const double rate = std::trunc(static_cast<double>(bytes_done) / secs);
  // A double at or above 2^64 has no u64 value; converting it would be
  // undefined.
  if (!(rate < 18446744073709551616.0)) return kMaxU64;
  return static_cast<std::uint64_t>(rate);
}

std::optional<std::uint64_t> BackupJobInfo::eta_secs_for(std::uint64_t bytes_done,
                                                         std::uint64_t bytes_total,
                                                         std::uint64_t bytes_per_second) {
  // The first test also keeps the subtraction below from wrapping. The quotient rounds down: 1000
  // bytes left at 300 per second give 3.
  if (bytes_done >= bytes_total || bytes_per_second == 0) return std::nullopt;
  return (bytes_total - bytes_done) / bytes_per_second;
}

}  // namespace kestrin_worker::protocol

namespace kestrin::json::detail {

KESTRIN_STATUS_TABLES(KESTRIN_TABLE_HERE)

}  // namespace kestrin::json::detail
