#pragma once
// A backup target's profile: its id, name and kind, the kind's settings by
// field name, three switches, a schedule, a retention rule and an exclude
// list; read from and written to JSON, in which profiles travel between
// processes.
//
// A target id is 16 lower-case hexadecimal digits. It names the target's
// secret-store accounts and its local state files, so every reader and every
// path built from an id checks it with `valid_id` first.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/json_record.h"

namespace kestrin_remote::profile {

namespace json = kestrin::json;

// The reading defaults of a schedule's "every" and "kind".
std::string_view off();
std::string_view incremental();

// When scheduled backups of a target run.
struct Schedule {
  std::string every = "off";         // "off", "hourly", "daily" or "weekly"
  std::uint16_t at = 120;            // minute of the day
  std::uint8_t weekday = 4;          // 0 = Monday ... 6 = Sunday
  std::string kind = "incremental";  // "incremental" or "full"
  bool wake = false;

  static constexpr std::string_view json_name = "struct Schedule";
  static constexpr auto json_fields() {
    using json::field;
    using S = Schedule;
    return json::Fields{field("every", &S::every).defaulted(std::string_view("off")),
                        field("at", &S::at).defaulted(std::uint16_t{120}),
                        field("weekday", &S::weekday).defaulted(std::uint8_t{4}),
                        field("kind", &S::kind).defaulted(std::string_view("incremental")),
                        field("wake", &S::wake).defaulted()};
  }

  // Whether the schedule can be acted on: a known period, a minute of the
  // day, a day of the week and a known kind. Reading does not check this.
  bool valid() const;
  bool operator==(const Schedule&) const = default;
};

// Which generations a target keeps.
struct Retention {
  bool prune = true;
  std::uint32_t keep_days = 30;
  std::uint32_t keep_min = 7;
  std::uint32_t max_gb = 0;  // units of 10^9 bytes; 0 = no cap

  static constexpr std::string_view json_name = "struct Retention";
  static constexpr auto json_fields() {
    using json::field;
    using R = Retention;
    return json::Fields{field("prune", &R::prune).defaulted(true),
                        field("keep_days", &R::keep_days).defaulted(std::uint32_t{30}),
                        field("keep_min", &R::keep_min).defaulted(std::uint32_t{7}),
                        field("max_gb", &R::max_gb).defaulted()};
  }
  bool operator==(const Retention&) const = default;
};

// One backup target.
struct Profile {
  std::string id;
  std::string name;
  std::string kind;
  std::map<std::string, std::string> fields;  // written in ascending byte order
  bool encrypt = false;
  bool write_only = true;
  bool enabled = false;
  Schedule schedule;
  Retention retention;
  std::vector<std::string> exclude;

  static constexpr std::string_view json_name = "struct Profile";
  static constexpr auto json_fields() {
    using json::field;
    using P = Profile;
    return json::Fields{field("id", &P::id),
                        field("name", &P::name),
                        field("kind", &P::kind),
                        field("fields", &P::fields).defaulted(),
                        field("encrypt", &P::encrypt).defaulted(),
                        field("write_only", &P::write_only).defaulted(true),
                        field("enabled", &P::enabled).defaulted(),
                        field("schedule", &P::schedule).defaulted(),
                        field("retention", &P::retention).defaulted(),
                        field("exclude", &P::exclude).defaulted().omit_if_empty()};
  }

  // The field's text when it is set and not blank (returned untrimmed), else
  // the kind's default for it, else none.
  std::optional<std::string> value(std::string_view name) const;
  // The per-operation time-out: the "timeout" field in whole seconds, 1 to
  // 300; 10 s when absent or not a plain decimal number.
  std::chrono::seconds timeout() const;
  // The names of the kind's secret fields in table order; none when the kind
  // is not in the table.
  std::vector<std::string> secret_keys() const;

  // The compact JSON of the profile.
  std::string to_json() const;

  bool operator==(const Profile&) const = default;
};

// Whether a text is a target id: exactly 16 lower-case hexadecimal digits.
bool valid_id(std::string_view id);

// A new target id from 8 random bytes (the current time when the system's
// random source fails).
std::string new_id();

// Deepest nesting the profile readers take (unknown keys may hold anything).
inline constexpr std::size_t kMaxDepth = 64;

// One profile from JSON text: keys not in the format are skipped; a key given
// twice, a missing "id", "name" or "kind", a value of another type or out of
// range, or an id that is not 16 lower-case hexadecimal digits fails.
json::Result<Profile> read_profile(std::string_view text);
// A list of profiles from a JSON array, by the same rules for each element.
json::Result<std::vector<Profile>> read_profiles(std::string_view text);
// Why a list does not read, for a person: which target (its place in the
// list, from 1, and its id when it has one) and which key of it (a key of
// "schedule", "retention" or "fields" as "schedule.wake"), then the
// reader's text, as in `target 2 (0123456789abcdef), key schedule.wake:
// invalid type: string "yes", expected a boolean`. A text that is no JSON
// array gives the reader's text alone. Meant for a list that
// `read_profiles` refused.
std::string list_fault(std::string_view text);

// The compact JSON array of a list of profiles.
std::string write_profiles(const std::vector<Profile>& profiles);

}  // namespace kestrin_remote::profile
