#include "platform/volumes.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "base/file.h"

namespace kestrin::platform {

namespace fs = std::filesystem;

namespace {

// A mount table names folders with octal escapes for blanks, tabs, line
// feeds and backslashes.
std::string unescape(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string_view digits = field.substr(i + 1, 3);
      if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        out.push_back(static_cast<char>(((digits[0] - '0') << 6) | ((digits[1] - '0') << 3) |
                                        (digits[2] - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

// `inner` is `outer` or lies below it, by whole names.
bool at_or_below(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

// The topmost folder above `path` that is on the path's device.
std::expected<fs::path, base::IoError> top_of_device(const fs::path& path, dev_t device) {
  fs::path top = path;
  while (top.has_relative_path()) {
    const fs::path up = top.parent_path();
    struct stat st {};
    if (::stat(up.c_str(), &st) != 0 || st.st_dev != device) break;
    top = up;
  }
  return top;
}

}  // namespace

std::vector<fs::path> mount_points(std::string_view mountinfo) {
  std::vector<fs::path> points;
  while (!mountinfo.empty()) {
    const std::size_t end = mountinfo.find('\n');
    std::string_view line = mountinfo.substr(0, end);
    mountinfo = end == std::string_view::npos ? std::string_view() : mountinfo.substr(end + 1);
    // mount id, parent id, major:minor, root, mount point, ...
    std::string_view field;
    for (int n = 0; n < 5 && !line.empty(); ++n) {
      const std::size_t blank = line.find(' ');
      field = line.substr(0, blank);
      line = blank == std::string_view::npos ? std::string_view() : line.substr(blank + 1);
      if (n < 4) field = {};
    }
    if (field.empty() || field.front() != '/') continue;
    points.emplace_back(unescape(field));
  }
  return points;
}

std::expected<fs::path, base::IoError> mount_point_of(const fs::path& path) {
  struct stat own {};
  if (::stat(path.c_str(), &own) != 0) {
    return std::unexpected(base::IoError::last().context("stat " + path.string()));
  }
  // The table is small; a few hundred KiB covers any machine.
  constexpr std::uint64_t kTableLimit = 4u << 20;
  auto table = base::read_file(fs::path("/proc/self/mountinfo"), kTableLimit);
  if (table) {
    std::optional<fs::path> best;
    for (const fs::path& point : mount_points(base::as_text(*table))) {
      if (!at_or_below(path, point)) continue;
      if (best &&
          std::distance(point.begin(), point.end()) <= std::distance(best->begin(), best->end())) {
        continue;
      }
      // A mount point hidden by a later mount over it is not the path's.
      struct stat st {};
      if (::stat(point.c_str(), &st) != 0 || st.st_dev != own.st_dev) continue;
      best = point;
    }
    if (best) return *best;
  }
  return top_of_device(path, own.st_dev);
}

}  // namespace kestrin::platform
