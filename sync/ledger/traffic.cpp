/*
 * Keeps per-device traffic counters in hour buckets that age into day buckets, and stores them as
 * one JSON file. Ledger::add() merges counts into a recent bucket or appends one, then calls
 * compact(), which folds and drops by age relative to the caller's clock. The table Counts::kKeys
 * drives adding, the empty test, writing and reading, so these agree on the set of counters.
 * Reading is strict about the types and repeats of known keys but skips unknown ones, and load()
 * turns a failed read into an empty ledger.
 */
#include "sync/ledger/traffic.h"

#include <algorithm>
#include <filesystem>

#include "base/file.h"
#include "base/time.h"

namespace kestrin_sync::traffic {

namespace base = kestrin::base;

// The order here is the key order of the file and of write_flat(). A new counter needs a row here
// and a larger array size in the header. A row too few would still compile and leave a null member
// pointer at the end, which the loops over the table would then use.
const std::array<Counts::Key, 20> Counts::kKeys{{
    {"rounds", &Counts::rounds},
    {"failed", &Counts::failed},
    {"ms", &Counts::ms},
    {"rx", &Counts::rx},
    {"tx", &Counts::tx},
    {"zin", &Counts::zin},
    {"zout", &Counts::zout},
    {"cin", &Counts::cin},
    {"cout", &Counts::cout},
    {"fin", &Counts::fin},
    {"fout", &Counts::fout},
    {"whole", &Counts::whole},
    {"by_blocks", &Counts::by_blocks},
    {"reused", &Counts::reused},
    {"blocks", &Counts::blocks},
    {"lists", &Counts::lists},
    {"od_in", &Counts::od_in},
    {"od_out", &Counts::od_out},
    {"ms_in", &Counts::ms_in},
    {"ms_out", &Counts::ms_out},
}};

bool Counts::is_empty() const {
  return std::all_of(kKeys.begin(), kKeys.end(),
                     [&](const Key& k) { return this->*k.member == 0; });
}

Counts& Counts::operator+=(const Counts& o) {
  for (const auto& k : kKeys) this->*k.member = base::saturating_add(this->*k.member, o.*k.member);
  return *this;
}

// Appends without looking for keys already in the view, so the caller must not have used these
// names.
void Counts::write_flat(json::Object& view) const {
  for (const auto& k : kKeys) view.push_back({std::string(k.name), this->*k.member});
}

void Ledger::add(std::uint64_t now, std::string_view device, std::string_view name,
                 const Counts& counts) {
  // Returns before the name is looked at, so a call with all counters at zero does not update the
  // device's name either.
  if (device.empty() || counts.is_empty()) return;
  // An empty name means none was given and keeps the last known one.
  if (!name.empty()) {
    auto it = names.find(std::string(device));
    if (it == names.end()) {
      names.emplace(std::string(device), std::string(name));
    } else if (it->second != name) {
      it->second = std::string(name);
    }
  }
  // Rounds down to the start of the hour: 10:59:59 goes to the 10:00 bucket, 11:00:00 to the 11:00
  // one.
  const std::uint64_t hour = now - now % kHour;
  // Looks at the last kHourSearch buckets at most: with 100 buckets the search covers indexes 99
  // down to 36. A match further back is not found and a second bucket for the same hour and device
  // is appended; compact() later sums both into one day.
  const std::size_t first = hours.size() > kHourSearch ? hours.size() - kHourSearch : 0;
  bool found = false;
  // The counter stays one above the index, so the unsigned value can stop at 0 without wrapping.
  for (std::size_t i = hours.size(); i > first; --i) {
    Bucket& b = hours[i - 1];
    if (b.t == hour && b.d == device) {
      b.c += counts;
      found = true;
      break;
    }
  }
  if (!found) hours.push_back(Bucket{hour, std::string(device), counts});
  compact(now);
}

void Ledger::compact(std::uint64_t now) {
  // Clamped to 0 for clocks earlier than the keeping time; no bucket is below 0, so nothing folds
  // then.
  const std::uint64_t hour_limit = now > kHourKeep ? now - kHourKeep : 0;
  // Only the front is tested, which keeps the usual call cheap and relies on the oldest hour being
  // first. Once it is too old, the whole list is split, and both parts keep their order.
  if (!hours.empty() && hours.front().t < hour_limit) {
    std::vector<Bucket> rest;
    std::vector<Bucket> old;
    for (auto& b : hours) (b.t < hour_limit ? old : rest).push_back(std::move(b));
    hours = std::move(rest);
    for (auto& b : old) {
      // The start of the day in whole multiples of kDay, so all hours of one day and device meet
      // in the same bucket.
      const std::uint64_t day = b.t - b.t % kDay;
      auto it = std::find_if(days.begin(), days.end(),
                             [&](const Bucket& x) { return x.t == day && x.d == b.d; });
      if (it != days.end()) {
        it->c += b.c;
      } else {
        // The device id may be moved out only here, after the search above has compared it.
        days.push_back(Bucket{day, std::move(b.d), b.c});
      }
    }
    if (days.size() >= 2) {
      std::stable_sort(days.begin(), days.end(), [](const Bucket& a, const Bucket& b) {
        return a.t != b.t ? a.t < b.t : a.d < b.d;
      });
    }
  }
  // Runs on each call, even when no hour folded. Hours older than the day limit are folded above
  // and dropped here in the same call.
  const std::uint64_t day_limit = now > kDayKeep ? now - kDayKeep : 0;
  std::erase_if(days, [&](const Bucket& b) { return b.t < day_limit; });
}

namespace {

// Writes zero counters too, so each bucket has the same keys in the same order.
void write_bucket(std::string& out, const Bucket& b) {
  out.append("{\"t\":");
  json::write_u64(out, b.t);
  out.append(",\"d\":");
  json::write_string(out, b.d);
  for (const auto& k : Counts::kKeys) {
    out.append(",\"");
    out.append(k.name);
    out.append("\":");
    json::write_u64(out, b.c.*k.member);
  }
  out.push_back('}');
}

void write_buckets(std::string& out, const std::vector<Bucket>& list) {
  out.push_back('[');
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i != 0) out.push_back(',');
    write_bucket(out, list[i]);
  }
  out.push_back(']');
}

