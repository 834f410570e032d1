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

bool safe_rel(std::string_view rel) {
  if (rel.empty() || rel.size() > 1024 || rel.front() == '/') return false;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = rel.find('/', start);
    if (end == std::string_view::npos) end = rel.size();
    const auto seg = rel.substr(start, end - start);
    if (seg.empty() || seg == "." || seg == "..") return false;
    if (end == rel.size()) break;
    start = end + 1;
  }
  // Control characters: C0, DEL, and C1 (U+0080..U+009F, encoded C2 80..C2 9F).
  for (std::size_t i = 0; i < rel.size(); ++i) {
    const auto c = static_cast<unsigned char>(rel[i]);
    if (c < 0x20 || c == 0x7f || c == ':' || c == '\\') return false;
    if (c == 0xc2 && i + 1 < rel.size()) {
      const auto n = static_cast<unsigned char>(rel[i + 1]);
      if (n >= 0x80 && n <= 0x9f) return false;
    }
  }
  return true;
}

std::int64_t mtime_ns(const struct stat& st) {
  const std::int64_t s = st.st_mtim.tv_sec;
  const std::int64_t ns = st.st_mtim.tv_nsec;
  if (s < 0) return 0;
  if (s > (INT64_MAX - ns) / 1000000000) return INT64_MAX;
  return s * 1000000000 + ns;
}

}  // namespace kestrin_sync::groups::paths
