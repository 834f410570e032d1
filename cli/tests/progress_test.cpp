// The scan's progress line: rewritten in place, not too often, cleared at
// the end, and never written where no terminal shows it.

#include "cli/progress.h"

#include <gtest/gtest.h>

namespace kestrin_cli {
namespace {

TEST(Progress, BytesReadAsAPersonReadsThem) {
  // Units step by 1024 and bytes carry no decimal: 1023 is still "1023 B", while 1536 / 1024 gives
  // "1.5 KiB". UINT64_MAX lies one byte short of 16 EiB and rounds up to it, so the largest input
  // still has a unit.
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
  // The last argument is elapsed milliseconds: 3 MiB in 2000 ms is 1.5 MiB/s.
  EXPECT_EQ(format_progress(12, 3, 3 * 1024 * 1024, 2000),
            "walked 12 files, captured 3 files, 3.0 MiB at 1.5 MiB/s");
  // With no time elapsed there is nothing to divide by, so the rate is left out.
  EXPECT_EQ(format_progress(0, 0, 0, 0), "walked 0 files, captured 0 files, 0 B");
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
    // At 1300 the run is 300 ms old, so 2048 bytes make about 6827 B/s, shown as 6.7 KiB/s.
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
}  // namespace kestrin_cli
