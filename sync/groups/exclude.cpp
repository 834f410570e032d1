/*
 * Turns pattern texts into lists of segments and tests paths against them. `make` brings each
 * pattern into one form (trimmed, "/" as separator, lower case), and `excluded` lowers the path in
 * the same way before it compares the two. A path is also excluded when one of the folders above
 * it is. Names are compared by `glob`, and lists of segments by `segs`, which calls `glob` for
 * each segment other than "**".
 */
#include "sync/groups/exclude.h"

#include <optional>

#include "sync/groups/groups.h"
#include "sync/groups/paths.h"

namespace kestrin_sync::groups::exclude {

namespace {

// Unicode white space, as trimmed from both ends of a pattern.
bool is_space_at(std::string_view s, std::size_t i, std::size_t& len) {
  // `len` is the byte length of the white space found and means something only when the result is
  // true; a failed test may leave 2 or 3 in it.
  const auto c = static_cast<unsigned char>(s[i]);
  len = 1;
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return true;
  if (c == 0xc2 && i + 1 < s.size()) {
    const auto n = static_cast<unsigned char>(s[i + 1]);
    len = 2;
    return n == 0x85 || n == 0xa0;
  }
  if (c == 0xe1 && i + 2 < s.size()) {
    len = 3;
    return static_cast<unsigned char>(s[i + 1]) == 0x9a &&
           static_cast<unsigned char>(s[i + 2]) == 0x80;
  }
  if (c == 0xe2 && i + 2 < s.size()) {
    const auto b = static_cast<unsigned char>(s[i + 1]);
    const auto d = static_cast<unsigned char>(s[i + 2]);
    len = 3;
    if (b == 0x80) return (d >= 0x80 && d <= 0x8a) || d == 0xa8 || d == 0xa9 || d == 0xaf;
    if (b == 0x81) return d == 0x9f;
    return false;
  }
  if (c == 0xe3 && i + 2 < s.size()) {
    len = 3;
    return static_cast<unsigned char>(s[i + 1]) == 0x80 &&
           static_cast<unsigned char>(s[i + 2]) == 0x80;
  }
  return false;
}

std::string_view trim(std::string_view s) {
  std::size_t len = 0;
  while (!s.empty() && is_space_at(s, 0, len)) s.remove_prefix(len);
  for (;;) {
    bool cut = false;
    // Find the start of the last character and test it.
    for (std::size_t back = 1; back <= 3 && back <= s.size(); ++back) {
      const std::size_t at = s.size() - back;
      if (is_space_at(s, at, len) && at + len == s.size()) {
        s.remove_suffix(len);
        cut = true;
        break;
      }
    }
    if (!cut) return s;
  }
}

// The result has at least one element, even for an empty text, so callers may use the first one
// unchecked. Doubled slashes give empty segments: "a//b" becomes "a", "", "b".
std::vector<std::string> split(std::string_view s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = s.find('/', start);
    if (end == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, end - start));
    start = end + 1;
  }
}

// The Unicode scalar values of a UTF-8 text (ill-formed bytes as U+FFFD).
std::u32string scalars(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The lead byte tells the length of the sequence; 0 marks a byte that cannot start one.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    char32_t v = n == 1 ? c : n == 2 ? (c & 0x1f) : n == 3 ? (c & 0x0f) : (c & 0x07);
    bool ok = n != 0 && i + n <= s.size();
    for (std::size_t k = 1; ok && k < n; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      ok = (b & 0xc0) == 0x80;
      v = (v << 6) | (b & 0x3f);
    }
    if (!ok) {
      out.push_back(0xfffd);
      // Only one byte is skipped, so a good character right after a broken sequence is still read.
      ++i;
      continue;
    }
    out.push_back(v);
    i += n;
  }
  return out;
}

bool segs_from(const std::vector<std::string>& pat, std::size_t pi,
               const std::vector<std::string>& path, std::size_t si) {
  if (pi == pat.size()) return si == path.size();
  if (pat[pi] == "**") {
    for (std::size_t skip = si; skip <= path.size(); ++skip) {
      if (segs_from(pat, pi + 1, path, skip)) return true;
    }
    return false;
  }
  // A segment other than "**" uses up exactly one path segment, so a path that is already at its
  // end cannot match.
  if (si == path.size() || !glob(pat[pi], path[si])) return false;
  return segs_from(pat, pi + 1, path, si + 1);
}

}  // namespace

