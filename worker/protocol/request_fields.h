/*
 * Maps the fields of each request kind to JSON keys, in the order they are written after "op" and
 * expected in the positional form. "op" is in none of these tables: its word comes from
 * json_tag_names at the kind's index. A new kind therefore needs a table here and entries at the
 * same place in both Kinds and json_tag_names; the static_assert in request.h compares only their
 * lengths, not their order. Rows without a presence mark are required, and member initialisers do
 * not change that.
 */
#pragma once
// The field tables of the records in request.h. They are kept apart so that
// a file that only builds or inspects these records does not compile the
// tables; the files that read or write the records include this one.

#include <tuple>

#include "base/json_record.h"
#include "worker/protocol/reply_records_fields.h"
#include "worker/protocol/request.h"

namespace kestrin_worker::protocol {

// store must be given although the member starts as Os; its words are "os" and "none", from
// json_enum in request.h.
constexpr auto Keys::json_fields() {
  return json::Fields{json::field("store", &Keys::store),
                      json::field("backup_dir", &Keys::backup_dir).optional()};
}

// With no rows, the whole request is {"op":"ping"}.
constexpr auto Request::Ping::json_fields() { return json::Fields{}; }

// An object without encrypt asks for an encrypted vault, matching the member's initialiser; keep
// the two equal. The positional form cannot leave it out, because the required keys follows it.
constexpr auto Request::Create::json_fields() {
  using json::field;
  return json::Fields{field("root", &Create::root),
                      field("volume_root", &Create::volume_root),
                      field("vault_id", &Create::vault_id),
                      field("name", &Create::name),
                      field("created", &Create::created),
                      field("index_location", &Create::index_location),
                      field("encrypt", &Create::encrypt).defaulted(true),
                      field("keys", &Create::keys)};
}

// frozen is required: the false in the struct serves only requests built in code, and a text
// without the key is refused.
constexpr auto Request::Open::json_fields() {
  using json::field;
  return json::Fields{field("root", &Open::root), field("volume_root", &Open::volume_root),
                      field("keys", &Open::keys), field("frozen", &Open::frozen)};
}

constexpr auto Request::Close::json_fields() {
  return json::Fields{json::field("vault", &Close::vault)};
}

constexpr auto Request::Protect::json_fields() {
  return json::Fields{json::field("vault", &Protect::vault),
                      json::field("folder", &Protect::folder)};
}

// Same keys as protect and forget_folder, so the op word alone tells these three apart.
constexpr auto Request::Unprotect::json_fields() {
  return json::Fields{json::field("vault", &Unprotect::vault),
                      json::field("folder", &Unprotect::folder)};
}

constexpr auto Request::ForgetFolder::json_fields() {
  return json::Fields{json::field("vault", &ForgetFolder::vault),
                      json::field("folder", &ForgetFolder::folder)};
}

// The two filters may be missing, but offset and limit may not. In the positional form the filters
// still take their places: counting the op word as the first element, offset is the fifth and
// limit the sixth.
constexpr auto Request::List::json_fields() {
  using json::field;
  return json::Fields{field("vault", &List::vault), field("under", &List::under).optional(),
                      field("filter", &List::filter).optional(), field("offset", &List::offset),
                      field("limit", &List::limit)};
}

constexpr auto Request::GetSettings::json_fields() {
  return json::Fields{json::field("vault", &GetSettings::vault)};
}

// settings is a nested object read through the SettingsInfo table in reply_records_fields.h, which
// is why that header is included. Only its method may be missing, so a sender cannot pass just the
// one setting it wants changed.
constexpr auto Request::SetSettings::json_fields() {
  return json::Fields{json::field("vault", &SetSettings::vault),
                      json::field("settings", &SetSettings::settings)};
}

// after has the same signed 64-bit type as RecompressInfo::next, so a value from that reply fits
// here without conversion.
constexpr auto Request::Recompress::json_fields() {
  using json::field;
  return json::Fields{
      field("vault", &Recompress::vault), field("under", &Recompress::under).optional(),
      field("after", &Recompress::after), field("max_bytes", &Recompress::max_bytes)};
}

constexpr auto Request::Measure::json_fields() {
  return json::Fields{json::field("vault", &Measure::vault)};
}

constexpr auto Request::Folders::json_fields() {
  return json::Fields{json::field("vault", &Folders::vault)};
}

constexpr auto Request::Subfolders::json_fields() {
  return json::Fields{json::field("vault", &Subfolders::vault),
                      json::field("under", &Subfolders::under)};
}

constexpr auto Request::Insights::json_fields() {
  return json::Fields{json::field("vault", &Insights::vault),
                      json::field("offset_min", &Insights::offset_min)};
}

// under is a plain required string here, unlike the optional one in List, so leaving it out is an
// error and not a request without a folder.
constexpr auto Request::Level::json_fields() {
  using json::field;
  return json::Fields{field("vault", &Level::vault), field("under", &Level::under),
                      field("folders", &Level::folders), field("offset", &Level::offset),
                      field("limit", &Level::limit)};
}

// A missing label reads as none, which is a different value from an empty string; code handling
// the request can tell the two apart.
constexpr auto Request::SetLabel::json_fields() {
  using json::field;
  return json::Fields{field("vault", &SetLabel::vault), field("folder", &SetLabel::folder),
                      field("label", &SetLabel::label).optional()};
}

constexpr auto Request::Remotes::json_fields() {
  return json::Fields{json::field("vault", &Remotes::vault)};
}

// The two marks on exclude belong together: an empty list is not written, and a missing key reads
// back as an empty list. Without defaulted() the program would refuse its own text. snapshot_to
// has no such mark and must be sent even when it is empty.
constexpr auto Request::BackupPrepare::json_fields() {
  using json::field;
  return json::Fields{field("vault", &BackupPrepare::vault),
                      field("target_id", &BackupPrepare::target_id),
                      field("snapshot_to", &BackupPrepare::snapshot_to),
                      field("exclude", &BackupPrepare::exclude).defaulted().omit_if_empty()};
}

// profile and secret are strings that contain JSON, not nested objects, so their quotes are
// escaped: a profile {"a":1} travels as "{\"a\":1}". Their contents are not checked by this table.
constexpr auto Request::BackupRun::json_fields() {
  using json::field;
  return json::Fields{field("vault", &BackupRun::vault), field("profile", &BackupRun::profile),
                      field("action", &BackupRun::action), field("secret", &BackupRun::secret)};
}

constexpr auto Request::BackupCancel::json_fields() {
  return json::Fields{json::field("vault", &BackupCancel::vault)};
}

constexpr auto Request::ExportKey::json_fields() {
  return json::Fields{json::field("vault", &ExportKey::vault),
                      json::field("password", &ExportKey::password)};
}

// list is likewise one string holding the array's text, not a JSON array.
constexpr auto Request::SetRemotes::json_fields() {
  return json::Fields{json::field("vault", &SetRemotes::vault),
                      json::field("list", &SetRemotes::list)};
}

// A missing now_ns stays none and is not turned into 0, which would be a valid time.
constexpr auto Request::Gone::json_fields() {
  using json::field;
  return json::Fields{field("vault", &Gone::vault), field("path", &Gone::path),
                      field("now_ns", &Gone::now_ns).optional()};
}

constexpr auto Request::Hint::json_fields() {
  using json::field;
  return json::Fields{field("vault", &Hint::vault), field("path", &Hint::path),
                      field("now_ns", &Hint::now_ns).optional()};
}

// hold_baselines follows the same pairing as exclude in BackupPrepare: left out when empty, read
// as empty when absent.
constexpr auto Request::Tick::json_fields() {
  using json::field;
  return json::Fields{field("vault", &Tick::vault), field("now_ns", &Tick::now_ns).optional(),
                      field("hold_baselines", &Tick::hold_baselines).defaulted().omit_if_empty()};
}

constexpr auto Request::Reconcile::json_fields() {
  using json::field;
  return json::Fields{field("vault", &Reconcile::vault), field("folder", &Reconcile::folder),
                      field("now_ns", &Reconcile::now_ns).optional()};
}

// frozen must be stated, so a request that lacks it fails instead of being taken as false.
constexpr auto Request::SetFrozen::json_fields() {
  return json::Fields{json::field("vault", &SetFrozen::vault),
                      json::field("frozen", &SetFrozen::frozen)};
}

constexpr auto Request::Status::json_fields() {
  return json::Fields{json::field("vault", &Status::vault)};
}

constexpr auto Request::History::json_fields() {
  return json::Fields{json::field("vault", &History::vault), json::field("path", &History::path)};
}

// revision has the type of RevisionInfo::id. replace is required, so the sender has to state the
// choice each time.
constexpr auto Request::Restore::json_fields() {
  using json::field;
  return json::Fields{field("vault", &Restore::vault), field("revision", &Restore::revision),
                      field("target", &Restore::target), field("replace", &Restore::replace)};
}

constexpr auto Request::ServiceHello::json_fields() {
  return json::Fields{json::field("client_version", &ServiceHello::client_version)};
}

constexpr auto Request::Migrate::json_fields() {
  return json::Fields{json::field("source", &Migrate::source)};
}

constexpr auto Request::ListPending::json_fields() {
  return json::Fields{json::field("vault", &ListPending::vault)};
}

constexpr auto Request::CancelPending::json_fields() {
  return json::Fields{json::field("vault", &CancelPending::vault),
                      json::field("id", &CancelPending::id)};
}

// Takes the same two keys as cancel_pending; only the op word separates them. id is text here,
// unlike the numeric id of a revision.
constexpr auto Request::PurgePending::json_fields() {
  return json::Fields{json::field("vault", &PurgePending::vault),
                      json::field("id", &PurgePending::id)};
}

// The store's root is asked for with "under":"" and not by leaving the key out, which is refused.
constexpr auto Request::StoreList::json_fields() {
  return json::Fields{json::field("under", &StoreList::under)};
}

constexpr auto Request::MoveBack::json_fields() {
  return json::Fields{json::field("target", &MoveBack::target)};
}

}  // namespace kestrin_worker::protocol
