/*
 * Holds the parts of HostRequest that are compiled once: the checks that tie its list of variant
 * types to its Kind enumeration, the expiry sum of SyncShare and the writing of a request as JSON.
 * The checks cost nothing at run time. They are what makes the plain cast in kind() right, because
 * index() counts positions in the type list while a switch names enumerators. Writing goes through
 * the JSON codec, which works from the field tables and tag words included here. Reading a request
 * and the holder's copy and comparison code are not part of it.
 */
#include "worker/protocol/host_request.h"

#include "base/time.h"
#include "worker/protocol/host_request_fields.h"
#include "worker/protocol/host_request_tables.h"

namespace kestrin_worker::protocol {

// The kind enumeration follows the list of kinds one for one.
static_assert(HostRequest::index_of<HostRequest::Version> ==
              static_cast<std::size_t>(HostRequest::Kind::Version));
// Status and Version are both NoFields, told apart by their number alone. If two kinds shared a
// number they would be one type, for which index_of could give only one position, so at least one
// of their two checks would fail.
static_assert(HostRequest::index_of<HostRequest::Status> ==
              static_cast<std::size_t>(HostRequest::Kind::Status));
// A kind put into only one of the two lists shifts everything behind it. With a new type placed
// after Status in Kinds alone, List would stand at 3 while Kind::List stays 2, and the build stops
// here.
static_assert(HostRequest::index_of<HostRequest::List> ==
              static_cast<std::size_t>(HostRequest::Kind::List));
static_assert(HostRequest::index_of<HostRequest::History> ==
              static_cast<std::size_t>(HostRequest::Kind::History));
static_assert(HostRequest::index_of<HostRequest::Restore> ==
              static_cast<std::size_t>(HostRequest::Kind::Restore));
static_assert(HostRequest::index_of<HostRequest::Protect> ==
              static_cast<std::size_t>(HostRequest::Kind::Protect));
static_assert(HostRequest::index_of<HostRequest::Unprotect> ==
              static_cast<std::size_t>(HostRequest::Kind::Unprotect));
static_assert(HostRequest::index_of<HostRequest::ForgetFolder> ==
              static_cast<std::size_t>(HostRequest::Kind::ForgetFolder));
// The 8 in this kind's NoFields<8> is not what is compared: index_of looks up the type's place in
// Kinds. After an insertion further up, the place, the enumerator and by convention that number
// all have to move.
static_assert(HostRequest::index_of<HostRequest::GetSettings> ==
              static_cast<std::size_t>(HostRequest::Kind::GetSettings));
static_assert(HostRequest::index_of<HostRequest::SetSettings> ==
              static_cast<std::size_t>(HostRequest::Kind::SetSettings));
static_assert(HostRequest::index_of<HostRequest::Pause> ==
              static_cast<std::size_t>(HostRequest::Kind::Pause));
// Shutdown stands between Pause and Resume, at 10, 11 and 12. Sorting the pair together would
// change the index of two kinds, so the order stays as it is even where it reads oddly.
static_assert(HostRequest::index_of<HostRequest::Shutdown> ==
              static_cast<std::size_t>(HostRequest::Kind::Shutdown));
static_assert(HostRequest::index_of<HostRequest::Resume> ==
              static_cast<std::size_t>(HostRequest::Kind::Resume));
static_assert(HostRequest::index_of<HostRequest::Recompress> ==
              static_cast<std::size_t>(HostRequest::Kind::Recompress));
static_assert(HostRequest::index_of<HostRequest::CancelJob> ==
              static_cast<std::size_t>(HostRequest::Kind::CancelJob));
static_assert(HostRequest::index_of<HostRequest::Backup> ==
              static_cast<std::size_t>(HostRequest::Kind::Backup));
static_assert(HostRequest::index_of<HostRequest::BackupCancel> ==
              static_cast<std::size_t>(HostRequest::Kind::BackupCancel));
// Position 17 opens the run of sync and group kinds, which ends with SyncPairConfirm at 61.
// is_sync() reads the route from the row table and not this range, so a sync kind added at the end
// of the lists would still be classified correctly.
static_assert(HostRequest::index_of<HostRequest::SyncStatus> ==
              static_cast<std::size_t>(HostRequest::Kind::SyncStatus));
static_assert(HostRequest::index_of<HostRequest::SyncShare> ==
              static_cast<std::size_t>(HostRequest::Kind::SyncShare));
static_assert(HostRequest::index_of<HostRequest::SyncNow> ==
              static_cast<std::size_t>(HostRequest::Kind::SyncNow));
static_assert(HostRequest::index_of<HostRequest::SyncCancelInvite> ==
              static_cast<std::size_t>(HostRequest::Kind::SyncCancelInvite));
static_assert(HostRequest::index_of<HostRequest::SyncJoin> ==
              static_cast<std::size_t>(HostRequest::Kind::SyncJoin));
static_assert(HostRequest::index_of<HostRequest::SyncJoinResolve> ==
              static_cast<std::size_t>(HostRequest::Kind::SyncJoinResolve));
static_assert(HostRequest::index_of<HostRequest::SyncJoinOffer> ==
              static_cast<std::size_t>(HostRequest::Kind::SyncJoinOffer));
static_assert(HostRequest::index_of<HostRequest::SyncTrust> ==
              static_cast<std::size_t>(HostRequest::Kind::SyncTrust));
static_assert(HostRequest::index_of<HostRequest::SyncAccess> ==
              static_cast<std::size_t>(HostRequest::Kind::SyncAccess));
static_assert(HostRequest::index_of<HostRequest::SyncKeepOnServer> ==
              static_cast<std::size_t>(HostRequest::Kind::SyncKeepOnServer));
static_assert(HostRequest::index_of<HostRequest::SyncRevoke> ==
              static_cast<std::size_t>(HostRequest::Kind::SyncRevoke));
static_assert(HostRequest::index_of<HostRequest::SyncFiles> ==
              static_cast<std::size_t>(HostRequest::Kind::SyncFiles));
static_assert(HostRequest::index_of<HostRequest::SyncActivity> ==
              static_cast<std::size_t>(HostRequest::Kind::SyncActivity));
static_assert(HostRequest::index_of<HostRequest::SyncSearch> ==
              static_cast<std::size_t>(HostRequest::Kind::SyncSearch));
static_assert(HostRequest::index_of<HostRequest::SyncFind> ==
              static_cast<std::size_t>(HostRequest::Kind::SyncFind));
static_assert(HostRequest::index_of<HostRequest::SyncFileInfo> ==
              static_cast<std::size_t>(HostRequest::Kind::SyncFileInfo));
// The group kinds take 33 to 39 in the middle of the sync kinds and share their route.
static_assert(HostRequest::index_of<HostRequest::GroupList> ==
              static_cast<std::size_t>(HostRequest::Kind::GroupList));
static_assert(HostRequest::index_of<HostRequest::GroupSave> ==
              static_cast<std::size_t>(HostRequest::Kind::GroupSave));
static_assert(HostRequest::index_of<HostRequest::GroupDelete> ==
              static_cast<std::size_t>(HostRequest::Kind::GroupDelete));
static_assert(HostRequest::index_of<HostRequest::GroupAnalyse> ==
              static_cast<std::size_t>(HostRequest::Kind::GroupAnalyse));
static_assert(HostRequest::index_of<HostRequest::GroupResult> ==
              static_cast<std::size_t>(HostRequest::Kind::GroupResult));
static_assert(HostRequest::index_of<HostRequest::GroupRun> ==
              static_cast<std::size_t>(HostRequest::Kind::GroupRun));
static_assert(HostRequest::index_of<HostRequest::GroupStop> ==
              static_cast<std::size_t>(HostRequest::Kind::GroupStop));
// The sync kinds go on at 40, right after GroupStop at 39.
static_assert(HostRequest::index_of<HostRequest::SyncTraffic> ==
              static_cast<std::size_t>(HostRequest::Kind::SyncTraffic));
static_assert(HostRequest::index_of<HostRequest::SyncSpeed> ==
              static_cast<std::size_t>(HostRequest::Kind::SyncSpeed));
static_assert(HostRequest::index_of<HostRequest::SyncBench> ==
              static_cast<std::size_t>(HostRequest::Kind::SyncBench));
static_assert(HostRequest::index_of<HostRequest::SyncOpen> ==
              static_cast<std::size_t>(HostRequest::Kind::SyncOpen));
static_assert(HostRequest::index_of<HostRequest::SyncArchive> ==
              static_cast<std::size_t>(HostRequest::Kind::SyncArchive));
static_assert(HostRequest::index_of<HostRequest::SyncArchiveOpen> ==
              static_cast<std::size_t>(HostRequest::Kind::SyncArchiveOpen));
static_assert(HostRequest::index_of<HostRequest::SyncPin> ==
              static_cast<std::size_t>(HostRequest::Kind::SyncPin));
static_assert(HostRequest::index_of<HostRequest::SyncMode> ==
              static_cast<std::size_t>(HostRequest::Kind::SyncMode));
static_assert(HostRequest::index_of<HostRequest::SyncFree> ==
              static_cast<std::size_t>(HostRequest::Kind::SyncFree));
static_assert(HostRequest::index_of<HostRequest::SyncCache> ==
              static_cast<std::size_t>(HostRequest::Kind::SyncCache));
static_assert(HostRequest::index_of<HostRequest::SyncDecide> ==
              static_cast<std::size_t>(HostRequest::Kind::SyncDecide));
static_assert(HostRequest::index_of<HostRequest::SyncRemove> ==
              static_cast<std::size_t>(HostRequest::Kind::SyncRemove));
static_assert(HostRequest::index_of<HostRequest::SyncDelete> ==
              static_cast<std::size_t>(HostRequest::Kind::SyncDelete));
static_assert(HostRequest::index_of<HostRequest::SyncForget> ==
              static_cast<std::size_t>(HostRequest::Kind::SyncForget));
static_assert(HostRequest::index_of<HostRequest::SyncRepair> ==
              static_cast<std::size_t>(HostRequest::Kind::SyncRepair));
static_assert(HostRequest::index_of<HostRequest::SyncAutoKeep> ==
              static_cast<std::size_t>(HostRequest::Kind::SyncAutoKeep));
static_assert(HostRequest::index_of<HostRequest::SyncDiscovery> ==
              static_cast<std::size_t>(HostRequest::Kind::SyncDiscovery));
static_assert(HostRequest::index_of<HostRequest::SyncPairWindow> ==
              static_cast<std::size_t>(HostRequest::Kind::SyncPairWindow));
static_assert(HostRequest::index_of<HostRequest::SyncPairWith> ==
              static_cast<std::size_t>(HostRequest::Kind::SyncPairWith));
static_assert(HostRequest::index_of<HostRequest::SyncPairRequest> ==
              static_cast<std::size_t>(HostRequest::Kind::SyncPairRequest));
static_assert(HostRequest::index_of<HostRequest::SyncLinkDismiss> ==
              static_cast<std::size_t>(HostRequest::Kind::SyncLinkDismiss));
static_assert(HostRequest::index_of<HostRequest::SyncPairConfirm> ==
              static_cast<std::size_t>(HostRequest::Kind::SyncPairConfirm));
// ExportKey, at 62, is the first kind after the sync run and goes back to the host route. Unlike
// the two access kinds that follow it, it needs the open vault.
static_assert(HostRequest::index_of<HostRequest::ExportKey> ==
              static_cast<std::size_t>(HostRequest::Kind::ExportKey));
static_assert(HostRequest::index_of<HostRequest::AccessCheck> ==
              static_cast<std::size_t>(HostRequest::Kind::AccessCheck));
static_assert(HostRequest::index_of<HostRequest::AccessAccept> ==
              static_cast<std::size_t>(HostRequest::Kind::AccessAccept));
// From here to SetRemotes, 65 to 72, the kinds are sent to the worker again, as were those from
// Status to SetSettings.
static_assert(HostRequest::index_of<HostRequest::Measure> ==
              static_cast<std::size_t>(HostRequest::Kind::Measure));
static_assert(HostRequest::index_of<HostRequest::Folders> ==
              static_cast<std::size_t>(HostRequest::Kind::Folders));
static_assert(HostRequest::index_of<HostRequest::Subfolders> ==
              static_cast<std::size_t>(HostRequest::Kind::Subfolders));
static_assert(HostRequest::index_of<HostRequest::Insights> ==
              static_cast<std::size_t>(HostRequest::Kind::Insights));
static_assert(HostRequest::index_of<HostRequest::Level> ==
              static_cast<std::size_t>(HostRequest::Kind::Level));
static_assert(HostRequest::index_of<HostRequest::SetLabel> ==
              static_cast<std::size_t>(HostRequest::Kind::SetLabel));
static_assert(HostRequest::index_of<HostRequest::Remotes> ==
              static_cast<std::size_t>(HostRequest::Kind::Remotes));
static_assert(HostRequest::index_of<HostRequest::SetRemotes> ==
              static_cast<std::size_t>(HostRequest::Kind::SetRemotes));
// The last five kinds, 73 to 77, belong to the protected store. None of them needs the open vault,
// so they can still be answered while the store holds it closed.
static_assert(HostRequest::index_of<HostRequest::VaultProtection> ==
              static_cast<std::size_t>(HostRequest::Kind::VaultProtection));
static_assert(HostRequest::index_of<HostRequest::ProtectVault> ==
              static_cast<std::size_t>(HostRequest::Kind::ProtectVault));
static_assert(HostRequest::index_of<HostRequest::UnprotectVault> ==
              static_cast<std::size_t>(HostRequest::Kind::UnprotectVault));
static_assert(HostRequest::index_of<HostRequest::PendingList> ==
              static_cast<std::size_t>(HostRequest::Kind::PendingList));
// This check puts the last kind at 77, and the header requires that value plus one to equal the
// number of types, 78. A kind appended behind it therefore also needs the header's check changed
// to name the new last kind.
static_assert(HostRequest::index_of<HostRequest::PendingCancel> ==
              static_cast<std::size_t>(HostRequest::Kind::PendingCancel));

// Turns the lifetime carried by the request into a point in time. The caller passes the clock
// reading in, so the result depends on nothing but the arguments and the member.
std::optional<std::uint64_t> HostRequest::SyncShare::expires_at(std::uint64_t now_secs) const {
  // Tests whether a lifetime was given, not whether it is above zero. A lifetime of 0 passes on
  // and gives now_secs itself, an invitation that ends at the moment it is made, while only an
  // absent one means no end.
  if (!expires_in) return std::nullopt;
  // With now_secs 1000 and a lifetime of 3600 the result is 4600. The lifetime comes from the
  // request and may be as large as 64 bits allow; a plain unsigned sum would wrap round to a small
  // number, a time long past, where the saturating one stays at the top.
  return kestrin::base::saturating_add(now_secs, *expires_in);
}

// Works for every kind through the one codec, which gets the op word and the members from the
// tables, so a new variant needs no change here.
kestrin::base::SecretString HostRequest::to_json() const {
  // The text is built in the wiping buffer from the start. Building it in a std::string and
  // copying it over would leave an export_key password behind in freed memory.
  kestrin::base::SecretString out;
  json::Codec<HostRequest>::write(out, *this);
  return out;
}

}  // namespace kestrin_worker::protocol