std::expected<Excludes, std::string> Excludes::make(const std::vector<std::string>& group,
                                                    const std::vector<std::string>& member) {
  Excludes out;
  for (const auto* list : {&group, &member}) {
    for (const auto& stored : *list) {
      std::string text(trim(stored));
      for (auto& c : text) {
        if (c == '\\') c = '/';
      }
      text = lower(text);
      // Tested after trimming, so a comment may be indented and a pattern of blanks alone is
      // skipped.
      if (text.empty() || text.front() == '#') continue;
      // Two dots are refused anywhere in the text, so "a..b" is an error as well as "../a".
      if (text.find("..") != std::string::npos)
        return std::unexpected("pattern not allowed: " + stored);
      Pattern p;
      // Must be read before the slashes are stripped below.
      p.folder_only = text.back() == '/';
      std::string_view rest = text;
      while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
      while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
      if (rest.empty()) return std::unexpected("empty pattern: " + stored);
      // Judged after the outer slashes are gone: "/build" is not anchored and matches at any
      // depth, while "src/build" counts from the root.
      p.anchored = rest.find('/') != std::string_view::npos;
      p.segments = split(rest);
      out.patterns_.push_back(std::move(p));
    }
  }
  return out;
}

bool Excludes::excluded(std::string_view rel, bool folder) const {
  const std::vector<std::string> parts = split(lower(rel));
  const std::size_t n = parts.size();
  // Only the first segment is compared, so a folder of this name further down is not caught by
  // this rule.
  if (parts[0] == ".sync_deleted") return true;
  for (std::size_t i = 0; i < n; ++i) {
    // Every segment but the last must be a folder, whatever the path itself is.
    const bool as_folder = i + 1 < n || folder;
    if (paths::is_junk(parts[i], as_folder)) return true;
  }
  for (const auto& p : patterns_) {
    // A folder-only pattern can still exclude a file through a folder above it: "build/" excludes
    // "build/x.o", but not a file named "build".
    const bool whole = !p.folder_only || folder;
    if (!p.anchored) {
      const auto& g = p.segments[0];
      for (std::size_t i = 0; i + 1 < n; ++i) {
        if (glob(g, parts[i])) return true;
      }
      if (whole && glob(g, parts[n - 1])) return true;
      continue;
    }
    std::vector<std::string> lead;
    lead.reserve(n);
    // Tries each folder above the path, so "src/gen" also excludes "src/gen/a.c", at `k` = 2.
    for (std::size_t k = 1; k < n; ++k) {
      lead.assign(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(k));
      if (segs(p.segments, lead)) return true;
    }
    if (whole && segs(p.segments, parts)) return true;
  }
  return false;
}

bool glob(std::string_view pattern, std::string_view name) {
  // Comparing characters rather than bytes lets "?" stand for one letter that takes several bytes
  // in UTF-8.
  const std::u32string p = scalars(pattern);
  const std::u32string s = scalars(name);
  std::size_t pi = 0;
  std::size_t si = 0;
  std::optional<std::pair<std::size_t, std::size_t>> star;
  while (si < s.size()) {
    if (pi < p.size() && (p[pi] == U'?' || p[pi] == s[si])) {
      ++pi;
      ++si;
    } else if (pi < p.size() && p[pi] == U'*') {
      star = std::pair{pi, si};
      ++pi;
    } else if (star) {
      // On a mismatch the last star takes one more character and the match resumes just after it.
      // With "*ab" and "aab", the star first takes nothing and fails at the second "a"; then it
      // takes one "a", and "ab" fits. Going back to the last star is enough, because an earlier
      // one could only leave less of the name to match.
      star->second += 1;
      si = star->second;
      pi = star->first + 1;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == U'*') ++pi;
  // The name is used up here, so whatever is left of the pattern after its trailing stars has
  // nothing to match.
  return pi == p.size();
}

bool segs(const std::vector<std::string>& pattern, const std::vector<std::string>& path) {
  return segs_from(pattern, 0, path, 0);
}

}  // namespace kestrin_sync::groups::exclude
