#pragma once
// The capture scheduler: decides when a changed file has settled enough to be
// captured. The vault reports changes (`hint`, `discover`), asks which keys
// are due for a look (`due_checks`), hands back what it measured (`observe`)
// and takes the keys that have settled (`take_events`).
//
// A key is ready once it has been quiet for `quiet_ns` and two measurements at
// least `stable_ns` apart agree; a key that keeps changing is reported anyway
// `max_wait_ns` after its first hint. Past `max_entries` tracked keys new keys
// wait in an overflow queue; past `max_overflow` queued keys a hint only
// counts its group, which is later reported as a rescan request.
//
// The scheduler has no clock and no threads: every call takes the caller's
// current time (nanoseconds since the Unix epoch). Nothing of it is stored.

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace kestrin::schedule {

struct Config {
  // Name patterns whose keys are never tracked ("*" and "?" globs).
  std::vector<std::string> ignore;
  std::int64_t quiet_ns = 0;
  std::int64_t stable_ns = 0;
  std::int64_t max_wait_ns = 0;
  std::uint64_t max_entries = 0;
  std::uint64_t max_overflow = 0;
  // Above zero: a file last modified at least this long ago has settled
  // already. Its key may be looked at before the quiet time (`early_checks`)
  // and is ready at the first look that finds its file that old; a file
  // still being written waits as any other.
  std::int64_t settled_age_ns = 0;
  // How long after its latest hint a key is first looked at for that rule.
  std::int64_t early_look_after_ns = 0;

  // How long a key waits before it can be ready: quiet, then stable.
  std::int64_t settle_ns() const;

  // The 16 ignore patterns below, 2 s quiet, 1 s stable, 600 s at most,
  // 10 000 tracked and 2 000 000 queued keys.
  static Config defaults();
};

// The default ignore patterns, in their order.
const std::vector<std::string>& default_ignore();

// What the caller measured of a key's file.
struct Sample {
  static constexpr std::uint8_t kMeasured = 1;  // a regular file, measured
  static constexpr std::uint8_t kAbsent = 2;    // missing, or not a regular file
  // Any other state: present, but never stable.

  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::uint8_t state = kAbsent;
  bool operator==(const Sample&) const = default;
};

// One tracked key.
struct Entry {
  std::string key;
  std::optional<std::int64_t> stable_since_ns;
  Sample last_sample;
  std::int64_t first_hint_ns = 0;
  std::int64_t last_hint_ns = 0;
  bool requeued = false;  // put back: reported again, not due for a look
  bool stable = false;    // ready to be reported
};

struct Event {
  enum class Kind : std::uint8_t { Ready = 0, Overdue = 1, Rescan = 2 };
  Kind kind = Kind::Ready;
  std::string text;  // the key, or the group of a rescan
  bool operator==(const Event&) const = default;
};

// True when the whole name matches one of the patterns. Both sides are
// lower-cased in ASCII and compared character by character; "?" matches one
// character and "*" any run, the empty one included.
bool is_ignored(std::string_view name, const std::vector<std::string>& patterns);

class Scheduler {
 public:
  explicit Scheduler(Config config) : config_(std::move(config)) {}

  // True when the key is tracked, queued or counted; false when its name is
  // ignored. A tracked key must settle again.
  bool hint(std::string_view key, std::int64_t now);
  // As `hint`, except that an already tracked key stays as it is.
  bool discover(std::string_view key, std::int64_t now);
  // Records a measurement of a tracked key; an absent one drops the key.
  void observe(std::string_view key, const Sample& sample, std::int64_t now);
  // The keys to measure now, in ascending byte order.
  std::vector<std::string> due_checks(std::int64_t now) const;
  // Keys still in their quiet time that a look may find settled by age, in
  // ascending byte order (none without `settled_age_ns`). A look that finds
  // nothing of use is simply not reported.
  std::vector<std::string> early_checks(std::int64_t now) const;
  // Ready keys, then overdue keys, then rescan groups, each part sorted;
  // refills the tracked keys from the overflow queue.
  std::vector<Event> take_events(std::int64_t now);
  // Returns an event the caller could not handle in this step.
  void put_back(const Event& event, std::int64_t now);

  const Config& config() const { return config_; }
  void set_settled_age(std::int64_t age_ns, std::int64_t look_after_ns = 0) {
    config_.settled_age_ns = age_ns;
    config_.early_look_after_ns = look_after_ns;
  }
  // True when the rule of `settled_age_ns` holds for the measurement.
  bool settled_by_age(const Sample& sample, std::int64_t now) const;
  const Entry* entry(std::string_view key) const;
  std::size_t tracked() const { return tracked_.size(); }
  std::size_t queued() const { return overflow_.size(); }
  // Groups whose dropped hints wait to be reported as rescans.
  std::size_t rescans() const { return dropped_.size(); }

 private:
  void track(const std::string& key, std::int64_t now);

  Config config_;
  std::unordered_map<std::string, Entry> tracked_;
  std::deque<std::string> overflow_;
  std::unordered_set<std::string> overflow_set_;
  std::map<std::string, std::uint64_t, std::less<>> dropped_;
};

}  // namespace kestrin::schedule
