#pragma once
// Pieces of the vault module shared by its source files and its tests.

#include <dirent.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/io_error.h"
#include "base/path.h"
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

using base::below;
using base::same_path;
using error::io_at;

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

}  // namespace kestrin::vault::detail
