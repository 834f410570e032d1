/*
 * Walks a record's field table to fill the record from parsed JSON and to write its members back.
 * Each value passes through the field's FieldOps, which cast the untyped pointer back, so rec must
 * point to the type the table was built for. Reading stops at the first error with earlier fields
 * already set, so callers pass a fresh record and keep it only on success. Writing emits members
 * alone; the caller adds the braces.
 */
#include "base/json_record.h"

namespace kestrin::json::detail {

namespace {

// Which fields of a table were given; tables are short, larger ones spill to
// the heap.
class Seen {
 public:
  explicit Seen(std::size_t n) {
    // An empty spill_ is what test and set take as the sign to use inline_: 64 fields stay inline,
    // 65 spill.
    if (n > kInline) spill_.assign(n, false);
  }
  bool test(std::size_t i) const { return spill_.empty() ? inline_[i] : spill_[i]; }
  void set(std::size_t i) {
    if (spill_.empty()) {
      inline_[i] = true;
    } else {
      spill_[i] = true;
    }
  }

 private:
  static constexpr std::size_t kInline = 64;
  std::array<bool, kInline> inline_{};
  std::vector<bool> spill_;
};

template <class Buf>
void write_all(Buf& out, const void* rec, bool first, const RecordTable& table,
               void (*const FieldOps::*write)(const void*, const void*, Buf&)) {
  for (const ErasedField& f : table.fields) {
    if (f.omit_empty && f.ops->empty(f.field, rec)) continue;
    // first changes only once a member is written, so omitted leading fields leave no stray comma.
    if (!first) out.push_back(',');
    first = false;
    write_string(out, f.key);
    out.push_back(':');
    (f.ops->*write)(f.field, rec, out);
  }
  if (table.extra_of == nullptr) return;
  for (const Member& m : *table.extra_of(rec)) {
    bool named = false;
    // An extra that shares a field's key is dropped, even when that field was omitted as empty.
    for (const ErasedField& f : table.fields) named = named || m.key == f.key;
    if (named) continue;
    if (!first) out.push_back(',');
    first = false;
    write_string(out, m.key);
    out.push_back(':');
    Codec<Value>::write(out, m.value);
  }
}

}  // namespace

Result<void> read_object(std::span<const Member> members, std::size_t skip, void* rec,
                         const RecordTable& table) {
  const auto fields = table.fields;
  Seen seen(fields.size());
  for (std::size_t m = 0; m < members.size(); ++m) {
    // The default skip, the largest size_t, matches no index, so every member is read.
    if (m == skip) continue;
    const Member& mem = members[m];
    std::size_t i = 0;
    while (i < fields.size() && fields[i].key != mem.key) ++i;
    if (i == fields.size()) {
      if (table.extra != nullptr) table.extra(rec)->push_back(mem);
      continue;
    }
    if (seen.test(i)) return fail(duplicate_field(fields[i].key));
    seen.set(i);
    if (auto r = fields[i].ops->read(fields[i].field, mem.value, rec); !r) return r;
  }
  // Runs after all members, since a field may come anywhere in the object.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (seen.test(i)) continue;
    if (fields[i].presence == Presence::Required) return fail(missing_field(fields[i].key));
    fields[i].ops->settle(fields[i].field, rec);
  }
  return {};
}

Result<void> read_array(std::span<const Value> elements, void* rec, const RecordTable& table) {
  const auto fields = table.fields;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i < elements.size()) {
      if (auto r = fields[i].ops->read(fields[i].field, elements[i], rec); !r) return r;
    } else if (fields[i].presence == Presence::Defaulted) {
      // With three fields and two elements, a defaulted third is settled here; otherwise the error
      // reports length 2.
      fields[i].ops->settle(fields[i].field, rec);
    } else {
      return fail(invalid_length(i, arity_text(table.name, fields.size())));
    }
  }
  // Checked last, so a bad element among the fields is reported before the surplus.
  if (elements.size() > fields.size()) {
    return fail(invalid_length(elements.size(), elements_in_sequence(fields.size())));
  }
  return {};
}

void write_fields(std::string& out, const void* rec, bool first, const RecordTable& table) {
  write_all(out, rec, first, table, &FieldOps::write);
}

void write_fields(Sink& out, const void* rec, bool first, const RecordTable& table) {
  write_all(out, rec, first, table, &FieldOps::write_sink);
}

}  // namespace kestrin::json::detail
