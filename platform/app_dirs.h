#pragma once
// Where the system keeps its per-user files on this platform.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>

#include "base/io_error.h"

namespace kestrin::platform {

// The home folder named by the current user's password entry, if it names
// one.
std::optional<std::filesystem::path> password_home();

// Where the lookups below find the home folder when HOME is unset or empty;
// tests replace it to act out a user without one.
using HomeLookup = std::function<std::optional<std::filesystem::path>()>;

// The per-user application-support folder: $XDG_DATA_HOME/Kestrin when
// XDG_DATA_HOME is set and not empty, else <home>/.local/share/Kestrin with
// the home folder from HOME, else from the password entry. With no home
// folder at all it fails with "no home folder" (kind other); there is no
// stand-in such as the root folder.
std::expected<std::filesystem::path, base::IoError> app_support_dir(
    const HomeLookup& home = password_home);

// The folder of the control socket: $XDG_RUNTIME_DIR/kestrin when
// XDG_RUNTIME_DIR is set and not empty, else the application-support folder
// (failing as that one does).
std::expected<std::filesystem::path, base::IoError> socket_dir(
    const HomeLookup& home = password_home);

}  // namespace kestrin::platform
