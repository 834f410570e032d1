/*
 * Drives explicit template instantiation from one list: whoever expands it supplies two macros
 * that say what happens to the A entries and to the B entries. Including this header turns both
 * halves into extern declarations, so the including unit refers to the tables instead of
 * instantiating them. A unit that compiles a half expands the list again, with KESTRIN_TABLE_HERE
 * for that half and KESTRIN_NO_TABLE for the other. The include must come before any use that
 * would instantiate a table, and each listed variant must be defined in exactly one unit.
 */
#pragma once
// The field tables of the host request variants are compiled in two source
// files of their own (host_request_tables_a.cpp and host_request_tables_b.cpp,
// half of the variants each); the reader and the writer use them from there.

#include "worker/protocol/host_request.h"
#include "worker/protocol/record_tables.h"

// The variants, as a list of A(variant) for the first half and B(variant)
// for the second.
// clang-format off
#define KESTRIN_HOST_REQUEST_TABLES(A, B) \
  A(HostRequest::Version)                 \
  A(HostRequest::Status)                  \
  A(HostRequest::List)                    \
  A(HostRequest::History)                 \
  A(HostRequest::Restore)                 \
  A(HostRequest::Protect)                 \
  A(HostRequest::Unprotect)               \
  A(HostRequest::ForgetFolder)            \
  A(HostRequest::GetSettings)             \
  A(HostRequest::SetSettings)             \
  A(HostRequest::Pause)                   \
  A(HostRequest::Shutdown)                \
  A(HostRequest::Resume)                  \
  A(HostRequest::Recompress)              \
  A(HostRequest::CancelJob)               \
  A(HostRequest::Backup)                  \
  A(HostRequest::BackupCancel)            \
  A(HostRequest::SyncStatus)              \
  A(HostRequest::SyncShare)               \
  A(HostRequest::SyncNow)                 \
  A(HostRequest::SyncCancelInvite)        \
  A(HostRequest::SyncJoin)                \
  A(HostRequest::SyncJoinResolve)         \
  A(HostRequest::SyncJoinOffer)           \
  A(HostRequest::SyncTrust)               \
  A(HostRequest::SyncAccess)              \
  A(HostRequest::SyncKeepOnServer)        \
  A(HostRequest::SyncRevoke)              \
  A(HostRequest::SyncFiles)               \
  A(HostRequest::SyncActivity)            \
  A(HostRequest::SyncSearch)              \
  A(HostRequest::SyncFind)                \
  A(HostRequest::SyncFileInfo)            \
  A(HostRequest::GroupList)               \
  A(HostRequest::GroupSave)               \
  A(HostRequest::GroupDelete)             \
  A(HostRequest::GroupAnalyse)            \
  A(HostRequest::GroupResult)             \
  A(HostRequest::GroupRun)                \
  B(HostRequest::GroupStop)               \
  B(HostRequest::SyncTraffic)             \
  B(HostRequest::SyncSpeed)               \
  B(HostRequest::SyncBench)               \
  B(HostRequest::SyncOpen)                \
  B(HostRequest::SyncArchive)             \
  B(HostRequest::SyncArchiveOpen)         \
  B(HostRequest::SyncPin)                 \
  B(HostRequest::SyncMode)                \
  B(HostRequest::SyncFree)                \
  B(HostRequest::SyncCache)               \
  B(HostRequest::SyncDecide)              \
  B(HostRequest::SyncRemove)              \
  B(HostRequest::SyncDelete)              \
  B(HostRequest::SyncForget)              \
  B(HostRequest::SyncRepair)              \
  B(HostRequest::SyncAutoKeep)            \
  B(HostRequest::SyncDiscovery)           \
  B(HostRequest::SyncPairWindow)          \
  B(HostRequest::SyncPairWith)            \
  B(HostRequest::SyncPairRequest)         \
  B(HostRequest::SyncLinkDismiss)         \
  B(HostRequest::SyncPairConfirm)         \
  B(HostRequest::ExportKey)               \
  B(HostRequest::AccessCheck)             \
  B(HostRequest::AccessAccept)            \
  B(HostRequest::Measure)                 \
  B(HostRequest::Folders)                 \
  B(HostRequest::Subfolders)              \
  B(HostRequest::Insights)                \
  B(HostRequest::Level)                   \
  B(HostRequest::SetLabel)                \
  B(HostRequest::Remotes)                 \
  B(HostRequest::SetRemotes)              \
  B(HostRequest::VaultProtection)         \
  B(HostRequest::ProtectVault)            \
  B(HostRequest::UnprotectVault)          \
  B(HostRequest::PendingList)             \
  B(HostRequest::PendingCancel)
// clang-format on

// A half whose tables are not compiled in a unit.
#define KESTRIN_NO_TABLE(R)

namespace kestrin::json::detail {

// The first entry becomes `extern template const RecordTable&
// record_table<kestrin_worker::protocol::HostRequest::Version>();`. The macro adds the
// kestrin_worker::protocol prefix itself, so list entries start at HostRequest, and it names
// RecordTable and record_table unqualified, so the expansion has to stand in this namespace. An
// entry may move between A and B without another edit, since both halves are declared here and the
// defining units read the same list. A variant listed twice would be defined twice, and one left
// out would be instantiated again in whichever unit uses its table.
KESTRIN_HOST_REQUEST_TABLES(KESTRIN_TABLE_ELSEWHERE, KESTRIN_TABLE_ELSEWHERE)

}  // namespace kestrin::json::detail
