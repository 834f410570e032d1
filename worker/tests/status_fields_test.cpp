// Field kinds, null elements, escaped keys and the named writers and list
// readers of the status records; the arithmetic of progress and jobs.

#include "worker/tests/status_samples.h"

namespace kestrin_worker::protocol::status_samples {
namespace {

// Kinds of values refused in fields of each width, with the width's own name.
TEST(StatusRecords, FieldKindTexts) {
  // The members a status needs, except pending, which each case adds itself. A case puts its
  // faulty member in front of these or behind them.
  const std::string required = R"("vault":"v","folders":[],"files":1,"revisions":1,"raw_bytes":1,)"
                               R"("stored_bytes":1,"unhealthy":1,"frozen":false)";
  struct Case {
    std::string text;
    std::string_view message;
  };
  // Some cases name files, folders or frozen a second time through the shared part. The bad value
  // comes first and is reported before the repeat is reached. The large numbers lie one past their
  // range: 9223372036854775808 is 2^63, too big for i64, and 4294967296 is 2^32, too big for u32.
  const Case cases[] = {
      {R"({"pending":-1,)" + required + "}", "invalid value: integer `-1`, expected usize"},
      {R"({"files":2.0,)" + required + R"(,"pending":1})",
       "invalid type: floating point `2.0`, expected u64"},
      {R"({"pending":"5",)" + required + "}", "invalid type: string \"5\", expected usize"},
      {R"({"pending":1,"online_only":1.0,)" + required + "}",
       "invalid type: floating point `1.0`, expected usize"},
      {R"({"pending":1,"labels":[["/a"]],)" + required + "}",
       "invalid length 1, expected a tuple of size 2"},
      {R"({"pending":1,"pending_by_folder":[["/a",-2]],)" + required + "}",
       "invalid value: integer `-2`, expected usize"},
      {R"({"pending":1,"baselines":[["/a",9223372036854775808]],)" + required + "}",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"folders":{},)" + required + R"(,"pending":1})",
       "invalid type: map, expected a sequence"},
      // A nested record's fault is reported in its own words, without a path.
      {R"({"pending":1,"last_tick":{"unchanged":1},)" + required + "}", "missing field `captured`"},
      {R"({"pending":1,"last_tick":"x",)" + required + "}",
       "invalid type: string \"x\", expected struct TickInfo"},
      {R"({"pending":1,"job":[],)" + required + "}",
       "invalid length 0, expected struct JobInfo with 9 elements"},
      {R"({"pending":1,"access":[{"folder":"/a"}],)" + required + "}",
       "missing field `owner_before`"},
      {R"({"pending":1,"backups":{},)" + required + "}", "invalid type: map, expected a sequence"},
      {R"({"pending":1,"service":{"version":"1","vault_dir":"/v","protected":true,"admin":false,)"
       R"("relocked":4294967296},)" +
           required + "}",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"pending":1,"service":{"version":"1","vault_dir":"/v","protected":true,"admin":false,)"
       R"("migration":{"state":"x"}},)" +
           required + "}",
       "missing field `direction`"},
      {R"({"pending":1,"progress":{"phase":"done","saved":1,"total":1,"per_minute":0,"eta_secs":-1,)"
       R"("elapsed_secs":1,"failed_by":{}},)" +
           required + "}",
       "invalid value: integer `-1`, expected u64"},
      {R"({"pending":1,"job":{"kind":"recompress","total":-1,"done":0,"rewritten":0,"failed":0,)"
       R"("saved_bytes":0,"finished":false},)" +
           required + "}",
       "invalid value: integer `-1`, expected usize"},
      {R"({"pending":1,"last_tick":{"captured":[1.5]},)" + required + "}",
       "invalid type: floating point `1.5`, expected i64"},
      {R"({"pending":1,"last_tick":{"captured":[],"unchanged":0,"deferred":0,"requeued":0,"failed":0,)"
       R"("failed_by":{"disk":-1}},)" +
           required + "}",
       "invalid value: integer `-1`, expected usize"},
      // The first fault in member order wins.
      {R"({"frozen":null,)" + required + R"(,"pending":1})",
       "invalid type: null, expected a boolean"},
      {R"({"pending":1,"busy":false,)" + required + R"(,"busy":false})", "duplicate field `busy`"},
  };
  // read_text gives "ok" or the refusal's message; where a pointer is passed, as in the tests
  // below, the record read is found there.
  for (const auto& c : cases) EXPECT_EQ(read_text<StatusInfo>(c.text), c.message) << c.text;
  // A missing frozen is named even when defaulted fields around it are missing too.
  EXPECT_EQ(
      read_text<StatusInfo>(
          R"({"vault":"v","folders":[],"files":1,"revisions":1,"raw_bytes":1,"stored_bytes":1,)"
          R"("unhealthy":1,"pending":1})"),
      "missing field `frozen`");
}

