#pragma once
// The object-storage client of a share target: a folder the system already
// reaches (local, or mounted from a network share). Keys are paths below it.

#include <filesystem>
#include <memory>

#include "remote/targets/object/client.h"

namespace kestrin_remote::object {

// Objects are written whole under a temporary name beside their final one,
// synced, then renamed into place; names with this beginning are such
// temporaries (no key holds a "#") and never listed.
inline constexpr std::string_view kLocalTempPrefix = "#kestrin-part-";

std::shared_ptr<ObjectClient> local_client(std::filesystem::path root);

}  // namespace kestrin_remote::object
