/*
 * Binds JSON keys to the data members of HostRequest's nested structs, with one constexpr
 * json_fields() per struct. A function returns a json::Fields built from json::field(key, member
 * pointer) entries, and the marks optional(), defaulted() and as_usize() are chained onto single
 * entries. The return type is a deduced auto, so code that uses json_fields() must see the
 * definition here first; the declaration in the struct alone does not compile. The functions hold
 * no state and do not call one another, so a change to one table leaves the others as they are.
 */
#pragma once
// The field tables of the records in host_request.h. They are kept apart so that
// a file that only builds or inspects these records does not compile the
// tables; the files that read or write the records include this one.

#include <tuple>

#include "base/json_record.h"
#include "worker/protocol/host_request.h"
#include "worker/protocol/reply_records_fields.h"
#include "worker/protocol/request_fields.h"

namespace kestrin_worker::protocol {

// Being constexpr makes a member function implicitly inline, so this definition may sit in a
// header that several units include without a duplicate symbol at link time.
constexpr auto HostRequest::List::json_fields() {
  using json::field;
  // A mark applies to the entry it is chained to and not to its neighbours, so a field added here
  // needs its own.
  return json::Fields{
      field("under", &List::under).optional(), field("filter", &List::filter).optional(),
      field("offset", &List::offset).as_usize(), field("limit", &List::limit).as_usize()};
}

constexpr auto HostRequest::History::json_fields() {
  using json::field;
  // The key is a literal, separate from the member name: renaming History::path leaves the key as
  // it was, while editing the literal changes the message format.
  return json::Fields{field("path", &History::path)};
}

constexpr auto HostRequest::Restore::json_fields() {
  using json::field;
  return json::Fields{field("revision", &Restore::revision), field("target", &Restore::target),
                      field("replace", &Restore::replace)};
}

constexpr auto HostRequest::Protect::json_fields() {
  using json::field;
  return json::Fields{field("folder", &Protect::folder)};
}

constexpr auto HostRequest::Unprotect::json_fields() {
  using json::field;
  // The same single key as Protect and ForgetFolder. Nothing in these tables names the kind, so it
  // has to be settled before a table is chosen; the folder key cannot tell the three apart.
  return json::Fields{field("folder", &Unprotect::folder)};
}

constexpr auto HostRequest::ForgetFolder::json_fields() {
  using json::field;
  return json::Fields{field("folder", &ForgetFolder::folder)};
}

constexpr auto HostRequest::SetSettings::json_fields() {
  using json::field;
  // The settings value sits whole under one key. Its own members are not listed here, so a new
  // setting needs no change to this table.
  return json::Fields{field("settings", &SetSettings::settings)};
}

constexpr auto HostRequest::Recompress::json_fields() {
  using json::field;
  // Here folder is marked optional(), unlike the unmarked folder of Protect, Unprotect and
  // ForgetFolder, so this record has no unmarked field.
  return json::Fields{field("folder", &Recompress::folder).optional()};
}

constexpr auto HostRequest::Backup::json_fields() {
  using json::field;
  return json::Fields{field("target", &Backup::target), field("action", &Backup::action)};
}

constexpr auto HostRequest::SyncShare::json_fields() {
  using json::field;
  // Only folder is unmarked. The other two use defaulted(), which is a different mark from the
  // optional() of List and Recompress; the two are not interchangeable spellings.
  return json::Fields{field("folder", &SyncShare::folder),
                      field("expires_in", &SyncShare::expires_in).defaulted(),
                      field("multi", &SyncShare::multi).defaulted()};
}

constexpr auto HostRequest::SyncCancelInvite::json_fields() {
  using json::field;
  return json::Fields{field("id", &SyncCancelInvite::id)};
}

constexpr auto HostRequest::SyncJoin::json_fields() {
  using json::field;
  return json::Fields{field("code", &SyncJoin::code),
                      field("folder", &SyncJoin::folder).defaulted(),
                      field("on_demand", &SyncJoin::on_demand).defaulted()};
}

constexpr auto HostRequest::SyncJoinResolve::json_fields() {
  using json::field;
  return json::Fields{field("choice", &SyncJoinResolve::choice)};
}

constexpr auto HostRequest::SyncJoinOffer::json_fields() {
  using json::field;
  // Takes device and share where SyncJoin takes code. The folder and on_demand entries carry the
  // same marks in both, so a change to one of the two join tables usually concerns the other.
  return json::Fields{field("device", &SyncJoinOffer::device),
                      field("share", &SyncJoinOffer::share),
                      field("folder", &SyncJoinOffer::folder).defaulted(),
                      field("on_demand", &SyncJoinOffer::on_demand).defaulted()};
}

constexpr auto HostRequest::SyncTrust::json_fields() {
  using json::field;
  return json::Fields{field("device", &SyncTrust::device), field("trusted", &SyncTrust::trusted)};
}

constexpr auto HostRequest::SyncAccess::json_fields() {
  using json::field;
  // The key is expires, not the expires_in of SyncShare. They are separate keys on separate
  // records, and a sender cannot use one for the other.
  return json::Fields{field("share", &SyncAccess::share), field("device", &SyncAccess::device),
                      field("role", &SyncAccess::role),
                      field("expires", &SyncAccess::expires).defaulted()};
}

constexpr auto HostRequest::SyncKeepOnServer::json_fields() {
  using json::field;
  // Pairs device with folder, whereas SyncRevoke and SyncAccess pair it with share.
  return json::Fields{field("device", &SyncKeepOnServer::device),
                      field("folder", &SyncKeepOnServer::folder)};
}

constexpr auto HostRequest::SyncRevoke::json_fields() {
  using json::field;
  return json::Fields{field("share", &SyncRevoke::share), field("device", &SyncRevoke::device)};
}

constexpr auto HostRequest::SyncFiles::json_fields() {
  using json::field;
  return json::Fields{field("share", &SyncFiles::share)};
}

constexpr auto HostRequest::SyncActivity::json_fields() {
  using json::field;
  return json::Fields{field("share", &SyncActivity::share)};
}

constexpr auto HostRequest::SyncSearch::json_fields() {
  using json::field;
  return json::Fields{field("query", &SyncSearch::query),
                      field("share", &SyncSearch::share).defaulted()};
}

constexpr auto HostRequest::SyncFind::json_fields() {
  using json::field;
  // The key shares is plural, while SyncSearch has a singular share. Also, filter is unmarked here
  // though List marks its own filter optional().
  return json::Fields{field("filter", &SyncFind::filter),
                      field("shares", &SyncFind::shares).defaulted(),
                      field("device", &SyncFind::device).defaulted()};
}

constexpr auto HostRequest::SyncFileInfo::json_fields() {
  using json::field;
  // The key is the single letter p, as in SyncOpen, SyncArchive, SyncPin and SyncFree; a longer
  // spelling would be a different key.
  return json::Fields{field("share", &SyncFileInfo::share), field("p", &SyncFileInfo::p)};
}

constexpr auto HostRequest::GroupSave::json_fields() {
  using json::field;
  return json::Fields{field("group", &GroupSave::group)};
}

constexpr auto HostRequest::GroupDelete::json_fields() {
  using json::field;
  return json::Fields{field("id", &GroupDelete::id)};
}

constexpr auto HostRequest::GroupAnalyse::json_fields() {
  using json::field;
  // Only id is unmarked, so a message of the form {id} fills the same keys as GroupRun or
  // GroupStop; the other two are marked defaulted().
  return json::Fields{field("id", &GroupAnalyse::id),
                      field("override_from", &GroupAnalyse::override_from).defaulted(),
                      field("confirmed", &GroupAnalyse::confirmed).defaulted()};
}

constexpr auto HostRequest::GroupResult::json_fields() {
  using json::field;
  return json::Fields{field("id", &GroupResult::id)};
}

constexpr auto HostRequest::GroupRun::json_fields() {
  using json::field;
  return json::Fields{field("id", &GroupRun::id)};
}

constexpr auto HostRequest::GroupStop::json_fields() {
  using json::field;
  return json::Fields{field("id", &GroupStop::id)};
}

constexpr auto HostRequest::SyncTraffic::json_fields() {
  using json::field;
  // The sole field is marked defaulted(), so this table has no unmarked entry.
  return json::Fields{field("since", &SyncTraffic::since).defaulted()};
}

constexpr auto HostRequest::SyncSpeed::json_fields() {
  using json::field;
  return json::Fields{field("share", &SyncSpeed::share)};
}

constexpr auto HostRequest::SyncBench::json_fields() {
  using json::field;
  return json::Fields{field("share", &SyncBench::share),
                      field("kind", &SyncBench::kind).defaulted(),
                      field("device", &SyncBench::device).defaulted()};
}

constexpr auto HostRequest::SyncOpen::json_fields() {
  using json::field;
  return json::Fields{field("share", &SyncOpen::share), field("p", &SyncOpen::p)};
}

constexpr auto HostRequest::SyncArchive::json_fields() {
  using json::field;
  return json::Fields{field("share", &SyncArchive::share), field("p", &SyncArchive::p)};
}

constexpr auto HostRequest::SyncArchiveOpen::json_fields() {
  using json::field;
  // Repeats the two keys of SyncArchive and adds entry. When a table is copied like this, the
  // member pointers must be changed to the new struct, because a pointer to a member of an
  // unrelated struct cannot be applied to this one.
  return json::Fields{field("share", &SyncArchiveOpen::share), field("p", &SyncArchiveOpen::p),
                      field("entry", &SyncArchiveOpen::entry)};
}

constexpr auto HostRequest::SyncPin::json_fields() {
  using json::field;
  return json::Fields{field("share", &SyncPin::share), field("p", &SyncPin::p),
                      field("keep", &SyncPin::keep)};
}

constexpr auto HostRequest::SyncMode::json_fields() {
  using json::field;
  // Unlike in SyncJoin and SyncJoinOffer, on_demand has no defaulted() mark here.
  return json::Fields{field("share", &SyncMode::share), field("on_demand", &SyncMode::on_demand)};
}

constexpr auto HostRequest::SyncFree::json_fields() {
  using json::field;
  return json::Fields{field("share", &SyncFree::share), field("p", &SyncFree::p)};
}

constexpr auto HostRequest::SyncCache::json_fields() {
  using json::field;
  return json::Fields{field("share", &SyncCache::share)};
}

constexpr auto HostRequest::SyncDecide::json_fields() {
  using json::field;
  // Carries both the id and the answer, whereas SyncPairConfirm carries allow alone and so does
  // not say in the message which request it answers.
  return json::Fields{field("id", &SyncDecide::id), field("allow", &SyncDecide::allow)};
}

constexpr auto HostRequest::SyncRemove::json_fields() {
  using json::field;
  return json::Fields{field("share", &SyncRemove::share)};
}

constexpr auto HostRequest::SyncDelete::json_fields() {
  using json::field;
  // Both flags are marked defaulted(), and recycle is marked the same way in SyncForget.
  return json::Fields{field("share", &SyncDelete::share),
                      field("everywhere", &SyncDelete::everywhere).defaulted(),
                      field("recycle", &SyncDelete::recycle).defaulted()};
}

constexpr auto HostRequest::SyncForget::json_fields() {
  using json::field;
  return json::Fields{field("device", &SyncForget::device),
                      field("recycle", &SyncForget::recycle).defaulted()};
}

constexpr auto HostRequest::SyncRepair::json_fields() {
  using json::field;
  return json::Fields{field("share", &SyncRepair::share)};
}

constexpr auto HostRequest::SyncAutoKeep::json_fields() {
  using json::field;
  // The device key is marked defaulted() here, as in SyncFind and SyncBench, but is unmarked in
  // SyncForget and SyncTrust.
  return json::Fields{field("device", &SyncAutoKeep::device).defaulted()};
}

constexpr auto HostRequest::SyncDiscovery::json_fields() {
  using json::field;
  return json::Fields{field("on", &SyncDiscovery::on)};
}

constexpr auto HostRequest::SyncPairWindow::json_fields() {
  using json::field;
  return json::Fields{field("open", &SyncPairWindow::open)};
}

constexpr auto HostRequest::SyncPairWith::json_fields() {
  using json::field;
  return json::Fields{field("id", &SyncPairWith::id)};
}

constexpr auto HostRequest::SyncPairRequest::json_fields() {
  using json::field;
  return json::Fields{field("id", &SyncPairRequest::id)};
}

constexpr auto HostRequest::SyncLinkDismiss::json_fields() {
  using json::field;
  return json::Fields{field("id", &SyncLinkDismiss::id)};
}

constexpr auto HostRequest::SyncPairConfirm::json_fields() {
  using json::field;
  return json::Fields{field("allow", &SyncPairConfirm::allow)};
}

constexpr auto HostRequest::ExportKey::json_fields() {
  using json::field;
  return json::Fields{field("password", &ExportKey::password)};
}

constexpr auto HostRequest::AccessAccept::json_fields() {
  using json::field;
  return json::Fields{field("folder", &AccessAccept::folder)};
}

constexpr auto HostRequest::Subfolders::json_fields() {
  using json::field;
  return json::Fields{field("under", &Subfolders::under)};
}

constexpr auto HostRequest::Insights::json_fields() {
  using json::field;
  // Has no as_usize() mark, unlike the offset of List and Level, which is a different key.
  return json::Fields{field("offset_min", &Insights::offset_min)};
}

constexpr auto HostRequest::Level::json_fields() {
  using json::field;
  // The paging pair offset and limit is marked as in List, but under is unmarked here and
  // optional() there, so the two tables cannot be merged as they stand.
  return json::Fields{field("under", &Level::under), field("folders", &Level::folders),
                      field("offset", &Level::offset).as_usize(),
                      field("limit", &Level::limit).as_usize()};
}

constexpr auto HostRequest::SetLabel::json_fields() {
  using json::field;
  // Only label is marked optional(); folder is not.
  return json::Fields{field("folder", &SetLabel::folder),
                      field("label", &SetLabel::label).optional()};
}

constexpr auto HostRequest::SetRemotes::json_fields() {
  using json::field;
  // The list goes under one key as a whole, so a message does not name its items one by one at
  // this level.
  return json::Fields{field("list", &SetRemotes::list)};
}

constexpr auto HostRequest::PendingCancel::json_fields() {
  using json::field;
  return json::Fields{field("id", &PendingCancel::id)};
}

}  // namespace kestrin_worker::protocol
