// Heartbeat lines, tick totals and observed calls.

#include "host/observation.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kestrin_host::observation {
namespace {

using namespace std::chrono_literals;
using kestrin_worker::protocol::Reply;
using kestrin_worker::protocol::TickInfo;
using Result = std::expected<Reply, ClientError>;

// The failed total and the per-reason counts are set apart from each other, so a caller has to
// keep them in step, as 3 with weird 2 and disk 1. The entries in captured are filler; the tests
// look at how many there are.
TickInfo tick_of(std::size_t captured, std::uint64_t failed,
                 std::map<std::string, std::uint64_t> by) {
  TickInfo t;
  t.captured.assign(captured, 7);
  t.failed = failed;
  t.failed_by = std::move(by);
  return t;
}

TEST(Observation, HeartbeatLinesComeFirstAndThenOncePerInterval) {
  Observation o(600s);
  const Clock::time_point t0{};
  // A report that is not shown must not use up the first line: the next call, at the same instant,
  // still gets one.
  EXPECT_EQ(o.report(t0, false, 3), std::nullopt) << "nothing when not shown";
  EXPECT_EQ(o.report(t0, true, 3),
            "protection heartbeat hints_sent=3 ticks=0 captured=0 failed=0 failed_by=none");
  // One second short of the interval stays silent and 600 s speaks. At 700 s the interval counts
  // from the line at 600 s, so just 100 s have passed; counted from t0 it would wrongly be due.
  EXPECT_EQ(o.report(t0 + 599s, true, 4), std::nullopt);
  EXPECT_TRUE(o.report(t0 + 600s, true, 4).has_value());
  EXPECT_EQ(o.report(t0 + 700s, true, 4), std::nullopt);
}

TEST(Observation, FailuresAreFoldedIntoTheNineBuckets) {
  Observation o;
  // Folding matches the exact word, case included: weird 2 and Disk 1 add up to other:3, while
  // disk and in_use keep 1 each. Buckets that stay at zero are left out of the line.
  o.tick(tick_of(2, 3, {{"weird", 2}, {"disk", 1}}));
  o.tick(tick_of(1, 2, {{"in_use", 1}, {"Disk", 1}}));
  EXPECT_EQ(o.ticks(), 2u);
  EXPECT_EQ(o.captured(), 3u);
  EXPECT_EQ(o.failed(), 5u);
  EXPECT_EQ(o.report(Clock::time_point{}, true, 0),
            "protection heartbeat hints_sent=0 ticks=2 captured=3 failed=5 "
            "failed_by=disk:1,in_use:1,other:3");
  for (std::string_view word : {"disk", "gone", "other", "index", "in_use", "denied", "too_large",
                                "online_only", "check_failed"}) {
    EXPECT_EQ(bucket(word), word);
  }
  // A trailing space is enough to miss the bucket, since words are not trimmed.
  EXPECT_EQ(bucket("gone "), "other");
}

TEST(Observation, DuringRunsTheWorkAndKeepsTheHeartbeatGoing) {
  struct Case {
    const char* what;
    bool show;
    std::chrono::milliseconds work;
    std::size_t min_lines;
    std::size_t max_lines;
  };
  // With an 80 ms interval, 260 ms of work ideally gives the first line and then ones near 80, 160
  // and 240 ms, four in all. The range of 3 to 6 leaves room for uneven thread scheduling.
  const Case cases[] = {
      {"quick work, shown: the first line only", true, 0ms, 1, 1},
      {"slow work, shown: a line per interval", true, 260ms, 3, 6},
      {"slow work, not shown: no line", false, 260ms, 0, 0},
  };
  for (const Case& c : cases) {
    Observation o(80ms);
    std::vector<std::string> said;
    int borrowed = 41;
    Result r = o.during(
        c.show, 9,
        [&]() -> Result {
          std::this_thread::sleep_for(c.work);
          ++borrowed;
          return Reply{Reply::Done{}};
        },
        [&](const std::string& line) { said.push_back(line); });
    ASSERT_TRUE(r.has_value()) << c.what;
    EXPECT_EQ(borrowed, 42) << c.what << ": the call thread is joined before the result";
    EXPECT_GE(said.size(), c.min_lines) << c.what;
    EXPECT_LE(said.size(), c.max_lines) << c.what;
    for (const std::string& line : said) EXPECT_TRUE(line.starts_with("protection heartbeat "));
  }
}

TEST(Observation, TheWorksOwnErrorPassesAndAnAbnormalEndBecomesUnavailable) {
  Observation o(1s);
  auto say = [](const std::string&) {};
  Result failed = o.during(
      false, 0, []() -> Result { return std::unexpected(ClientError::vault("io", "x")); }, say);
  EXPECT_EQ(failed.error(), ClientError::vault("io", "x"));

  // An exception thrown by the work comes back as an error value, and its own text, boom, is
  // replaced by a fixed message.
  Result thrown = o.during(
      false, 0, []() -> Result { throw std::runtime_error("boom"); }, say);
  ASSERT_FALSE(thrown.has_value());
  EXPECT_EQ(thrown.error(), ClientError::protocol("worker operation unavailable"));
  EXPECT_EQ(thrown.error().text(), "vault worker protocol error: worker operation unavailable");

  // Any value type works the same way.
  auto counted = o.during(
      false, 0, []() -> std::expected<int, ClientError> { return 5; }, say);
  EXPECT_EQ(counted, 5);
}

}  // namespace
}  // namespace kestrin_host::observation
