#pragma once
// Regular-expression checks on program output (ECMAScript syntax). The
// matching lives in one unit of the test library, so that a test only pays
// for the declarations below and not for the regex templates.

#include <string>
#include <vector>

namespace kestrin::testing {

// The whole of `text` against `pattern`: the whole text followed by each
// group (an unmatched group is empty), or nothing when it does not match.
std::vector<std::string> match_whole(const std::string& text, const std::string& pattern);

// The first place in `text` that `pattern` matches, in the same form.
std::vector<std::string> search_first(const std::string& text, const std::string& pattern);

// The lines of `text` without their line ends; a last line without one
// counts, an empty text has none.
std::vector<std::string> split_lines(const std::string& text);

// Whether `pattern` matches the whole of `text`, or somewhere in it.
bool matches_whole(const std::string& text, const std::string& pattern);
bool contains_match(const std::string& text, const std::string& pattern);

// `pattern` matched again and again from the start of `text`, each match
// beginning where the one before ended: the groups of each match, in order.
// `rest` receives what is left after the last match.
std::vector<std::vector<std::string>> match_run(const std::string& text, const std::string& pattern,
                                                std::string& rest);

}  // namespace kestrin::testing
