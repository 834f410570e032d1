#pragma once
// Pieces of the vault module shared by its source files and its tests.

#include <dirent.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/io_error.h"
#include "engine/core/error.h"
#include "engine/index/index.h"
#include "engine/storage/store.h"

namespace kestrin::vault::detail {

// Finishes or undoes what a crash left half done, before a writable vault is
// handed out: stale staging files, journalled captures, evictions, and pack
// files no index row names. The first failure ends it.
error::Result<void> recover(const std::filesystem::path& spool, index::Index& index,
                            const store::ObjectStore& store);

}  // namespace kestrin::vault::detail

namespace kestrin::vault::detail {

// The path below `folder` when `folder` is a proper prefix of `path`,
// compared component by component (a trailing separator is no component).
std::optional<std::filesystem::path> below(const std::filesystem::path& path,
                                           const std::filesystem::path& folder);
// Equal component by component.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// An I/O failure of `what` on `path` ("open /x/vault.lock: ...").
error::Error io_at(std::string_view what, const std::filesystem::path& path, base::IoError e);
error::Error io_at(std::string_view what, const std::filesystem::path& path, int code);

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

}  // namespace kestrin::vault::detail
