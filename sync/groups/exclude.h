#pragma once
// Exclude rules of one member: the group's patterns, then the member's, on
// top of two fixed rules (junk names, and the deleted-files folder at the
// member's root).
//
// A pattern is a "/"-separated list of segment globs ("*" any run, "?" one
// character), compared in lower case. Without a "/" inside it matches a name
// at any depth and everything below it; with one it is measured from the
// member's root, where a whole segment "**" stands for any number of
// segments. A trailing "/" limits the pattern to folders.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace kestrin_sync::groups::exclude {

struct Pattern {
  std::vector<std::string> segments;
  bool folder_only = false;
  bool anchored = false;
};

class Excludes {
 public:
  Excludes() = default;
  // Compiles the group's patterns followed by the member's. Blank patterns
  // and "#" comments are skipped; the error text names the first pattern
  // refused, as the record holds it.
  static std::expected<Excludes, std::string> make(const std::vector<std::string>& group,
                                                   const std::vector<std::string>& member);

  // Whether `rel` (segments joined by "/") is excluded as a folder
  // (`folder` set) or as a file.
  bool excluded(std::string_view rel, bool folder) const;

  const std::vector<Pattern>& patterns() const { return patterns_; }

 private:
  std::vector<Pattern> patterns_;
};

// One segment pattern against one name, by Unicode scalar values.
bool glob(std::string_view pattern, std::string_view name);
// A list of segment patterns against a list of path segments, "**" matching
// any number of whole segments.
bool segs(const std::vector<std::string>& pattern, const std::vector<std::string>& path);

}  // namespace kestrin_sync::groups::exclude