// Optional members inside the array form: present as null, they read as none.
TEST(StatusRecords, NullElementsOfArrays) {
  ProgressInfo p;
  // Eight elements for nine members: the null in fifth place reads as no eta, and the last member,
  // left out altogether, reads as none too. ASSERT stops here on a refusal, so p is not compared
  // unless it was read.
  ASSERT_EQ(read_text<ProgressInfo>(R"(["done",1,1,0,null,9,0,{}])", &p), "ok");
  EXPECT_EQ(p, (ProgressInfo{"done", 1, 1, 0, std::nullopt, 9, 0, {}, std::nullopt}));
  BackupSummary b;
  // The null is the sixth element, last_error; the array ends before warning, which also reads as
  // none. The third element shows that a start time may be negative.
  ASSERT_EQ(read_text<BackupSummary>(R"(["t","n",-1,2,"run",null,2,3,4,5,0])", &b), "ok");
  EXPECT_EQ(b.last_error, std::nullopt);
  EXPECT_EQ(b.last_started, -1);
  EXPECT_EQ(b.warning, std::nullopt);
  ServiceInfo s;
  // migration is null and relocked is left out, so one becomes none and the other 0.
  ASSERT_EQ(read_text<ServiceInfo>(R"(["1","/v",false,false,null])", &s), "ok");
  EXPECT_EQ(s, (ServiceInfo{"1", "/v", false, false, std::nullopt, 0}));
  // A key in another letter case is another key.
  EXPECT_EQ(
      read_text<ServiceInfo>(R"({"Version":"1","vault_dir":"/v","protected":true,"admin":false})"),
      "missing field `version`");
}

TEST(StatusRecords, EscapedKeysMatchTheirFields) {
  TickInfo t;
  ASSERT_EQ(read_text<TickInfo>(
                R"({"\u0063aptured":[1],"unchanged":0,"deferred":0,"requeued":0,"failed":0,)"
                R"("evicted":0,"cap_exceeded":false,"skipped_empty":0,"paused_low_disk":false,)"
                R"("p\u0065nding":3})",
                &t),
            "ok");
  EXPECT_EQ(t.captured, std::vector<std::int64_t>{1});
  EXPECT_EQ(t.pending, 3u);
}

TEST(StatusRecords, FailureKindsAreWrittenInByteOrderAndRepeatsKeepTheLast) {
  TickInfo t;
  // gone is given twice, and the later 3 replaces the 1. Repeats are accepted in this map of
  // counts, whereas a repeated member of a record, such as busy above, is refused.
  ASSERT_EQ(
      read_text<TickInfo>(
          R"({"captured":[],"unchanged":0,"deferred":0,"requeued":0,"failed":5,)"
          R"("failed_by":{"gone":1,"disk":2,"Other":1,"gone":3},"evicted":0,"cap_exceeded":false,)"
          R"("skipped_empty":0,"paused_low_disk":false,"pending":0})",
          &t),
      "ok");
  std::string text;
  t.to_json(text);
  // Capital O (0x4F) sorts before the small letters, so Other comes ahead of disk and gone
  // whatever order they were read in. The search covers this one member, as the rest of the text
  // is not at issue.
  EXPECT_NE(text.find(R"("failed_by":{"Other":1,"disk":2,"gone":3})"), std::string::npos) << text;
}

