#pragma once
// Where the system keeps its per-user files on this platform.

#include <filesystem>

namespace kestrin::platform {

// The per-user application-support folder: $XDG_DATA_HOME/Kestrin when
// XDG_DATA_HOME is set and not empty, else $HOME/.local/share/Kestrin.
std::filesystem::path app_support_dir();

// The folder of the control socket: $XDG_RUNTIME_DIR/kestrin when
// XDG_RUNTIME_DIR is set and not empty, else the application-support folder.
std::filesystem::path socket_dir();

}  // namespace kestrin::platform
