#pragma once
// The field tables of the records that replies hold are compiled in the
// source file of their header (status.cpp, reply_records.cpp); reply.cpp,
// which reads and writes every reply kind, uses them from there.

#include "base/json_record.h"
#include "worker/protocol/reply_records.h"
#include "worker/protocol/status.h"

namespace kestrin::json::detail {

extern template const RecordTable& record_table<kestrin_worker::protocol::TickInfo>();
extern template const RecordTable& record_table<kestrin_worker::protocol::ServiceInfo>();
extern template const RecordTable& record_table<kestrin_worker::protocol::StatusInfo>();
extern template const RecordTable& record_table<kestrin_worker::protocol::PendingInfo>();
extern template const RecordTable& record_table<kestrin_worker::protocol::AccessAlert>();

extern template const RecordTable& record_table<kestrin_worker::protocol::ListInfo>();
extern template const RecordTable& record_table<kestrin_worker::protocol::FolderInfo>();
extern template const RecordTable& record_table<kestrin_worker::protocol::FolderLevel>();
extern template const RecordTable& record_table<kestrin_worker::protocol::RevisionInfo>();
extern template const RecordTable& record_table<kestrin_worker::protocol::RestoredInfo>();
extern template const RecordTable& record_table<kestrin_worker::protocol::SettingsInfo>();
extern template const RecordTable& record_table<kestrin_worker::protocol::MeasureInfo>();
extern template const RecordTable& record_table<kestrin_worker::protocol::RecompressInfo>();
extern template const RecordTable& record_table<kestrin_worker::protocol::StoreEntry>();

}  // namespace kestrin::json::detail
