#include "base/path.h"

#include <algorithm>
#include <cstddef>
#include <vector>

namespace kestrin::base {

namespace fs = std::filesystem;

namespace {

// The members of the path, without the empty one a trailing separator adds.
std::vector<fs::path> parts_of(const fs::path& p) {
  std::vector<fs::path> parts(p.begin(), p.end());
  if (!parts.empty() && parts.back().empty()) parts.pop_back();
  return parts;
}

}  // namespace

bool same_path(const fs::path& a, const fs::path& b) { return parts_of(a) == parts_of(b); }

std::optional<fs::path> below(const fs::path& path, const fs::path& folder) {
  const auto whole = parts_of(path);
  const auto prefix = parts_of(folder);
  if (whole.size() <= prefix.size()) return std::nullopt;
  if (!std::equal(prefix.begin(), prefix.end(), whole.begin())) return std::nullopt;
  fs::path rest;
  for (auto it = whole.begin() + static_cast<std::ptrdiff_t>(prefix.size()); it != whole.end();
       ++it) {
    rest /= *it;
  }
  return rest;
}

}  // namespace kestrin::base
