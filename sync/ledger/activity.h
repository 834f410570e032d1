#pragma once
// The activity log of a shared folder: "activity.jsonl" in its share state
// folder, one event per line, oldest first, at most 200 events. Rounds
// collect their events in a Batch and append it when they end; the service
// appends single events for joins and membership changes. Reading never
// fails: whatever cannot be read is left out.

#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/fs_fwd.h"
#include "base/io_error.h"
#include "base/json.h"

namespace kestrin_sync::activity {

namespace fs = std::filesystem;
namespace json = kestrin::json;

// What an event records; the order is that of the batch's maps.
enum class Kind : std::uint8_t {
  Received,
  Sent,
  Recycled,
  Conflict,
  KeptCopy,
  Joined,
  Added,
  Revoked,
  Error,
};

std::string_view kind_word(Kind k);
// The kind a word names, or false when the word is none of the nine.
bool kind_from_word(std::string_view word, Kind& out);

inline constexpr std::size_t kMaxEvents = 200;
inline constexpr std::size_t kTextLimit = 512;
inline constexpr std::size_t kNameLimit = 64;
inline constexpr std::size_t kReadLimit = 1 << 20;

struct Event {
  std::uint64_t t = 0;
  Kind k = Kind::Received;
  std::string d;
  std::string p;
  std::uint64_t n = 0;
  std::string m;

  // An event of now: `d` is the text clipped to 512 characters.
  static Event now(Kind kind, std::string_view text);
  static Event at(std::uint64_t t, Kind kind, std::string_view text);

  json::Value to_json_value() const;
  bool operator==(const Event&) const = default;
};

// The first `limit` characters of `text` that are not control characters
// (U+0000..U+001F and U+007F..U+009F are dropped and not counted). Bytes that
// are not well-formed UTF-8 are dropped as well.
std::string clip(std::string_view text, std::size_t limit);

// Unix seconds, 0 before 1970.
std::uint64_t unix_now();

// One line of the log (without its line feed), and the reading of one.
std::string event_line(const Event& e);
bool parse_event_line(std::string_view line, Event& out);

// The events of one round: the newest 200 of each kind, with the older ones
// counted per kind.
class Batch {
 public:
  void push(Event e);
  // Consumes the batch: one summary per kind that overflowed, then the kept
  // events in push order.
  std::vector<Event> into_events() &&;

 private:
  std::deque<Event> kept_;
  std::map<Kind, std::uint64_t> pushed_;
  std::map<Kind, std::pair<std::uint64_t, std::string>> overflow_;
};

// Adds events to the log of the folder; an empty list touches nothing.
std::expected<void, kestrin::base::IoError> append(const fs::path& folder,
                                                   std::vector<Event> events);
// The events of the log, oldest first, at most 200.
std::vector<Event> read_oldest_first(const fs::path& folder);
// The same, newest first.
std::vector<Event> read(const fs::path& folder);

// JSON views: each event the same object as its line in the file.
json::Value events_to_json(const std::vector<Event>& events);
json::Value event_refs_to_json(const std::vector<const Event*>& events);
void write_events_field(json::Object& view, std::string_view key, const std::vector<Event>& events);

}  // namespace kestrin_sync::activity
