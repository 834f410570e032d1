/*
 * Turns records into JSON values and back, and compiles the field tables listed for this unit.
 * Writing walks a record's json_fields() and picks a value_of overload by member type; reading
 * goes through json::read_value instead.
 */
#include "worker/protocol/reply_records.h"

#include <tuple>
#include <utility>

#include "worker/protocol/record_tables.h"
#include "worker/protocol/reply_records_fields.h"

namespace kestrin_worker::protocol {

namespace {

json::Value value_of(const std::string& s) { return json::Value(s); }

template <class T>
requires std::is_arithmetic_v<T> json::Value value_of(T v) { return json::Value(v); }

template <class T>
json::Value value_of(const std::vector<T>& items) {
  json::Array out;
  out.reserve(items.size());
  for (const auto& e : items) out.push_back(value_of(e));
  return json::Value(std::move(out));
}

// A record as a JSON object value, member by member in its table order.
template <class T>
json::Value record_value(const T& rec) {
  json::Object out;
  json::for_each_field(T::json_fields(), [&](const auto& f) {
    // Only the key and the member pointer are used, so a field is written even when it holds its
    // default. A member type without a value_of overload fails to compile.
    out.push_back(json::Member{std::string(f.key), value_of(rec.*f.member)});
  });
  return json::Value(std::move(out));
}

}  // namespace

json::Value RevisionInfo::to_json_value() const { return record_value(*this); }

json::Value RevisionInfo::list_to_json_value(
    std::span<const std::reference_wrapper<const RevisionInfo>> revisions) {
  json::Array out;
  out.reserve(revisions.size());
  // Binding to a const reference unwraps each reference_wrapper without copying the record; the
  // referenced records must outlive the call.
  for (const RevisionInfo& r : revisions) out.push_back(r.to_json_value());
  return json::Value(std::move(out));
}

json::Value SettingsInfo::to_json_value() const { return record_value(*this); }

ReadResult<SettingsInfo> SettingsInfo::from_json_value(const json::Value& v) {
  SettingsInfo out;
  if (auto r = json::read_value(v, out); !r) return std::unexpected(std::move(r.error()));
  return out;
}

}  // namespace kestrin_worker::protocol

namespace kestrin::json::detail {

// These definitions match the extern declarations in record_tables.h.
KESTRIN_REPLY_RECORD_TABLES(KESTRIN_TABLE_HERE)

}  // namespace kestrin::json::detail
