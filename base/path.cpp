#include "base/path.h"

#include <algorithm>
#include <cstddef>
#include <vector>

namespace kestrin::base {

namespace fs = std::filesystem;

namespace {

// The members of the path, without the empty one a trailing separator adds
// and, when skipped, without interior "." members.
std::vector<fs::path> parts_of(const fs::path& p, Dots dots) {
  std::vector<fs::path> parts;
  for (const fs::path& part : p) {
    if (part.empty()) continue;
    if (dots == Dots::Skipped && part == "." && !parts.empty()) continue;
    parts.push_back(part);
  }
  return parts;
}

bool starts_with(const std::vector<fs::path>& whole, const std::vector<fs::path>& prefix) {
  return whole.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), whole.begin());
}

}  // namespace

bool same_path(const fs::path& a, const fs::path& b, Dots dots) {
  return parts_of(a, dots) == parts_of(b, dots);
}

std::optional<fs::path> below(const fs::path& path, const fs::path& folder, Dots dots) {
  const auto whole = parts_of(path, dots);
  const auto prefix = parts_of(folder, dots);
  if (whole.size() == prefix.size() || !starts_with(whole, prefix)) return std::nullopt;
  fs::path rest;
  for (auto it = whole.begin() + static_cast<std::ptrdiff_t>(prefix.size()); it != whole.end();
       ++it) {
    rest /= *it;
  }
  return rest;
}

bool within(const fs::path& inner, const fs::path& outer, Dots dots) {
  return starts_with(parts_of(inner, dots), parts_of(outer, dots));
}

}  // namespace kestrin::base
