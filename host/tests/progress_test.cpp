// The scan's progress line: rewritten in place, not too often, cleared at
// the end, and never written where no terminal shows it. The watcher's
// capture progress report over a burst of ticks.

#include "host/progress.h"

#include <gtest/gtest.h>

namespace kestrin_host {
namespace {

using kestrin::base::StringWriter;

TEST(Progress, BytesReadAsAPersonReadsThem) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},
      {8'178'892, "7.8 MiB"},
      {2'147'483'648, "2.0 GiB"},
      {UINT64_MAX, "16.0 EiB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(human_bytes(bytes), text) << bytes;
  EXPECT_EQ(format_progress(12, 3, 3 * 1024 * 1024, 2000),
            "walked 12 files, captured 3 files, 3.0 MiB at 1.5 MiB/s");
  EXPECT_EQ(format_progress(0, 0, 0, 0), "walked 0 files, captured 0 files, 0 B");
}

// The low-space warning names what is free, rounded down, and what capture
// keeps free, rounded up: just short of the mark never reads as reaching it.
TEST(Progress, TheLowSpaceWarningNamesWhatIsFreeAndWhatIsKept) {
  using kestrin::vault::DiskRoom;
  const std::string start = "warning: capture paused, the vault's disk is low on free space";
  constexpr std::uint64_t kGiB = 1ull << 30;
  const std::pair<std::optional<DiskRoom>, std::string> cases[] = {
      {std::nullopt, start},
      {DiskRoom{300'000'000, kGiB}, start + " (286.1 MiB free, keeps 1.0 GiB free)"},
      {DiskRoom{kGiB - 1, kGiB}, start + " (1023.9 MiB free, keeps 1.0 GiB free)"},
      {DiskRoom{0, kGiB}, start + " (0 B free, keeps 1.0 GiB free)"},
      // 5% of a disk of 10^12 bytes, 46.566 GiB.
      {DiskRoom{45'000'000'000, 50'000'000'000}, start + " (41.9 GiB free, keeps 46.6 GiB free)"},
      // Rounded up to a whole unit, the next unit names it.
      {DiskRoom{1023, kGiB - 1}, start + " (1023 B free, keeps 1.0 GiB free)"},
      {DiskRoom{UINT64_MAX, UINT64_MAX}, start + " (15.9 EiB free, keeps 16.0 EiB free)"},
  };
  for (const auto& [room, line] : cases) EXPECT_EQ(low_space_warning(room), line);
}

TEST(Progress, OneLineRewrittenInPlaceAtMostFiveTimesASecond) {
  std::int64_t now = 1000;
  StringWriter err;
  {
    Progress p(err, true, [&] { return now; });
    p.walked(10);
    now += 50;
    p.walked(20);  // too soon: not shown
    p.walked(30, true);
    now += 250;
    p.captured(4, 2048);
    EXPECT_EQ(err.text(),
              "\rwalked 10 files, captured 0 files, 0 B\x1b[K"
              "\rwalked 30 files, captured 0 files, 0 B at 0 B/s\x1b[K"
              "\rwalked 30 files, captured 4 files, 2.0 KiB at 6.7 KiB/s\x1b[K");
  }
  EXPECT_TRUE(err.text().ends_with("\x1b[K\r\x1b[K")) << "the line is cleared at the end";

  StringWriter quiet;
  {
    Progress p(quiet, false, [&] { return now; });
    p.walked(10, true);
    p.captured(1, 1);
  }
  EXPECT_EQ(quiet.text(), "");
}

}  // namespace
}  // namespace kestrin_host

// ---- the capture progress report over a burst of ticks ----------------------------------

