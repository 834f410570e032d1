#pragma once
// The field tables of the records that replies hold are compiled in the
// source file of their header (status.cpp, reply_records.cpp); reply.cpp,
// which reads and writes every reply kind, uses them from there.

#include "base/json_record.h"
#include "worker/protocol/reply_records.h"
#include "worker/protocol/status.h"

// The records of status.h and of reply_records.h whose tables are compiled
// there, as X(record) lists.
#define KESTRIN_STATUS_TABLES(X) \
  X(TickInfo) X(ServiceInfo) X(StatusInfo) X(PendingInfo) X(AccessAlert)
#define KESTRIN_REPLY_RECORD_TABLES(X)                                                        \
  X(ListInfo)                                                                                 \
  X(FolderInfo) X(FolderLevel) X(RevisionInfo) X(RestoredInfo) X(SettingsInfo) X(MeasureInfo) \
      X(RecompressInfo) X(StoreEntry)

// The declaration that a record's table is compiled elsewhere, and its
// compilation there.
#define KESTRIN_TABLE_ELSEWHERE(R) \
  extern template const RecordTable& record_table<kestrin_worker::protocol::R>();
#define KESTRIN_TABLE_HERE(R) \
  template const RecordTable& record_table<kestrin_worker::protocol::R>();

namespace kestrin::json::detail {

KESTRIN_STATUS_TABLES(KESTRIN_TABLE_ELSEWHERE)
KESTRIN_REPLY_RECORD_TABLES(KESTRIN_TABLE_ELSEWHERE)

}  // namespace kestrin::json::detail
