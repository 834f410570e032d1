/*
 * Defines the constexpr json_fields() functions that reply.h only declares, each binding JSON keys
 * to member pointers. Their return type is deduced, so a unit has to see these bodies before it
 * can call them. The codec takes key order, presence and defaults from here.
 */
#pragma once
// The field tables of the records in reply.h. They are kept apart so that
// a file that only builds or inspects these records does not compile the
// tables; the files that read or write the records include this one.

#include <tuple>

#include "base/json_record.h"
#include "worker/protocol/reply.h"
#include "worker/protocol/reply_records_fields.h"
#include "worker/protocol/status_fields.h"

namespace kestrin_worker::protocol {

constexpr auto Reply::Pong::json_fields() {
  return json::Fields{json::field("version", &Pong::version)};
}

constexpr auto Reply::Opened::json_fields() {
  // Order is part of the format: this reply is written as kind, vault, folders, and the array form
  // ["opened", "v", []] fills the members by the same positions, so swapping two entries would
  // break such input.
  return json::Fields{json::field("vault", &Opened::vault),
                      json::field("folders", &Opened::folders)};
}

constexpr auto Reply::Protected::json_fields() {
  return json::Fields{json::field("root", &Protected::root)};
}

constexpr auto Reply::Unprotected::json_fields() {
  return json::Fields{json::field("was_protected", &Unprotected::was_protected)};
}

constexpr auto Reply::Forgotten::json_fields() {
  return json::Fields{json::field("found", &Forgotten::found),
                      json::field("versions", &Forgotten::versions),
                      json::field("freed_bytes", &Forgotten::freed_bytes)};
}

constexpr auto Reply::Insights::json_fields() {
  return json::Fields{json::field("totals", &Insights::totals)};
}

constexpr auto Reply::Folders::json_fields() {
  return json::Fields{json::field("folders", &Folders::folders)};
}

constexpr auto Reply::Remotes::json_fields() {
  return json::Fields{json::field("list", &Remotes::list)};
}

constexpr auto Reply::BackupReady::json_fields() {
  return json::Fields{json::field("vault_dir", &BackupReady::vault_dir),
                      json::field("seed", &BackupReady::seed)};
}

constexpr auto Reply::Gone::json_fields() {
  // The as_usize() mark is set field by field; the equally 64-bit counts of Forgotten go without
  // it.
  return json::Fields{json::field("recorded", &Gone::recorded).as_usize()};
}

constexpr auto Reply::Hinted::json_fields() {
  return json::Fields{json::field("queued", &Hinted::queued)};
}

constexpr auto Reply::Reconciled::json_fields() {
  using json::field;
  // `queued` has to be present, while the other two may be missing:
  // {"kind":"reconciled","queued":3} reads as queued 3, online_only 0 and pending 0, the zeros
  // being the member initialisers.
  return json::Fields{field("queued", &Reconciled::queued).as_usize(),
                      field("online_only", &Reconciled::online_only).as_usize().defaulted(),
                      field("pending", &Reconciled::pending).as_usize().defaulted()};
}

constexpr auto Reply::History::json_fields() {
  return json::Fields{json::field("revisions", &History::revisions)};
}

// With no fields the reply is just {"kind":"done"}. Done must stay without members, because a
// moved-from Reply takes the first empty kind and holds no allocation for it.
constexpr auto Reply::Done::json_fields() { return json::Fields{}; }

constexpr auto Reply::Access::json_fields() {
  return json::Fields{json::field("alerts", &Access::alerts)};
}

constexpr auto Reply::SyncInfo::json_fields() {
  return json::Fields{json::field("info", &SyncInfo::info)};
}

constexpr auto Reply::KeyFile::json_fields() {
  return json::Fields{json::field("hex", &KeyFile::hex)};
}

constexpr auto Reply::Pending::json_fields() {
  return json::Fields{json::field("items", &Pending::items)};
}

constexpr auto Reply::StoreListing::json_fields() {
  return json::Fields{json::field("entries", &StoreListing::entries)};
}

}  // namespace kestrin_worker::protocol
