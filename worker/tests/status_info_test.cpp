// The record tables of the service, pending, access and vault status records.

#include "worker/tests/status_samples.h"

namespace kestrin_worker::protocol::status_samples {
namespace {

// In the last two lists an empty message means the input is accepted; other text is the exact
// error. The name list leaves out only error, which then comes back as null. An array gets no such
// leave: six elements stop just before error and are refused.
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

// An array of five elements passes because relocked, the last one, falls back to 0. Four are
// refused: migration may be missing as a key, but an array has to hold its place, if only with
// null. A null relocked is an error, unlike a missing one.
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

// No member has a default, so the name list holds all seven and the full text serves as the
// expected result too.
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

// The two paused flags close the record and fall back to false, so arrays of 10 and 11 elements
// pass while 9 lacks since. The sample sets both flags to true, which keeps a default apart from a
// value that was read.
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

// The length in an error is the index of the first element without a default, not the size of the
// array sent. An empty array therefore reports 4: the four members before vault have defaults.
// Twelve elements report 15, since online_only, pending_by_folder and progress (12 to 14) are
// filled in and frozen is not. From 16 on, the rest has defaults. A new member shifts these
// indexes and the total of 29.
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

}  // namespace
}  // namespace kestrin_worker::protocol::status_samples
