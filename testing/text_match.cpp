/*
 * Compiles the pattern afresh on each call and returns matches as plain strings, so no regex type
 * reaches the callers. A malformed pattern throws `std::regex_error`.
 */
#include "testing/text_match.h"

#include <regex>

namespace kestrin::testing {

namespace {

// Copies the groups out, because an `smatch` only points into the searched string.
std::vector<std::string> groups(const std::smatch& m) {
  std::vector<std::string> out;
  out.reserve(m.size());
  for (const auto& g : m) out.push_back(g.str());
  return out;
}

}  // namespace

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  // A final line end leaves `at` equal to the size, so "a\nb\n" gives "a" and "b" with no empty
  // third line, while "a\n\nb" keeps its empty middle line.
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    out.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return out;
}

std::vector<std::string> match_whole(const std::string& text, const std::string& pattern) {
  std::smatch m;
  if (!std::regex_match(text, m, std::regex(pattern))) return {};
  return groups(m);
}

std::vector<std::string> search_first(const std::string& text, const std::string& pattern) {
  std::smatch m;
  if (!std::regex_search(text, m, std::regex(pattern))) return {};
  return groups(m);
}

bool matches_whole(const std::string& text, const std::string& pattern) {
  return std::regex_match(text, std::regex(pattern));
}

bool contains_match(const std::string& text, const std::string& pattern) {
  return std::regex_search(text, std::regex(pattern));
}

std::vector<std::vector<std::string>> match_run(const std::string& text, const std::string& pattern,
                                                std::string& rest) {
  const std::regex re(pattern);
  std::vector<std::vector<std::string>> out;
  rest = text;
  std::smatch m;
  // `match_continuous` ties each match to the start of `rest`; without it the search would skip
  // over text that does not match.
  while (std::regex_search(rest, m, re, std::regex_constants::match_continuous)) {
    out.push_back(groups(m));
    // The groups must be copied before this line, since assigning to `rest` invalidates the
    // iterators in `m`.
    rest = m.suffix();
  }
  return out;
}

}  // namespace kestrin::testing