// Whether the object holds a key twice.
bool has_repeat(const json::Object& o) {
  for (std::size_t i = 0; i < o.size(); ++i) {
    for (std::size_t j = i + 1; j < o.size(); ++j) {
      if (o[i].key == o[j].key) return true;
    }
  }
  return false;
}

// Expects a fresh bucket: counters missing from the object keep the value already in it. On false
// the bucket may be partly filled and must be discarded.
bool read_bucket(const json::Value& v, Bucket& out) {
  const json::Object* o = v.as_object();
  if (o == nullptr || has_repeat(*o)) return false;
  // Presence is tracked apart from the values, because 0 and an empty string cannot be told from a
  // missing key.
  bool have_t = false;
  bool have_d = false;
  for (const auto& m : *o) {
    if (m.key == "d") {
      const std::string* s = m.value.as_string();
      if (s == nullptr) return false;
      out.d = *s;
      have_d = true;
      continue;
    }
    std::uint64_t* slot = nullptr;
    if (m.key == "t") {
      slot = &out.t;
      have_t = true;
    } else {
      for (const auto& k : Counts::kKeys) {
        if (m.key == k.name) slot = &(out.c.*k.member);
      }
    }
    // An unknown key is skipped before its value is checked, so a file with additional counters
    // still reads.
    if (slot == nullptr) continue;
    const std::uint64_t* n = m.value.as_u64();
    if (n == nullptr) return false;
    *slot = *n;
  }
  return have_t && have_d;
}

bool read_buckets(const json::Value& v, std::vector<Bucket>& out) {
  const json::Array* a = v.as_array();
  if (a == nullptr) return false;
  for (const auto& item : *a) {
    Bucket b;
    if (!read_bucket(item, b)) return false;
    out.push_back(std::move(b));
  }
  return true;
}

}  // namespace

std::string Ledger::to_text() const {
  std::string out = "{\"names\":{";
  bool first = true;
  for (const auto& [id, name] : names) {
    if (!first) out.push_back(',');
    first = false;
    json::write_string(out, id);
    out.push_back(':');
    json::write_string(out, name);
  }
  out.append("},\"hours\":");
  write_buckets(out, hours);
  out.append(",\"days\":");
  write_buckets(out, days);
  out.push_back('}');
  return out;
}

bool Ledger::from_text(std::string_view text, Ledger& out) {
  auto v = json::parse(text, 64);
  if (!v) return false;
  const json::Object* o = v->as_object();
  if (o == nullptr || has_repeat(*o)) return false;
  // Filled apart and moved to the caller's ledger only at the end, so a failed read leaves that
  // ledger as it was. Missing sections stay empty: "{}" reads as an empty ledger. Nothing is
  // compacted here; old buckets stay until the next compact().
  Ledger l;
  for (const auto& m : *o) {
    if (m.key == "names") {
      const json::Object* n = m.value.as_object();
      if (n == nullptr || has_repeat(*n)) return false;
      for (const auto& e : *n) {
        const std::string* s = e.value.as_string();
        if (s == nullptr) return false;
        l.names[e.key] = *s;
      }
    } else if (m.key == "hours") {
      if (!read_buckets(m.value, l.hours)) return false;
    } else if (m.key == "days") {
      if (!read_buckets(m.value, l.days)) return false;
    }
  }
  out = std::move(l);
  return true;
}

Ledger Ledger::load(const fs::path& folder) {
  Ledger l;
  auto bytes = base::read_file(folder / "traffic.json", std::uint64_t{1} << 30);
  // A failed read and damaged text give the same empty ledger, so the caller cannot tell them
  // apart.
  if (!bytes) return l;
  if (!from_text(base::as_text(*bytes), l)) return Ledger{};
  return l;
}

std::expected<void, base::IoError> Ledger::save(const fs::path& folder) const {
  // The folder must exist before the file can be written into it; a failure here is returned and
  // nothing is written.
  if (auto made = base::make_private_dirs(folder); !made) return made;
  const std::string text = to_text();
  base::WriteOptions options;
  options.mode = 0600;
  options.temp_prefix = "traffic.json.tmp-";
  return base::replace_file(folder / "traffic.json", base::as_bytes(text), options);
}

}  // namespace kestrin_sync::traffic
