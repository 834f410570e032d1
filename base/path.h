#pragma once
// Paths compared component by component, as spelled: no component is
// resolved, dropped or folded, except the empty one a trailing separator adds.

#include <filesystem>
#include <optional>

namespace kestrin::base {

// Equal component by component.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// The path below `folder` when `folder` is a proper prefix of `path`,
// compared component by component.
std::optional<std::filesystem::path> below(const std::filesystem::path& path,
                                           const std::filesystem::path& folder);

}  // namespace kestrin::base
