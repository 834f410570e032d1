// The record tables of the capture, progress and job records.

#include "worker/tests/status_samples.h"

namespace kestrin_worker::protocol::status_samples {
namespace {

// A length error names the index of the first element that has no default. Five elements thus
// report 6: failed_by is filled in as an empty map, then evicted is missing. Ten elements report
// 10, as paused_low_disk at that index is needed. Having a default does not make a member
// nullable: failed_by and skipped_online may be absent, but null is refused for both.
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

// Seven elements end just before failed_by, which has no default; eight lack only paused and pass.
// Read by name, eta_secs, done_secs_ago and paused may all be missing, and the expected text
// writes each as null instead of dropping the key.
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

// Unlike paused in ProgressInfo, the closing error member has no default in an array, so eight of
// nine elements are refused. By name, both folder and error may be missing or null and are written
// as null. Giving error an array default would change what the length 8 case expects.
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

// The optional members at the end are written in two ways when unset: warning and seen_fingerprint
// appear as null, while damaged and message are dropped from the text. An array must reach
// generation, at index 16, so 16 elements fail and 17 pass. The optional members before it, such
// as eta_secs, may be missing by name but keep their place in an array.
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
      R"("files":11,"generation":12,"warning":null,"seen_fingerprint":null})",
      {
          {0, "invalid length 0, expected struct BackupJobInfo with 21 elements"},
          {16, "invalid length 16, expected struct BackupJobInfo with 21 elements"},
          // A sender that knows neither the warning, the fingerprint nor the damage.
          {17, ""},
      },
      {{"eta_secs", ""},
       {"done_secs_ago", ""},
       {"error", ""},
       {"warning", ""},
       {"seen_fingerprint", ""},
       {"damaged", ""},
       {"message", ""}},
  });
}

// The seven members from stored_bytes on have defaults, 0 for the six numbers and null for
// warning, so an array may stop after failures, at 11 elements. Ten stop just before failures and
// are refused. A null stored_bytes is an error even though a missing one reads as 0, so a sender
// without the figure has to leave the key out.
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

}  // namespace
}  // namespace kestrin_worker::protocol::status_samples
