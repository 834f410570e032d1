/*
 * Builds one filled-in record of each status type and sets beside it the JSON text it must match
 * byte for byte. Most builders fill their record by position, so their values follow the member
 * order, as do the keys in the texts. Larger samples are put together from smaller ones: the
 * service record holds the migration, and the status record holds the tick, service, progress,
 * job, backup and access samples. Their texts are joined the same way, so a changed inner sample
 * needs its own text changed and the outer ones follow.
 */
#pragma once
// Status records with every field given a value of its own, and their exact
// compact texts, for the status record tests, which live in this namespace
// with the record table checks at hand.

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "worker/protocol/record_tables.h"
#include "worker/protocol/status.h"
#include "worker/protocol/status_fields.h"
#include "worker/tests/record_table.h"

namespace kestrin_worker::protocol::status_samples {

using testing::check_record_table;
using testing::read_text;
using testing::RecordTable;

inline constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// The two failed_by counts, 3 and 1, add up to the failed value of 4. They are given with gone
// first on purpose to the text below, which has disk first: the expected order is by key, not by
// insertion.
inline TickInfo full_tick() {
  return TickInfo{{-5, 7}, 1, 2, 3, 4, {{"gone", 3}, {"disk", 1}}, 5, true, 6, 7, true, 8};
}
inline constexpr std::string_view kTickText =
    R"({"captured":[-5,7],"unchanged":1,"deferred":2,"requeued":3,"failed":4,)"
    R"("failed_by":{"disk":1,"gone":3},"evicted":5,"cap_exceeded":true,"skipped_empty":6,)"
    R"("skipped_online":7,"paused_low_disk":true,"pending":8})";

// The figures agree with each other: 30 files left of 150 at 30 a minute give an eta_secs of 60.
// Nothing here computes them.
inline ProgressInfo full_progress() {
  return ProgressInfo{"saving", 120, 150, 30, 60, 300, 2, {{"other", 1}}, "battery"};
}
inline constexpr std::string_view kProgressText =
    R"({"phase":"saving","saved":120,"total":150,"per_minute":30,"eta_secs":60,)"
    R"("elapsed_secs":300,"done_secs_ago":2,"failed_by":{"other":1},"paused":"battery"})";

// A job can be finished without being complete: 4 of 10 done (3 rewritten, 1 failed), ended by an
// error.
inline JobInfo full_job() {
  return JobInfo{"recompress", "/a", 10, 4, 3, 1, 600, true, "cancelled"};
}
inline constexpr std::string_view kJobText =
    R"({"kind":"recompress","folder":"/a","total":10,"done":4,"rewritten":3,"failed":1,)"
    R"("saved_bytes":600,"finished":true,"error":"cancelled"})";

// The numbers run from 1 to 12 in member order, so two swapped members show up in the text. The
// empty braces leave warning without a value.
inline BackupJobInfo full_backup_job() {
  return BackupJobInfo{
      "t1", "Nas", "run",      "uploading",     1,        2, 3, 4, 5, 6, 7, 8, 9, "no_pin", 10, 11,
      12,   {},    "SHA256:x", "objects/ab/cd", "refused"};
}
// The unset warning is written as null here, not left out.
inline constexpr std::string_view kBackupJobText =
    R"({"target":"t1","name":"Nas","action":"run","phase":"uploading","files_done":1,)"
    R"("files_total":2,"bytes_done":3,"bytes_total":4,"bytes_sent":5,"bytes_per_second":6,)"
    R"("eta_secs":7,"elapsed_secs":8,"done_secs_ago":9,"error":"no_pin","uploaded":10,)"
    R"("files":11,"generation":12,"warning":null,"seen_fingerprint":"SHA256:x",)"
    R"("damaged":"objects/ab/cd","message":"refused"})";

// A negative last_started shows that the time is signed. From files on, the numbers count 1 to 10
// in member order.
inline BackupSummary full_summary() {
  return BackupSummary{"t1", "Nas", -5, 100, "verify", "cancelled", 90, 1,  2,
                       3,    4,     5,  6,   7,        8,           9,  10, "slow"};
}
inline constexpr std::string_view kSummaryText =
    R"({"target":"t1","name":"Nas","last_started":-5,"last_ended":100,"last_action":"verify",)"
    R"("last_error":"cancelled","last_success":90,"files":1,"bytes_sent":2,"generation":3,)"
    R"("failures":4,"stored_bytes":5,"full_bytes":6,"growth_per_day":7,"kept":8,)"
    R"("pruned_generations":9,"pruned_bytes":10,"warning":"slow"})";

inline MigrationInfo full_migration() {
  return MigrationInfo{"copying", "in", 1, 2, 3, 4, "disk full"};
}
inline constexpr std::string_view kMigrationText =
    R"({"state":"copying","direction":"in","done_files":1,"total_files":2,"done_bytes":3,)"
    R"("total_bytes":4,"error":"disk full"})";

inline ServiceInfo full_service() {
  return ServiceInfo{"1.2", "/store/v", true, true, full_migration(), 3};
}
// Built at run time from the migration text, so it is a string and not a constexpr view. It has to
// stay above kStatusText, which reads it during its own initialization.
inline const std::string kServiceText =
    std::string(
        R"({"version":"1.2","vault_dir":"/store/v","protected":true,"admin":true,"migration":)") +
    std::string(kMigrationText) + R"(,"relocked":3})";

// The asked_at of -1 checks that a time before the epoch keeps its sign.
inline PendingInfo full_pending() { return PendingInfo{"p1", "folder", "/a", 3, 4096, -1, 100}; }
inline constexpr std::string_view kPendingText =
    R"({"id":"p1","what":"folder","folder":"/a","versions":3,"bytes":4096,"asked_at":-1,"due_at":100})";

// Of the four change and loss flags only lost_read is false, so a mix-up with a neighbour alters
// the text.
inline AccessAlert full_alert() {
  return AccessAlert{"/a", "501", "0",  true,       false, true,
                     true, false, true, 1700000000, true,  true};
}
inline constexpr std::string_view kAlertText =
    R"({"folder":"/a","owner_before":"501","owner_now":"0","before_is_me":true,"now_is_me":false,)"
    R"("owner_changed":true,"access_changed":true,"lost_read":false,"lost_write":true,)"
    R"("since":1700000000,"paused_saving":true,"paused_sync":true})";

// Members are set by name, in the order they are written. One left unset here would keep its
// default and no longer match kStatusText.
inline StatusInfo full_status() {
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
// Pairs such as labels are written as two-element arrays, and pending_by_folder keeps the order
// given, /b before /a, unlike the failed_by maps, which come out by key.
inline const std::string kStatusText =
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

}  // namespace kestrin_worker::protocol::status_samples
