/*
 * Turns one listing line at a time into an Entry, and checks the texts that go into FTP commands.
 * The store calls parse_mlsd when the server offers MLSD, otherwise parse_unix and, if that
 * refuses, parse_dos. A refused line comes back as nullopt, which makes the store fail the whole
 * listing instead of leaving an entry out. Nothing is kept between calls, and names are copied out
 * of the line.
 */
#include "remote/targets/ftps/listing.h"

#include <algorithm>
#include <vector>

#include "base/bytes.h"
#include "remote/store/check.h"

namespace kestrin_remote::ftps {

namespace {

// An empty text is refused explicitly, since all_of holds for an empty range.
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Folds ASCII letters only, so the result does not depend on the locale and bytes of UTF-8 names
// compare as they are.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

struct Token {
  std::string_view text;
  std::size_t end;  // position after the token in the line
};

// The blank-separated tokens of a line, with where each ends.
std::vector<Token> tokens(std::string_view line, std::size_t most) {
  std::vector<Token> out;
  std::size_t i = 0;
  // Stopping at `most` leaves the rest of the line unsplit; callers take the name from the line
  // itself through `end`, so blanks inside it survive.
  while (i < line.size() && out.size() < most) {
    while (i < line.size() && line[i] == ' ') ++i;
    if (i >= line.size()) break;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ') ++i;
    out.push_back({line.substr(start, i - start), i});
  }
  return out;
}

bool is_month(std::string_view s) {
  static constexpr std::array<std::string_view, 12> kMonths{
      "jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
  return std::any_of(kMonths.begin(), kMonths.end(), [&](auto m) { return iequals(s, m); });
}

// "12:34" or a year of four digits.
bool is_time_or_year(std::string_view s) {
  if (s.size() == 4 && all_digits(s)) return true;
  const auto colon = s.find(':');
  // Checks the shape, not the range: one or two digits, a colon, then exactly two digits.
  return colon != std::string_view::npos && colon >= 1 && colon <= 2 &&
         all_digits(s.substr(0, colon)) && s.size() - colon - 1 == 2 &&
         all_digits(s.substr(colon + 1));
}

}  // namespace

std::optional<Entry> parse_mlsd(std::string_view line) {
  const auto space = line.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const std::string_view facts = line.substr(0, space);
  Entry e;
  // Everything after the first blank is the name, further blanks included.
  e.name = std::string(line.substr(space + 1));
  if (e.name.empty()) return std::nullopt;
  // The loop below relies on this closing ";": each find succeeds, so `semi` is never npos and
  // `start` always moves forward.
  if (!facts.empty() && facts.back() != ';') return std::nullopt;
  std::optional<std::string_view> type;
  std::size_t start = 0;
  while (start < facts.size()) {
    const auto semi = facts.find(';', start);
    const std::string_view fact = facts.substr(start, semi - start);
    start = semi + 1;
    const auto eq = fact.find('=');
    if (eq == std::string_view::npos || eq == 0) return std::nullopt;
    const std::string_view key = fact.substr(0, eq);
    const std::string_view value = fact.substr(eq + 1);
    // When the fact is repeated, the last one wins.
    if (iequals(key, "type")) type = value;
  }
  if (!type) return std::nullopt;
  if (iequals(*type, "file")) {
    e.type = Entry::Type::file;
  } else if (iequals(*type, "dir")) {
    e.type = Entry::Type::folder;
  } else if (iequals(*type, "cdir") || iequals(*type, "pdir")) {
    e.type = Entry::Type::skip;
  } else if (iequals(type->substr(0, 13), "os.unix=slink")) {
    e.type = Entry::Type::link;
  } else {
    e.type = Entry::Type::other;
  }
  return e;
}

std::optional<Entry> parse_unix(std::string_view line) {
  // Twelve tokens reach past the date while leaving a long name mostly unsplit.
  const auto t = tokens(line, 12);
  if (t.size() == 2 && t[0].text == "total" && all_digits(t[1].text) && t[1].end == line.size()) {
    return Entry{"", Entry::Type::skip};
  }
  if (t.size() < 6) return std::nullopt;
  const std::string_view mode = t[0].text;
  if (mode.size() < 10) return std::nullopt;
  // Only the nine permission characters are checked, so a mark after them, such as "+", is
  // accepted.
  for (std::size_t i = 1; i < 10; ++i) {
    if (std::string_view("rwxsStTl-").find(mode[i]) == std::string_view::npos) return std::nullopt;
  }
  Entry e;
  switch (mode[0]) {
    case '-':
      e.type = Entry::Type::file;
      break;
    case 'd':
      e.type = Entry::Type::folder;
      break;
    case 'l':
      e.type = Entry::Type::link;
      break;
    case 'b':
    case 'c':
    case 'p':
    case 's':
    case 'D':
      e.type = Entry::Type::other;
      break;
    default:
      return std::nullopt;
  }
  // The date is a month, a day and a time or year after a size; owner and
  // group may be missing, so it is found rather than counted.
  for (std::size_t i = 3; i + 2 < t.size(); ++i) {
    // In "-rw-r--r-- 1 u g 12 Jan  2 10:00 name" the match is at i = 5, with the size at 4. An
    // owner or group called "jan" is passed over unless digits surround it as in a date.
    if (!is_month(t[i].text) || !all_digits(t[i - 1].text)) continue;
    if (!all_digits(t[i + 1].text) || t[i + 1].text.size() > 2) continue;
    if (!is_time_or_year(t[i + 2].text)) continue;
    // Skips exactly one blank, so a name that begins with blanks keeps the others.
    const std::size_t at = t[i + 2].end + 1;
    if (at >= line.size()) return std::nullopt;
    std::string_view name = line.substr(at);
    if (e.type == Entry::Type::link) {
      const auto arrow = name.find(" -> ");
      if (arrow != std::string_view::npos) name = name.substr(0, arrow);
    }
    if (name.empty()) return std::nullopt;
    e.name = std::string(name);
    return e;
  }
  return std::nullopt;
}

std::optional<Entry> parse_dos(std::string_view line) {
  const auto t = tokens(line, 3);
  if (t.size() < 3) return std::nullopt;
  // Date: MM-DD-YY or MM-DD-YYYY.
  const std::string_view date = t[0].text;
  // The length is tested first, which keeps the indexes 2 and 5 in range.
  if (!(date.size() == 8 || date.size() == 10) || date[2] != '-' || date[5] != '-' ||
      !all_digits(date.substr(0, 2)) || !all_digits(date.substr(3, 2)) ||
      !all_digits(date.substr(6))) {
    return std::nullopt;
  }
  // Time: H:MM or HH:MM, optionally followed by AM or PM.
  std::string_view time = t[1].text;
  // The length test keeps `time.size() - 2` from wrapping around on a one-character token.
  if (time.size() > 2 && (iequals(time.substr(time.size() - 2), "AM") ||
                          iequals(time.substr(time.size() - 2), "PM"))) {
    time.remove_suffix(2);
  }
  if (!is_time_or_year(time) || time.size() == 4) return std::nullopt;
  Entry e;
  if (t[2].text == "<DIR>") {
    e.type = Entry::Type::folder;
  } else if (all_digits(t[2].text)) {
    e.type = Entry::Type::file;
  } else {
    return std::nullopt;
  }
  // The name column is padded, so all blanks before it are skipped, unlike in parse_unix.
  std::size_t at = t[2].end;
  while (at < line.size() && line[at] == ' ') ++at;
  if (at >= line.size()) return std::nullopt;
  e.name = std::string(line.substr(at));
  return e;
}

bool read_pin(const std::optional<std::string>& field, std::optional<Pin>& out) {
  // Cleared first, so a failed read never leaves an earlier pin in place.
  out.reset();
  if (!field) return true;
  std::string_view text = *field;
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\n' ||
                           text.front() == '\r')) {
    text.remove_prefix(1);
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' ||
                           text.back() == '\r')) {
    text.remove_suffix(1);
  }
  if (text.empty()) return true;
  const auto digest = check::tls_pin_digest(text);
  if (!digest) return false;
  out = *digest;
  return true;
}

bool safe_arg(std::string_view text) {
  // The explicit length 3 is needed: taken as a C string, the set would end at its leading NUL and
  // match nothing.
  return text.find_first_of(std::string_view("\0\r\n", 3)) == std::string_view::npos;
}

bool sendable_folder(std::string_view path) {
  if (path.empty() || path.front() != '/' || !safe_arg(path)) return false;
  std::size_t start = 0;
  while (start <= path.size()) {
    auto slash = path.find('/', start);
    // The last segment ends at the path's end; `start` then becomes size + 1 and ends the loop.
    // "/a/.." gives "", "a" and "..", and is refused, while "/a..b" passes.
    if (slash == std::string_view::npos) slash = path.size();
    if (path.substr(start, slash - start) == "..") return false;
    start = slash + 1;
  }
  return true;
}

std::string fingerprint_text(std::span<const std::uint8_t, 32> digest) {
  return check::tls_fingerprint(digest);
}

}  // namespace kestrin_remote::ftps
