#pragma once
// The field tables of the host request variants are compiled in two source
// files of their own (host_request_tables_a.cpp and host_request_tables_b.cpp,
// half of the variants each); the reader and the writer use them from there.

#include "worker/protocol/host_request.h"
#include "worker/protocol/record_tables.h"

// The variants of each half, as X(variant) lists.
// clang-format off
#define KESTRIN_HOST_REQUEST_TABLES_A(X) \
  X(HostRequest::Version)                \
  X(HostRequest::Status)                 \
  X(HostRequest::List)                   \
  X(HostRequest::History)                \
  X(HostRequest::Restore)                \
  X(HostRequest::Protect)                \
  X(HostRequest::Unprotect)              \
  X(HostRequest::ForgetFolder)           \
  X(HostRequest::GetSettings)            \
  X(HostRequest::SetSettings)            \
  X(HostRequest::Pause)                  \
  X(HostRequest::Shutdown)               \
  X(HostRequest::Resume)                 \
  X(HostRequest::Recompress)             \
  X(HostRequest::CancelJob)              \
  X(HostRequest::Backup)                 \
  X(HostRequest::BackupCancel)           \
  X(HostRequest::SyncStatus)             \
  X(HostRequest::SyncShare)              \
  X(HostRequest::SyncNow)                \
  X(HostRequest::SyncCancelInvite)       \
  X(HostRequest::SyncJoin)               \
  X(HostRequest::SyncJoinResolve)        \
  X(HostRequest::SyncJoinOffer)          \
  X(HostRequest::SyncTrust)              \
  X(HostRequest::SyncAccess)             \
  X(HostRequest::SyncKeepOnServer)       \
  X(HostRequest::SyncRevoke)             \
  X(HostRequest::SyncFiles)              \
  X(HostRequest::SyncActivity)           \
  X(HostRequest::SyncSearch)             \
  X(HostRequest::SyncFind)               \
  X(HostRequest::SyncFileInfo)           \
  X(HostRequest::GroupList)              \
  X(HostRequest::GroupSave)              \
  X(HostRequest::GroupDelete)            \
  X(HostRequest::GroupAnalyse)           \
  X(HostRequest::GroupResult)            \
  X(HostRequest::GroupRun)
#define KESTRIN_HOST_REQUEST_TABLES_B(X) \
  X(HostRequest::GroupStop)              \
  X(HostRequest::SyncTraffic)            \
  X(HostRequest::SyncSpeed)              \
  X(HostRequest::SyncBench)              \
  X(HostRequest::SyncOpen)               \
  X(HostRequest::SyncArchive)            \
  X(HostRequest::SyncArchiveOpen)        \
  X(HostRequest::SyncPin)                \
  X(HostRequest::SyncMode)               \
  X(HostRequest::SyncFree)               \
  X(HostRequest::SyncCache)              \
  X(HostRequest::SyncDecide)             \
  X(HostRequest::SyncRemove)             \
  X(HostRequest::SyncDelete)             \
  X(HostRequest::SyncForget)             \
  X(HostRequest::SyncRepair)             \
  X(HostRequest::SyncAutoKeep)           \
  X(HostRequest::SyncDiscovery)          \
  X(HostRequest::SyncPairWindow)         \
  X(HostRequest::SyncPairWith)           \
  X(HostRequest::SyncPairRequest)        \
  X(HostRequest::SyncLinkDismiss)        \
  X(HostRequest::SyncPairConfirm)        \
  X(HostRequest::ExportKey)              \
  X(HostRequest::AccessCheck)            \
  X(HostRequest::AccessAccept)           \
  X(HostRequest::Measure)                \
  X(HostRequest::Folders)                \
  X(HostRequest::Subfolders)             \
  X(HostRequest::Insights)               \
  X(HostRequest::Level)                  \
  X(HostRequest::SetLabel)               \
  X(HostRequest::Remotes)                \
  X(HostRequest::SetRemotes)             \
  X(HostRequest::VaultProtection)        \
  X(HostRequest::ProtectVault)           \
  X(HostRequest::UnprotectVault)         \
  X(HostRequest::PendingList)            \
  X(HostRequest::PendingCancel)
// clang-format on

namespace kestrin::json::detail {

KESTRIN_HOST_REQUEST_TABLES_A(KESTRIN_TABLE_ELSEWHERE)
KESTRIN_HOST_REQUEST_TABLES_B(KESTRIN_TABLE_ELSEWHERE)

}  // namespace kestrin::json::detail