namespace kestrin_host::progress {
namespace {

using namespace std::chrono_literals;
using kestrin_worker::protocol::ProgressInfo;

const Clock::time_point t0 = Clock::time_point{} + 1000h;

TEST(CaptureProgress, NothingToReportBeforeTheFirstRun) {
  progress::Run run;
  EXPECT_FALSE(run.info(t0).has_value());
  // A tick that did nothing starts no run.
  run.observe(t0, 0, {}, 0);
  EXPECT_FALSE(run.info(t0 + 1s).has_value());
}

TEST(CaptureProgress, ASingleTickThatEmptiesTheQueueIsARunOfItsOwn) {
  progress::Run run;
  run.observe(t0, 3, {}, 0);
  const auto info = run.info(t0 + 7s);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->phase, "done");
  EXPECT_EQ(info->saved, 3u);
  EXPECT_EQ(info->total, 3u);
  EXPECT_EQ(info->per_minute, 0u);
  EXPECT_EQ(info->elapsed_secs, 0u);
  EXPECT_EQ(info->done_secs_ago, 7u);
  EXPECT_FALSE(info->eta_secs.has_value());
}

TEST(CaptureProgress, RateAndEstimate) {
  struct Case {
    Clock::duration span;
    std::uint64_t more;
    std::uint64_t pending;
    std::uint64_t rate;
    std::optional<std::uint64_t> eta;
  };
  const Case cases[] = {
      {4900ms, 10, 240, 0, std::nullopt},  // too short a span for a rate
      {5s, 10, 240, 120, 120},
      {59500ms, 7, 1, 7, 9},  // 7.06 a minute; one file left takes ceil(60/7) s
  };
  for (const Case& c : cases) {
    progress::Run run;
    run.observe(t0, 0, {}, c.pending + c.more);
    run.observe(t0 + c.span, c.more, {}, c.pending);
    const auto info = run.info(t0 + c.span);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->phase, "saving");
    EXPECT_EQ(info->per_minute, c.rate) << c.span.count();
    EXPECT_EQ(info->eta_secs, c.eta) << c.span.count();
    EXPECT_EQ(info->total, c.more + c.pending);
  }
}

TEST(CaptureProgress, APauseHidesTheEstimateWhileTheRunGoesOn) {
  progress::Run run;
  run.paused = "battery";
  run.observe(t0, 0, {}, 600);
  run.observe(t0 + 10s, 20, {}, 580);
  auto info = run.info(t0 + 10s);
  ASSERT_TRUE(info.has_value());
  EXPECT_FALSE(info->eta_secs.has_value());
  EXPECT_EQ(info->paused, "battery");
  run.observe(t0 + 20s, 580, {}, 0);
  info = run.info(t0 + 21s);
  EXPECT_EQ(info->phase, "done");
  EXPECT_FALSE(info->paused.has_value());
}

TEST(CaptureProgress, AFullReconcileHoldsTheRunOpenAndPublishesItsFailures) {
  progress::Run run;
  run.observe(t0, 2, {{"disk", 1}}, 5);
  run.walk_started();
  run.observe(t0 + 1s, 5, {{"denied", 2}}, 0);
  auto info = run.info(t0 + 2s);
  EXPECT_EQ(info->phase, "counting");
  EXPECT_FALSE(info->done_secs_ago.has_value());
  EXPECT_TRUE(info->failed_by.empty());  // nothing published while counting

  run.walk_done(t0 + 3s, 0);
  info = run.info(t0 + 4s);
  EXPECT_EQ(info->phase, "done");
  EXPECT_EQ(info->saved, 7u);
  EXPECT_EQ(info->elapsed_secs, 3u);
  EXPECT_EQ(info->done_secs_ago, 1u);
  // Only what came after the reconcile began.
  EXPECT_EQ(info->failed_by, (FailureCounts{{"denied", 2}}));
}

TEST(CaptureProgress, ANewRunStartsAfreshButKeepsCountingFailures) {
  progress::Run run;
  run.walk_started();
  run.observe(t0, 4, {{"gone", 1}}, 0);
  run.walk_done(t0 + 1s, 0);
  run.observe(t0 + 30s, 1, {{"gone", 2}}, 0);
  const auto info = run.info(t0 + 30s);
  EXPECT_EQ(info->saved, 1u);
  EXPECT_EQ(info->elapsed_secs, 0u);
  EXPECT_EQ(info->failed_by, (FailureCounts{{"gone", 3}}));
}

TEST(CaptureProgress, AFinishedRunKeepsItsLastRate) {
  progress::Run run;
  run.observe(t0, 0, {}, 30);
  run.observe(t0 + 10s, 20, {}, 10);
  run.observe(t0 + 15s, 10, {}, 0);
  // 30 files over 15 s.
  EXPECT_EQ(run.info(t0 + 100s)->per_minute, 120u);
  EXPECT_EQ(run.info(t0 + 100s)->elapsed_secs, 15u);
}

}  // namespace
}  // namespace kestrin_host::progress
