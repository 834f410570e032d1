/*
 * Keeps past speed-test results as JSON and turns traffic counters into rates. load reads the file
 * and hands its text to from_text, which accepts a history whole or not at all; add appends and
 * trims, and save writes the text of to_text back. The order of the records in memory and in the
 * file is their age, oldest first, and both trimming and the newest-first listing of one kind rely
 * on it. The key names in read_record and in to_json for a record must stay the same, or saved
 * histories no longer load.
 */
#include "sync/bench/history.h"

#include <algorithm>
#include <array>
#include <system_error>

#include "base/file.h"

namespace kestrin_sync::bench {

namespace fs = std::filesystem;
namespace json = kestrin::json;
using kestrin::base::IoError;

namespace {

// Indexed by the value of Kind, in both directions. A new kind needs its word at the matching
// position, and changing a word makes existing files unreadable.
constexpr std::array<std::string_view, 2> kKindWords = {"network", "disk"};
// Deep enough for anything a history holds; keys of other names may carry
// nested values, which are skipped.
constexpr std::size_t kMaxDepth = 64;
// A history holds ten results per device and kind: far below this.
constexpr std::uint64_t kMaxFileSize = std::uint64_t{16} << 20;

// Compares every pair of keys. Objects here have few keys, and a repeated key would leave it open
// which value counts.
bool has_repeated_key(const json::Object& object) {
  for (std::size_t i = 0; i < object.size(); ++i) {
    for (std::size_t j = i + 1; j < object.size(); ++j) {
      if (object[i].key == object[j].key) return true;
    }
  }
  return false;
}

// On failure `out` is left as it was; a missing key and a value of another type are treated alike.
bool read_u64(const json::Value& object, std::string_view key, std::uint64_t& out) {
  const json::Value* v = object.find(key);
  if (v == nullptr || v->as_u64() == nullptr) return false;
  out = *v->as_u64();
  return true;
}

bool read_string(const json::Value& object, std::string_view key, std::string& out) {
  const json::Value* v = object.find(key);
  if (v == nullptr || v->as_string() == nullptr) return false;
  out = *v->as_string();
  return true;
}

// Every key but "cached" is required. Keys with other names are ignored, so a record with
// additional keys still loads.
std::optional<Record> read_record(const json::Value& v) {
  const json::Object* object = v.as_object();
  if (object == nullptr || has_repeated_key(*object)) return std::nullopt;
  Record r;
  std::string word;
  if (!read_string(v, "kind", word)) return std::nullopt;
  const auto kind = kind_from_word(word);
  if (!kind) return std::nullopt;
  r.kind = *kind;
  if (!read_string(v, "device", r.device) || !read_u64(v, "up", r.up) ||
      !read_u64(v, "down", r.down) || !read_u64(v, "bytes", r.bytes) ||
      !read_u64(v, "up_ms", r.up_ms) || !read_u64(v, "down_ms", r.down_ms) ||
      !read_u64(v, "at", r.at) || !read_string(v, "app", r.app)) {
    return std::nullopt;
  }
  // Absent means false, since to_json writes the key only when true. A present value that is not a
  // boolean makes the record invalid.
  if (const json::Value* cached = v.find("cached")) {
    if (cached->as_bool() == nullptr) return std::nullopt;
    r.cached = *cached->as_bool();
  }
  return r;
}

}  // namespace

std::string_view kind_word(Kind kind) { return kKindWords[static_cast<std::size_t>(kind)]; }

std::optional<Kind> kind_from_word(std::string_view word) {
  for (std::size_t i = 0; i < kKindWords.size(); ++i) {
    if (kKindWords[i] == word) return static_cast<Kind>(i);
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// History

std::optional<History> History::from_text(std::string_view text) {
  auto tree = json::parse(text, kMaxDepth);
  if (!tree) return std::nullopt;
  const json::Object* top = tree->as_object();
  if (top == nullptr || has_repeated_key(*top)) return std::nullopt;
  History history;
  const json::Value* records = tree->find("records");
  // An object without "records" is a valid, empty history, while "records" of another type is an
  // error.
  if (records == nullptr) return history;
  const json::Array* list = records->as_array();
  if (list == nullptr) return std::nullopt;
  history.records_.reserve(list->size());
  for (const json::Value& item : *list) {
    auto record = read_record(item);
    // One bad record rejects the entire text; load then starts from an empty history.
    if (!record) return std::nullopt;
    history.records_.push_back(std::move(*record));
  }
  return history;
}

History History::load(const fs::path& state_dir) {
  auto bytes = kestrin::base::read_file(state_dir / kHistoryFile, kMaxFileSize);
  if (!bytes) return History{};
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  return from_text(text).value_or(History{});
}

void History::add(Record record) {
  // Kind and device are copied out first because the record is moved into the list on the way, and
  // `same` still needs them.
  const Kind kind = record.kind;
  const std::string device = record.device;
  records_.push_back(std::move(record));
  auto same = [&](const Record& r) { return r.kind == kind && r.device == device; };
  const auto count =
      static_cast<std::size_t>(std::count_if(records_.begin(), records_.end(), same));
  if (count <= kKeptPerDevice) return;
  // This can be more than one when the loaded file held more than the limit: 13 matching records
  // plus the new one make 14, so 4 are dropped.
  std::size_t drop = count - kKeptPerDevice;
  // Walks from the front, so the oldest matches go first. `drop` is captured by reference, so the
  // count stays right even if the algorithm copies the predicate.
  std::erase_if(records_, [&](const Record& r) {
    if (drop == 0 || !same(r)) return false;
    --drop;
    return true;
  });
}

std::vector<Record> History::of(Kind kind) const {
  std::vector<Record> out;
  // Records are appended in order of age, so walking backwards gives the newest first without
  // looking at their times.
  for (auto it = records_.rbegin(); it != records_.rend(); ++it) {
    if (it->kind == kind) out.push_back(*it);
  }
  return out;
}

std::string History::to_text() const {
  json::Object top;
  top.push_back({"records", to_json(std::span<const Record>(records_))});
  std::string out;
  json::write_pretty(out, json::Value(std::move(top)));
  return out;
}

std::expected<void, IoError> History::save(const fs::path& state_dir) const {
  if (auto made = kestrin::base::make_private_dirs(state_dir); !made) return made;
  const std::string text = to_text();
  kestrin::base::WriteOptions options;
  // Readable and writable by the owner only.
  options.mode = 0600;
  options.temp_prefix = ".bench.json.tmp-";
  return kestrin::base::replace_file(state_dir / kHistoryFile, kestrin::base::as_bytes(text),
                                     options);
}

// ---------------------------------------------------------------------------
// Observed speeds

std::optional<std::uint64_t> observed_rate(std::uint64_t bytes, std::uint64_t ms) {
  // The zero check also guards the division below.
  if (bytes < kObservedMinBytes || ms == 0) return std::nullopt;
  // For example, 5,000,000 bytes in 2,000 ms give 5,000,000,000 / 2,000 = 2,500,000 bytes per
  // second. Where the product would not fit, UINT64_MAX is divided instead, so the rate comes out
  // too low but never wraps.
  const std::uint64_t scaled = bytes > UINT64_MAX / 1000 ? UINT64_MAX : bytes * 1000;
  return scaled / ms;
}

// ---------------------------------------------------------------------------
// JSON forms

json::Value to_json(Kind kind) { return json::Value(kind_word(kind)); }

json::Value to_json(std::optional<Kind> kind) {
  return kind ? to_json(*kind) : json::Value(nullptr);
}

json::Value to_json(const Record& r) {
  json::Object o;
  o.push_back({"kind", to_json(r.kind)});
  o.push_back({"device", json::Value(r.device)});
  o.push_back({"up", json::Value(r.up)});
  o.push_back({"down", json::Value(r.down)});
  o.push_back({"bytes", json::Value(r.bytes)});
  o.push_back({"up_ms", json::Value(r.up_ms)});
  o.push_back({"down_ms", json::Value(r.down_ms)});
  o.push_back({"at", json::Value(r.at)});
  o.push_back({"app", json::Value(r.app)});
  // Left out when false; read_record takes the missing key as false, so a record survives being
  // written and read back.
  if (r.cached) o.push_back({"cached", json::Value(true)});
  return json::Value(std::move(o));
}

json::Value to_json(std::span<const Record> records) {
  json::Array list;
  list.reserve(records.size());
  for (const Record& r : records) list.push_back(to_json(r));
  return json::Value(std::move(list));
}

json::Value to_json(std::span<const Observed> observed) {
  // An absent speed becomes null and not 0, so a view can tell "not measured" from "no speed".
  auto optional = [](const std::optional<std::uint64_t>& v) {
    return v ? json::Value(*v) : json::Value(nullptr);
  };
  json::Array list;
  list.reserve(observed.size());
  for (const Observed& o : observed) {
    json::Object obj;
    obj.push_back({"device", json::Value(o.device)});
    obj.push_back({"name", json::Value(o.name)});
    obj.push_back({"bytes_in", json::Value(o.bytes_in)});
    obj.push_back({"bytes_out", json::Value(o.bytes_out)});
    obj.push_back({"down", optional(o.down)});
    obj.push_back({"up", optional(o.up)});
    obj.push_back({"rounds", json::Value(o.rounds)});
    list.push_back(json::Value(std::move(obj)));
  }
  return json::Value(std::move(list));
}

}  // namespace kestrin_sync::bench
