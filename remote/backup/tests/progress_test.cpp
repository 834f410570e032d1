/*
 * Checks the record that a running job writes and its readers see through snapshot(): phase,
 * error, counters and the peak of buffered bytes. Copies share one record, begin() resets it for a
 * new phase, and a finish call settles the outcome.
 */
#include "remote/backup/progress.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace kestrin_remote::backup {
namespace {

TEST(Progress, NewRecordIsScanningWithZeroCounters) {
  Progress p;
  const auto s = p.snapshot();
  EXPECT_EQ(s.phase, "scanning");
  EXPECT_FALSE(s.error.has_value());
  EXPECT_EQ(s.files_done + s.files_total + s.bytes_done + s.bytes_total + s.bytes_sent, 0u);
  EXPECT_GT(s.started, 0u);
}

TEST(Progress, FinishNamesTheFailureAndBeginClearsIt) {
  Progress p;
  Progress reader = p;  // a copy shares the record
  p.counters().files_done = 3;
  p.counters().bytes_sent = 10;
  p.hold_buffer(100);
  p.finish(Result<int>(fail(err::other("target_full"))));
  EXPECT_EQ(reader.snapshot().phase, "failed");
  EXPECT_EQ(reader.snapshot().error, "target_full");
  // A later finish replaces the error of the earlier one.
  p.finish_error(err::cancelled());
  EXPECT_EQ(reader.snapshot().error, "cancelled");

  // An old start time, so that the check for more than 1 below proves that begin() sets a new one.
  p.counters().started = 1;
  p.begin("scanning");
  const auto s = reader.snapshot();
  EXPECT_EQ(s.phase, "scanning");
  EXPECT_FALSE(s.error.has_value());
  EXPECT_EQ(s.files_done, 0u);
  EXPECT_EQ(s.bytes_sent, 0u);
  EXPECT_EQ(s.peak_buffered, 0u);
  EXPECT_GT(s.started, 1u);
  EXPECT_EQ(p.counters().buffered.load(), 100u);  // buffers still held stay counted

  p.finish(Result<int>(7));
  EXPECT_EQ(reader.snapshot().phase, "done");
}

TEST(Progress, PeakFollowsTheHighestBufferedTotal) {
  Progress p;
  p.hold_buffer(10);
  p.hold_buffer(30);
  p.release_buffer(10);
  p.hold_buffer(5);
  // The total goes 10, 40, 30, 35; the last hold stays below the peak of 40.
  EXPECT_EQ(p.snapshot().peak_buffered, 40u);
  EXPECT_EQ(p.counters().buffered.load(), 35u);
}

TEST(Progress, FailureWhileHoldingTheLockBreaksIt) {
  Progress p;
  try {
    // The exception destroys the Hold during unwinding. From then on the record reports local_io,
    // even after a new begin() and finish_ok().
    Progress::Hold h(p.counters());
    throw std::runtime_error("fails while holding");
  } catch (const std::runtime_error&) {
  }
  p.counters().files_total = 9;
  p.begin("verifying");
  p.finish_ok();
  const auto s = p.snapshot();
  EXPECT_EQ(s.phase, "failed");
  EXPECT_EQ(s.error, "local_io");
  EXPECT_EQ(s.files_total, 0u);  // begin still reset the counters
}

}  // namespace
}  // namespace kestrin_remote::backup
