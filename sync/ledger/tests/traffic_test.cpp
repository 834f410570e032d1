/*
 * Checks the traffic ledger from recording to disk: adding counts to hour buckets, folding old
 * hours into days, dropping old days, and writing and reading the JSON text. Times are offsets
 * from kT0, a multiple of kDay, so the expected hour and day starts can be written as plain sums.
 * Some tests fill the bucket lists directly and then call add(), because add() runs compact() at
 * its end.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "sync/ledger/traffic.h"
#include "testing/temp_dir.h"

namespace {

using namespace kestrin_sync::traffic;
using kestrin::testing::TempDir;
namespace fs = std::filesystem;

constexpr std::uint64_t kT0 = 1'700'000'000 - 1'700'000'000 % kDay;  // a midnight

// Sets two counters, rx at ten times rounds, so a sum can be checked in more than one field.
Counts rounds(std::uint64_t n) {
  Counts c;
  c.rounds = n;
  c.rx = 10 * n;
  return c;
}

TEST(TrafficAdd, EmptyDeviceOrCountsChangeNothing) {
  Ledger l;
  l.add(kT0, "", "name", rounds(1));
  l.add(kT0, "dev", "name", Counts{});
  EXPECT_EQ(l, Ledger{});
}

TEST(TrafficAdd, HourBucketsAndNames) {
  Ledger l;
  l.add(kT0 + 10 * kHour + 3599, "dev", "Laptop", rounds(1));  // 10:59:59
  l.add(kT0 + 11 * kHour, "dev", "", rounds(2));               // 11:00:00
  l.add(kT0 + 11 * kHour + 60, "dev", "", rounds(4));
  ASSERT_EQ(l.hours.size(), 2u);
  EXPECT_EQ(l.hours[0].t, kT0 + 10 * kHour);
  EXPECT_EQ(l.hours[1].c.rounds, 6u);
  EXPECT_EQ(l.hours[1].c.rx, 60u);
  EXPECT_EQ(l.names.at("dev"), "Laptop");
  l.add(kT0 + 12 * kHour, "dev", "Desk", rounds(1));
  EXPECT_EQ(l.names.at("dev"), "Desk");
}

TEST(TrafficCompact, FoldsOldHoursIntoSortedDays) {
  const std::uint64_t now = kT0 + 30 * kDay;
  Ledger l;
  // With now at day 30 the hour limit is day 23. The two "b" hours of day 22 fold into one day
  // bucket of 1 + 2 = 3 rounds, and "a" of day 21 sorts before it though it was pushed later.
  l.hours.push_back({now - 8 * kDay, "b", rounds(1)});
  l.hours.push_back({now - 8 * kDay + kHour, "b", rounds(2)});
  l.hours.push_back({now - 9 * kDay, "a", rounds(4)});
  l.hours.push_back({now - 6 * kDay, "a", rounds(8)});
  l.add(now, "c", "", rounds(16));
  ASSERT_EQ(l.days.size(), 2u);
  EXPECT_EQ(l.days[0].t, now - 9 * kDay);
  EXPECT_EQ(l.days[0].d, "a");
  EXPECT_EQ(l.days[1].d, "b");
  EXPECT_EQ(l.days[1].c.rounds, 3u);
  ASSERT_EQ(l.hours.size(), 2u);
  EXPECT_EQ(l.hours[0].c.rounds, 8u);

  // Only the first hour bucket is looked at: a newer first one folds nothing.
  Ledger k;
  k.hours.push_back({now - 6 * kDay, "a", rounds(1)});
  k.hours.push_back({now - 8 * kDay, "a", rounds(1)});
  k.add(now, "a", "", rounds(1));
  EXPECT_TRUE(k.days.empty());
  EXPECT_EQ(k.hours.size(), 3u);
}

TEST(TrafficCompact, DropsOldDaysAndClampsEarlyClocks) {
  const std::uint64_t now = kT0 + 400 * kDay;
  Ledger l;
  l.days.push_back({now - 181 * kDay, "a", rounds(1)});
  l.days.push_back({now - 179 * kDay, "a", rounds(1)});
  l.add(now, "a", "", rounds(1));
  ASSERT_EQ(l.days.size(), 1u);
  EXPECT_EQ(l.days[0].t, now - 179 * kDay);

  Ledger early;
  // The clock is one second short of kHourKeep, so the limit must clamp to 0. An unsigned
  // subtraction would wrap to a huge limit and fold the bucket at 0.
  early.hours.push_back({0, "a", rounds(1)});
  early.add(kHourKeep - 1, "a", "", rounds(1));
  EXPECT_TRUE(early.days.empty());
}

TEST(TrafficFile, GoldenBytesAndRoundTrip) {
  TempDir dir("trf");
  Ledger l;
  l.add(7200, "b-dev", "B", rounds(1));
  // Added after "b-dev" yet expected first in the text, since the map writes names in key order.
  l.names["a-dev"] = "A";
  ASSERT_TRUE(l.save(dir / "share").has_value());
  std::ifstream in(dir / "share" / "traffic.json", std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(in), {}};
  EXPECT_EQ(
      text,
      R"({"names":{"a-dev":"A","b-dev":"B"},"hours":[{"t":7200,"d":"b-dev","rounds":1,)"
      R"("failed":0,"ms":0,"rx":10,"tx":0,"zin":0,"zout":0,"cin":0,"cout":0,"fin":0,"fout":0,)"
      R"("whole":0,"by_blocks":0,"reused":0,"blocks":0,"lists":0,"od_in":0,"od_out":0,)"
      R"("ms_in":0,"ms_out":0}],"days":[]})");
  EXPECT_EQ(Ledger::load(dir / "share"), l);
}

TEST(TrafficFile, ReaderTable) {
  struct Case {
    std::string text;
    bool ok;
    std::size_t hours;
  } cases[] = {
      {R"({"hours":[{"d":"x","t":3600,"rx":5,"new":true}]})", true, 1},
      {R"({"hours":[{"t":3600}]})", false, 0},
      {R"({"hours":[{"t":3600,"d":"x","rx":-1}]})", false, 0},
      {R"({"hours":[],"hours":[]})", false, 0},
      {R"({"names":{"a":1}})", false, 0},
      {R"({} )", true, 0},
      {R"({}x)", false, 0},
  };
  for (const auto& c : cases) {
    Ledger l;
    EXPECT_EQ(Ledger::from_text(c.text, l), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(l.hours.size(), c.hours);
    }
  }
  Ledger l;
  ASSERT_TRUE(Ledger::from_text(cases[0].text, l));
  EXPECT_EQ(l.hours[0].c.rx, 5u);
  EXPECT_EQ(l.hours[0].c.rounds, 0u);

  TempDir dir("trf");
  // The temporary stream closes at the end of this statement, so the text is on disk before load()
  // reads it.
  std::ofstream(dir / "traffic.json") << cases[1].text;
  EXPECT_EQ(Ledger::load(dir.path()), Ledger{});
}

TEST(TrafficCounts, WriteFlatWritesEveryCounterInOrder) {
  // The view already holds one member, so the counters take places 1 to 20 and rx, the fourth, is
  // at 4.
  kestrin::json::Object view{{"device", "x"}};
  rounds(2).write_flat(view);
  ASSERT_EQ(view.size(), 21u);
  EXPECT_EQ(view[1].key, "rounds");
  EXPECT_EQ(view[4].key, "rx");
  EXPECT_EQ(*view[4].value.as_u64(), 20u);
  EXPECT_EQ(view[20].key, "ms_out");
}

}  // namespace
