#pragma once
// Paths compared component by component: nothing is looked up on disk and no
// component is resolved or folded, except the empty one a trailing separator
// adds. The caller says how "." components count.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kestrin::base {

// How interior "." components count: as names like any other (paths the
// system keeps, compared as spelled), or not at all (paths a user typed, where
// "a/./b" is "a/b"; a leading "." stays).
enum class Dots : std::uint8_t { Kept, Skipped };

// Equal component by component.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b,
               Dots dots = Dots::Kept);

// The path below `folder` when `folder` is a proper prefix of `path`,
// compared component by component.
std::optional<std::filesystem::path> below(const std::filesystem::path& path,
                                           const std::filesystem::path& folder,
                                           Dots dots = Dots::Kept);

// `inner` is `outer` or lies below it.
bool within(const std::filesystem::path& inner, const std::filesystem::path& outer,
            Dots dots = Dots::Kept);

// Component-wise order of paths, each component by its bytes, as spelled
// (a trailing separator's empty component included).
bool path_less(const std::filesystem::path& a, const std::filesystem::path& b);

// The text under which a path is shown (lossy UTF-8, verbatim prefixes of
// Windows paths removed).
std::string plain_path(std::string_view raw);
inline std::string plain_path(const std::filesystem::path& p) {
  return plain_path(std::string_view(p.native()));
}

}  // namespace kestrin::base
