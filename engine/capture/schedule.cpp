/*
 * Keeps a table of changed keys and turns hints and measurements into events. A hint starts or
 * restarts a key's wait, a measurement is compared with the one before it and may mark the key
 * stable, and taking events removes stable and overdue keys and then fills the free places from
 * the queue. The table, the queue with its set of keys and the dropped counts are shared by these
 * calls without a lock, so calls must not overlap. Time arithmetic saturates or is checked for
 * overflow, so extreme times cannot wrap.
 */
#include "engine/capture/schedule.h"

#include <unicode/utf8.h>

#include <algorithm>
#include <limits>

namespace kestrin::schedule {
namespace {

// The characters of a text after ASCII lower-casing; an ill-formed sequence
// is one U+FFFD.
std::u32string lowered_chars(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  // The ICU macro below indexes with 32-bit integers, so the length is capped and bytes past that
  // cap are left out of the result.
  const auto length = static_cast<std::int32_t>(
      std::min<std::size_t>(text.size(), std::numeric_limits<std::int32_t>::max()));
  std::int32_t i = 0;
  while (i < length) {
    UChar32 c;
    U8_NEXT_OR_FFFD(s, i, length, c);
    if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
    out.push_back(static_cast<char32_t>(c));
  }
  return out;
}

bool plain_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// One character after ASCII lower-casing.
char32_t lowered(char32_t c) {
  return c >= U'A' && c <= U'Z' ? static_cast<char32_t>(c + (U'a' - U'A')) : c;
}
char32_t lowered(char c) { return lowered(static_cast<char32_t>(static_cast<unsigned char>(c))); }

// Whole-text glob match, returning to the most recent "*" on a mismatch;
// both sides are lowered as they are read. The characters of both are code
// points, or ASCII bytes.
template <class Pattern, class Name>
bool glob_matches(const Pattern& pattern, const Name& name) {
  // With "*.tmp" against "a.tmp.tmp", the first ".tmp" matches but the name goes on, so the search
  // returns to the star, lets it take one character more, and succeeds at the last ".tmp". Only
  // the latest star needs remembering, because an earlier one taking more characters could not
  // help.
  std::size_t p = 0;
  std::size_t n = 0;
  std::optional<std::size_t> star;  // position of the last "*" in the pattern
  std::size_t star_name = 0;        // where the name stood when it was met
  while (n < name.size()) {
    // The star is tested before the literal comparison, so a "*" in the pattern stays a wildcard
    // even where the name itself holds a "*".
    if (p < pattern.size() && lowered(pattern[p]) == U'*') {
      star = p++;
      star_name = n;
    } else if (p < pattern.size() &&
               (lowered(pattern[p]) == U'?' || lowered(pattern[p]) == lowered(name[n]))) {
      ++p;
      ++n;
    } else if (star) {
      p = *star + 1;
      n = ++star_name;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && lowered(pattern[p]) == U'*') ++p;
  // Pattern left over after trailing stars means the name was too short: "a?" against "a" stops
  // with "?" unread.
  return p == pattern.size();
}

// The text after the last "/" (the whole key without one).
std::string_view name_of(std::string_view key) {
  const auto slash = key.rfind('/');
  return slash == std::string_view::npos ? key : key.substr(slash + 1);
}

// The text before the first "/" (the whole key without one).
std::string_view group_of(std::string_view key) { return key.substr(0, key.find('/')); }

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  // Subtracting a negative number can only overflow upwards and subtracting a positive one only
  // downwards, so the sign of b picks the limit.
  if (__builtin_sub_overflow(a, b, &r)) {
    return b < 0 ? std::numeric_limits<std::int64_t>::max()
                 : std::numeric_limits<std::int64_t>::min();
  }
  return r;
}

// `at` plus `span` has been reached by `now`, without overflowing.
bool reached(std::int64_t at, std::int64_t span, std::int64_t now) {
  std::int64_t due;
  // A sum past the maximum lies later than any possible now and is not reached; one below the
  // minimum has long been reached.
  if (__builtin_add_overflow(at, span, &due)) return span < 0;
  return due <= now;
}

}  // namespace

const std::vector<std::string>& default_ignore() {
  static const std::vector<std::string> patterns = {
      "~$*",       "*.tmp",        "*.temp",    "*.swp",     "*.swo",      "*~",
      ".~lock.*#", "*.crdownload", "*.part",    "*.partial", "*.download", "*.!ut",
      "thumbs.db", "desktop.ini",  ".ds_store", "._*",
  };
  return patterns;
}

Config Config::defaults() {
  return Config{
      .ignore = default_ignore(),
      .quiet_ns = 2'000'000'000,
      .stable_ns = 1'000'000'000,
      .max_wait_ns = 600'000'000'000,
      .max_entries = 10'000,
      .max_overflow = 2'000'000,
  };
}

std::int64_t Config::settle_ns() const {
  std::int64_t sum;
  // A sum can overflow only when both parts have the same sign, so the sign of one is enough to
  // pick the limit. The defaults give 2 s + 1 s = 3 s.
  if (__builtin_add_overflow(quiet_ns, stable_ns, &sum))
    return stable_ns < 0 ? std::numeric_limits<std::int64_t>::min()
                         : std::numeric_limits<std::int64_t>::max();
  return sum;
}

bool Scheduler::settled_by_age(const Sample& sample, std::int64_t now) const {
  // A time of 0 stands for one that could not be read.
  return config_.settled_age_ns > 0 && sample.state == Sample::kMeasured && sample.mtime_ns > 0 &&
         sample.mtime_ns <= now && reached(sample.mtime_ns, config_.settled_age_ns, now);
}

bool is_ignored(std::string_view name, const std::vector<std::string>& patterns) {
  if (patterns.empty()) return false;
  // Texts of ASCII alone are their own characters: compared as they are,
  // without making a lowered copy of the name and of every pattern.
  if (plain_ascii(name) && std::all_of(patterns.begin(), patterns.end(),
                                       [](const std::string& p) { return plain_ascii(p); })) {
    return std::any_of(patterns.begin(), patterns.end(),
                       [&](const std::string& pattern) { return glob_matches(pattern, name); });
  }
  // Decoding makes "?" stand for one character, not one byte: it matches "é", which is two bytes
  // in UTF-8. The name is decoded once for all patterns.
  const std::u32string lowered = lowered_chars(name);
  return std::any_of(patterns.begin(), patterns.end(), [&](const std::string& pattern) {
    return glob_matches(lowered_chars(pattern), lowered);
  });
}

// The fresh entry holds an absent sample, which makes the first full observation start the stable
// period. An existing entry is overwritten and no limit is checked here, so callers look at both
// first where it matters.
void Scheduler::track(const std::string& key, std::int64_t now) {
  Entry e;
  e.key = key;
  e.first_hint_ns = now;
  e.last_hint_ns = now;
  tracked_.insert_or_assign(key, std::move(e));
}

bool Scheduler::hint(std::string_view key, std::int64_t now) {
  // Only the part after the last "/" is matched, so a folder called "x.tmp" does not hide the
  // files in it.
  if (is_ignored(name_of(key), config_.ignore)) return false;
  const std::string k(key);
  if (auto it = tracked_.find(k); it != tracked_.end()) {
    Entry& e = it->second;
    // first_hint_ns is left alone, so a key hinted again and again still becomes overdue. Marking
    // the old sample absent forces the next look to start a new stable period, even if size and
    // time are unchanged.
    e.last_hint_ns = now;
    e.stable_since_ns.reset();
    e.last_sample.state = Sample::kAbsent;
    e.requeued = false;
    e.stable = false;
    return true;
  }
  // A queued key is held once however often it is hinted; its times are set when it moves into the
  // table.
  if (overflow_set_.contains(k)) return true;
  if (tracked_.size() < config_.max_entries) {
    track(k, now);
    return true;
  }
  if (overflow_.size() >= config_.max_overflow) {
    // A hint for "docs/a.txt" is counted under "docs"; the key itself is forgotten, and the later
    // event names just the group.
    ++dropped_[std::string(group_of(key))];
    return true;
  }
  overflow_.push_back(k);
  overflow_set_.insert(k);
  return true;
}

bool Scheduler::discover(std::string_view key, std::int64_t now) {
  if (tracked_.contains(std::string(key))) return true;
  return hint(key, now);
}

void Scheduler::observe(std::string_view key, const Sample& sample, std::int64_t now) {
  auto it = tracked_.find(std::string(key));
  if (it == tracked_.end()) return;
  if (sample.state == Sample::kAbsent) {
    // A vanished file produces no event; a later hint tracks the key afresh, with a new first
    // hint.
    tracked_.erase(it);
    return;
  }
  Entry& e = it->second;
  e.requeued = false;
  // Returning early keeps this sample out of last_sample, so the stable period cannot begin inside
  // the quiet time. With the rule off, an early observation counts like any other.
  if (config_.settled_age_ns > 0 && !reached(e.last_hint_ns, config_.quiet_ns, now)) {
    // A look before the quiet time, taken only for the settled-age rule:
    // it either finds the file settled or leaves the key as it was.
    e.stable = settled_by_age(sample, now);
    return;
  }
  const Sample& last = e.last_sample;
  if (last.state == Sample::kAbsent || last.size != sample.size ||
      last.mtime_ns != sample.mtime_ns) {
    e.stable_since_ns = now;
    e.stable = false;
  } else {
    // stable_since_ns is the first look of an agreeing run, not the latest. With stable_ns at 1 s,
    // equal looks at 10 s, 10.5 s and 11 s make the key stable at the third.
    const std::int64_t elapsed = e.stable_since_ns ? saturating_sub(now, *e.stable_since_ns) : 0;
    if (elapsed >= config_.stable_ns && sample.state == Sample::kMeasured) e.stable = true;
  }
  // This must follow the comparison, which may just have cleared the flag: an old enough file is
  // ready at its first look.
  if (settled_by_age(sample, now)) e.stable = true;
  // `last` refers to this same field, so it may be overwritten only once the comparison is done.
  e.last_sample = sample;
}

std::vector<std::string> Scheduler::due_checks(std::int64_t now) const {
  std::vector<std::string> due;
  for (const auto& [key, e] : tracked_) {
    // The limit is inclusive: hinted at 10 s with 2 s of quiet, a key is due from 12 s on, and
    // again at later calls until it is removed, hinted or put back.
    if (!e.requeued && reached(e.last_hint_ns, config_.quiet_ns, now)) due.push_back(key);
  }
  std::sort(due.begin(), due.end());
  return due;
}

std::vector<std::string> Scheduler::early_checks(std::int64_t now) const {
  std::vector<std::string> early;
  if (config_.settled_age_ns <= 0) return early;
  for (const auto& [key, e] : tracked_) {
    // The window runs from the early look up to the end of the quiet time, where due_checks takes
    // over; the two lists share no key at the same now.
    if (!e.requeued && !e.stable && !reached(e.last_hint_ns, config_.quiet_ns, now) &&
        reached(e.last_hint_ns, config_.early_look_after_ns, now))
      early.push_back(key);
  }
  std::sort(early.begin(), early.end());
  return early;
}

std::vector<Event> Scheduler::take_events(std::int64_t now) {
  std::vector<std::string> ready;
  std::vector<std::string> overdue;
  for (const auto& [key, e] : tracked_) {
    // Stability is tested first, so a key that settled after its longest wait is reported as
    // ready, not overdue.
    if (e.stable) {
      ready.push_back(key);
    } else if (reached(e.first_hint_ns, config_.max_wait_ns, now)) {
      overdue.push_back(key);
    }
  }
  std::sort(ready.begin(), ready.end());
  std::sort(overdue.begin(), overdue.end());

  std::vector<Event> events;
  events.reserve(ready.size() + overdue.size() + dropped_.size());
  for (auto& key : ready) {
    // The entry is erased while the string still holds the key; the next line moves it away.
    tracked_.erase(key);
    events.push_back({Event::Kind::Ready, std::move(key)});
  }
  for (auto& key : overdue) {
    tracked_.erase(key);
    events.push_back({Event::Kind::Overdue, std::move(key)});
  }
  for (auto& [group, count] : dropped_) events.push_back({Event::Kind::Rescan, group});
  dropped_.clear();

  // Refilling comes after the removals so that it can use their places. A key's longest wait
  // starts here, not when it was queued.
  while (tracked_.size() < config_.max_entries && !overflow_.empty()) {
    std::string key = std::move(overflow_.front());
    overflow_.pop_front();
    overflow_set_.erase(key);
    // put_back can track a key that is also queued; tracking it again would overwrite its state.
    if (!tracked_.contains(key)) track(key, now);
  }
  return events;
}

void Scheduler::put_back(const Event& event, std::int64_t now) {
  switch (event.kind) {
    case Event::Kind::Ready: {
      // A key tracked again since it was taken has newer news, so it must settle anew instead of
      // being reported at once.
      if (tracked_.contains(event.text)) return;
      track(event.text, now);
      Entry& e = tracked_.at(event.text);
      // The two flags together have the next take_events report the key without another look; a
      // hint or an observation clears requeued.
      e.requeued = true;
      e.stable = true;
      return;
    }
    case Event::Kind::Overdue:
      return;
    case Event::Kind::Rescan:
      // One count is enough to have the group reported again at the next take_events.
      ++dropped_[event.text];
      return;
  }
}

const Entry* Scheduler::entry(std::string_view key) const {
  // The pointer stays valid while the key is tracked, since growth of an unordered_map does not
  // move its elements.
  auto it = tracked_.find(std::string(key));
  return it == tracked_.end() ? nullptr : &it->second;
}

}  // namespace kestrin::schedule
