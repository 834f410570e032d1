#include "worker/protocol/status.h"
#include "worker/protocol/status_fields.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "worker/tests/record_table.h"

namespace kestrin_worker::protocol {
namespace {

using testing::check_record_table;
using testing::read_text;
using testing::RecordTable;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TickInfo full_tick() {
  return TickInfo{{-5, 7}, 1, 2, 3, 4, {{"gone", 3}, {"disk", 1}}, 5, true, 6, 7, true, 8};
}
constexpr std::string_view kTickText =
    R"({"captured":[-5,7],"unchanged":1,"deferred":2,"requeued":3,"failed":4,)"
    R"("failed_by":{"disk":1,"gone":3},"evicted":5,"cap_exceeded":true,"skipped_empty":6,)"
    R"("skipped_online":7,"paused_low_disk":true,"pending":8})";

ProgressInfo full_progress() {
  return ProgressInfo{"saving", 120, 150, 30, 60, 300, 2, {{"other", 1}}, "battery"};
}
constexpr std::string_view kProgressText =
    R"({"phase":"saving","saved":120,"total":150,"per_minute":30,"eta_secs":60,)"
    R"("elapsed_secs":300,"done_secs_ago":2,"failed_by":{"other":1},"paused":"battery"})";

JobInfo full_job() { return JobInfo{"recompress", "/a", 10, 4, 3, 1, 600, true, "cancelled"}; }
constexpr std::string_view kJobText =
    R"({"kind":"recompress","folder":"/a","total":10,"done":4,"rewritten":3,"failed":1,)"
    R"("saved_bytes":600,"finished":true,"error":"cancelled"})";

BackupJobInfo full_backup_job() {
  return BackupJobInfo{"t1", "Nas", "run", "uploading", 1,          2,  3,  4, 5,
                       6,    7,     8,     9,           "local_io", 10, 11, 12};
}
constexpr std::string_view kBackupJobText =
    R"({"target":"t1","name":"Nas","action":"run","phase":"uploading","files_done":1,)"
    R"("files_total":2,"bytes_done":3,"bytes_total":4,"bytes_sent":5,"bytes_per_second":6,)"
    R"("eta_secs":7,"elapsed_secs":8,"done_secs_ago":9,"error":"local_io","uploaded":10,)"
    R"("files":11,"generation":12})";

BackupSummary full_summary() {
  return BackupSummary{"t1", "Nas", -5, 100, "verify", "cancelled", 90, 1,  2,
                       3,    4,     5,  6,   7,        8,           9,  10, "slow"};
}
constexpr std::string_view kSummaryText =
    R"({"target":"t1","name":"Nas","last_started":-5,"last_ended":100,"last_action":"verify",)"
    R"("last_error":"cancelled","last_success":90,"files":1,"bytes_sent":2,"generation":3,)"
    R"("failures":4,"stored_bytes":5,"full_bytes":6,"growth_per_day":7,"kept":8,)"
    R"("pruned_generations":9,"pruned_bytes":10,"warning":"slow"})";

MigrationInfo full_migration() { return MigrationInfo{"copying", "in", 1, 2, 3, 4, "disk full"}; }
constexpr std::string_view kMigrationText =
    R"({"state":"copying","direction":"in","done_files":1,"total_files":2,"done_bytes":3,)"
    R"("total_bytes":4,"error":"disk full"})";

ServiceInfo full_service() {
  return ServiceInfo{"1.2", "/store/v", true, true, full_migration(), 3};
}
const std::string kServiceText =
    std::string(
        R"({"version":"1.2","vault_dir":"/store/v","protected":true,"admin":true,"migration":)") +
    std::string(kMigrationText) + R"(,"relocked":3})";

PendingInfo full_pending() { return PendingInfo{"p1", "folder", "/a", 3, 4096, -1, 100}; }
constexpr std::string_view kPendingText =
    R"({"id":"p1","what":"folder","folder":"/a","versions":3,"bytes":4096,"asked_at":-1,"due_at":100})";

AccessAlert full_alert() {
  return AccessAlert{"/a", "501", "0",  true,       false, true,
                     true, false, true, 1700000000, true,  true};
}
constexpr std::string_view kAlertText =
    R"({"folder":"/a","owner_before":"501","owner_now":"0","before_is_me":true,"now_is_me":false,)"
    R"("owner_changed":true,"access_changed":true,"lost_read":false,"lost_write":true,)"
    R"("since":1700000000,"paused_saving":true,"paused_sync":true})";

StatusInfo full_status() {
  StatusInfo s;
  s.unavailable_folders = 1;
  s.last_tick = full_tick();
  s.encrypted = true;
  s.service = full_service();
  s.vault = "v";
  s.folders = {"/a", "/b"};
  s.files = 2;
  s.revisions = 3;
  s.raw_bytes = 4;
  s.stored_bytes = 5;
  s.unhealthy = 6;
  s.pending = 7;
  s.online_only = 8;
  s.pending_by_folder = {{"/b", 4}, {"/a", 3}};
  s.progress = full_progress();
  s.frozen = true;
  s.retired = {"/old"};
  s.paused = true;
  s.vault_dir = "/vaults/v";
  s.job = full_job();
  s.busy = true;
  s.low_disk = true;
  s.labels = {{"/a", "Work"}};
  s.baselines = {{"/a", -1000}};
  s.backup = full_backup_job();
  s.backups = {full_summary()};
  s.events = 9;
  s.gone = 10;
  s.access = {full_alert()};
  return s;
}
const std::string kStatusText =
    std::string(R"({"unavailable_folders":1,"last_tick":)") + std::string(kTickText) +
    R"(,"encrypted":true,"service":)" + kServiceText +
    R"(,"vault":"v","folders":["/a","/b"],"files":2,"revisions":3,"raw_bytes":4,"stored_bytes":5,)"
    R"("unhealthy":6,"pending":7,"online_only":8,"pending_by_folder":[["/b",4],["/a",3]],"progress":)" +
    std::string(kProgressText) +
    R"(,"frozen":true,"retired":["/old"],"paused":true,"vault_dir":"/vaults/v","job":)" +
    std::string(kJobText) +
    R"(,"busy":true,"low_disk":true,"labels":[["/a","Work"]],"baselines":[["/a",-1000]],"backup":)" +
    std::string(kBackupJobText) + R"(,"backups":[)" + std::string(kSummaryText) +
    R"(],"events":9,"gone":10,"access":[)" + std::string(kAlertText) + "]}";

TEST(StatusRecords, TickInfo) {
  check_record_table<TickInfo>({
      full_tick(),
      kTickText,
      {"captured", "unchanged", "deferred", "requeued", "failed", "evicted", "cap_exceeded",
       "skipped_empty", "paused_low_disk", "pending"},
      R"({"captured":[-5,7],"unchanged":1,"deferred":2,"requeued":3,"failed":4,"failed_by":{},)"
      R"("evicted":5,"cap_exceeded":true,"skipped_empty":6,"skipped_online":0,)"
      R"("paused_low_disk":true,"pending":8})",
      {
          {0, "invalid length 0, expected struct TickInfo with 12 elements"},
          // failed_by (5) and skipped_online (9) take their defaults when the
          // array stops just before them.
          {5, "invalid length 6, expected struct TickInfo with 12 elements"},
          {9, "invalid length 10, expected struct TickInfo with 12 elements"},
          {10, "invalid length 10, expected struct TickInfo with 12 elements"},
          {11, "invalid length 11, expected struct TickInfo with 12 elements"},
      },
      {
          {"failed_by", "invalid type: null, expected a map"},
          {"skipped_online", "invalid type: null, expected usize"},
          {"captured", "invalid type: null, expected a sequence"},
      },
  });
}

TEST(StatusRecords, ProgressInfo) {
  check_record_table<ProgressInfo>({
      full_progress(),
      kProgressText,
      {"phase", "saved", "total", "per_minute", "elapsed_secs", "failed_by"},
      R"({"phase":"saving","saved":120,"total":150,"per_minute":30,"eta_secs":null,)"
      R"("elapsed_secs":300,"done_secs_ago":null,"failed_by":{"other":1},"paused":null})",
      {
          {0, "invalid length 0, expected struct ProgressInfo with 9 elements"},
          // Only `paused` may be left off; the optional members before it may not.
          {7, "invalid length 7, expected struct ProgressInfo with 9 elements"},
          {8, ""},
      },
      {{"eta_secs", ""}, {"done_secs_ago", ""}, {"paused", ""}},
  });
}

TEST(StatusRecords, JobInfo) {
  check_record_table<JobInfo>({
      full_job(),
      kJobText,
      {"kind", "total", "done", "rewritten", "failed", "saved_bytes", "finished"},
      R"({"kind":"recompress","folder":null,"total":10,"done":4,"rewritten":3,"failed":1,)"
      R"("saved_bytes":600,"finished":true,"error":null})",
      {
          {0, "invalid length 0, expected struct JobInfo with 9 elements"},
          {8, "invalid length 8, expected struct JobInfo with 9 elements"},
      },
      {{"folder", ""}, {"error", ""}, {"finished", "invalid type: null, expected a boolean"}},
  });
}

TEST(StatusRecords, BackupJobInfo) {
  check_record_table<BackupJobInfo>({
      full_backup_job(),
      kBackupJobText,
      {"target", "name", "action", "phase", "files_done", "files_total", "bytes_done",
       "bytes_total", "bytes_sent", "bytes_per_second", "elapsed_secs", "uploaded", "files",
       "generation"},
      R"({"target":"t1","name":"Nas","action":"run","phase":"uploading","files_done":1,)"
      R"("files_total":2,"bytes_done":3,"bytes_total":4,"bytes_sent":5,"bytes_per_second":6,)"
      R"("eta_secs":null,"elapsed_secs":8,"done_secs_ago":null,"error":null,"uploaded":10,)"
      R"("files":11,"generation":12})",
      {
          {0, "invalid length 0, expected struct BackupJobInfo with 17 elements"},
          {16, "invalid length 16, expected struct BackupJobInfo with 17 elements"},
      },
      {{"eta_secs", ""}, {"done_secs_ago", ""}, {"error", ""}},
  });
}

TEST(StatusRecords, BackupSummary) {
  check_record_table<BackupSummary>({
      full_summary(),
      kSummaryText,
      {"target", "name", "last_started", "last_ended", "last_action", "last_success", "files",
       "bytes_sent", "generation", "failures"},
      R"({"target":"t1","name":"Nas","last_started":-5,"last_ended":100,"last_action":"verify",)"
      R"("last_error":null,"last_success":90,"files":1,"bytes_sent":2,"generation":3,)"
      R"("failures":4,"stored_bytes":0,"full_bytes":0,"growth_per_day":0,"kept":0,)"
      R"("pruned_generations":0,"pruned_bytes":0,"warning":null})",
      {
          {0, "invalid length 0, expected struct BackupSummary with 18 elements"},
          {5, "invalid length 5, expected struct BackupSummary with 18 elements"},
          // last_error (element 6 of 18) may be null but must be there.
          {10, "invalid length 10, expected struct BackupSummary with 18 elements"},
          {11, ""},
          {17, ""},
      },
      {{"last_error", ""}, {"warning", ""}, {"stored_bytes", "invalid type: null, expected u64"}},
  });
}

TEST(StatusRecords, MigrationInfo) {
  check_record_table<MigrationInfo>({
      full_migration(),
      kMigrationText,
      {"state", "direction", "done_files", "total_files", "done_bytes", "total_bytes"},
      R"({"state":"copying","direction":"in","done_files":1,"total_files":2,"done_bytes":3,)"
      R"("total_bytes":4,"error":null})",
      {{6, "invalid length 6, expected struct MigrationInfo with 7 elements"}},
      {{"error", ""}, {"done_files", "invalid type: null, expected u64"}},
  });
}

TEST(StatusRecords, ServiceInfo) {
  check_record_table<ServiceInfo>({
      full_service(),
      kServiceText,
      {"version", "vault_dir", "protected", "admin"},
      R"({"version":"1.2","vault_dir":"/store/v","protected":true,"admin":true,"migration":null,)"
      R"("relocked":0})",
      {
          {4, "invalid length 4, expected struct ServiceInfo with 6 elements"},
          {5, ""},
      },
      {{"migration", ""}, {"relocked", "invalid type: null, expected u32"}},
  });
}

TEST(StatusRecords, PendingInfo) {
  check_record_table<PendingInfo>({
      full_pending(),
      kPendingText,
      {"id", "what", "folder", "versions", "bytes", "asked_at", "due_at"},
      kPendingText,
      {{6, "invalid length 6, expected struct PendingInfo with 7 elements"}},
      {{"versions", "invalid type: null, expected u64"},
       {"asked_at", "invalid type: null, expected i64"}},
  });
}

TEST(StatusRecords, AccessAlert) {
  check_record_table<AccessAlert>({
      full_alert(),
      kAlertText,
      {"folder", "owner_before", "owner_now", "before_is_me", "now_is_me", "owner_changed",
       "access_changed", "lost_read", "lost_write", "since"},
      R"({"folder":"/a","owner_before":"501","owner_now":"0","before_is_me":true,"now_is_me":false,)"
      R"("owner_changed":true,"access_changed":true,"lost_read":false,"lost_write":true,)"
      R"("since":1700000000,"paused_saving":false,"paused_sync":false})",
      {
          {9, "invalid length 9, expected struct AccessAlert with 12 elements"},
          {10, ""},
          {11, ""},
      },
      {{"paused_saving", "invalid type: null, expected a boolean"},
       {"since", "invalid type: null, expected u64"}},
  });
}

TEST(StatusRecords, StatusInfo) {
  check_record_table<StatusInfo>({
      full_status(),
      kStatusText,
      {"vault", "folders", "files", "revisions", "raw_bytes", "stored_bytes", "unhealthy",
       "pending", "frozen"},
      // Without them, last_tick, service, backup and backups are left out;
      // progress and job are written as null.
      R"({"unavailable_folders":0,"encrypted":false,"vault":"v","folders":["/a","/b"],"files":2,)"
      R"("revisions":3,"raw_bytes":4,"stored_bytes":5,"unhealthy":6,"pending":7,"online_only":0,)"
      R"("pending_by_folder":[],"progress":null,"frozen":true,"retired":[],"paused":false,)"
      R"("vault_dir":"","job":null,"busy":false,"low_disk":false,"labels":[],"baselines":[],)"
      R"("events":0,"gone":0,"access":[]})",
      {
          {0, "invalid length 4, expected struct StatusInfo with 29 elements"},
          {4, "invalid length 4, expected struct StatusInfo with 29 elements"},
          {5, "invalid length 5, expected struct StatusInfo with 29 elements"},
          {11, "invalid length 11, expected struct StatusInfo with 29 elements"},
          {12, "invalid length 15, expected struct StatusInfo with 29 elements"},
          {15, "invalid length 15, expected struct StatusInfo with 29 elements"},
          {16, ""},
          {28, ""},
      },
      {
          {"last_tick", ""},
          {"service", ""},
          {"progress", ""},
          {"job", ""},
          {"backup", ""},
          {"backups", "invalid type: null, expected a sequence"},
          {"busy", "invalid type: null, expected a boolean"},
          {"unavailable_folders", "invalid type: null, expected usize"},
      },
  });
}

// Kinds of values refused in fields of each width, with the width's own name.
TEST(StatusRecords, FieldKindTexts) {
  const std::string required = R"("vault":"v","folders":[],"files":1,"revisions":1,"raw_bytes":1,)"
                               R"("stored_bytes":1,"unhealthy":1,"frozen":false)";
  struct Case {
    std::string text;
    std::string_view message;
  };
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
  ASSERT_EQ(read_text<ProgressInfo>(R"(["done",1,1,0,null,9,0,{}])", &p), "ok");
  EXPECT_EQ(p, (ProgressInfo{"done", 1, 1, 0, std::nullopt, 9, 0, {}, std::nullopt}));
  BackupSummary b;
  ASSERT_EQ(read_text<BackupSummary>(R"(["t","n",-1,2,"run",null,2,3,4,5,0])", &b), "ok");
  EXPECT_EQ(b.last_error, std::nullopt);
  EXPECT_EQ(b.last_started, -1);
  EXPECT_EQ(b.warning, std::nullopt);
  ServiceInfo s;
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
  ASSERT_EQ(
      read_text<TickInfo>(
          R"({"captured":[],"unchanged":0,"deferred":0,"requeued":0,"failed":5,)"
          R"("failed_by":{"gone":1,"disk":2,"Other":1,"gone":3},"evicted":0,"cap_exceeded":false,)"
          R"("skipped_empty":0,"paused_low_disk":false,"pending":0})",
          &t),
      "ok");
  std::string text;
  t.to_json(text);
  EXPECT_NE(text.find(R"("failed_by":{"Other":1,"disk":2,"gone":3})"), std::string::npos) << text;
}

TEST(StatusRecords, EmptyTickIsWrittenCompactly) {
  std::string text;
  TickInfo{}.to_json(text);
  EXPECT_EQ(text,
            R"({"captured":[],"unchanged":0,"deferred":0,"requeued":0,"failed":0,"failed_by":{},)"
            R"("evicted":0,"cap_exceeded":false,"skipped_empty":0,"skipped_online":0,)"
            R"("paused_low_disk":false,"pending":0})");
}

TEST(StatusRecords, EmptyServiceRecord) {
  std::string text;
  ServiceInfo{}.to_json(text);
  EXPECT_EQ(
      text,
      R"({"version":"","vault_dir":"","protected":false,"admin":false,"migration":null,"relocked":0})");
}

PendingInfo pending_p0() {
  PendingInfo p;
  p.id = "p0";
  return p;
}

TEST(StatusRecords, NamedFieldWritersAndListReaders) {
  std::string out = "{";
  TickInfo::write_optional_field(out, "last_tick", std::nullopt);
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
  ASSERT_TRUE(items) << items.error().message();
  ASSERT_EQ(items->size(), 2u);
  EXPECT_EQ((*items)[0].id, "b");
  EXPECT_EQ((*items)[1], full_pending());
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
  job.apply({100, 10, 3, 1, 1000, 400, false});
  job.apply({120, 30, 5, 0, 400, 1000, false});  // grew: saves nothing
  EXPECT_EQ(job, (JobInfo{"recompress", "/a", 120, 30, 8, 1, 600, false, std::nullopt}));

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
  EXPECT_EQ(BackupJobInfo::rate_for(1000, 2'000'000'000), 500u);
  EXPECT_EQ(BackupJobInfo::rate_for(1000, 1'500'000'000), 666u);  // truncated
  EXPECT_EQ(BackupJobInfo::rate_for(1000, 0), 1'000'000u);
  EXPECT_EQ(BackupJobInfo::rate_for(1000, -5), 1'000'000u);
  EXPECT_EQ(BackupJobInfo::rate_for(kMax, 1), kMax);
  EXPECT_EQ(BackupJobInfo::rate_for(0, 1), 0u);

  EXPECT_EQ(BackupJobInfo::eta_secs_for(100, 1000, 300), 3u);
  EXPECT_EQ(BackupJobInfo::eta_secs_for(1000, 1000, 300), std::nullopt);
  EXPECT_EQ(BackupJobInfo::eta_secs_for(1000, 100, 300), std::nullopt);
  EXPECT_EQ(BackupJobInfo::eta_secs_for(100, 1000, 0), std::nullopt);
}

}  // namespace
}  // namespace kestrin_worker::protocol
