/*
 * Turns events into JSON lines and back, and keeps the log file of a folder within its limits.
 * Appending is a rewrite: the existing log is read, new events are folded in or added at the end,
 * the oldest are dropped, and the whole file is replaced. A Batch does a similar trimming in
 * memory, per kind, before its events get that far. Reading skips single bad lines, but gives up
 * the whole log when its text is not valid UTF-8.
 */
#include "sync/ledger/activity.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>

#include "base/file.h"
#include "base/time.h"
#include "base/utf8.h"

namespace kestrin_sync::activity {

namespace base = kestrin::base;

namespace {

// The position of a word is the numeric value of its Kind: one lookup indexes by it and the other
// casts the index back. A new kind needs its word at the same place in both lists.
constexpr std::array<std::string_view, 9> kKindWords{
    "received", "sent", "recycled", "conflict", "kept_copy", "joined", "added", "revoked", "error",
};

// Decodes one UTF-8 character at `i`; returns its length, or 0 when the
// bytes there are not a well-formed character.
std::size_t decode(std::string_view s, std::size_t i, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  std::size_t len = 0;
  char32_t min = 0;
  // The lead byte gives the length and the first bits, and min is the smallest value that needs
  // that length. For E2 82 AC, cp goes from 0x2 to 0x82 to 0x20AC, the euro sign.
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t j = 1; j < len; ++j) {
    const auto b = static_cast<unsigned char>(s[i + j]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Refuses values written longer than needed, such as C0 80 for 0, values past the end of
  // Unicode, and the surrogate range, none of which is well-formed UTF-8.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// Empty strings and a zero n are left out; the reader gives them back as defaults, so an event
// survives the round trip unchanged. Event::to_json_value must keep the same keys, order and
// omissions.
void write_event(std::string& out, const Event& e) {
  out.append("{\"t\":");
  json::write_u64(out, e.t);
  out.append(",\"k\":");
  json::write_string(out, kind_word(e.k));
  if (!e.d.empty()) {
    out.append(",\"d\":");
    json::write_string(out, e.d);
  }
  if (!e.p.empty()) {
    out.append(",\"p\":");
    json::write_string(out, e.p);
  }
  if (e.n != 0) {
    out.append(",\"n\":");
    json::write_u64(out, e.n);
  }
  if (!e.m.empty()) {
    out.append(",\"m\":");
    json::write_string(out, e.m);
  }
  out.push_back('}');
}

bool read_event(const json::Value& v, Event& out) {
  const json::Object* obj = v.as_object();
  if (obj == nullptr) return false;
  // Fields are collected in a local event and moved out only at the end, so a refused line leaves
  // the caller's event untouched.
  Event e;
  bool seen[6] = {};
  // The switch below works on positions in this list, so reordering the keys means renumbering its
  // cases.
  static constexpr std::array<std::string_view, 6> kKeys{"t", "k", "d", "p", "n", "m"};
  for (const auto& member : *obj) {
    const auto it = std::find(kKeys.begin(), kKeys.end(), member.key);
    // Unknown keys are skipped, so a line with extra fields still reads, while a known key given
    // twice refuses the line.
    if (it == kKeys.end()) continue;
    const auto at = static_cast<std::size_t>(it - kKeys.begin());
    if (seen[at]) return false;
    seen[at] = true;
    const json::Value& val = member.value;
    switch (at) {
      case 0:
      case 4: {
        const std::uint64_t* n = val.as_u64();
        if (n == nullptr) return false;
        (at == 0 ? e.t : e.n) = *n;
        break;
      }
      case 1: {
        const std::string* s = val.as_string();
        if (s == nullptr || !kind_from_word(*s, e.k)) return false;
        break;
      }
      default: {
        const std::string* s = val.as_string();
        if (s == nullptr) return false;
        (at == 2 ? e.d : at == 3 ? e.p : e.m) = *s;
      }
    }
  }
  if (!seen[0] || !seen[1]) return false;
  out = std::move(e);
  return true;
}

}  // namespace

std::string_view kind_word(Kind k) { return kKindWords[static_cast<std::size_t>(k)]; }

bool kind_from_word(std::string_view word, Kind& out) {
  for (std::size_t i = 0; i < kKindWords.size(); ++i) {
    if (kKindWords[i] == word) {
      out = static_cast<Kind>(i);
      return true;
    }
  }
  return false;
}

std::uint64_t unix_now() {
  const std::int64_t s = base::now_secs();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

std::string clip(std::string_view text, std::size_t limit) {
  std::string out;
  std::size_t taken = 0;
  for (std::size_t i = 0; i < text.size() && taken < limit;) {
    char32_t cp = 0;
    const std::size_t len = decode(text, i, cp);
    // A malformed byte is skipped alone, so decoding picks up again at the next byte. The limit
    // counts characters, not bytes: 512 of them can take up to 2048 bytes.
    if (len == 0) {
      ++i;
      continue;
    }
    if (!(cp < 0x20 || (cp >= 0x7F && cp <= 0x9F))) {
      out.append(text.substr(i, len));
      ++taken;
    }
    i += len;
  }
  return out;
}

Event Event::now(Kind kind, std::string_view text) { return at(unix_now(), kind, text); }

// Only the text is clipped here; p, n and m keep their defaults and are up to the caller to fill
// and bound.
Event Event::at(std::uint64_t t, Kind kind, std::string_view text) {
  Event e;
  e.t = t;
  e.k = kind;
  e.d = clip(text, kTextLimit);
  return e;
}

json::Value Event::to_json_value() const {
  json::Object o;
  o.push_back({"t", t});
  o.push_back({"k", std::string(kind_word(k))});
  if (!d.empty()) o.push_back({"d", d});
  if (!p.empty()) o.push_back({"p", p});
  if (n != 0) o.push_back({"n", n});
  if (!m.empty()) o.push_back({"m", m});
  return json::Value(std::move(o));
}

std::string event_line(const Event& e) {
  std::string out;
  write_event(out, e);
  return out;
}

bool parse_event_line(std::string_view line, Event& out) {
  auto v = json::parse(line, 64);
  if (!v) return false;
  return read_event(*v, out);
}

void Batch::push(Event e) {
  const std::uint64_t count = ++pushed_[e.k];
  // Counts run per kind, so a flood of one kind never pushes out another. From the 201st push of a
  // kind on, each push removes the oldest kept event of that kind, found first because new ones go
  // to the back.
  if (count > kMaxEvents && !kept_.empty()) {
    const auto it =
        std::find_if(kept_.begin(), kept_.end(), [&](const Event& x) { return x.k == e.k; });
    if (it != kept_.end()) {
      auto& slot = overflow_[e.k];
      ++slot.first;
      // The summary carries the text of the first dropped event that had one; it can be moved
      // because the event is erased next.
      if (slot.second.empty()) slot.second = std::move(it->d);
      kept_.erase(it);
    }
  }
  kept_.push_back(std::move(e));
}

std::vector<Event> Batch::into_events() && {
  // Summaries take the time of the first kept event, so they do not look newer than what follows
  // them. Any overflow implies a kept event; the other branch only avoids calling front() on an
  // empty queue.
  const std::uint64_t when = kept_.empty() ? unix_now() : kept_.front().t;
  std::vector<Event> out;
  out.reserve(overflow_.size() + kept_.size());
  for (auto& [kind, slot] : overflow_) {
    Event e;
    e.t = when;
    e.k = kind;
    e.d = std::move(slot.second);
    e.n = slot.first;
    out.push_back(std::move(e));
  }
  for (auto& e : kept_) out.push_back(std::move(e));
  kept_.clear();
  overflow_.clear();
  pushed_.clear();
  return out;
}

std::vector<Event> read_oldest_first(const fs::path& folder) {
  std::vector<Event> events;
  auto fd = base::open_fd(folder / "activity.jsonl", O_RDONLY);
  if (!fd) return events;
  // One byte past the limit tells whether the file goes on beyond it.
  std::string text(kReadLimit + 1, '\0');
  auto got = base::read_full(fd->get(),
                             std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
  if (!got) return events;
  text.resize(*got);
  if (text.size() > kReadLimit) {
    // The limit cuts the last line, which would not parse anyway; dropping it
    // whole keeps the cut off the middle of a character, so the lines before
    // it still count as UTF-8 text.
    text.resize(kReadLimit);
    const auto lf = text.rfind('\n');
    text.resize(lf == std::string::npos ? 0 : lf + 1);
  }
  if (!base::is_valid_utf8(text)) return events;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    // A last line without a line feed is still read.
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    Event e;
    if (parse_event_line(line, e)) events.push_back(std::move(e));
    start = end + 1;
  }
  if (events.size() > kMaxEvents) {
    events.erase(events.begin(), events.end() - static_cast<std::ptrdiff_t>(kMaxEvents));
  }
  return events;
}

std::vector<Event> read(const fs::path& folder) {
  auto events = read_oldest_first(folder);
  std::reverse(events.begin(), events.end());
  return events;
}

std::expected<void, base::IoError> append(const fs::path& folder, std::vector<Event> events) {
  if (events.empty()) return {};
  std::vector<Event> log = read_oldest_first(folder);
  for (auto& e : events) {
    if (!log.empty()) {
      Event& last = log.back();
      // Compares with the end of the log only, so an error folds into its direct predecessor,
      // whether that came from the file or from this same call. Another event in between starts a
      // new entry.
      if (e.k == Kind::Error && last.k == Kind::Error && last.d == e.d && last.m == e.m) {
        // An n of 0 stands for a single occurrence, hence the floor of 1: two plain errors give 2
        // and a third gives 3. The entry then moves to the time of the latest.
        last.n = base::saturating_add(std::max<std::uint64_t>(last.n, 1),
                                      std::max<std::uint64_t>(e.n, 1));
        last.t = e.t;
        continue;
      }
    }
    log.push_back(std::move(e));
  }
  if (log.size() > kMaxEvents) {
    log.erase(log.begin(), log.end() - static_cast<std::ptrdiff_t>(kMaxEvents));
  }
  std::string content;
  for (const auto& e : log) {
    write_event(content, e);
    content.push_back('\n');
  }
  if (auto made = base::make_private_dirs(folder); !made) return made;
  // Each append writes under a name of its own, so that two appends to one
  // log at once never write into the same temporary file.
  base::WriteOptions options;
  options.mode = 0600;
  options.temp_prefix = "activity.jsonl.tmp-";
  return base::replace_file(folder / "activity.jsonl", base::as_bytes(content), options);
}

json::Value events_to_json(const std::vector<Event>& events) {
  json::Array a;
  a.reserve(events.size());
  for (const auto& e : events) a.push_back(e.to_json_value());
  return json::Value(std::move(a));
}

// The pointers are dereferenced unchecked, so none may be null.
json::Value event_refs_to_json(const std::vector<const Event*>& events) {
  json::Array a;
  a.reserve(events.size());
  for (const Event* e : events) a.push_back(e->to_json_value());
  return json::Value(std::move(a));
}

void write_events_field(json::Object& view, std::string_view key,
                        const std::vector<Event>& events) {
  view.push_back({std::string(key), events_to_json(events)});
}

}  // namespace kestrin_sync::activity
