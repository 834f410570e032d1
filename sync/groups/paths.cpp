/*
 * Joins a relative path onto a root, and cuts a relative path back to the folder that holds it, as
 * plain text work.
 */
#include "sync/groups/paths.h"

#include <array>

namespace kestrin_sync::groups::paths {

std::string full(std::string_view root, std::string_view rel) {
  std::string out(root);
  std::size_t start = 0;
  // Without the empty test, an empty rel would still add a slash to the root.
  while (start <= rel.size() && !rel.empty()) {
    std::size_t end = rel.find('/', start);
    if (end == std::string_view::npos) end = rel.size();
    if (!out.empty() && out.back() != '/') out.push_back('/');
    out.append(rel.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::string_view parent_of(std::string_view rel) {
  const auto cut = rel.rfind('/');
  return cut == std::string_view::npos ? std::string_view() : rel.substr(0, cut);
}

}  // namespace kestrin_sync::groups::paths
