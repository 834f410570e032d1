/*
 * Ties the members of each status record to their JSON keys and says which of them a reader may go
 * without. The order of entries is both the key order and the position in the array form, so
 * moving or inserting one changes how existing text is read. An entry with neither optional nor
 * defaulted is required. Tables nest through their members: StatusInfo reaches the tick, service,
 * progress, job, backup and access records, and ServiceInfo reaches the migration. The functions
 * return auto, so their bodies must be seen before a table is used.
 */
#pragma once
// The field tables of the records in status.h. They are kept apart so that
// a file that only builds or inspects these records does not compile the
// tables; the files that read or write the records include this one.

#include <tuple>

#include "base/json_record.h"
#include "worker/protocol/status.h"

namespace kestrin_worker::protocol {

// failed_by and skipped_online may be missing as keys and then read as an empty map and 0. The
// array form cannot leave them off, because required elements follow: a short array lacks at least
// pending, and fails.
constexpr auto TickInfo::json_fields() {
  using json::field;
  return json::Fields{
      field("captured", &TickInfo::captured),
      field("unchanged", &TickInfo::unchanged).as_usize(),
      field("deferred", &TickInfo::deferred).as_usize(),
      field("requeued", &TickInfo::requeued).as_usize(),
      field("failed", &TickInfo::failed).as_usize(),
      field("failed_by", &TickInfo::failed_by).as_usize().defaulted(),
      field("evicted", &TickInfo::evicted).as_usize(),
      field("cap_exceeded", &TickInfo::cap_exceeded),
      field("skipped_empty", &TickInfo::skipped_empty).as_usize(),
      field("skipped_online", &TickInfo::skipped_online).as_usize().defaulted(),
      field("paused_low_disk", &TickInfo::paused_low_disk),
      field("pending", &TickInfo::pending).as_usize(),
  };
}

// failed_by is required here, though TickInfo defaults it. An array of eight elements reads with
// paused as none; one of seven fails for want of failed_by. The two optional times need a null in
// the array when they are none.
constexpr auto ProgressInfo::json_fields() {
  using json::field;
  return json::Fields{
      field("phase", &ProgressInfo::phase),
      field("saved", &ProgressInfo::saved).as_usize(),
      field("total", &ProgressInfo::total).as_usize(),
      field("per_minute", &ProgressInfo::per_minute).as_usize(),
      field("eta_secs", &ProgressInfo::eta_secs).optional(),
      field("elapsed_secs", &ProgressInfo::elapsed_secs),
      field("done_secs_ago", &ProgressInfo::done_secs_ago).optional(),
      field("failed_by", &ProgressInfo::failed_by).as_usize(),
      // The one member the array form may leave off.
      field("paused", &ProgressInfo::paused).defaulted(),
  };
}

// Nothing is defaulted, so the array form needs all nine elements, with null for an absent folder
// or error. In an object those two keys may be missing. A job that completed and one that was
// ended early both have finished set; only error tells them apart.
constexpr auto JobInfo::json_fields() {
  using json::field;
  return json::Fields{
      field("kind", &JobInfo::kind),
      field("folder", &JobInfo::folder).optional(),
      field("total", &JobInfo::total).as_usize(),
      field("done", &JobInfo::done).as_usize(),
      field("rewritten", &JobInfo::rewritten).as_usize(),
      field("failed", &JobInfo::failed).as_usize(),
      field("saved_bytes", &JobInfo::saved_bytes),
      field("finished", &JobInfo::finished),
      field("error", &JobInfo::error).optional(),
  };
}

// The four defaulted entries stand last, so an array that stops after generation, at 17 elements,
// still reads. A new entry keeps such shorter arrays readable only if it is defaulted and added at
// the end. Entries that may be omitted are defaulted too, since a reader must accept the missing
// key.
constexpr auto BackupJobInfo::json_fields() {
  using json::field;
  using B = BackupJobInfo;
  return json::Fields{
      field("target", &B::target),
      field("name", &B::name),
      field("action", &B::action),
      field("phase", &B::phase),
      field("files_done", &B::files_done),
      field("files_total", &B::files_total),
      field("bytes_done", &B::bytes_done),
      field("bytes_total", &B::bytes_total),
      field("bytes_sent", &B::bytes_sent),
      field("bytes_per_second", &B::bytes_per_second),
      field("eta_secs", &B::eta_secs).optional(),
      field("elapsed_secs", &B::elapsed_secs),
      field("done_secs_ago", &B::done_secs_ago).optional(),
      field("error", &B::error).optional(),
      field("uploaded", &B::uploaded),
      field("files", &B::files),
      field("generation", &B::generation),
      field("warning", &B::warning).defaulted(),
      field("seen_fingerprint", &B::seen_fingerprint).defaulted(),
      field("damaged", &B::damaged).defaulted().omit_if_empty(),
      field("message", &B::message).defaulted().omit_if_empty(),
  };
}

// The first eleven entries must be present in an array; the seven after failures may be left off
// from the end. Their figures then read as 0, so a zero stored_bytes can also mean that the size
// was not given.
constexpr auto BackupSummary::json_fields() {
  using json::field;
  using B = BackupSummary;
  return json::Fields{
      field("target", &B::target),
      field("name", &B::name),
      field("last_started", &B::last_started),
      field("last_ended", &B::last_ended),
      field("last_action", &B::last_action),
      field("last_error", &B::last_error).optional(),
      field("last_success", &B::last_success),
      field("files", &B::files),
      field("bytes_sent", &B::bytes_sent),
      field("generation", &B::generation),
      field("failures", &B::failures),
      field("stored_bytes", &B::stored_bytes).defaulted(),
      field("full_bytes", &B::full_bytes).defaulted(),
      field("growth_per_day", &B::growth_per_day).defaulted(),
      field("kept", &B::kept).defaulted(),
      field("pruned_generations", &B::pruned_generations).defaulted(),
      field("pruned_bytes", &B::pruned_bytes).defaulted(),
      field("warning", &B::warning).defaulted(),
  };
}

// error is optional, not defaulted: an object may lack the key, but an array of six elements fails
// even when there is no error to report.
constexpr auto MigrationInfo::json_fields() {
  using json::field;
  using M = MigrationInfo;
  return json::Fields{
      field("state", &M::state),
      field("direction", &M::direction),
      field("done_files", &M::done_files),
      field("total_files", &M::total_files),
      field("done_bytes", &M::done_bytes),
      field("total_bytes", &M::total_bytes),
      field("error", &M::error).optional(),
  };
}

// The key "protected" is a C++ keyword, hence the different member name. An array may stop after
// migration, which must then be present as a record or null, and relocked reads as 0.
constexpr auto ServiceInfo::json_fields() {
  using json::field;
  return json::Fields{
      field("version", &ServiceInfo::version),
      field("vault_dir", &ServiceInfo::vault_dir),
      field("protected", &ServiceInfo::is_protected),
      field("admin", &ServiceInfo::admin),
      field("migration", &ServiceInfo::migration).optional(),
      field("relocked", &ServiceInfo::relocked).defaulted(),
  };
}

// The entries run left to right and then down, so versions is the fourth element. All seven are
// required in both forms.
constexpr auto PendingInfo::json_fields() {
  using json::field;
  using P = PendingInfo;
  return json::Fields{
      field("id", &P::id),         field("what", &P::what),
      field("folder", &P::folder), field("versions", &P::versions),
      field("bytes", &P::bytes),   field("asked_at", &P::asked_at),
      field("due_at", &P::due_at),
  };
}

// The two pause flags may be left off, so ten elements are enough for an array, and both flags
// then read as false.
constexpr auto AccessAlert::json_fields() {
  using json::field;
  using A = AccessAlert;
  return json::Fields{
      field("folder", &A::folder),
      field("owner_before", &A::owner_before),
      field("owner_now", &A::owner_now),
      field("before_is_me", &A::before_is_me),
      field("now_is_me", &A::now_is_me),
      field("owner_changed", &A::owner_changed),
      field("access_changed", &A::access_changed),
      field("lost_read", &A::lost_read),
      field("lost_write", &A::lost_write),
      field("since", &A::since),
      field("paused_saving", &A::paused_saving).defaulted(),
      field("paused_sync", &A::paused_sync).defaulted(),
  };
}

// An object needs only nine keys: vault, folders, files, revisions, raw_bytes, stored_bytes,
// unhealthy, pending and frozen. Missing ones among the rest read as zero, false, empty or none,
// so a reader cannot tell them from values given as such. An array must reach at least frozen, its
// sixteenth element, because defaults only fill in from the end.
constexpr auto StatusInfo::json_fields() {
  using json::field;
  using S = StatusInfo;
  return json::Fields{
      field("unavailable_folders", &S::unavailable_folders).as_usize().defaulted(),
      field("last_tick", &S::last_tick).defaulted().omit_if_empty(),
      field("encrypted", &S::encrypted).defaulted(),
      field("service", &S::service).defaulted().omit_if_empty(),
      field("vault", &S::vault),
      field("folders", &S::folders),
      field("files", &S::files),
      field("revisions", &S::revisions),
      field("raw_bytes", &S::raw_bytes),
      field("stored_bytes", &S::stored_bytes),
      field("unhealthy", &S::unhealthy),
      field("pending", &S::pending).as_usize(),
      field("online_only", &S::online_only).as_usize().defaulted(),
      field("pending_by_folder", &S::pending_by_folder).as_usize().defaulted(),
      field("progress", &S::progress).defaulted(),
      field("frozen", &S::frozen),
      field("retired", &S::retired).defaulted(),
      field("paused", &S::paused).defaulted(),
      field("vault_dir", &S::vault_dir).defaulted(),
      field("job", &S::job).defaulted(),
      field("busy", &S::busy).defaulted(),
      field("low_disk", &S::low_disk).defaulted(),
      field("labels", &S::labels).defaulted(),
      field("baselines", &S::baselines).defaulted(),
      field("backup", &S::backup).defaulted().omit_if_empty(),
      field("backups", &S::backups).defaulted().omit_if_empty(),
      field("events", &S::events).defaulted(),
      field("gone", &S::gone).defaulted(),
      field("access", &S::access).defaulted(),
  };
}

}  // namespace kestrin_worker::protocol