TEST(StatusRecords, EmptyTickIsWrittenCompactly) {
  std::string text;
  // Empty lists and maps are written as [] and {} here, not left out as the empty lists of some
  // requests are.
  TickInfo{}.to_json(text);
  EXPECT_EQ(text,
            R"({"captured":[],"unchanged":0,"deferred":0,"requeued":0,"failed":0,"failed_by":{},)"
            R"("evicted":0,"cap_exceeded":false,"skipped_empty":0,"skipped_online":0,)"
            R"("paused_low_disk":false,"pending":0})");
}

TEST(StatusRecords, EmptyServiceRecord) {
  std::string text;
  // A service without a migration still writes the member, as null, so the written record has the
  // same members either way.
  ServiceInfo{}.to_json(text);
  EXPECT_EQ(
      text,
      R"({"version":"","vault_dir":"","protected":false,"admin":false,"migration":null,"relocked":0})");
}

// Sets the id alone, so the other members show their defaults when written: empty strings and
// zeros.
PendingInfo pending_p0() {
  PendingInfo p;
  p.id = "p0";
  return p;
}

TEST(StatusRecords, NamedFieldWritersAndListReaders) {
  // The caller writes just the braces. Commas come from the field writers: none after the opening
  // brace, one before each later field.
  std::string out = "{";
  TickInfo::write_optional_field(out, "last_tick", std::nullopt);
  // Here the nullopt is the job's folder, not the job, so the job is written as a record with a
  // null folder. In the line above it is the record itself that is absent.
  JobInfo::write_optional_field(out, "job", JobInfo::recompress(std::nullopt));
  AccessAlert::write_list_field(out, "alerts", {});
  PendingInfo::write_list_field(out, "items", {full_pending(), pending_p0()});
  out += "}";
  EXPECT_EQ(
      out,
      std::string(R"({"last_tick":null,"job":{"kind":"recompress","folder":null,"total":0,)"
                  R"("done":0,"rewritten":0,"failed":0,"saved_bytes":0,"finished":false,)"
                  R"("error":null},"alerts":[],"items":[)") +
          std::string(kPendingText) +
          R"(,{"id":"p0","what":"","folder":"","versions":0,"bytes":0,"asked_at":0,"due_at":0}]})");

  // Lists keep their order; the first bad element fails the whole list.
  auto items = PendingInfo::read_list(testing::tree(
      std::string("[") +
      R"({"id":"b","what":"","folder":"","versions":0,"bytes":0,"asked_at":0,"due_at":0},)" +
      std::string(kPendingText) + "]"));
  // Must hold before the list is used, since the checks below reach into it.
  ASSERT_TRUE(items) << items.error().message();
  ASSERT_EQ(items->size(), 2u);
  EXPECT_EQ((*items)[0].id, "b");
  EXPECT_EQ((*items)[1], full_pending());
  // The first element is good and the second is an empty array. No partial list comes back, and
  // the message is the element's own, without its place in the list.
  auto bad =
      AccessAlert::read_list(testing::tree(std::string("[") + std::string(kAlertText) + ",[]]"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "invalid length 0, expected struct AccessAlert with 12 elements");
  EXPECT_EQ(BackupSummary::read_list(testing::tree("{}")).error().message(),
            "invalid type: map, expected a sequence");
}

TEST(ProgressEta, RoundsUpAndSaturates) {
  struct Case {
    std::uint64_t pending, per_minute;
    std::optional<std::uint64_t> eta;
  };
  // Computes pending × 60 / per_minute, rounded up: 100 × 60 / 30 is 200, and 420 / 8 is 52.5, so
  // 53. Nothing pending gives 0 even though a rate of 0 gives no estimate. In the last row the
  // product is too large but the quotient fits: kMax is odd, so kMax / 2 ends in a half and rounds
  // up. Limiting the product before dividing would give far too little.
  const Case cases[] = {
      {100, 30, 200},
      {7, 8, 53},  // 420 / 8 rounded up
      {0, 5, 0},
      {5, 0, std::nullopt},
      // pending × 60 does not fit 64 bits here.
      {kMax / 2, 1, kMax},
      {kMax, 120, kMax / 2 + 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ProgressInfo::eta_secs_for(c.pending, c.per_minute), c.eta)
        << c.pending << " at " << c.per_minute;
  }
}

TEST(JobInfoBatches, TotalsFollowTheAnswerAndSumsSaturate) {
  JobInfo job = JobInfo::recompress("/a");
  // Total and done are taken from the latest answer, so they end as 120 and 30. Rewritten and
  // failed add up, 3 + 5 and 1 + 0. Savings are the fifth value minus the sixth: 1000 - 400 gives
  // 600, and the second batch adds 0 instead of wrapping below zero.
  job.apply({100, 10, 3, 1, 1000, 400, false});
  job.apply({120, 30, 5, 0, 400, 1000, false});  // grew: saves nothing
  EXPECT_EQ(job, (JobInfo{"recompress", "/a", 120, 30, 8, 1, 600, false, std::nullopt}));

  // The sums already hold 8, 1 and 600, so adding kMax would overflow each of them; they stay at
  // kMax. The last value marks the job as finished, without an error.
  job.apply({120, 120, kMax, kMax, kMax, 0, true});
  EXPECT_EQ(job.rewritten, kMax);
  EXPECT_EQ(job.failed, kMax);
  EXPECT_EQ(job.saved_bytes, kMax);
  EXPECT_TRUE(job.finished);
  EXPECT_EQ(job.error, std::nullopt);

  // A finished job keeps how it ended.
  job.end_with("cancelled");
  EXPECT_EQ(job.error, std::nullopt);
  JobInfo running = JobInfo::recompress(std::nullopt);
  running.end_with("cancelled");
  EXPECT_TRUE(running.finished);
  EXPECT_EQ(running.error, "cancelled");
}

TEST(BackupJobRate, DividesByAtLeastAMillisecondAndSaturates) {
  // The second argument is in nanoseconds and the result is per second: 1000 over 2 s is 500, and
  // over 1.5 s it is 666.67, cut to 666.
  EXPECT_EQ(BackupJobInfo::rate_for(1000, 2'000'000'000), 500u);
  EXPECT_EQ(BackupJobInfo::rate_for(1000, 1'500'000'000), 666u);  // truncated
  // No time or negative time counts as one millisecond, so 1000 becomes 1000 × 1000 per second
  // instead of a division by zero.
  EXPECT_EQ(BackupJobInfo::rate_for(1000, 0), 1'000'000u);
  EXPECT_EQ(BackupJobInfo::rate_for(1000, -5), 1'000'000u);
  // One nanosecond is also raised to a millisecond; kMax × 1000 does not fit, so the rate stops at
  // kMax.
  EXPECT_EQ(BackupJobInfo::rate_for(kMax, 1), kMax);
  EXPECT_EQ(BackupJobInfo::rate_for(0, 1), 0u);

  // What is left is 1000 - 100 = 900, and at 300 per second that takes 3 s.
  EXPECT_EQ(BackupJobInfo::eta_secs_for(100, 1000, 300), 3u);
  // With nothing left there is no estimate, unlike the progress estimate above, which gives 0.
  // More done than the total is treated the same, which keeps the unsigned difference from
  // wrapping, and a rate of 0 gives none either.
  EXPECT_EQ(BackupJobInfo::eta_secs_for(1000, 1000, 300), std::nullopt);
  EXPECT_EQ(BackupJobInfo::eta_secs_for(1000, 100, 300), std::nullopt);
  EXPECT_EQ(BackupJobInfo::eta_secs_for(100, 1000, 0), std::nullopt);
}

}  // namespace
}  // namespace kestrin_worker::protocol::status_samples
