#include "sync/groups/paths.h"

#include <array>

namespace kestrin_sync::groups::paths {

std::string full(std::string_view root, std::string_view rel) {
  std::string out(root);
  std::size_t start = 0;
  while (start <= rel.size() && !rel.empty()) {
    std::size_t end = rel.find('/', start);
    if (end == std::string_view::npos) end = rel.size();
    if (!out.empty() && out.back() != '/') out.push_back('/');
    out.append(rel.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

namespace {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != b[i]) return false;
  }
  return true;
}

bool starts_nocase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && equals_nocase(s.substr(0, prefix.size()), prefix);
}

bool ends_nocase(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && equals_nocase(s.substr(s.size() - suffix.size()), suffix);
}

constexpr std::array<std::string_view, 11> kJunkFolders{".hg",
                                                        ".git",
                                                        ".svn",
                                                        "@eadir",
                                                        ".trash",
                                                        "#recycle",
                                                        ".trashes",
                                                        "#snapshot",
                                                        "$recycle.bin",
                                                        "node_modules",
                                                        "system volume information"};
constexpr std::array<std::string_view, 3> kJunkFilePrefixes{".kssync-", "~$", ".~lock"};
constexpr std::array<std::string_view, 3> kJunkFileSuffixes{".tmp", ".part", ".crdownload"};
constexpr std::array<std::string_view, 3> kJunkFiles{"desktop.ini", "thumbs.db", ".ds_store"};

}  // namespace

bool is_junk(std::string_view name, bool folder) {
  if (name.empty()) return false;
  if (folder) {
    for (auto n : kJunkFolders) {
      if (equals_nocase(name, n)) return true;
    }
    return false;
  }
  if (name.size() == 1) return false;
  for (auto p : kJunkFilePrefixes) {
    if (starts_nocase(name, p)) return true;
  }
  for (auto s : kJunkFileSuffixes) {
    if (ends_nocase(name, s)) return true;
  }
  for (auto n : kJunkFiles) {
    if (equals_nocase(name, n)) return true;
  }
  return false;
}

std::int64_t mtime_ns(const struct stat& st) {
  const std::int64_t s = st.st_mtim.tv_sec;
  const std::int64_t ns = st.st_mtim.tv_nsec;
  if (s < 0) return 0;
  if (s > (INT64_MAX - ns) / 1000000000) return INT64_MAX;
  return s * 1000000000 + ns;
}

}  // namespace kestrin_sync::groups::paths
